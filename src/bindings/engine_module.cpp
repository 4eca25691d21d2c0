// korvu._engine: the segmentation behind korvu.segment. It copies the image
// (and its mask) into private storage, segments it and labels the regions,
// all with the interpreter lock released; only the checkpoints (Ctrl-C,
// progress) take the lock back, for a moment each.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour_srm.hpp"
#include "engine/exact_mean.hpp"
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
// there stops the segmentation) at least every kSignalsEvery, and calls the
// caller's progress(done, total) whenever another hundredth of the work is
// done, and at its end. In between, a checkpoint costs a look at the clock,
// without the interpreter lock.
class InterpreterCheckpoint final : public Checkpoint {
public:
    explicit InterpreterCheckpoint(py::object progress) : progress(std::move(progress)) {}

    void reached(int64_t done, int64_t total) override {
        const int64_t step = total > 0 ? done * kSteps / total : -1;
        const bool report = !progress.is_none() && total > 0 && step != lastStep;
        const Clock::time_point now = Clock::now();
        if (!report && now - lastSignals < kSignalsEvery)
            return;
        lastSignals = now;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (!report)
            return;
        lastStep = step;
        progress(done, total);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kSteps = 100;
    static constexpr std::chrono::milliseconds kSignalsEvery{20};
    py::object progress;
    int64_t lastStep = -1;
    Clock::time_point lastSignals = Clock::now();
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

// The labels and the region table, owned here until they become NumPy
// arrays: count + 1 rows each, row 0 the pixels outside the mask; the means
// of a colour image have one column per channel.
struct Regions {
    StoragePtr labels;
    bool wideLabels = false;
    StoragePtr sizes;
    StoragePtr means;    // exact: sum / size in the input's values
    StoragePtr running;  // the engine's running means, in the engine's values
    int64_t count = 0;
};

// An array as the engine sees it: shape and strides on three axes (an image
// has depth 1), the elements at `data`.
struct Layout {
    int dims;
    int64_t shape[3];
    int64_t strides[3];
    const char* data;

    int64_t pixels() const { return shape[0] * shape[1] * shape[2]; }
};

Layout layoutOf(const py::array& array) {
    Layout layout{static_cast<int>(array.ndim()), {1, 1, 1}, {0, 0, 0}, static_cast<const char*>(array.data())};
    const int skip = 3 - layout.dims;
    for (int k = 0; k < layout.dims; ++k) {
        layout.shape[skip + k] = array.shape(k);
        layout.strides[skip + k] = array.strides(k);
    }
    return layout;
}

// What a segmentation is asked for beside the image. The engine segments
// the pixels minus `shift` (modulo 2^bits); the input's value of engine
// value v is v + origin.
struct Request {
    double q;
    uint64_t levels;
    int64_t shift;
    int64_t origin;
    const Layout* mask;  // nullptr for none
    uint64_t minSize;
};

// Planned units of the labelling: counting the regions, writing the labels
// and the region table (one pass over the pixels each).
constexpr int64_t kLabelPasses = 2;

// Each region's exact mean from its sums of engine values (`channels` a
// row), in the input's values: (sum + size * origin) / size. One pass over
// the regions, polling the checkpoint (the region count is not known when
// the work is planned).
template <class Sum>
void exactMeans(const Sum* sums, const int64_t* sizes, int64_t count, int64_t origin, int channels, double* means,
                Checkpoint& checkpoint) {
    for (int c = 0; c < channels; ++c)
        means[c] = std::numeric_limits<double>::quiet_NaN();
    constexpr int64_t stretch = int64_t(1) << 16;
    for (int64_t start = 1; start <= count; start += stretch) {
        const int64_t stop = std::min(count + 1, start + stretch);
        for (int64_t k = start; k < stop; ++k)
            for (int64_t i = k * channels; i < (k + 1) * channels; ++i)
                means[i] = korvu::nearestQuotient(static_cast<korvu::Int128>(sums[i]) +
                                                      static_cast<korvu::Int128>(sizes[k]) * origin,
                                                  sizes[k]);
        checkpoint.poll();
    }
}

template <class Sum, class Engine>
void writeTable(const Engine& engine, Regions& out, int64_t origin, int channels, Checkpoint& checkpoint) {
    const int64_t rows = out.count + 1;
    BulkVector<Sum> sums;
    sums.resize(static_cast<size_t>(rows * channels));
    int64_t* sizes = out.sizes->as<int64_t>();
    if (out.wideLabels)
        engine.writeRegions(out.labels->as<int64_t>(), sizes, out.running->as<double>(), sums.data());
    else
        engine.writeRegions(out.labels->as<int32_t>(), sizes, out.running->as<double>(), sums.data());
    exactMeans(sums.data(), sizes, out.count, origin, channels, out.means->as<double>(), checkpoint);
}

template <class T, class Engine>
Regions labelRegions(Engine& engine, int64_t pixels, int64_t origin, int channels, Checkpoint& checkpoint) {
    Regions out;
    out.count = engine.regionCount();
    const int64_t rows = out.count + 1;
    out.sizes = storageFor<int64_t>(rows);
    out.means = storageFor<double>(rows * channels);
    out.running = storageFor<double>(rows * channels);
    out.wideLabels = out.count >= korvu::kNarrowLabelCount;
    out.labels = out.wideLabels ? storageFor<int64_t>(pixels) : storageFor<int32_t>(pixels);
    // 64-bit sums while every pixel's largest value times the pixel count fits.
    const bool wideSums = sizeof(T) > 2 && uint64_t(pixels) >= (uint64_t(1) << 32);
    if (wideSums)
        writeTable<korvu::UInt128>(engine, out, origin, channels, checkpoint);
    else
        writeTable<uint64_t>(engine, out, origin, channels, checkpoint);
    return out;
}

// Runs `engine` on the pixels that copyImage(rowDone) copies from the
// caller's array (`channels` values per pixel), of `n` pixels.
template <class T, class Engine, class CopyImage>
Regions segmentWith(Engine& engine, int64_t n, int channels, const Request& request,
                    InterpreterCheckpoint& checkpoint, CopyImage copyImage) {
    engine.setCheckpoint(&checkpoint);
    BulkVector<uint8_t> inside;
    if (request.mask) {
        inside.resize(static_cast<size_t>(n));
        korvu::copyMask(request.mask->data, request.mask->shape, request.mask->strides, inside.data(),
                        [&checkpoint](int64_t row) { checkpoint.advance(row); });
        engine.setMask(inside.data());
    }
    engine.setMinSize(request.minSize);
    const int64_t total = n + engine.plannedWork() + kLabelPasses * n;
    checkpoint.plan(total);
    copyImage([&checkpoint](int64_t row) { checkpoint.advance(row); });
    checkpoint.finishTo(n);
    engine.partition();
    Regions regions = labelRegions<T>(engine, n, request.origin, channels, checkpoint);
    checkpoint.finishTo(total);
    return regions;
}

// The whole segmentation; runs without the interpreter lock. The engine
// reads the pixels first in partition(), after they are copied.
template <class T, class S>
Regions segmentCopy(const Layout& image, const Request& request, InterpreterCheckpoint& checkpoint) {
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels()));
    const int64_t w = image.shape[2], h = image.shape[1], d = image.shape[0];
    const auto copyImage = [&](auto rowDone) {
        korvu::copyPixels<T, S>(image.data, image.shape, image.strides, static_cast<T>(request.shift), pixels.data(),
                                rowDone);
    };
    if (image.dims == 2) {
        Grid2D<T> engine(pixels.data(), w, h, request.q, request.levels);
        return segmentWith<T>(engine, image.pixels(), 1, request, checkpoint, copyImage);
    }
    Grid3D<T> engine(pixels.data(), w, h, d, request.q, request.levels);
    return segmentWith<T>(engine, image.pixels(), 1, request, checkpoint, copyImage);
}

