// korvu._engine: the segmentation behind korvu.segment. It copies the image
// (and its mask) into private storage, segments it and labels the regions,
// all with the interpreter lock released; only the checkpoints (Ctrl-C,
// progress) take the lock back, for a moment each.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/size_limits.hpp"
#include "korvu_engine/segmentation.hpp"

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
    // The object is held by reference count, so a checkpoint must be built and destroyed with the
    // interpreter lock held; the callers declare it outside the scope that releases the lock.
    explicit InterpreterCheckpoint(py::object progress) : progress(std::move(progress)) {}

    // Called by the engine without the interpreter lock. Whatever is thrown here, by a signal
    // handler or by the progress call, unwinds through the engine and so ends the segmentation.
    void reached(int64_t done, int64_t total) override {
        // The division rounds down, so step 100 is reached no earlier than done == total: with
        // total 250, done 4 gives step 1, done 5 gives step 2 and done 249 gives step 99. A total
        // of 0 gives -1 and is not reported.
        const int64_t step = total > 0 ? done * kSteps / total : -1;
        // is_none() compares pointers and touches no reference count, so it needs no lock.
        const bool report = !progress.is_none() && total > 0 && step != lastStep;
        const Clock::time_point now = Clock::now();
        if (!report && now - lastSignals < kSignalsEvery)
            return;
        // Set before waiting for the lock, so the time spent waiting counts towards the next
        // interval.
        lastSignals = now;
        py::gil_scoped_acquire locked;
        // The handler has already set the Python error when this is nonzero; error_already_set
        // picks it up and carries it as a C++ exception. Python runs signal handlers on its main
        // thread alone, so on other threads this finds nothing to do.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (!report)
            return;
        // Recorded before the call, and for reported steps only: a checkpoint that merely looked
        // at the signals leaves the step still to be reported.
        lastStep = step;
        progress(done, total);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kSteps = 100;
    static constexpr std::chrono::milliseconds kSignalsEvery{20};
    py::object progress;
    // No step of a positive total equals -1, so the first checkpoint is reported even at done 0.
    int64_t lastStep = -1;
    // Counts from construction, so a segmentation shorter than the interval, without a progress
    // object, need not take the lock at all.
    Clock::time_point lastSignals = Clock::now();
};

// Describes the array without copying it: the pointer and the byte strides are the array's own, so
// the array must outlive the layout. The axes are aligned to the right, with extent 1 and stride 0
// in front: a 480 x 640 image gets the shape {1, 480, 640}. At most three dimensions fit; a fourth
// would make `skip` negative.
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
    // With 262144 pixels per thread, 1000000 pixels allow 3 threads, so a request for 8 yields 3
    // and a request for 2 stays 2. An image of 100000 pixels divides to 0, which the maximum lifts
    // to one thread.
    const int64_t most = pixelsPerThread > 0 ? std::max<int64_t>(1, pixels / pixelsPerThread) : threads;
    return static_cast<int>(std::min<int64_t>(threads, most));
}

// What the last sweep of this thread's segmentations on a team did, for
// measurements.
thread_local korvu::SweepCounts lastSweep;

// As layoutOf, but the last axis goes to the fixed slot 3 and only the axes before it are aligned
// to the right: 480 x 640 x 3 becomes {1, 480, 640, 3}. The channel stride is kept apart, so
// channels need not lie next to each other.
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
    // Read while `storage` still owns the object, since release() leaves it empty.
    V* values = storage->as<V>();
    // The capsule is made before release(): if making it throws, `storage` still frees the memory.
    // From release() on, the capsule is the sole owner.
    py::capsule owner(storage.get(), [](void* p) { delete static_cast<Storage*>(p); });
    storage.release();
    // Given a base object, pybind11 wraps the values instead of copying them, and the array's
    // reference to the capsule keeps them alive until the last view of it is gone.
    return py::array_t<V>(std::move(shape), values, owner);
}

