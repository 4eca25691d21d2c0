// The Python module: six classes, one per dimensionality and pixel type.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "korvu_srm/srm2d.hpp"
#include "korvu_srm/srm3d.hpp"

namespace py = pybind11;
using korvu::ImageArray;
using korvu::SRM2D;
using korvu::SRM3D;

namespace {

// The segmenter of a class as the bindings create it: it registers its
// address with the class while it lives. Every call holds the interpreter
// lock, so the sets need no lock of their own.
template <class Segmenter>
class Live : public Segmenter {
public:
    template <class... Args>
    explicit Live(Args&&... args) : Segmenter(std::forward<Args>(args)...) {
        addresses().insert(static_cast<const void*>(static_cast<const Segmenter*>(this)));
    }
    ~Live() override { addresses().erase(static_cast<const void*>(static_cast<const Segmenter*>(this))); }

    // Never destroyed: a segmenter may outlive the static objects at exit.
    static std::unordered_set<const void*>& addresses() {
        static auto* const live = new std::unordered_set<const void*>();
        return *live;
    }
};

// A method called through the class accepts None as self (a null pointer
// here), and an instance made by __new__ alone holds no segmenter: pybind11
// then hands over raw storage that no constructor has run on. Only instances
// whose __init__ succeeded are registered with pybind11.
// Python also lets the six classes' instances swap __class__ among them (their
// layouts look alike to it), which would pair one class's methods with another
// class's segmenter. Each class keeps the addresses of its live segmenters, so
// that is told by comparing addresses, without reading the object. Deallocation
// stays correct through the virtual destructor.
template <class Segmenter>
Segmenter& constructed(Segmenter* self, const std::string& method) {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(Segmenter));
    if (self == nullptr || !py::detail::get_object_handle(self, type))
        throw py::type_error(method + "(): self is not an initialized instance (was __init__(image, Q) called?)");
    if (Live<std::remove_const_t<Segmenter>>::addresses().count(static_cast<const void*>(self)) == 0)
        throw py::type_error(method + "(): self holds the segmenter of another class (was __class__ reassigned?)");
    return *self;
}

// pybind11's constructor binding ignores __init__ on a constructed instance,
// but it tests that before converting the arguments, and the conversion may
// run Python code (__array__, __float__) that constructs this very instance.
// Constructing it twice would leak the first segmenter and leave the instance
// with a pointer pybind11 never registered, so the test is repeated here.
template <class Segmenter, class T>
void construct(py::detail::value_and_holder& self, const ImageArray<T>& image, double q) {
    if (!self.instance_registered())
        self.value_ptr() = static_cast<Segmenter*>(new Live<Segmenter>(image, q));
}

template <class Segmenter, class T>
void wrap(py::module_& m, const std::string& name) {
    py::class_<Segmenter>(m, name.c_str())
        .def("__init__", &construct<Segmenter, T>, py::detail::is_new_style_constructor(), py::arg("image"),
             py::arg("Q"))
        .def("segment", [segment = name + ".segment"](Segmenter* self) { constructed(self, segment).segment(); })
        .def("get_result", [getResult = name + ".get_result"](const Segmenter* self) {
            return constructed(self, getResult).getSegmentation();
        });
}

}  // namespace

template <class T>
void wrap_srm3d(py::module_& m, const std::string& suffix) {
    wrap<SRM3D<T>, T>(m, "SRM3D_" + suffix);
}

template <class T>
void wrap_srm2d(py::module_& m, const std::string& suffix) {
    wrap<SRM2D<T>, T>(m, "SRM2D_" + suffix);
}

PYBIND11_MODULE(korvu_srm, m) {
    m.doc() = "Statistical Region Merging (SRM) Segmentation module";
    wrap_srm3d<unsigned char>(m, "u8");
    wrap_srm3d<unsigned short>(m, "u16");
    wrap_srm3d<unsigned int>(m, "u32");
    wrap_srm2d<unsigned char>(m, "u8");
    wrap_srm2d<unsigned short>(m, "u16");
    wrap_srm2d<unsigned int>(m, "u32");
}
