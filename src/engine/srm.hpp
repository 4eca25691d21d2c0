// Statistical Region Merging of images and volumes of one channel (grey) or
// several (colour, multispectral), shared by the 2D and 3D front ends.
//
// Every pixel starts as a region of its own. The pairs of adjacent pixels are
// visited once, in ascending key (ties in ascending pair id), and the two
// regions of a pair are merged when the statistical merge test accepts them.
// A pair's key is the absolute difference of its two pixels, the largest
// over the channels. Every region keeps its size and one running mean per
// channel, and two regions merge when the test's bound exceeds the squared
// difference of their means in every channel; with one channel this is the
// grey segmentation. Afterwards every pixel may take its region's mean.
//
// A pair id names a pair by its first (smaller) pixel p and its direction:
// D*p + 0 horizontal (p, p+1), D*p + 1 vertical (p, p+width) and, in volumes,
// D*p + 2 depth (p, p+width*height).
//
// Pixels may be restricted to those inside a mask: only pairs of two pixels
// inside are visited, N counts the pixels inside, and the pixels outside
// belong to no region. A least region size adds one more pass over the
// visiting order after the sweep, merging the two regions of a pair whenever
// either is smaller. On a team of threads, the join of equal neighbours, the
// pair order, the merge sweep (parallel_sweep.hpp) and the labels are shared
// out, with the same result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/checkpoint.hpp"
#include "engine/force_inline.hpp"
#include "engine/merge_test.hpp"
#include "engine/order/channel_pairs.hpp"
#include "engine/order/order_storage.hpp"
#include "engine/parallel/parallel_labels.hpp"
#include "engine/parallel/parallel_sweep.hpp"
#include "engine/parallel/team.hpp"
#include "engine/pixels.hpp"
#include "engine/region_links.hpp"
#include "engine/region_records.hpp"
#include "engine/size_limits.hpp"

namespace korvu {

// The options beyond segmenting every pixel on one thread: masks, teams of
// threads and a least region size. A front end that takes none of them
// (korvu_srm) is built with KORVU_ENGINE_PLAIN, which leaves their code out.
#ifdef KORVU_ENGINE_PLAIN
inline constexpr bool kEngineOptions = false;
#else
inline constexpr bool kEngineOptions = true;
#endif

// The engine of pixels of type T on D axes, of K channels each (K = 0: the
// channel count given at run time). The front ends give the steps that
// depend on the number of axes.
template <class T, int D, int K = 1>
class SRM {
    static_assert(D == 2 || D == 3, "images and volumes only");
    static_assert(K >= 0 && K <= kMaxChannels, "a channel count the engine takes");

public:
    // The number of values T can hold, the default number of pixel values.
    static constexpr uint64_t kTypeLevels = uint64_t(1) << (8 * sizeof(T));

    // The mappings the pool keeps for reuse are given back before this
    // segmenter's own arrays go to it, so that once the last segmenter is
    // gone the pool holds the arrays of one segmenter at most.
    virtual ~SRM() { MappingPool::instance().giveBack(); }

    SRM(const SRM&) = delete;
    SRM& operator=(const SRM&) = delete;

    // Runs a whole segmentation from the current pixel values. If building the
    // pair order runs out of memory, the exception leaves here with every
    // pixel still a region of its own, and the next call starts afresh.
    void segment() {
        partition();
        updateAverages();
    }

    // The segmentation without its last step: afterwards the region records
    // hold the final regions (see regionCount and writeRegions), and the
    // pixels do not yet carry their region's mean. A checkpoint, if set, is
    // reached every few thousand pixels or pairs of every step (plannedWork
    // units in all); an exception it throws leaves here.
    void partition() {
        stage(pixelCount, [this] { initializeRegions(); });
        stage(sortWork(), [this] { initializeNeighbors(); });
        stage(pairCount, [this] { mergeAllNeighbors(); });
        if constexpr (kEngineOptions) {
            if (minSize > 1)
                stage(pairCount, [this] { mergeSmallRegions(); });
        }
    }

#ifndef KORVU_ENGINE_PLAIN
    // Sweeps of one visiting order for many Q. prepareSweeps() builds the
    // order (the records are set up for it, then given back); afterwards
    // every sweepFor(q) sets the merge test's Q, sets the records up afresh
    // and sweeps, leaving the records partition() would leave for that Q.
    // A checkpoint counts prepareWork() and sweepWork(minSize > 1) units off.
    void prepareSweeps() {
        stage(pixelCount, [this] { initializeRegions(); });
        stage(sortWork(), [this] { initializeNeighbors(); });
        orderSkipsEqual = equalJoined;
        releaseRecords();
    }

    int64_t prepareWork() const { return pixelCount + sortWork(); }

    int64_t sweepWork(bool small) const { return pixelCount + pairCount + (small ? pairCount : 0); }

