// korvu._engine: the segmentation behind korvu.segment. It copies the image
// into private storage, segments it and labels the regions, all with the
// interpreter lock released; only the checkpoints (Ctrl-C, progress) take
// the lock back, for a moment each.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour_srm.hpp"
#include "engine/grid2d.hpp"
#include "engine/grid3d.hpp"
#include "engine/pixel_copy.hpp"
#include "engine/size_limits.hpp"

namespace py = pybind11;
using korvu::BulkVector;
using korvu::ChannelImage;
using korvu::Checkpoint;
using korvu::ColourSRM;
using korvu::Grid2D;
using korvu::Grid3D;
using korvu::MappingPool;
using korvu::PoolRegistry;

namespace {

// Runs the interpreter's pending signal handlers (a KeyboardInterrupt raised
// there stops the segmentation) and calls the caller's progress(done, total)
// whenever another hundredth of the pairs is settled.
class InterpreterCheckpoint final : public Checkpoint {
public:
    explicit InterpreterCheckpoint(py::object progress) : progress(std::move(progress)) {}

    void reached(int64_t done, int64_t total) override {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (progress.is_none())
            return;
        const int64_t step = total > 0 ? done * kSteps / total : kSteps;
        if (step == lastStep)
            return;
        lastStep = step;
        progress(done, total);
    }

private:
    static constexpr int64_t kSteps = 100;
    py::object progress;
    int64_t lastStep = -1;
};

// The storage of a result array. A large one is mapped on its own, so that
// freeing it gives the memory back to the system at once (from the heap of a
// thread, each having its own, it would often stay resident), and in huge
// pages, so that threads filling their results at the same time take few
// page faults.
class Storage {
public:
    explicit Storage(size_t bytes) : bytes(bytes), mapped(bytes >= korvu::kMappedBytes) {
        if (!mapped) {
            data = ::operator new(bytes);
            return;
        }
        data = korvu::BulkAllocator<char>::mapHugePages(korvu::BulkAllocator<char>::mappedBytes(bytes));
        if (data == nullptr)
            throw std::bad_alloc();
    }

    ~Storage() {
        if (mapped)
            munmap(data, korvu::BulkAllocator<char>::mappedBytes(bytes));
        else
            ::operator delete(data);
    }

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    template <class V>
    V* as() const {
        return static_cast<V*>(data);
    }

private:
    void* data;
    size_t bytes;
    bool mapped;
};

using StoragePtr = std::unique_ptr<Storage>;

template <class V>
StoragePtr storageFor(int64_t count) {
    return std::make_unique<Storage>(static_cast<size_t>(count) * sizeof(V));
}

// The labels and the region table, owned here until they become NumPy arrays.
struct Regions {
    StoragePtr labels;
    bool wideLabels = false;
    StoragePtr sizes;
    StoragePtr means;
    int64_t count = 0;
};

// An image as the engine sees it: shape and strides on three axes (an image
// has depth 1), the pixels of type S at `data`.
struct Layout {
    int dims;
    int64_t shape[3];
    int64_t strides[3];
    const char* data;

    int64_t pixels() const { return shape[0] * shape[1] * shape[2]; }
};

template <class Engine>
Regions labelRegions(Engine& engine, int64_t pixels) {
    Regions out;
    out.count = engine.regionCount();
    out.sizes = storageFor<int64_t>(out.count);
    out.means = storageFor<double>(out.count);
    out.wideLabels = out.count > korvu::kNarrowLabelCount;
    if (out.wideLabels) {
        out.labels = storageFor<int64_t>(pixels);
        engine.writeRegions(out.labels->as<int64_t>(), out.sizes->as<int64_t>(), out.means->as<double>());
    } else {
        out.labels = storageFor<int32_t>(pixels);
        engine.writeRegions(out.labels->as<int32_t>(), out.sizes->as<int64_t>(), out.means->as<double>());
    }
    return out;
}

// The whole segmentation; runs without the interpreter lock.
template <class T, class S>
Regions segmentCopy(const Layout& image, double q, uint64_t levels, Checkpoint& checkpoint) {
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels()));
    korvu::copyPixels<T, S>(image.data, image.shape, image.strides, pixels.data());
    const int64_t w = image.shape[2], h = image.shape[1], d = image.shape[0];
    if (image.dims == 2) {
        Grid2D<T> engine(pixels.data(), w, h, q, levels);
        engine.setCheckpoint(&checkpoint);
        engine.partition();
        return labelRegions(engine, image.pixels());
    }
    Grid3D<T> engine(pixels.data(), w, h, d, q, levels);
    engine.setCheckpoint(&checkpoint);
    engine.partition();
    return labelRegions(engine, image.pixels());
}

