// korvu._engine: the segmentation behind korvu.segment. It copies the image
// (and its mask) into private storage, segments it and labels the regions,
// all with the interpreter lock released; only the checkpoints (Ctrl-C,
// progress) take the lock back, for a moment each.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/size_limits.hpp"
#include "library/segmentation.hpp"

namespace py = pybind11;
using korvu::ChannelLayout;
using korvu::Checkpoint;
using korvu::Layout;
using korvu::MappingPool;
using korvu::PoolRegistry;
using korvu::Regions;
using korvu::Request;
using korvu::Storage;
using korvu::StoragePtr;

namespace {

// Runs the interpreter's pending signal handlers (a KeyboardInterrupt raised
// there stops the segmentation) at least every kSignalsEvery, and calls the
// caller's progress(done, total) whenever another hundredth of the work is
// done, and at its end. In between, a checkpoint costs a look at the clock,
// without the interpreter lock.
class InterpreterCheckpoint final : public Checkpoint {
public:
    explicit InterpreterCheckpoint(py::object progress) : progress(std::move(progress)) {}

    // Three outcomes, cheapest first: return without the lock, take the lock for signals only, or
    // take it for signals and a progress report. An exception thrown here unwinds through the
    // engine into the catch block of segmentAs.
    void reached(int64_t done, int64_t total) override {
        // Integer division gives the hundredth reached: 150 of 1000 units is step 15, and so is
        // 159. An unplanned total of 0 gives -1 and avoids dividing by zero.
        const int64_t step = total > 0 ? done * kSteps / total : -1;
        const bool report = !progress.is_none() && total > 0 && step != lastStep;
        const Clock::time_point now = Clock::now();
        // A due report passes even within the interval; otherwise the lock is left alone until the
        // interval has run out.
        if (!report && now - lastSignals < kSignalsEvery)
            return;
        // Uses the time read before the lock was requested, so a long wait for the lock counts
        // towards the next interval.
        lastSignals = now;
        py::gil_scoped_acquire locked;
        // Nonzero means that a handler has set a Python exception; error_already_set takes it
        // over, which needs the lock acquired above.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (!report)
            return;
        // Recorded only when a report is made, so a visit for signals alone cannot swallow a step.
        lastStep = step;
        // Runs Python code under the lock, and the returned object is dropped before the lock is.
        // An exception from the callable stops the segmentation as a signal does.
        progress(done, total);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kSteps = 100;
    static constexpr std::chrono::milliseconds kSignalsEvery{20};
    py::object progress;
    // Differs from every step of a planned total, so even step 0 is reported.
    int64_t lastStep = -1;
    Clock::time_point lastSignals = Clock::now();
};

// Describes the array as a volume, padding missing leading axes with extent 1 and stride 0. A
// C-ordered byte image of (480, 640) becomes shape {1, 480, 640} with strides {0, 640, 1}, in
// bytes. Needs at most 3 dimensions, or the index below turns negative. The layout borrows the
// array's data pointer and owns nothing.
Layout layoutOf(const py::array& array) {
    Layout layout{static_cast<int>(array.ndim()), {1, 1, 1}, {0, 0, 0}, static_cast<const char*>(array.data())};
    const int skip = 3 - layout.dims;
    for (int k = 0; k < layout.dims; ++k) {
        layout.shape[skip + k] = array.shape(k);
        layout.strides[skip + k] = array.strides(k);
    }
    return layout;
}

// The most threads one segmentation takes.
constexpr int kMostThreads = 1024;

// Below this many pixels per thread, more threads make a segmentation slower.
constexpr int64_t kPixelsPerThread = int64_t(1) << 18;

// The threads a segmentation of `pixels` pixels takes when `threads` are
// asked for: one for every `pixelsPerThread` pixels at most (0: no limit).
int threadsFor(int64_t pixels, int threads, int64_t pixelsPerThread) {
    // With 262144 pixels per thread, 1000000 pixels allow 3 threads, so a request for 8 is cut to
    // 3. An image of 100000 pixels divides to 0, which the maximum lifts to 1.
    const int64_t most = pixelsPerThread > 0 ? std::max<int64_t>(1, pixels / pixelsPerThread) : threads;
    return static_cast<int>(std::min<int64_t>(threads, most));
}

// What the last sweep of this thread's segmentations on a team did, for
// measurements.
thread_local korvu::SweepCounts lastSweep;

// As layoutOf, but the last axis goes to the fixed slot 3 and only the spatial axes are padded. A
// C-ordered byte image of (480, 640, 3) becomes shape {1, 480, 640, 3} with strides {0, 1920, 3,
// 1}.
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

// A NumPy array of V that takes over `storage`.
template <class V>
py::array adopt(StoragePtr& storage, std::vector<py::ssize_t> shape) {
    V* values = storage->as<V>();
    // The capsule is made while `storage` still owns the memory, so a failure to make it leaks
    // nothing. Only then is ownership released, leaving the capsule as the one owner.
    py::capsule owner(storage.get(), [](void* p) { delete static_cast<Storage*>(p); });
    storage.release();
    // Given a base object, the array refers to `values` without copying and holds a reference to
    // the capsule, so the storage lives as long as the array or a view of it.
    return py::array_t<V>(std::move(shape), values, owner);
}

// The segmentation of a grey image, or with `colour` of an image whose
// last axis holds the channels.
template <class T, class S>
py::tuple segmentAs(const py::array& image, Request request, const py::object& mask, const py::object& progress,
                    bool colour) {
    // T is the unsigned type of the pixel's width, S the type the array holds. `request` is taken
    // by value because the mask is filled in below.
    if (request.levels < 2 || request.levels > korvu::kLevelsOf<T>)
        throw py::value_error("levels must lie in 2 ... " + std::to_string(korvu::kLevelsOf<T>) + ", got " +
                              std::to_string(request.levels));
    const int spatialDims = static_cast<int>(image.ndim()) - (colour ? 1 : 0);
    // Declared outside the branch because request.mask points to it until the segmentation ends.
    Layout maskLayout{};
    if (!mask.is_none()) {
        const py::array inside = mask.cast<py::array>();
        // The dimension test comes first: std::equal reads spatialDims extents of the mask, which
        // exist only if the counts agree. Any one-byte type passes, bool included.
        if (inside.ndim() != spatialDims || inside.itemsize() != 1 ||
            !std::equal(image.shape(), image.shape() + spatialDims, inside.shape()))
            throw py::value_error("the mask must be an array of bytes of the image's spatial shape");
        maskLayout = layoutOf(inside);
        request.mask = &maskLayout;
    }
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + spatialDims);
    // Created before the lock is released and destroyed after it is retaken, since copying and
    // dropping its Python object changes reference counts.
    InterpreterCheckpoint checkpoint(progress);
    Regions regions;
    {
        // Retakes the lock when the block is left, by an exception too, so everything after it may
        // use Python objects again.
        py::gil_scoped_release unlocked;
        try {
            regions = colour ? korvu::segmentColour<T, S>(channelLayoutOf(image), request, checkpoint)
                             : korvu::segmentGrey<T, S>(layoutOf(image), request, checkpoint);
        } catch (...) {
            // The arrays of a stopped segmentation are not kept for the next.
            MappingPool::instance().giveBack();
            // Rethrows the same exception, so a KeyboardInterrupt or an error of the progress
            // callable reaches the caller unchanged.
            throw;
        }
    }
    // Reached only on success: after a stopped segmentation the thread keeps the counts of its
    // previous one.
    lastSweep = regions.sweep;
    py::array labels =
        regions.wideLabels ? adopt<int64_t>(regions.labels, shape) : adopt<int32_t>(regions.labels, shape);
    // One row more than there are regions, as row 0 stands for the pixels outside the mask. With 5
    // regions and 3 channels, sizes has shape (6) and both tables of means (6, 3); sizeRows is
    // copied before the channel axis is added.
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
    // Other kinds are mapped to 0 and so to the default case; by item size alone, a 32-bit float
    // would be taken for a 32-bit integer.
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

// The request of a segmentation of `pixels` pixels (spatial) on the threads asked for.
Request requestOf(double q, uint64_t levels, int64_t shift, int64_t origin, uint64_t minSize, int64_t pixels,
                  int threads, int64_t pixelsPerThread, bool sweepOnThreads) {
    if (threads < 1 || threads > kMostThreads)
        throw py::value_error("threads must lie in 1 ... " + std::to_string(kMostThreads) + ", got " +
                              std::to_string(threads));
    // Filled by position, so the order must follow the fields of Request. The null pointer is the
    // mask, which segmentAs sets in its own copy.
    return Request{q,       levels, shift, origin, nullptr, minSize, threadsFor(pixels, threads, pixelsPerThread),
                   sweepOnThreads};
}

py::tuple segment(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                  const py::object& mask, uint64_t minSize, const py::object& progress, int threads,
                  int64_t pixelsPerThread, bool sweepOnThreads) {
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("expected a 2D or 3D array, got " + std::to_string(image.ndim()) + " dimensions");
    // An empty axis makes this 0, for which threadsFor still gives at least one thread.
    int64_t pixels = 1;
    for (py::ssize_t k = 0; k < image.ndim(); ++k)
        pixels *= image.shape(k);
    const Request request = requestOf(q, levels, shift, origin, minSize, pixels, threads, pixelsPerThread, sweepOnThreads);
    return segmentOf(image, request, mask, progress, false);
}

py::tuple segmentChannels(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                          const py::object& mask, uint64_t minSize, const py::object& progress, int threads,
                          int64_t pixelsPerThread, bool sweepOnThreads) {
    if (image.ndim() != 3 && image.ndim() != 4)
        throw py::value_error("expected a 3D or 4D array (spatial axes, then channels), got " +
                              std::to_string(image.ndim()) + " dimensions");
    const py::ssize_t channels = image.shape(image.ndim() - 1);
    if (channels < 1 || channels > korvu::kMaxChannels)
        throw py::value_error("expected 1 ... " + std::to_string(korvu::kMaxChannels) + " channels, got " +
                              std::to_string(channels));
    // The channel axis is left out, so threads are shared by spatial pixels: 512 x 512 x 3 counts
    // as 262144 pixels and gets one thread by default, where counting values would allow three.
    int64_t pixels = 1;
    for (py::ssize_t k = 0; k + 1 < image.ndim(); ++k)
        pixels *= image.shape(k);
    const Request request = requestOf(q, levels, shift, origin, minSize, pixels, threads, pixelsPerThread, sweepOnThreads);
    return segmentOf(image, request, mask, progress, true);
}

void releaseMemory() {
    // Other Python threads can run while the memory is handed back.
    py::gil_scoped_release unlocked;
    PoolRegistry::instance().giveBackAll();
#ifdef __GLIBC__
    // Follows the pools, so that heap blocks they have just freed can go back to the system as
    // well; 0 asks for no spare room at the top of the heap.
    malloc_trim(0);
#endif
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The compiled engine of the korvu package.";
    m.def("segment", &segment, py::arg("image"), py::arg("q"), py::arg("levels"), py::arg("shift"),
          py::arg("origin"), py::arg("mask"), py::arg("min_size"), py::arg("progress"), py::arg("threads") = 1,
          py::arg("pixels_per_thread") = kPixelsPerThread, py::arg("sweep_on_threads") = true,
          "segment(image, q, levels, shift, origin, mask, min_size, progress, threads=1,\n"
          "        pixels_per_thread=262144, sweep_on_threads=True)\n"
          "    -> (labels, sizes, means, running_means)\n\n"
          "Segments a 2D or 3D array of 8-, 16- or 32-bit integers (any strides), each minus `shift`\n"
          "modulo 2^bits, with `levels` pixel values; only the pixels where `mask` (None, or bytes of\n"
          "the image's shape) is nonzero. Labels 1 ... n (0 outside the mask); rows 0 ... n of the\n"
          "table: sizes, exact means plus `origin`, and the engine's running means. On at most\n"
          "`threads` threads, one per `pixels_per_thread` pixels (0: no such limit): the copy, the\n"
          "pair order and, unless `sweep_on_threads` is false, the merge sweep. The same result on\n"
          "any number.");
    // Reads the thread-local counts, so it must be called on the Python thread that ran the
    // segmentation; another thread sees its own.
    m.def(
        "last_sweep",
        [] { return py::make_tuple(lastSweep.pairs, lastSweep.settled, lastSweep.alone, lastSweep.moved); },
        "last_sweep() -> (pairs, settled, alone, moved)\n\n"
        "What the calling thread's last merge sweep on more than one thread did: the pairs swept,\n"
        "those the helper threads found settled ahead (both pixels in one region already), those\n"
        "the deciding thread swept itself, and the looked-up roots that had been merged into\n"
        "another region by the time of their pair (zeros after a sweep on one thread).");
    m.def("segment_channels", &segmentChannels, py::arg("image"), py::arg("q"), py::arg("levels"), py::arg("shift"),
          py::arg("origin"), py::arg("mask"), py::arg("min_size"), py::arg("progress"), py::arg("threads") = 1,
          py::arg("pixels_per_thread") = kPixelsPerThread, py::arg("sweep_on_threads") = true,
          "segment_channels(image, q, levels, shift, origin, mask, min_size, progress, threads=1,\n"
          "                 pixels_per_thread=262144, sweep_on_threads=True)\n"
          "    -> (labels, sizes, means, running_means)\n\n"
          "As segment, for a 2D or 3D image of 1 ... max_channels channels on its last axis (a 3D or 4D\n"
          "array), in the colour form of the merge test; the mask has the spatial shape, and the\n"
          "means have one column per channel.");
    // Lets Python code test against the same limit that segmentChannels enforces.
    m.attr("max_channels") = korvu::kMaxChannels;
    m.def("release_memory", &releaseMemory, "Gives back the arrays that every thread keeps for its next segmentation.");
}