    void sweepFor(double q) {
        if (orderOwner == nullptr)
            orderFor(q);
        mergeTest.init(q, mergeTest.levels(), mask ? insideCount : pixelCount);
        readyRecords();
        stage(pixelCount, [this] {
            if (orderSkipsEqual)
                initializeRegions();
            else
                withRegions([this](auto r) { fillRegions(r); });
        });
        stage(pairCount, [this] { mergeAllNeighbors(); });
        if constexpr (kEngineOptions) {
            if (minSize > 1)
                stage(pairCount, [this] { mergeSmallRegions(); });
        }
    }

    // Makes the order fit for a sweep at `q`: for a Q so large that the
    // pairs of difference 0 are no longer settled up front, they join the
    // order for good (for every other Q they then find their pixels joined
    // already).
    void orderFor(double q) {
        mergeTest.init(q, mergeTest.levels(), mask ? insideCount : pixelCount);
        if (orderSkipsEqual && !joiningEqualIsExact()) {
            equalJoined = false;
            initializeNeighbors();
            orderSkipsEqual = false;
        }
    }

    // Sweeps of the same pixels and mask by the order of `owner`, which
    // must have made it fit (orderFor) for every Q swept here and must
    // neither change nor end meanwhile. Each sweep then reads it alone, so
    // that engines of several Q can sweep at once, each on a thread of its
    // own.
    void useOrderOf(const SRM& owner) {
        orderOwner = &owner;
        orderSkipsEqual = owner.orderSkipsEqual;
        equalJoined = owner.equalJoined;
    }

    // Sizes the region records for sweepFor, which then allocates nothing
    // of the pools (a sweep on a team's thread must not).
    void readyRecords() { sizeRecords(false); }

    // Gives the region records back (to the pool's kept mappings); the next
    // sweepFor sets them up again.
    void releaseRecords() {
        narrowRegions.release();
        wideRegions.release();
    }

    // The bytes the order of prepareSweeps holds.
    size_t orderBytes() const {
        return order32.size() * 4 + compactOrder.size() * 5 + order64.size() * 8;
    }
#endif

    // A team of threads for the pair order and, when `sweep` is set, the
    // merge sweep (see parallel_sweep.hpp), set by the caller before
    // partition(); nullptr (or a team of one) for the calling thread alone.
    // The result is the same either way.
    void setTeam(Team* t, bool sweep = true) {
        team = t;
        sweepsOnTeam = sweep;
    }

    // What the last sweep on a team did; zeros after a one-thread sweep.
    SweepCounts lastSweep() const { return sweepCounts; }

    // Set by the caller before partition(); nullptr for none.
    void setCheckpoint(Checkpoint* c) { meter.checkpoint = c; }

    // Restricts the segmentation to the pixels p with inside[p] nonzero
    // (0 or 1 each, valid for the life of the object): only pairs of two
    // such pixels are visited, and the merge test counts only them. The
    // others stay regions of their own, left out of regionCount and
    // writeRegions. Set before partition().
    void setMask(const uint8_t* inside) {
        mask = inside;
        insideCount = 0;
        int64_t pairs = 0;
        forEachRow([&](int64_t row, int64_t y, int64_t z) {
            for (int64_t p = row; p < row + extents[0]; ++p) {
                const int64_t x = p - row;
                const unsigned in = inside[p];
                insideCount += in;
                if (x + 1 < extents[0])
                    pairs += in & inside[p + 1];
                if (y + 1 < extents[1])
                    pairs += in & inside[p + offsets[1]];
                if (D == 3 && z + 1 < extents[2])
                    pairs += in & inside[p + offsets[2]];
            }
        });
        pairCount = pairs;
        mergeTest.setPixels(insideCount);
    }

    // After the sweep, one more pass over the visiting order merges the two
    // regions of every pair of which either has fewer than `pixels` pixels.
    // Set before partition(); 0 or 1 for none.
    void setMinSize(uint64_t pixels) { minSize = pixels; }

    // The units of work partition() counts off at its checkpoints.
    int64_t plannedWork() const {
        return pixelCount + sortWork() + pairCount + (minSize > 1 ? pairCount : 0);
    }

    // The number of regions after partition(): the roots, inside the mask.
    int64_t regionCount() const {
        return withRegions([this](auto r) {
            if constexpr (kEngineOptions) {
                if (inParallel()) {
                    int64_t n = 0;
                    for (const int64_t k : rootsPerMember(*team, pixelCount, parentsOf(r), insideOf()))
                        n += k;
                    return n;
                }
            }
            int64_t n = 0;
            forEachChunk([&](int64_t start, int64_t stop) {
                if (mask)
                    for (int64_t p = start; p < stop; ++p)
                        n += (int64_t(r[p].parent) == p) & mask[p];
                else
                    for (int64_t p = start; p < stop; ++p)
                        n += int64_t(r[p].parent) == p;
            });
            return n;
        });
    }