// A NumPy array of V that takes over `storage`.
template <class V>
py::array adopt(StoragePtr& storage, std::vector<py::ssize_t> shape) {
    V* values = storage->as<V>();
    py::capsule owner(storage.get(), [](void* p) { delete static_cast<Storage*>(p); });
    storage.release();
    return py::array_t<V>(std::move(shape), values, owner);
}

template <class T, class S>
py::tuple segmentAs(const py::array& image, double q, uint64_t levels, const py::object& progress) {
    if (levels < 2 || levels > Grid2D<T>::kTypeLevels)
        throw py::value_error("levels must lie in 2 ... " + std::to_string(Grid2D<T>::kTypeLevels) + ", got " +
                              std::to_string(levels));
    Layout layout{static_cast<int>(image.ndim()), {1, 1, 1}, {0, 0, 0}, static_cast<const char*>(image.data())};
    const int skip = 3 - layout.dims;
    std::vector<py::ssize_t> shape;
    for (int k = 0; k < layout.dims; ++k) {
        layout.shape[skip + k] = image.shape(k);
        layout.strides[skip + k] = image.strides(k);
        shape.push_back(image.shape(k));
    }
    InterpreterCheckpoint checkpoint(progress);
    Regions regions;
    {
        py::gil_scoped_release unlocked;
        try {
            regions = segmentCopy<T, S>(layout, q, levels, checkpoint);
        } catch (...) {
            // The arrays of a stopped segmentation are not kept for the next.
            MappingPool::instance().giveBack();
            throw;
        }
    }
    py::array labels =
        regions.wideLabels ? adopt<int64_t>(regions.labels, shape) : adopt<int32_t>(regions.labels, shape);
    const std::vector<py::ssize_t> count{regions.count};
    return py::make_tuple(labels, adopt<int64_t>(regions.sizes, count), adopt<double>(regions.means, count));
}

py::tuple segment(const py::array& image, double q, uint64_t levels, const py::object& progress) {
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("expected a 2D or 3D array, got " + std::to_string(image.ndim()) + " dimensions");
    const py::dtype type = image.dtype();
    if (type.byteorder() == '>')
        throw py::value_error("expected pixels in the machine's byte order");
    const char kind = type.kind();
    switch (kind == 'u' || kind == 'i' ? type.itemsize() : 0) {
        case 1:
            return kind == 'u' ? segmentAs<uint8_t, uint8_t>(image, q, levels, progress)
                               : segmentAs<uint8_t, int8_t>(image, q, levels, progress);
        case 2:
            return kind == 'u' ? segmentAs<uint16_t, uint16_t>(image, q, levels, progress)
                               : segmentAs<uint16_t, int16_t>(image, q, levels, progress);
        case 4:
            return kind == 'u' ? segmentAs<uint32_t, uint32_t>(image, q, levels, progress)
                               : segmentAs<uint32_t, int32_t>(image, q, levels, progress);
        default:
            throw py::type_error("expected 8-, 16- or 32-bit integer pixels, got " +
                                 py::str(static_cast<py::object>(type)).cast<std::string>());
    }
}

// Colour and multichannel images: the image's last axis holds the channels,
// the two or three before it are spatial.
struct ChannelLayout {
    int spatialDims;
    int64_t shape[4];  // depth, height, width, channels
    int64_t strides[4];
    const char* data;

    int64_t pixels() const { return shape[0] * shape[1] * shape[2]; }
};