// The arrays of a segmentation of spatial shape `shape`: (labels, sizes,
// means, running means), the means of `channels` columns (0: grey).
py::tuple resultOf(Regions& regions, const std::vector<py::ssize_t>& shape, py::ssize_t channels) {
    // The one place that writes lastSweep, on the thread that called from Python. After a
    // Sweeper's count() alone, last_sweep() therefore still tells of an earlier result.
    lastSweep = regions.sweep;
    // The labels' width is the engine's choice, so the dtype seen in Python is int32 or int64
    // depending on the result.
    py::array labels =
        regions.wideLabels ? adopt<int64_t>(regions.labels, shape) : adopt<int32_t>(regions.labels, shape);
    // One row more than there are regions, because row 0 belongs to label 0, the pixels outside
    // the mask.
    std::vector<py::ssize_t> rows{regions.count + 1};
    // Copied before the channel count is appended, as the sizes stay one-dimensional: 5 regions of
    // 3 channels give sizes of shape (6) and means of shape (6, 3).
    const std::vector<py::ssize_t> sizeRows = rows;
    if (channels > 0)
        rows.push_back(channels);
    return py::make_tuple(labels, adopt<int64_t>(regions.sizes, sizeRows), adopt<double>(regions.means, rows),
                          adopt<double>(regions.running, rows));
}

// Checks that `mask` (None or bytes of the spatial shape) fits the image's
// first `spatialDims` axes; its layout goes to `layout`. Returns whether
// there is a mask.
bool maskLayoutOf(const py::array& image, int spatialDims, const py::object& mask, Layout& layout) {
    if (mask.is_none())
        return false;
    const py::array inside = mask.cast<py::array>();
    // The number of dimensions is compared first, so that std::equal reads no more extents than
    // the mask has. The item size alone decides the type: booleans and 8-bit integers both pass.
    if (inside.ndim() != spatialDims || inside.itemsize() != 1 ||
        !std::equal(image.shape(), image.shape() + spatialDims, inside.shape()))
        throw py::value_error("the mask must be an array of bytes of the image's spatial shape");
    layout = layoutOf(inside);
    return true;
}

// The upper bound depends on the pixel type, so this can run only once withPixelType has chosen T.
template <class T>
void checkLevels(uint64_t levels) {
    if (levels < 2 || levels > korvu::kLevelsOf<T>)
        throw py::value_error("levels must lie in 2 ... " + std::to_string(korvu::kLevelsOf<T>) + ", got " +
                              std::to_string(levels));
}

// The segmentation of a grey image, or with `colour` of an image whose
// last axis holds the channels.
template <class T, class S>
py::tuple segmentAs(const py::array& image, Request request, const py::object& mask, const py::object& progress,
                    bool colour) {
    // `request` is taken by value: the mask pointer set below points into this call's frame and
    // must not reach the caller's copy.
    checkLevels<T>(request.levels);
    const int spatialDims = static_cast<int>(image.ndim()) - (colour ? 1 : 0);
    // Declared at function level because the request keeps its address throughout the
    // segmentation.
    Layout maskLayout{};
    if (maskLayoutOf(image, spatialDims, mask, maskLayout))
        request.mask = &maskLayout;
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + spatialDims);
    InterpreterCheckpoint checkpoint(progress);
    Regions regions;
    {
        // Nothing in this block may create, copy or drop a Python object. The layout functions
        // only read fields of the array, which the caller's reference keeps alive. The block's end
        // takes the lock back, also when an exception passes.
        py::gil_scoped_release unlocked;
        try {
            regions = colour ? korvu::segmentColour<T, S>(channelLayoutOf(image), request, checkpoint)
                             : korvu::segmentGrey<T, S>(layoutOf(image), request, checkpoint);
        } catch (...) {
            // The arrays of a stopped segmentation are not kept for the next.
            MappingPool::instance().giveBack();
            throw;
        }
    }
    // Outside the unlocked block, since making capsules and arrays needs the interpreter lock.
    return resultOf(regions, shape, colour ? image.shape(spatialDims) : 0);
}