    // After partition(): labels[p] for every pixel, the regions numbered
    // 1, 2, ... in ascending order of their first (smallest) pixel and 0 for
    // the pixels outside the mask. Row k of `sizes` receives region k's
    // size, and row k of `means` and `sums` (C values a row) its running
    // means and sums of pixel values; row 0 the number of pixels outside,
    // NaN and 0. Each must have room for regionCount() + 1 rows.
    template <class Label, class Sum>
    void writeRegions(Label* labels, int64_t* sizes, double* means, Sum* sums) const {
        const int n = channels();
        sizes[0] = 0;
        for (int c = 0; c < n; ++c) {
            means[c] = std::numeric_limits<double>::quiet_NaN();
            sums[c] = 0;
        }
        if constexpr (kEngineOptions) {
            if (inParallel()) {
                withRegions([&](auto r) { writeRegionsOnTeam(r, labels, sizes, means, sums); });
                return;
            }
        }
        withRegions([&](auto r) {
            Label next = 1;
            forEachChunk([&](int64_t start, int64_t stop) {
                for (int64_t p = start; p < stop; ++p) {
                    if (mask && !mask[p]) {
                        labels[p] = 0;
                        ++sizes[0];
                        continue;
                    }
                    const int64_t up = int64_t(r[p].parent);
                    const Pixels<T> v = img_ptr + p * n;
                    if (up == p) {
                        sizes[next] = static_cast<int64_t>(r[p].size);
                        for (int c = 0; c < n; ++c) {
                            means[int64_t(next) * n + c] = r.mean(p, c);
                            sums[int64_t(next) * n + c] = v[c];
                        }
                        labels[p] = next++;
                    } else {
                        const Label label = labels[up];  // a smaller pixel of the same region
                        labels[p] = label;
                        Sum* sum = sums + int64_t(label) * n;
                        for (int c = 0; c < n; ++c)
                            sum[c] += v[c];
                    }
                }
            });
        });
    }

    // Writes every pixel's region mean (one channel), truncated toward
    // zero, into out[0, N), capped at the largest value of T (see
    // truncateMeans).
    void copyMeans(T* out) const {
        static_assert(K == 1, "the means of one channel");
        withRegions([&](auto r) { truncateMeans(r, out); });
    }

protected:
    SRM() = default;

    MergeTest mergeTest;

    // Pair ids in visiting order and the region records, one per pixel, on
    // one of three paths by the pixel count N: 32-bit ids while all pair ids
    // fit (usesNarrowIds), compact 5-byte ids while N fits 32 bits, and
    // 64-bit ids beyond; records with 32-bit counts and links while N fits
    // 32 bits, 64-bit ones beyond (usesWideRecords). Narrow ids and records
    // halve the memory traffic of the sweep. One order and one store of
    // records are in use.
    Order32 order32;
    CompactOrder compactOrder;
    Order64 order64;
    RecordStore<uint32_t, K> narrowRegions;
    RecordStore<uint64_t, K> wideRegions;

    Pixels<T> img_ptr;  // C values a pixel, interleaved
    int64_t pixelCount = 0;
    int64_t pairCount = 0;  // pairs of adjacent pixels
    int64_t extents[3] = {0, 0, 0};  // width, height, depth
    int64_t offsets[3] = {1, 0, 0};  // pixel offset of the second pixel, by direction

    // Whether initializeRegions joined the neighbours of equal value, so that
    // the pairs of difference 0 are left out of the visiting order.
    bool equalJoined = false;
#ifndef KORVU_ENGINE_PLAIN
    // Whether the order of prepareSweeps leaves the pairs of difference 0 out.
    bool orderSkipsEqual = false;
    const SRM* orderOwner = nullptr;  // the engine whose order the sweeps read (see useOrderOf); nullptr: this
#endif
    std::vector<uint64_t> joinList;  // scratch of joinEqualNeighbours, one row per member

    int channels() const {
        if constexpr (K > 0)
            return K;
        return channelCount;
    }

    // Called by the front-end constructors once the extents are known
    // (depth 1 for images). `g` is the number of pixel values: every pixel
    // must be below it. The region records are set to zero (fillRecords) or
    // left for initializeRegions to write. With K = 0, `channels` gives the
    // channel count, 1 ... kMaxChannels.
    void initEngine(double q, int64_t width, int64_t height, int64_t depth, uint64_t g = kTypeLevels,
                    bool fillRecords = true, int channels = K) {
        channelCount = channels;
        extents[0] = width;
        extents[1] = height;
        extents[2] = depth;
        offsets[1] = width;
        offsets[2] = width * height;
        pixelCount = width * height * depth;
        const int64_t n = pixelCount;
        pairCount = 0;
        for (int k = 0; k < D && n > 0; ++k)
            pairCount += n - n / extents[k];
        sizeRecords(fillRecords);
        mergeTest.init(q, g, n);
    }

