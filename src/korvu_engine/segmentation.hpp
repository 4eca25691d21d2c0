// What korvu._engine runs without the interpreter lock: the copy of the
// caller's array, the segmentation and the labelling, up to the arrays of
// the result. No Python header comes in here: each pixel type's
// segmentations are instantiated in a file of their own (grey_*.cpp,
// colour_*.cpp), so that a build compiles them side by side and the builds
// for several Pythons can share them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "engine/checkpoint.hpp"
#include "engine/parallel/parallel_sweep.hpp"
#include "memory/bulk_allocator.hpp"

namespace korvu {

// The storage of a result array. A large one is mapped on its own, so that
// freeing it gives the memory back to the system at once (from the heap of a
// thread, each having its own, it would often stay resident), and in huge
// pages, so that threads filling their results at the same time take few
// page faults.
class Storage {
public:
    explicit Storage(size_t bytes) : bytes(bytes), mapped(bytes >= kMappedBytes) {
        if (!mapped) {
            data = ::operator new(bytes);
            return;
        }
        data = BulkAllocator<char>::mapHugePages(BulkAllocator<char>::mappedBytes(bytes));
        if (data == nullptr)
            throw std::bad_alloc();
    }

    ~Storage() {
        if (mapped)
            munmap(data, BulkAllocator<char>::mappedBytes(bytes));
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
    SweepCounts sweep;   // what the merge sweep on a team did (zeros on one thread)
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

// A colour image as the engine sees it: the two or three spatial axes and
// then the channels (an image has depth 1).
struct ChannelLayout {
    int spatialDims;
    int64_t shape[4];  // depth, height, width, channels
    int64_t strides[4];
    const char* data;

    int64_t pixels() const { return shape[0] * shape[1] * shape[2]; }
};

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
    int threads;        // the team's size
    bool sweepOnTeam;   // the merge sweep on the team too
};

// The pixel values of the unsigned type T: the largest `levels`.
template <class T>
constexpr uint64_t kLevelsOf = uint64_t(1) << (8 * sizeof(T));

// The whole segmentation of a grey image of S pixels (the engine's T, the
// unsigned type of the same width): copy, merge sweep, labels and table.
// Reaches `checkpoint` throughout; what it throws leaves the segmentation.
template <class T, class S>
Regions segmentGrey(const Layout& image, const Request& request, Checkpoint& checkpoint);

// The same for a colour image.
template <class T, class S>
Regions segmentColour(const ChannelLayout& image, const Request& request, Checkpoint& checkpoint);

// One image prepared for the segmentations of many Q: its copy, its mask,
// a team of threads and the visiting order of its pairs, built once. Each
// segmentation then sets the region records up afresh and sweeps the
// order, with the result of segmentGrey or segmentColour for that Q. Not
// for two threads at once. Each call reaches `checkpoint` throughout and
// plans the work that countWork() and labelWork() give; what it throws
// leaves here, and the order stays for the next call.
class Sweeps {
public:
    virtual ~Sweeps() = default;

    // Sweeps for `q` with the least region size `minSize` and returns the
    // number of regions; the records keep them for label().
    virtual int64_t count(double q, uint64_t minSize, Checkpoint& checkpoint) = 0;

    // The labels and table of the last count(); its records are then given
    // back. Only once after each count().
    virtual Regions label(Checkpoint& checkpoint) = 0;

    // count() and label() in one.
    virtual Regions segment(double q, uint64_t minSize, Checkpoint& checkpoint) = 0;

    // segment() for every Q of `qs`, in their order. On a team, as many Q
    // as it has threads are swept at once, each on a thread of its own with
    // region records of its own (16 bytes per pixel each in grey, 32 in RGB,
    // 8 plus 8 per channel otherwise), and then labelled on the team. Plans
    // the work of all.
    virtual std::vector<Regions> segmentMany(const std::vector<double>& qs, uint64_t minSize,
                                             Checkpoint& checkpoint) = 0;

    // The planned work of count() (with or without a least region size of
    // more than 1) and of label().
    virtual int64_t countWork(bool minSize) const = 0;
    virtual int64_t labelWork() const = 0;

    // The bytes held between segmentations: the copy, the mask and the order.
    virtual size_t heldBytes() const = 0;

    virtual SweepCounts lastSweep() const = 0;
};

using SweepsPtr = std::unique_ptr<Sweeps>;

// Prepares a grey image of S pixels for sweeps (request.q and
// request.minSize are not read); plans the copy's and the order's work.
template <class T, class S>
SweepsPtr prepareGrey(const Layout& image, const Request& request, Checkpoint& checkpoint);

// The same for a colour image.
template <class T, class S>
SweepsPtr prepareColour(const ChannelLayout& image, const Request& request, Checkpoint& checkpoint);

}  // namespace korvu