// A colour image as the engine sees it: the two or three spatial axes and
// then the channels (an image has depth 1).
struct ChannelLayout {
    int spatialDims;
    int64_t shape[4];  // depth, height, width, channels
    int64_t strides[4];
    const char* data;

    int64_t pixels() const { return shape[0] * shape[1] * shape[2]; }
};

ChannelLayout channelLayoutOf(const py::array& array) {
    ChannelLayout layout{static_cast<int>(array.ndim()) - 1, {1, 1, 1, 1}, {0, 0, 0, 0},
                         static_cast<const char*>(array.data())};
    const int skip = 3 - layout.spatialDims;
    for (int k = 0; k < layout.spatialDims; ++k) {
        layout.shape[skip + k] = array.shape(k);
        layout.strides[skip + k] = array.strides(k);
    }
    layout.shape[3] = array.shape(layout.spatialDims);
    layout.strides[3] = array.strides(layout.spatialDims);
    return layout;
}

// The whole colour segmentation; runs without the interpreter lock.
template <class T, class S>
Regions segmentChannelCopy(const ChannelLayout& image, const Request& request, InterpreterCheckpoint& checkpoint) {
    const int channels = static_cast<int>(image.shape[3]);
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels() * channels));
    const auto copyImage = [&](auto rowDone) {
        korvu::copyChannels<T, S>(image.data, image.shape, image.strides, static_cast<T>(request.shift),
                                  pixels.data(), rowDone);
    };
    const ChannelImage<T> view{pixels.data(), channels, image.shape[2], image.shape[1], image.shape[0]};
    if (image.spatialDims == 2) {
        ColourSRM<T, 2> engine(view, request.q, request.levels);
        return segmentWith<T>(engine, image.pixels(), channels, request, checkpoint, copyImage);
    }
    ColourSRM<T, 3> engine(view, request.q, request.levels);
    return segmentWith<T>(engine, image.pixels(), channels, request, checkpoint, copyImage);
}