    // The pair order's planned passes: over the pixels for the 8- and 16-bit
    // counting sort; for 32-bit pixels three over the pixels and one over the
    // order (see sortPairs); with several channels one more over the pixels
    // for the keys (channel_pairs.hpp).
    int64_t sortWork() const {
        const int64_t sort = sizeof(T) > 2 ? 3 * pixelCount + pairCount : 2 * pixelCount;
        return K == 1 ? sort : sort + pixelCount;
    }

    // Counts off `units` of work at the checkpoint, if there is one; 0 only
    // reaches it.
    void advance(int64_t units) const { meter(units); }

    // What the pair sort counts its passes off with (see sortPairs).
    Meter sortMeter() const { return meter; }

    // Calls f(row, y, z) with the first pixel of every row, in ascending
    // order, counting the row's pixels off at the checkpoint.
    template <class F>
    void forEachRow(F&& f) const {
        for (int64_t z = 0; z < extents[2]; ++z)
            for (int64_t y = 0; y < extents[1]; ++y) {
                f(offsets[2] * z + extents[0] * y, y, z);
                advance(extents[0]);
            }
    }

    // Every pixel a region of its own, except that neighbours of equal value
    // (both inside the mask) are joined at once where that is known to give
    // what visiting their pairs would (equalJoined): see joinEqualNeighbours.
    virtual void initializeRegions() {
        withRegions([this](auto r) {
            if constexpr (kEngineOptions)
                equalJoined = joiningEqualIsExact() && (mask ? joinEqualNeighbours<true>(r) : joinEqualNeighbours<false>(r));
            else
                equalJoined = joiningEqualIsExact() && joinEqualNeighbours<false>(r);
            if (!equalJoined)
                fillRegions(r);
        });
    }

    // Builds the visiting order of all pairs (in the order withOrder gives).
    virtual void initializeNeighbors() = 0;

    // The order of pixels of several channels, from their keys.
    void sortByKeys() {
        ChannelPairs<T, D> pairs(extents, mask, team, meter);
        const T* pixels = static_cast<const T*>(img_ptr.data());
        withOrder([&](auto& order) { pairs.template sort<K>(order, pixels, channels(), pairCount, equalJoined); });
    }

    virtual void mergeAllNeighbors() {
        mergeTest.fillTable(pixelCount);
        sweepCounts = SweepCounts{};
        if constexpr (kEngineOptions) {
            if (inParallel() && sweepsOnTeam && team->size() >= kLeastSweepTeam && ownsOrder()) {
                withRegions([this](auto r) { withOrder([&](const auto& order) { sweepOnTeam(r, order); }); });
                return;
            }
        }
        sweepAll<false>();
    }

    void mergeSmallRegions() { sweepAll<true>(); }

    virtual void updateAverages() {
        withRegions([this](auto r) { this->spreadMeans(r); });
    }

    // The merge test: merge when the squared difference of the means is
    // strictly below the bound in every channel (a NaN bound or mean never
    // merges).
    template <class R>
    KORVU_FORCE_INLINE bool predicate(R r, uint64_t a, uint64_t b) const {
        const double bound = mergeTest.bound(r[a].size, r[b].size);
        for (int c = 0; c < r.channels(); ++c) {
            const double d = r.mean(a, c) - r.mean(b, c);
            if (!(bound > d * d))
                return false;
        }
        return true;
    }

    // Unites two regions given by their distinct roots; the smaller root
    // survives, with each channel's mean weighted by the two sizes.
    // Shared: during the sweep on the team (see link).
    template <bool Shared = false, class R, class Count>
    KORVU_FORCE_INLINE static void unite(R r, Count a, Count b) {
        const uint64_t na = r[a].size;
        const uint64_t nb = r[b].size;
        const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
        const double n = static_cast<double>(na + nb);
        if constexpr (K == 1) {
            const double mu = (fa * r.mean(a, 0) + fb * r.mean(b, 0)) / n;
            r.setMean(link<Shared>(r, a, b), 0, mu);
        } else {
            const Count s = link<Shared>(r, a, b);
            for (int c = 0; c < r.channels(); ++c)  // channel c reads and writes channel c only
                r.setMean(s, c, (fa * r.mean(a, c) + fb * r.mean(b, c)) / n);
        }
    }

    bool usesNarrowIds() const {
        return uint64_t(pixelCount) <= (kIdLimit - 1) / D;
    }

    bool usesWideRecords() const {
        return uint64_t(pixelCount) >= kIdLimit;
    }

    // Calls f with the order of this pixel count's path.
    template <class F>
    void withOrder(F&& f) {
        if (usesWideRecords())
            f(order64);
        else if (usesNarrowIds())
            f(order32);
        else
            f(compactOrder);
    }

    // The mask of setMask, nullptr for none.
    const uint8_t* mask = nullptr;

    bool inParallel() const { return team != nullptr && team->size() > 1; }