template <class Engine>
Regions labelChannelRegions(Engine& engine, int64_t pixels, int channels) {
    Regions out;
    out.count = engine.regionCount();
    const int64_t rows = out.count + 1;
    out.sizes = storageFor<int64_t>(rows);
    out.means = storageFor<double>(rows * channels);
    out.wideLabels = out.count > korvu::kNarrowLabelCount;
    if (out.wideLabels) {
        out.labels = storageFor<int64_t>(pixels);
        engine.writeRegions(out.labels->as<int64_t>(), out.sizes->as<int64_t>(), out.means->as<double>());
    } else {
        out.labels = storageFor<int32_t>(pixels);
        engine.writeRegions(out.labels->as<int32_t>(), out.sizes->as<int64_t>(), out.means->as<double>());
    }
    return out;
}

// The whole colour segmentation; runs without the interpreter lock. `mask`,
// if not null, is the private copy of the mask.
template <class T, class S>
Regions segmentChannelCopy(const ChannelLayout& image, const uint8_t* mask, double q, uint64_t levels,
                           uint64_t minSize, Checkpoint& checkpoint) {
    const int channels = static_cast<int>(image.shape[3]);
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels() * channels));
    korvu::copyChannels<T, S>(image.data, image.shape, image.strides, pixels.data());
    const ChannelImage<T> view{pixels.data(), channels, image.shape[2], image.shape[1], image.shape[0], mask};
    if (image.spatialDims == 2) {
        ColourSRM<T, 2> engine(view, q, levels, minSize);
        engine.setCheckpoint(&checkpoint);
        engine.partition();
        return labelChannelRegions(engine, image.pixels(), channels);
    }
    ColourSRM<T, 3> engine(view, q, levels, minSize);
    engine.setCheckpoint(&checkpoint);
    engine.partition();
    return labelChannelRegions(engine, image.pixels(), channels);
}

// The private copy of a mask of the image's spatial shape, one byte per
// pixel, nonzero inside.
BulkVector<uint8_t> copyMask(const py::array& mask, const ChannelLayout& image) {
    const int skip = 3 - image.spatialDims;
    int64_t shape[3] = {1, 1, 1}, strides[3] = {0, 0, 0};
    for (int k = 0; k < image.spatialDims; ++k) {
        shape[skip + k] = mask.shape(k);
        strides[skip + k] = mask.strides(k);
    }
    BulkVector<uint8_t> copy;
    copy.resize(static_cast<size_t>(image.pixels()));
    korvu::copyPixels<uint8_t, uint8_t>(static_cast<const char*>(mask.data()), shape, strides, copy.data());
    return copy;
}

void checkMask(const py::array& mask, const py::array& image) {
    const py::dtype type = mask.dtype();
    if (!((type.kind() == 'b' || type.kind() == 'u') && type.itemsize() == 1))
        throw py::type_error("expected a mask of bool or uint8 values");
    bool fits = mask.ndim() == image.ndim() - 1;
    for (int k = 0; fits && k < mask.ndim(); ++k)
        fits = mask.shape(k) == image.shape(k);
    if (!fits)
        throw py::value_error("expected a mask of the image's spatial shape");
}

template <class T, class S>
py::tuple segmentChannelsAs(const py::array& image, double q, uint64_t levels, const py::object& progress,
                            const py::object& mask, uint64_t minSize) {
    if (levels < 2 || levels > ColourSRM<T, 2>::kTypeLevels)
        throw py::value_error("levels must lie in 2 ... " + std::to_string(ColourSRM<T, 2>::kTypeLevels) +
                              ", got " + std::to_string(levels));
    ChannelLayout layout{static_cast<int>(image.ndim()) - 1, {1, 1, 1, 1}, {0, 0, 0, 0},
                         static_cast<const char*>(image.data())};
    const int skip = 3 - layout.spatialDims;
    std::vector<py::ssize_t> shape;
    for (int k = 0; k < layout.spatialDims; ++k) {
        layout.shape[skip + k] = image.shape(k);
        layout.strides[skip + k] = image.strides(k);
        shape.push_back(image.shape(k));
    }
    layout.shape[3] = image.shape(layout.spatialDims);
    layout.strides[3] = image.strides(layout.spatialDims);
    const int channels = static_cast<int>(layout.shape[3]);
    const py::array maskArray = mask.is_none() ? py::array() : py::array(mask);
    if (!mask.is_none())
        checkMask(maskArray, image);
    InterpreterCheckpoint checkpoint(progress);
    Regions regions;
    {
        py::gil_scoped_release unlocked;
        try {
            BulkVector<uint8_t> inside;
            if (!mask.is_none())
                inside = copyMask(maskArray, layout);
            regions = segmentChannelCopy<T, S>(layout, mask.is_none() ? nullptr : inside.data(), q, levels, minSize,
                                               checkpoint);
        } catch (...) {
            MappingPool::instance().giveBack();
            throw;
        }
    }
    py::array labels =
        regions.wideLabels ? adopt<int64_t>(regions.labels, shape) : adopt<int32_t>(regions.labels, shape);
    const int64_t rows = regions.count + 1;
    return py::make_tuple(labels, adopt<int64_t>(regions.sizes, {rows}),
                          adopt<double>(regions.means, {rows, channels}));
}