// A NumPy array of V that takes over `storage`.
template <class V>
py::array adopt(StoragePtr& storage, std::vector<py::ssize_t> shape) {
    V* values = storage->as<V>();
    py::capsule owner(storage.get(), [](void* p) { delete static_cast<Storage*>(p); });
    storage.release();
    return py::array_t<V>(std::move(shape), values, owner);
}

// The segmentation of a grey image, or with `colour` of an image whose
// last axis holds the channels.
template <class T, class S>
py::tuple segmentAs(const py::array& image, Request request, const py::object& mask, const py::object& progress,
                    bool colour) {
    if (request.levels < 2 || request.levels > Grid2D<T>::kTypeLevels)
        throw py::value_error("levels must lie in 2 ... " + std::to_string(Grid2D<T>::kTypeLevels) + ", got " +
                              std::to_string(request.levels));
    const int spatialDims = static_cast<int>(image.ndim()) - (colour ? 1 : 0);
    Layout maskLayout{};
    if (!mask.is_none()) {
        const py::array inside = mask.cast<py::array>();
        if (inside.ndim() != spatialDims || inside.itemsize() != 1 ||
            !std::equal(image.shape(), image.shape() + spatialDims, inside.shape()))
            throw py::value_error("the mask must be an array of bytes of the image's spatial shape");
        maskLayout = layoutOf(inside);
        request.mask = &maskLayout;
    }
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + spatialDims);
    InterpreterCheckpoint checkpoint(progress);
    Regions regions;
    {
        py::gil_scoped_release unlocked;
        try {
            regions = colour ? segmentChannelCopy<T, S>(channelLayoutOf(image), request, checkpoint)
                             : segmentCopy<T, S>(layoutOf(image), request, checkpoint);
        } catch (...) {
            // The arrays of a stopped segmentation are not kept for the next.
            MappingPool::instance().giveBack();
            throw;
        }
    }
    py::array labels =
        regions.wideLabels ? adopt<int64_t>(regions.labels, shape) : adopt<int32_t>(regions.labels, shape);
    std::vector<py::ssize_t> rows{regions.count + 1};
    const std::vector<py::ssize_t> sizeRows = rows;
    if (colour)
        rows.push_back(image.shape(spatialDims));
    return py::make_tuple(labels, adopt<int64_t>(regions.sizes, sizeRows), adopt<double>(regions.means, rows),
                          adopt<double>(regions.running, rows));
}