    // Whether the sweeps read this engine's own order (see useOrderOf).
#ifndef KORVU_ENGINE_PLAIN
    bool ownsOrder() const { return orderOwner == nullptr; }
#else
    bool ownsOrder() const { return true; }
#endif

    // The sweep takes a team of at least this many: with one helper, the
    // deciding thread waits on it or sweeps alone, and the helper's link
    // writes slow its reads, so two threads sweep slower than one.
    static constexpr int kLeastSweepTeam = 3;

    Team* team = nullptr;
    bool sweepsOnTeam = false;

private:
    SweepCounts sweepCounts;
    Meter meter;
    int channelCount = K;
    int64_t insideCount = 0;
    uint64_t minSize = 0;

    void sizeRecords(bool zero) {
        if (usesWideRecords())
            wideRegions.size(pixelCount, channels(), zero);
        else
            narrowRegions.size(pixelCount, channels(), zero);
    }

    template <class F>
    decltype(auto) withRegions(F&& f) const {
        if (usesWideRecords())
            return f(wideRegions.view(channels()));
        return f(narrowRegions.view(channels()));
    }

    // Pixel p's values: with one channel the value, else a view of its C
    // values that compares them all at once.
    struct Values {
        Pixels<T> first;
        int count;

        int size() const {
            if constexpr (K > 0)
                return K;
            return count;
        }

        T operator[](int c) const { return first[c]; }

        bool operator==(const Values& o) const {
            unsigned same = 1;
            for (int c = 0; c < size(); ++c)
                same &= unsigned(first[c] == o.first[c]);
            return same != 0;
        }
    };

    KORVU_FORCE_INLINE auto valuesAt(int64_t p) const {
        if constexpr (K == 1)
            return img_ptr[p];
        else
            return Values{img_ptr + p * channels(), channels()};
    }

    // What the labelling on the team reads: every pixel's link, and whether it
    // lies inside the mask.
    template <class R>
    static auto parentsOf(R r) {
        return [r](int64_t p) { return int64_t(r[p].parent); };
    }

    auto insideOf() const {
        return [m = mask](int64_t p) { return m == nullptr || m[p] != 0; };
    }

    // writeRegions on the team (see parallel_labels.hpp); the sums follow on
    // this thread.
    template <class R, class Label, class Sum>
    void writeRegionsOnTeam(R r, Label* labels, int64_t* sizes, double* means, Sum* sums) const {
        const int n = channels();
        sizes[0] += labelOnTeam(
            *team, pixelCount, parentsOf(r), insideOf(),
            [&](int64_t p, int64_t k) {
                sizes[k] = static_cast<int64_t>(r[p].size);
                for (int c = 0; c < n; ++c) {
                    means[k * n + c] = r.mean(p, c);
                    sums[k * n + c] = 0;
                }
            },
            labels);
        for (int64_t p = 0; p < pixelCount; ++p) {
            const Pixels<T> v = img_ptr + p * n;
            Sum* sum = sums + int64_t(labels[p]) * n;
            for (int c = 0; c < n; ++c)
                sum[c] += v[c];
        }
        for (int c = 0; c < n; ++c)
            sums[c] = 0;
    }

    // Runs one step of partition() planned as `units` of work: whatever the
    // step counted, the work done then stands at its end.
    template <class F>
    void stage(int64_t units, F&& step) {
        Checkpoint* checkpoint = meter.checkpoint;
        const int64_t start = checkpoint ? checkpoint->workDone() : 0;
        step();
        if (checkpoint)
            checkpoint->finishTo(start + units);
    }

    // The stretch of a pass over `count` pixels or pairs after which it
    // counts its work off: a 256th of the pass, at most kMostStretch; the
    // whole pass without a checkpoint.
    static constexpr int64_t kMostStretch = int64_t(1) << 16;

    int64_t stretchOf(int64_t count) const {
        return meter.active() ? std::clamp<int64_t>(count / 256, 1, kMostStretch) : std::max<int64_t>(count, 1);
    }

    // Calls f(start, stop) for consecutive stretches of the pixels, counting
    // each off at the checkpoint.
    template <class F>
    void forEachChunk(F&& f) const {
        const int64_t stretch = stretchOf(pixelCount);
        for (int64_t start = 0; start < pixelCount; start += stretch) {
            const int64_t stop = std::min(pixelCount, start + stretch);
            f(start, stop);
            advance(stop - start);
        }
    }

    template <class R>
    void fillRegions(R r) const {
        using Count = typename R::Count;
        forEachChunk([&](int64_t start, int64_t stop) {
            for (int64_t p = start; p < stop; ++p)
                r.reset(p, static_cast<Count>(p), valuesAt(p));
        });
    }

