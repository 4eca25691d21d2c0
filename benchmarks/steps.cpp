// Per-step timing of every segmenter class, for benchmarks/steps.py.
//
// Each class is a subclass of the real front end that wraps the engine's
// virtual steps in a clock and otherwise leaves them alone, so segment()
// runs exactly as in the wheel. The script compiles this file with the
// wheel's compiler flags against the headers of the work tree.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "korvu_srm/srm2d.hpp"
#include "korvu_srm/srm3d.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Nanoseconds spent in each step of the last segment().
struct StepTimes {
    int64_t regions = 0;
    int64_t ordering = 0;
    int64_t sweep = 0;
    int64_t means = 0;
};

template <class FrontEnd>
class Timed : public FrontEnd {
public:
    using FrontEnd::FrontEnd;

    StepTimes last;

protected:
    void initializeRegions() override {
        const Clock::time_point t = Clock::now();
        FrontEnd::initializeRegions();
        last.regions = nanosecondsSince(t);
    }

    void initializeNeighbors() override {
        const Clock::time_point t = Clock::now();
        FrontEnd::initializeNeighbors();
        last.ordering = nanosecondsSince(t);
    }

    void mergeAllNeighbors() override {
        const Clock::time_point t = Clock::now();
        FrontEnd::mergeAllNeighbors();
        last.sweep = nanosecondsSince(t);
    }

    void updateAverages() override {
        const Clock::time_point t = Clock::now();
        FrontEnd::updateAverages();
        last.means = nanosecondsSince(t);
    }
};

template <class Segmenter>
void timeSegment(Segmenter& s, py::dict& out, const std::string& suffix, double pixels) {
    const Clock::time_point t = Clock::now();
    s.segment();
    out[("segment" + suffix).c_str()] = double(nanosecondsSince(t)) / pixels;
    out[("regions" + suffix).c_str()] = double(s.last.regions) / pixels;
    out[("ordering" + suffix).c_str()] = double(s.last.ordering) / pixels;
    out[("sweep" + suffix).c_str()] = double(s.last.sweep) / pixels;
    out[("means" + suffix).c_str()] = double(s.last.means) / pixels;
}

// One life of a segmenter: construction, segment() twice, the export and the
// destruction, each in ns per pixel ("...1" the first segment(), "...2" the
// second on the same segmenter), and the exported result.
template <class FrontEnd, class T>
py::dict profile(const korvu::ImageArray<T>& image, double q) {
    const double pixels = double(image.size() > 0 ? image.size() : 1);
    py::dict out;
    Clock::time_point t = Clock::now();
    auto s = std::make_unique<Timed<FrontEnd>>(image, q);
    out["construct"] = double(nanosecondsSince(t)) / pixels;
    timeSegment(*s, out, "1", pixels);
    timeSegment(*s, out, "2", pixels);
    t = Clock::now();
    py::array_t<T> result = s->getSegmentation();
    out["export"] = double(nanosecondsSince(t)) / pixels;
    t = Clock::now();
    s.reset();
    out["destroy"] = double(nanosecondsSince(t)) / pixels;
    out["result"] = result;
    return out;
}

template <class FrontEnd, class T>
void bind(py::module_& m, const char* name) {
    m.def(name, &profile<FrontEnd, T>, py::arg("image"), py::arg("Q"));
}

}  // namespace

PYBIND11_MODULE(_korvu_steps, m) {
    m.doc() = "Per-step timing of the korvu_srm segmenters (benchmarks only)";
    bind<korvu::SRM2D<uint8_t>, uint8_t>(m, "SRM2D_u8");
    bind<korvu::SRM2D<uint16_t>, uint16_t>(m, "SRM2D_u16");
    bind<korvu::SRM2D<uint32_t>, uint32_t>(m, "SRM2D_u32");
    bind<korvu::SRM3D<uint8_t>, uint8_t>(m, "SRM3D_u8");
    bind<korvu::SRM3D<uint16_t>, uint16_t>(m, "SRM3D_u16");
    bind<korvu::SRM3D<uint32_t>, uint32_t>(m, "SRM3D_u32");
}