// An empty tag that passes a type as a function argument; a generic lambda gets it back with
// decltype(t)::type.
template <class V>
struct Type {
    using type = V;
};

// Calls f(Type<T>, Type<S>) for the pixels S of `image` and the engine's
// unsigned type T of the same width.
template <class F>
decltype(auto) withPixelType(const py::array& image, F&& f) {
    // f is instantiated for all six pairs of types, and each call must return the same type, or
    // the return type cannot be deduced. A void f works too, as in Sweeper's constructor.
    const py::dtype type = image.dtype();
    // NumPy reports the machine's own order as '=' and single bytes as '|', so on a little-endian
    // machine '>' marks swapped pixels. They are refused rather than converted.
    if (type.byteorder() == '>')
        throw py::value_error("expected pixels in the machine's byte order");
    const char kind = type.kind();
    // Any kind other than the two integer ones is turned into size 0, so that a 4-byte float
    // cannot match the 4-byte case; it ends in the default, as 8-byte integers do.
    switch (kind == 'u' || kind == 'i' ? type.itemsize() : 0) {
        case 1:
            return kind == 'u' ? f(Type<uint8_t>(), Type<uint8_t>()) : f(Type<uint8_t>(), Type<int8_t>());
        case 2:
            return kind == 'u' ? f(Type<uint16_t>(), Type<uint16_t>()) : f(Type<uint16_t>(), Type<int16_t>());
        case 4:
            return kind == 'u' ? f(Type<uint32_t>(), Type<uint32_t>()) : f(Type<uint32_t>(), Type<int32_t>());
        default:
            throw py::type_error("expected 8-, 16- or 32-bit integer pixels, got " +
                                 py::str(static_cast<py::object>(type)).cast<std::string>());
    }
}

py::tuple segmentOf(const py::array& image, const Request& request, const py::object& mask,
                    const py::object& progress, bool colour) {
    // The lambda's parameters serve only for their types; T is the engine's unsigned type and S
    // the type the pixels are stored in.
    return withPixelType(image, [&](auto t, auto s) {
        return segmentAs<typename decltype(t)::type, typename decltype(s)::type>(image, request, mask, progress,
                                                                                colour);
    });
}

// The request of a segmentation of `pixels` pixels (spatial) on the threads asked for.
Request requestOf(double q, uint64_t levels, int64_t shift, int64_t origin, uint64_t minSize, int64_t pixels,
                  int threads, int64_t pixelsPerThread, bool sweepOnThreads) {
    // The range applies to the number asked for, before threadsFor lowers it, so 2000 threads are
    // refused even for a tiny image that would run on one.
    if (threads < 1 || threads > kMostThreads)
        throw py::value_error("threads must lie in 1 ... " + std::to_string(kMostThreads) + ", got " +
                              std::to_string(threads));
    // The mask stays null here; a caller with a mask sets the pointer to a layout that it keeps
    // alive itself.
    return Request{q,       levels, shift, origin, nullptr, minSize, threadsFor(pixels, threads, pixelsPerThread),
                   sweepOnThreads};
}