    // The pairs of difference 0 come first in the visiting order, and every
    // region they build holds a single value v in each channel, so its mean
    // stays exactly v as long as n * v < 2^53 for its size n (the products
    // and the sum of the union are then exact). Each of their tests therefore
    // compares a bound with d = 0 and merges exactly when the bound is
    // positive, which it is for every region size when the scale is at least
    // kLeastJoiningScale (terms are at least logDelta / N > 2^-62, logDelta >
    // 4.9 for N >= 2). The outcome of that first bucket is then the
    // connected components of equal neighbours, whatever the order of its
    // pairs, each rooted at its smallest pixel and of means v: what
    // joinEqualNeighbours builds directly.
    static constexpr double kLeastJoiningScale = 1e-250;

    bool joiningEqualIsExact() const {
        return mergeTest.factor() >= kLeastJoiningScale;
    }

    static constexpr double kExactProducts = 9007199254740992.0;  // 2^53

    // Whether the region rooted at s keeps exact means in every channel.
    template <class R, class Count>
    KORVU_FORCE_INLINE static bool meansExact(R r, Count s) {
        for (int c = 0; c < r.channels(); ++c)
            if (static_cast<double>(r[s].size) * r.mean(s, c) >= kExactProducts)
                return false;
        return true;
    }

    // Joins the regions of two pixels of equal values. Returns false if the
    // joined region became too large for its means to stay exact.
    template <class R, class Count>
    bool joinEqual(R r, Count p, Count q, bool checkExact) const {
        const Count a = findRoot(r, p);
        const Count b = findRoot(r, q);
        if (a == b)
            return true;
        const Count s = link(r, a, b);
        return !checkExact || meansExact(r, s);
    }

    // Fills the region records in ascending pixel index, each pixel joined to
    // its left, upper and (volumes) front neighbours of equal values; with a
    // mask (Masked), only neighbours both inside are joined. Returns false,
    // with the records to be filled anew, if a region grew so large that its
    // means would no longer be exact. On a team, every member joins a stretch
    // of rows, and the joins across stretches follow: the outcome is the
    // connected components of equal neighbours, each rooted at its smallest
    // pixel, in any order of the joins.
    template <bool Masked, class R>
    bool joinEqualNeighbours(R r) {
        const bool checkExact =
            static_cast<double>(pixelCount) * static_cast<double>(mergeTest.levels() - 1) >= kExactProducts;
        if (pixelCount == 0)
            return true;
        const int64_t rows = extents[1] * extents[2];
        if constexpr (kEngineOptions) {
            if (inParallel())
                return joinOnTeam<Masked>(r, rows, checkExact);
        }
        joinList.resize(static_cast<size_t>(extents[0]));
        return joinRows<Masked>(r, 0, rows, joinList.data(), checkExact);
    }

    // The rows [first, last), in (z, y) order, each joined to its upper and
    // front rows where those are at `first` or after; with checkExact, false
    // as soon as a region's means would no longer be exact. Counts every row
    // off at the checkpoint when on the calling thread alone.
    //
    // A row is done in two passes, both without branches on the pixel
    // values: the first fills its records with every run of equal values
    // rooted at its first pixel; the second lists the pixels whose upper or
    // front neighbour is equal, leaving out those whose left neighbour
    // already joins the same region (equal to it, and its own upper or front
    // neighbour equal too); then those are joined.
    template <bool Masked, class R>
    bool joinRows(R r, int64_t first, int64_t last, uint64_t* joins, bool checkExact) {
        using Count = typename R::Count;
        const uint8_t* in = mask;
        // 1 where pixel p takes part: every pixel without a mask.
        const auto inside = [in](int64_t p) -> unsigned {
            if constexpr (Masked) {
                return in[p];
            } else {
                (void)in;
                return 1u;
            }
        };
        const int64_t w = extents[0], h = extents[1];
        const bool alone = !inParallel();
        for (int64_t rho = first; rho < last; ++rho) {
            const int64_t z = rho / h, y = rho % h;
            const int64_t row = rho * w;
            Count start = static_cast<Count>(row);
            r.reset(row, start, valuesAt(row));
            for (int64_t p = row + 1; p < row + w; ++p) {
                // start, or p where the run breaks, as a mask select: the
                // compiler would branch on a conditional here.
                const auto value = valuesAt(p);
                const Count keep =
                    Count(0) - Count(unsigned(value == valuesAt(p - 1)) & inside(p) & inside(p - 1));
                start = (start & keep) | (static_cast<Count>(p) & ~keep);
                r.reset(p, start, value);
                r[start].size = static_cast<Count>(p - start + 1);
            }
            if (checkExact && !runsStayExact(r, row, w))
                return false;
            for (int kind = 1; kind < D; ++kind) {
                if ((kind == 1 && (y == 0 || rho - 1 < first)) || (kind == 2 && (z == 0 || rho - h < first)))
                    continue;
                const int64_t back = offsets[kind];
                size_t n = 0;
                joins[0] = static_cast<uint64_t>(row);
                n += unsigned(valuesAt(row) == valuesAt(row - back)) & inside(row) & inside(row - back);
                for (int64_t p = row + 1; p < row + w; ++p) {
                    const auto value = valuesAt(p);
                    const unsigned viaLeft = unsigned(value == valuesAt(p - 1)) &
                                             unsigned(value == valuesAt(p - back - 1)) & inside(p - 1) &
                                             inside(p - back - 1);
                    joins[n] = static_cast<uint64_t>(p);
                    n += unsigned(value == valuesAt(p - back)) & inside(p) & inside(p - back) & (viaLeft ^ 1u);
                }
                for (size_t i = 0; i < n; ++i) {
                    const Count p = static_cast<Count>(joins[i]);
                    if (!joinEqual(r, p, static_cast<Count>(p - back), checkExact))
                        return false;
                }
            }
            if (alone)
                advance(w);
        }
        return true;
    }

