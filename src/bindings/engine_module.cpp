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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/grid2d.hpp"
#include "engine/grid3d.hpp"
#include "engine/pixel_copy.hpp"
#include "engine/size_limits.hpp"
#include "engine/team.hpp"

namespace py = pybind11;
using korvu::BulkVector;
using korvu::Checkpoint;
using korvu::Grid2D;
using korvu::Grid3D;
using korvu::MappingPool;
using korvu::PoolRegistry;
using korvu::Team;

namespace {

// The most threads one segmentation takes.
constexpr int kMostThreads = 1024;

// Below this many pixels per thread, more threads make a segmentation slower.
constexpr int64_t kPixelsPerThread = int64_t(1) << 18;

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

// What the last sweep of this thread's segmentations on more than one
// thread did, for measurements.
thread_local korvu::SweepCounts lastSweep;

template <class Engine>
Regions partitionAndLabel(Engine& engine, Checkpoint& checkpoint, Team& team, bool sweepOnTeam, int64_t pixels) {
    engine.setCheckpoint(&checkpoint);
    engine.setTeam(&team, sweepOnTeam);
    engine.partition();
    lastSweep = engine.lastSweep();
    return labelRegions(engine, pixels);
}

// The whole segmentation on `threads` threads; runs without the interpreter
// lock.
template <class T, class S>
Regions segmentCopy(const Layout& image, double q, uint64_t levels, Checkpoint& checkpoint, int threads,
                    bool sweepOnTeam) {
    Team team(threads);
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels()));
    const int64_t rows = image.shape[0] * image.shape[1];
    team.run([&](int member) {
        int64_t first, last;
        team.share(member, rows, first, last);
        korvu::copyRows<T, S>(image.data, image.shape, image.strides, pixels.data(), first, last);
    });
    const int64_t w = image.shape[2], h = image.shape[1], d = image.shape[0];
    if (image.dims == 2) {
        Grid2D<T> engine(pixels.data(), w, h, q, levels);
        return partitionAndLabel(engine, checkpoint, team, sweepOnTeam, image.pixels());
    }
    Grid3D<T> engine(pixels.data(), w, h, d, q, levels);
    return partitionAndLabel(engine, checkpoint, team, sweepOnTeam, image.pixels());
}

// The threads a segmentation of `pixels` pixels takes when `threads` are
// asked for: one for every kPixelsPerThread pixels at most, as below that
// the threads cost more than they save.
int threadsFor(int64_t pixels, int threads, int64_t pixelsPerThread) {
    const int64_t most = pixelsPerThread > 0 ? std::max<int64_t>(1, pixels / pixelsPerThread) : threads;
    return static_cast<int>(std::min<int64_t>(threads, most));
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
py::tuple segmentAs(const py::array& image, double q, uint64_t levels, const py::object& progress, int threads,
                    int64_t pixelsPerThread, bool sweepOnTeam) {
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
    const int members = threadsFor(layout.pixels(), threads, pixelsPerThread);
    {
        py::gil_scoped_release unlocked;
        try {
            regions = segmentCopy<T, S>(layout, q, levels, checkpoint, members, sweepOnTeam);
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

py::tuple segment(const py::array& image, double q, uint64_t levels, const py::object& progress, int threads,
                  int64_t pixelsPerThread, bool sweepOnTeam) {
    if (threads < 1 || threads > kMostThreads)
        throw py::value_error("threads must lie in 1 ... " + std::to_string(kMostThreads) + ", got " +
                              std::to_string(threads));
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("expected a 2D or 3D array, got " + std::to_string(image.ndim()) + " dimensions");
    const py::dtype type = image.dtype();
    if (type.byteorder() == '>')
        throw py::value_error("expected pixels in the machine's byte order");
    const char kind = type.kind();
    switch (kind == 'u' || kind == 'i' ? type.itemsize() : 0) {
        case 1:
            return kind == 'u' ? segmentAs<uint8_t, uint8_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam)
                               : segmentAs<uint8_t, int8_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam);
        case 2:
            return kind == 'u' ? segmentAs<uint16_t, uint16_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam)
                               : segmentAs<uint16_t, int16_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam);
        case 4:
            return kind == 'u' ? segmentAs<uint32_t, uint32_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam)
                               : segmentAs<uint32_t, int32_t>(image, q, levels, progress, threads, pixelsPerThread, sweepOnTeam);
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
          py::arg("threads") = 1, py::arg("pixels_per_thread") = kPixelsPerThread, py::arg("sweep_on_threads") = false,
          "segment(image, q, levels, progress, threads=1, pixels_per_thread=..., sweep_on_threads=False)\n"
          "-> (labels, sizes, means)\n\n"
          "Segments a 2D or 3D array of 8-, 16- or 32-bit integers (any strides; signed values are\n"
          "shifted onto the unsigned type of the same width) with `levels` pixel values, on at most\n"
          "`threads` threads, one for every `pixels_per_thread` pixels (0: no such limit); the merge\n"
          "sweep on those threads too with `sweep_on_threads`. The result is the same on any number.");
    m.def(
        "last_sweep",
        [] { return py::make_tuple(lastSweep.pairs, lastSweep.rounds, lastSweep.visits, lastSweep.alone); },
        "last_sweep() -> (pairs, rounds, visits, alone)\n\n"
        "What the calling thread's last segmentation on more than one thread did in its merge sweep:\n"
        "the pairs swept, the rounds of the reservations, the pairs taken into those rounds and the\n"
        "pairs swept on one thread between rounds (zeros after a segmentation on one thread).");
    m.def("release_memory", &releaseMemory, "Gives back the arrays that every thread keeps for its next segmentation.");
}