// The spatial pixel count of a grey image, or with `colour` of one whose
// last axis holds the channels, after checking its shape.
int64_t spatialPixels(const py::array& image, bool colour) {
    // Runs before any layout is made: it guarantees the two or three spatial axes that layoutOf
    // and channelLayoutOf can hold.
    if (!colour && image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("expected a 2D or 3D array, got " + std::to_string(image.ndim()) + " dimensions");
    if (colour && image.ndim() != 3 && image.ndim() != 4)
        throw py::value_error("expected a 3D or 4D array (spatial axes, then channels), got " +
                              std::to_string(image.ndim()) + " dimensions");
    const int spatialDims = static_cast<int>(image.ndim()) - (colour ? 1 : 0);
    if (colour) {
        const py::ssize_t channels = image.shape(spatialDims);
        if (channels < 1 || channels > korvu::kMaxChannels)
            throw py::value_error("expected 1 ... " + std::to_string(korvu::kMaxChannels) + " channels, got " +
                                  std::to_string(channels));
    }
    // An extent of 0 makes the product 0, which threadsFor turns into one thread.
    int64_t pixels = 1;
    for (int k = 0; k < spatialDims; ++k)
        pixels *= image.shape(k);
    return pixels;
}

// The shape is checked first, then the thread count, then the pixel type, and last, in segmentAs,
// the levels and the mask; all of it happens before the lock is released.
py::tuple segment(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                  const py::object& mask, uint64_t minSize, const py::object& progress, int threads,
                  int64_t pixelsPerThread, bool sweepOnThreads) {
    const int64_t pixels = spatialPixels(image, false);
    const Request request = requestOf(q, levels, shift, origin, minSize, pixels, threads, pixelsPerThread, sweepOnThreads);
    return segmentOf(image, request, mask, progress, false);
}

// Differs from segment in the flag alone: with it, the last axis counts as channels and is left
// out of the pixel count that limits the threads.
py::tuple segmentChannels(const py::array& image, double q, uint64_t levels, int64_t shift, int64_t origin,
                          const py::object& mask, uint64_t minSize, const py::object& progress, int threads,
                          int64_t pixelsPerThread, bool sweepOnThreads) {
    const int64_t pixels = spatialPixels(image, true);
    const Request request = requestOf(q, levels, shift, origin, minSize, pixels, threads, pixelsPerThread, sweepOnThreads);
    return segmentOf(image, request, mask, progress, true);
}

// Calls f without the interpreter lock; the arrays of a stopped sweep are
// not kept for the next.
template <class F>
auto unlocked(F&& f) {
    // f must not touch Python objects, except through a checkpoint, which takes the lock itself.
    // The guard outlives the handler below, so the lock is back when the exception reaches the
    // caller.
    py::gil_scoped_release released;
    try {
        return f();
    } catch (...) {
        MappingPool::instance().giveBack();
        throw;
    }
}

// One image prepared for the segmentations of many Q (korvu.Segmenter):
// the copy of the image and its mask, and the visiting order of its pairs,
// built once with the interpreter lock released, as are the sweeps. One
// thread at a time: a call while another runs, or after close(), raises
// RuntimeError.
class Sweeper {
public:
    // No Use is needed here, as no other thread can reach the object before it is built. If
    // anything throws, Python gets no object at all.
    Sweeper(const py::array& image, uint64_t levels, int64_t shift, int64_t origin, const py::object& mask,
            const py::object& progress, int threads, int64_t pixelsPerThread, bool sweepOnThreads, bool colour) {
        const int64_t pixels = spatialPixels(image, colour);
        // The Q of 1.0 and the least size of 0 merely fill the request; count(), segment() and
        // segmentMany() pass their own values to the prepared sweeps.
        Request request = requestOf(1.0, levels, shift, origin, 0, pixels, threads, pixelsPerThread, sweepOnThreads);
        const int spatialDims = static_cast<int>(image.ndim()) - (colour ? 1 : 0);
        shape.assign(image.shape(), image.shape() + spatialDims);
        channels = colour ? image.shape(spatialDims) : 0;
        // This layout and the request end with the constructor, so the prepared sweeps must not
        // keep a pointer to either.
        Layout maskLayout{};
        if (maskLayoutOf(image, spatialDims, mask, maskLayout))
            request.mask = &maskLayout;
        InterpreterCheckpoint checkpoint(progress);
        withPixelType(image, [&](auto t, auto s) {
            using T = typename decltype(t)::type;
            using S = typename decltype(s)::type;
            checkLevels<T>(levels);
            // This guard hides the helper function of the same name within the lambda, which is
            // why the catch block is written out here.
            py::gil_scoped_release unlocked;
            try {
                sweeps = colour ? korvu::prepareColour<T, S>(channelLayoutOf(image), request, checkpoint)
                                : korvu::prepareGrey<T, S>(layoutOf(image), request, checkpoint);
            } catch (...) {
                MappingPool::instance().giveBack();
                throw;
            }
        });
    }

    // `use` comes first and so is destroyed last: the object stays taken until the checkpoint is
    // gone and the lock is held again.
    int64_t count(double q, uint64_t minSize, const py::object& progress) {
        Use use(*this);
        InterpreterCheckpoint checkpoint(progress);
        return unlocked([&] { return sweeps->count(q, minSize, checkpoint); });
    }

    // Relies on what the last count() left in the prepared sweeps, so the two calls belong
    // together; Use guards each call by itself, not the pair.
    py::tuple label(const py::object& progress) {
        Use use(*this);
        InterpreterCheckpoint checkpoint(progress);
        Regions regions = unlocked([&] { return sweeps->label(checkpoint); });
        return resultOf(regions, shape, channels);
    }

    py::tuple segment(double q, uint64_t minSize, const py::object& progress) {
        Use use(*this);
        InterpreterCheckpoint checkpoint(progress);
        Regions regions = unlocked([&] { return sweeps->segment(q, minSize, checkpoint); });
        return resultOf(regions, shape, channels);
    }

    // pybind11 has already copied `qs` into a C++ vector, so it can be read without the lock. The
    // one checkpoint serves the whole list, and its last reported step carries over from Q to Q.
    py::list segmentMany(const std::vector<double>& qs, uint64_t minSize, const py::object& progress) {
        Use use(*this);
        InterpreterCheckpoint checkpoint(progress);
        std::vector<Regions> all = unlocked([&] { return sweeps->segmentMany(qs, minSize, checkpoint); });
        py::list out;
        // Wrapping starts only when every Q is done, so an interruption returns none of them. Each
        // resultOf overwrites lastSweep, which ends up with the counts of the last entry.
        for (Regions& regions : all)
            out.append(resultOf(regions, shape, channels));
        return out;
    }

    // Even this query takes the object, since a sweep on another thread runs without the
    // interpreter lock and could be changing it meanwhile.
    int64_t countWork(bool minSize) {
        Use use(*this);
        return sweeps->countWork(minSize);
    }

    int64_t labelWork() {
        Use use(*this);
        return sweeps->labelWork();
    }

    size_t heldBytes() {
        Use use(*this);
        return sweeps->heldBytes();
    }

    // Goes without Use, which throws on a closed object and would make the question unanswerable.
    bool closed() const { return sweeps == nullptr; }

    // Gives the copy and the order back; the object is of no further use.
    void close() {
        // Closing twice is allowed; Use would throw the second time.
        if (!sweeps)
            return;
        // Raises if a sweep is running, so the data cannot be freed under it. The guard below is
        // destroyed before `use`, so the object stays taken until the lock is back.
        Use use(*this);
        py::gil_scoped_release unlocked;
        sweeps.reset();
    }

private:
    // Null once closed; Use and closed() both go by this.
    korvu::SweepsPtr sweeps;
    std::vector<py::ssize_t> shape;
    py::ssize_t channels = 0;
    // Needed besides the interpreter lock, which is released during a sweep and lets other Python
    // threads call in.
    std::atomic<bool> busy{false};

    // Holds the object for one call on this thread.
    class Use {
    public:
        explicit Use(Sweeper& owner) : owner(owner) {
            // The exchange tests and takes the flag in one step; if it was already set, it still
            // belongs to the other call and is left alone. A progress function that calls back
            // into the same object ends here too, although it runs on the same thread.
            if (owner.busy.exchange(true))
                throw std::runtime_error("the segmenter is in use by another thread");
            // Looked at only after the flag is taken, because close() resets the pointer while it
            // holds the flag.
            if (!owner.sweeps) {
                // A destructor does not run for an object whose constructor throws, so the flag
                // must be cleared by hand, or every later call would report the object as in use.
                owner.busy.store(false);
                throw std::runtime_error("the segmenter is closed");
            }
        }
        ~Use() { owner.busy.store(false); }
        // A copy would clear the flag when destroyed, while the original call was still running.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Sweeper& owner;
    };
};

void releaseMemory() {
    py::gil_scoped_release unlocked;
    PoolRegistry::instance().giveBackAll();
#ifdef __GLIBC__
    // Comes after the pools, so that whatever they freed to the heap can go back to the system as
    // well.
    malloc_trim(0);
#endif
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The compiled engine of the korvu package.";
    // A plain py::array parameter accepts NumPy arrays without converting them, so the strides and
    // the dtype reach the checks as the caller has them. The py::arg names are matched by position
    // and must keep the order of the C++ parameters.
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
    // Nothing ties the image's lifetime to the object, so the prepared sweeps must own all the
    // pixels and mask bytes they use after the constructor.
    py::class_<Sweeper>(m, "Sweeper",
                        "Sweeper(image, levels, shift, origin, mask, progress, threads=1,\n"
                        "        pixels_per_thread=262144, sweep_on_threads=True, colour=False)\n\n"
                        "An image prepared as segment (or with `colour` segment_channels) takes it, for the\n"
                        "segmentations of many Q: the copy, the mask and the visiting order of the pairs,\n"
                        "built once. Each segmentation sweeps that order, with segment's result for its Q.\n"
                        "One thread at a time (RuntimeError otherwise, or after close()).")
        .def(py::init<const py::array&, uint64_t, int64_t, int64_t, const py::object&, const py::object&, int,
                      int64_t, bool, bool>(),
             py::arg("image"), py::arg("levels"), py::arg("shift"), py::arg("origin"), py::arg("mask"),
             py::arg("progress"), py::arg("threads") = 1, py::arg("pixels_per_thread") = kPixelsPerThread,
             py::arg("sweep_on_threads") = true, py::arg("colour") = false)
        .def("count", &Sweeper::count, py::arg("q"), py::arg("min_size"), py::arg("progress"),
             "count(q, min_size, progress) -> int\n\n"
             "Sweeps for `q` and returns the number of regions, which label() then labels.")
        .def("label", &Sweeper::label, py::arg("progress"),
             "label(progress) -> (labels, sizes, means, running_means)\n\n"
             "The result of the last count(), as segment gives it; once per count().")
        .def("segment", &Sweeper::segment, py::arg("q"), py::arg("min_size"), py::arg("progress"),
             "segment(q, min_size, progress) -> (labels, sizes, means, running_means)\n\n"
             "count() and label() in one.")
        .def("segment_many", &Sweeper::segmentMany, py::arg("qs"), py::arg("min_size"), py::arg("progress"),
             "segment_many(qs, min_size, progress) -> list of (labels, sizes, means, running_means)\n\n"
             "segment() for every Q of `qs`; on more than one thread, as many Q at once as there are\n"
             "threads, each with region records of its own.")
        .def("count_work", &Sweeper::countWork, py::arg("min_size"),
             "count_work(min_size) -> int\n\nThe units of work count() reports, with a least size above 1 or not.")
        .def("label_work", &Sweeper::labelWork, "label_work() -> int\n\nThe units of work label() reports.")
        .def("held_bytes", &Sweeper::heldBytes,
             "held_bytes() -> int\n\nThe bytes held between segmentations: the copy, the mask and the order.")
        .def_property_readonly("closed", &Sweeper::closed)
        .def("close", &Sweeper::close, "close() -> None\n\nGives the copy and the order back.");
    // The same bound that spatialPixels enforces, readable from Python.
    m.attr("max_channels") = korvu::kMaxChannels;
    m.def("release_memory", &releaseMemory, "Gives back the arrays that every thread keeps for its next segmentation.");
}