    // joinEqualNeighbours on the team: the members' stretches of rows, then
    // on this thread the upper and front joins of every stretch's rows into
    // the stretches before it. Every region's size only grows, so its means
    // stay exact throughout exactly when they are exact at the end, which is
    // checked last.
    template <bool Masked, class R>
    bool joinOnTeam(R r, int64_t rows, bool checkExact) {
        using Count = typename R::Count;
        const int64_t w = extents[0], h = extents[1];
        joinList.resize(static_cast<size_t>(w * team->size()));
        team->run([&](int member) {
            int64_t first, last;
            team->share(member, rows, first, last);
            joinRows<Masked>(r, first, last, joinList.data() + member * w, false);
        });
        const auto joinable = [&](int64_t p, int64_t q) {
            return valuesAt(p) == valuesAt(q) && (!Masked || (mask[p] && mask[q]));
        };
        for (int m = 1; m < team->size(); ++m) {
            int64_t first, last;
            team->share(m, rows, first, last);
            for (int64_t rho = first; rho < last && rho < first + (D == 3 ? h : 1); ++rho) {
                const int64_t z = rho / h, y = rho % h, row = rho * w;
                for (int kind = 1; kind < D; ++kind) {
                    if ((kind == 1 && (y == 0 || rho != first)) || (kind == 2 && z == 0))
                        continue;
                    const int64_t back = offsets[kind];
                    for (int64_t p = row; p < row + w; ++p)
                        if (joinable(p, p - back))
                            joinEqual(r, static_cast<Count>(p), static_cast<Count>(p - back), false);
                }
            }
        }
        if (!checkExact)
            return true;
        std::atomic<bool> exact{true};
        team->run([&](int member) {
            int64_t begin, end;
            team->share(member, pixelCount, begin, end);
            for (int64_t p = begin; p < end; ++p)
                if (int64_t(r[p].parent) == p && !meansExact(r, static_cast<Count>(p)))
                    exact.store(false, std::memory_order_relaxed);
        });
        return exact.load(std::memory_order_relaxed);
    }

    // Whether every run of the row just filled keeps exact means.
    template <class R>
    bool runsStayExact(R r, int64_t row, int64_t w) const {
        using Count = typename R::Count;
        for (int64_t p = row; p < row + w; ++p)
            if (!meansExact(r, static_cast<Count>(p)) && int64_t(r[p].parent) == p)
                return false;
        return true;
    }

    // Links always point to a smaller pixel of the same region, so in
    // ascending order every link target already holds its root's means.
    template <class R>
    void spreadMeans(R r) const {
        for (int64_t p = 0; p < pixelCount; ++p)
            for (int c = 0; c < r.channels(); ++c)
                r.setMean(p, c, r.mean(r[p].parent, c));
    }

    // A mean lies within the range of T, except that the running mean of a
    // region whose n * v passes 2^53 drifts with rounding and may pass the
    // largest value: the cap keeps such a mean from wrapping to a small one.
    template <class R>
    void truncateMeans(R r, T* out) const {
        using Wide = std::conditional_t<(sizeof(T) < 4), int32_t, int64_t>;
        constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
        for (int64_t p = 0; p < pixelCount; ++p)
            out[p] = static_cast<T>(static_cast<Wide>(std::min(r.mean(p, 0), top)));
    }

    // The sweep's reads of the region state are scattered in an order fixed
    // by the pixel values, so they wait on memory. The order is known ahead:
    // the records of the pair kFar steps ahead are fetched, and kNear steps
    // ahead, when those have arrived, the records their links point to (most
    // often the roots) with their means. The prefetches are forced inline:
    // as functions of their own, GCC takes them for pure and drops their
    // calls.
    static constexpr size_t kFar = 64;
    static constexpr size_t kNear = 32;

    template <class R, class Idx>
    __attribute__((always_inline)) void prefetchPair(R r, Idx id) const {
        const uint64_t p = id / D;
        r.prefetchLink(p);
        r.prefetchLink(p + offsets[id % D]);
    }