py::tuple segmentChannels(const py::array& image, double q, uint64_t levels, const py::object& progress,
                          const py::object& mask, uint64_t minSize) {
    if (image.ndim() != 3 && image.ndim() != 4)
        throw py::value_error("expected a 3D or 4D array (spatial axes, then channels), got " +
                              std::to_string(image.ndim()) + " dimensions");
    const py::ssize_t channels = image.shape(image.ndim() - 1);
    if (channels < 1 || channels > korvu::kMaxChannels)
        throw py::value_error("expected 1 ... " + std::to_string(korvu::kMaxChannels) + " channels, got " +
                              std::to_string(channels));
    const py::dtype type = image.dtype();
    if (type.byteorder() == '>')
        throw py::value_error("expected pixels in the machine's byte order");
    const char kind = type.kind();
    switch (kind == 'u' || kind == 'i' ? type.itemsize() : 0) {
        case 1:
            return kind == 'u' ? segmentChannelsAs<uint8_t, uint8_t>(image, q, levels, progress, mask, minSize)
                               : segmentChannelsAs<uint8_t, int8_t>(image, q, levels, progress, mask, minSize);
        case 2:
            return kind == 'u' ? segmentChannelsAs<uint16_t, uint16_t>(image, q, levels, progress, mask, minSize)
                               : segmentChannelsAs<uint16_t, int16_t>(image, q, levels, progress, mask, minSize);
        case 4:
            return kind == 'u' ? segmentChannelsAs<uint32_t, uint32_t>(image, q, levels, progress, mask, minSize)
                               : segmentChannelsAs<uint32_t, int32_t>(image, q, levels, progress, mask, minSize);
        default:
            throw py::type_error("expected 8-, 16- or 32-bit integer pixels, got " +
                                 py::str(static_cast<py::object>(type)).cast<std::string>());
    }
}

void releaseMemory() {
    py::gil_scoped_release unlocked;
    PoolRegistry::instance().giveBackAll();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The compiled engine of the korvu package.";
    m.def("segment", &segment, py::arg("image"), py::arg("q"), py::arg("levels"), py::arg("progress"),
          "segment(image, q, levels, progress) -> (labels, sizes, means)\n\n"
          "Segments a 2D or 3D array of 8-, 16- or 32-bit integers (any strides; signed values are\n"
          "shifted onto the unsigned type of the same width) with `levels` pixel values.");
    m.def("segment_channels", &segmentChannels, py::arg("image"), py::arg("q"), py::arg("levels"),
          py::arg("progress"), py::arg("mask") = py::none(), py::arg("min_size") = 0,
          "segment_channels(image, q, levels, progress, mask=None, min_size=0) -> (labels, sizes, means)\n\n"
          "Segments a 2D or 3D image of C channels, the channels on the last axis (a 3D or 4D array of\n"
          "8-, 16- or 32-bit integers, any strides; signed values shifted onto the unsigned type), in the\n"
          "colour form of the merge test. Only the pixels where `mask` (bool or uint8 of the spatial shape)\n"
          "is nonzero are segmented; labels run from 1, 0 outside, and row 0 of sizes and means\n"
          "(shape (n + 1, C), NaN in row 0) is the outside. `min_size` > 1 merges smaller regions after.");
    m.attr("max_channels") = korvu::kMaxChannels;
    m.def("release_memory", &releaseMemory, "Gives back the arrays that every thread keeps for its next segmentation.");
}