py::tuple segmentOf(const py::array& image, const Request& request, const py::object& mask,
                    const py::object& progress, bool colour) {
    const py::dtype type = image.dtype();
    if (type.byteorder() == '>')
        throw py::value_error("expected pixels in the machine's byte order");
    const char kind = type.kind();
    switch (kind == 'u' || kind == 'i' ? type.itemsize() : 0) {
        case 1:
            return kind == 'u' ? segmentAs<uint8_t, uint8_t>(image, request, mask, progress, colour)
                               : segmentAs<uint8_t, int8_t>(image, request, mask, progress, colour);
        case 2:
            return kind == 'u' ? segmentAs<uint16_t, uint16_t>(image, request, mask, progress, colour)
                               : segmentAs<uint16_t, int16_t>(image, request, mask, progress, colour);
        case 4:
            return kind == 'u' ? segmentAs<uint32_t, uint32_t>(image, request, mask, progress, colour)
                               : segmentAs<uint32_t, int32_t>(image, request, mask, progress, colour);
        default:
            throw py::type_error("expected 8-, 16- or 32-bit integer pixels, got " +
                                 py::str(static_cast<py::object>(type)).cast<std::string>());
    }
}

py::tuple segment(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                  const py::object& mask, uint64_t minSize, const py::object& progress) {
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("expected a 2D or 3D array, got " + std::to_string(image.ndim()) + " dimensions");
    return segmentOf(image, Request{q, levels, shift, origin, nullptr, minSize}, mask, progress, false);
}

py::tuple segmentChannels(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                          const py::object& mask, uint64_t minSize, const py::object& progress) {
    if (image.ndim() != 3 && image.ndim() != 4)
        throw py::value_error("expected a 3D or 4D array (spatial axes, then channels), got " +
                              std::to_string(image.ndim()) + " dimensions");
    const py::ssize_t channels = image.shape(image.ndim() - 1);
    if (channels < 1 || channels > korvu::kMaxChannels)
        throw py::value_error("expected 1 ... " + std::to_string(korvu::kMaxChannels) + " channels, got " +
                              std::to_string(channels));
    return segmentOf(image, Request{q, levels, shift, origin, nullptr, minSize}, mask, progress, true);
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
    m.def("segment", &segment, py::arg("image"), py::arg("q"), py::arg("levels"), py::arg("shift"),
          py::arg("origin"), py::arg("mask"), py::arg("min_size"), py::arg("progress"),
          "segment(image, q, levels, shift, origin, mask, min_size, progress)\n"
          "    -> (labels, sizes, means, running_means)\n\n"
          "Segments a 2D or 3D array of 8-, 16- or 32-bit integers (any strides), each minus `shift`\n"
          "modulo 2^bits, with `levels` pixel values; only the pixels where `mask` (None, or bytes of\n"
          "the image's shape) is nonzero. Labels 1 ... n (0 outside the mask); rows 0 ... n of the\n"
          "table: sizes, exact means plus `origin`, and the engine's running means.");
    m.def("segment_channels", &segmentChannels, py::arg("image"), py::arg("q"), py::arg("levels"), py::arg("shift"),
          py::arg("origin"), py::arg("mask"), py::arg("min_size"), py::arg("progress"),
          "segment_channels(image, q, levels, shift, origin, mask, min_size, progress)\n"
          "    -> (labels, sizes, means, running_means)\n\n"
          "As segment, for a 2D or 3D image of 1 ... max_channels channels on its last axis (a 3D or 4D\n"
          "array), in the colour form of the merge test; the mask has the spatial shape, and the\n"
          "means have one column per channel.");
    m.attr("max_channels") = korvu::kMaxChannels;
    m.def("release_memory", &releaseMemory, "Gives back the arrays that every thread keeps for its next segmentation.");
}