    template <class R, class Idx>
    __attribute__((always_inline)) void prefetchParents(R r, Idx id) const {
        const uint64_t p = id / D;
        const uint64_t a = r[p].parent, b = r[p + offsets[id % D]].parent;
        r.prefetchLink(a);
        r.prefetchLink(b);
        r.prefetchMeans(a);
        r.prefetchMeans(b);
    }

    // Visits one pair: the sweep (Small false) merges its regions when the
    // merge test accepts them, the pass of mergeSmallRegions (Small true)
    // when either has fewer than minSize pixels.
    template <bool Small, class R, class Idx>
    KORVU_FORCE_INLINE void visitPair(R r, Idx id) const {
        using Count = typename R::Count;
        const Count p = static_cast<Count>(id / D);
        const Count q = static_cast<Count>(p + offsets[id % D]);
        const Count a = findRoot(r, p);
        const Count b = findRoot(r, q);
        if constexpr (Small) {
            if (a != b && (r[a].size < minSize || r[b].size < minSize))
                unite(r, a, b);
        } else {
            if (a != b && predicate(r, a, b))
                unite(r, a, b);
        }
    }

    template <bool Small>
    void sweepAll() {
#ifndef KORVU_ENGINE_PLAIN
        const SRM& o = orderOwner ? *orderOwner : *this;
#else
        const SRM& o = *this;
#endif
        if (usesWideRecords())
            sweep<Small>(wideRegions.view(channels()), o.order64);
        else if (usesNarrowIds())
            sweep<Small>(narrowRegions.view(channels()), o.order32);
        else
            sweep<Small>(narrowRegions.view(channels()), o.compactOrder);
    }

    // The sweep on the team (see parallel_sweep.hpp), over the links, with
    // the merge test and the union of the one-thread sweep; links through
    // shared::. Member 0 fetches a buffered root's record and means ahead.
    template <class R, class Order>
    void sweepOnTeam(R r, const Order& order) {
        using Count = typename R::Count;
        using Link = typename R::Link;
        auto endpoints = [this](uint64_t id, uint64_t& p, uint64_t& q) {
            p = id / D;
            q = p + static_cast<uint64_t>(offsets[id % D]);
        };
        auto merge = [this, r](Count a, Count b) KORVU_FORCE_INLINE {
            if (a != b && predicate(r, a, b))
                unite<true>(r, a, b);
        };
        auto decide = [&merge](Link* links, Count a, Count b) KORVU_FORCE_INLINE {
            const Count ra = shared::findRoot(links, a);
            const Count rb = shared::findRoot(links, b);
            merge(ra, rb);
            return int64_t((ra != a) | (rb != b));
        };
        auto sweepRange = [this, r, &order, &merge](Link* links, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                if (i + int64_t(kFar) < end)
                    prefetchPair(r, order.id(static_cast<size_t>(i + kFar)));
                const uint64_t id = order.id(static_cast<size_t>(i));
                const Count p = static_cast<Count>(id / D);
                const Count q = static_cast<Count>(p + offsets[id % D]);
                merge(shared::findRoot(links, p), shared::findRoot(links, q));
            }
        };
        advance(pairCount - static_cast<int64_t>(order.size()));
        int64_t counted = 0;
        auto progress = [this, &counted](int64_t done) {
            advance(done - counted);
            counted = done;
        };
        // Forced inline, as the prefetch helpers: GCC drops calls of functions that only prefetch.
        auto fetch = [r](Link*, Count a) __attribute__((always_inline)) {
            r.prefetchLink(a);
            r.prefetchMeans(a);
        };
        sweepCounts = sweepAhead(*team, r.data(), order, endpoints, fetch, decide, sweepRange, progress);
    }

    // Without a checkpoint the pairs are swept in one stretch; with one, in
    // stretches (stretchOf), each counted off at the checkpoint. The pairs
    // the order leaves out (settled before the sweep) count first. Kept a
    // function of its own, so that the code of its loop does not depend on
    // what the compiler inlines around it.
    template <bool Small, class R, class Order>
    __attribute__((noinline)) void sweep(R r, const Order& order) const {
        const size_t n = order.size();
        const size_t stretch = static_cast<size_t>(stretchOf(static_cast<int64_t>(n)));
        advance(pairCount - static_cast<int64_t>(n));
        size_t i = 0;
        while (i + kFar < n) {
            const size_t stop = std::min(n - kFar, i + stretch);
            const size_t begin = i;
            for (; i < stop; ++i) {
                prefetchPair(r, order.id(i + kFar));
                prefetchParents(r, order.id(i + kNear));
                visitPair<Small>(r, order.id(i));
            }
            advance(static_cast<int64_t>(i - begin));
        }
        for (; i < n; ++i)
            visitPair<Small>(r, order.id(i));
    }
};

}  // namespace korvu
