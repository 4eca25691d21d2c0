// Statistical Region Merging of images and volumes of C channels (colour,
// multispectral), the grey engine's method on vectors of values:
//
// - the pairs of adjacent pixels and their ids are the grey ones (D*p + 0
//   horizontal, D*p + 1 vertical, D*p + 2 depth);
// - a pair's key is the largest absolute difference of its two pixels over
//   the channels, and the pairs are visited in ascending key, ties in
//   ascending pair id;
// - every region keeps its size and one running mean per channel, each
//   updated by a merge as the grey engine updates its one mean;
// - two regions merge when the grey merge test's bound (same g, Q and N)
//   exceeds the squared difference of their means in every channel.
//
// With one channel this is the grey segmentation. Pixels may be restricted
// to those inside a mask: only pairs of two pixels inside are visited, N
// counts the pixels inside, and the pixels outside belong to no region. A
// least region size adds one more pass over the visiting order after the
// sweep, merging the two regions of a pair whenever either is smaller. The
// exact means of the regions are left to the caller, from the sums of the
// pixel values that writeRegions gives. On a team of threads, the keys, the
// records, the join of equal neighbours, the pair order, the merge sweep
// (parallel_sweep.hpp) and the labels are shared out, with the same result.
//
// Memory: per pixel its region link (8 bytes, 16 beyond 2^32 pixels) and,
// in an array of their own, its C running means (8 bytes each). The root
// lookups walk the dense links, and the means are read at two roots per
// test; measured, this beats one record of link and means together. The
// pair keys are computed once into a temporary array that the join of equal
// neighbours and the sort read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/checkpoint.hpp"
#include "engine/force_inline.hpp"
#include "engine/merge_test.hpp"
#include "engine/order/order_storage.hpp"
#include "engine/order/pair_order.hpp"
#include "engine/parallel/parallel_labels.hpp"
#include "engine/order/parallel_order.hpp"
#include "engine/parallel/parallel_sweep.hpp"
#include "engine/order/pixel_difference.hpp"
#include "engine/region_links.hpp"
#include "engine/size_limits.hpp"
#include "engine/parallel/team.hpp"

namespace korvu {

// A region's size and the link of a pixel towards its root.
template <class Count>
struct RegionLink {
    Count size;    // region pixel count, meaningful at roots
    Count parent;  // the pixel itself at a root, else a smaller pixel of the same region
};

// The records of the pixels: every pixel's link, and apart from the links
// its C running means. The root lookups walk the dense links, and the means
// are read at the roots only. K > 0 fixes C = K at compile time, so that
// the loops over the channels unroll; K = 0 takes C at run time.
template <class CountType, int K>
class ColourRecords {
public:
    using Count = CountType;
    using Link = RegionLink<Count>;

    ColourRecords(Link* links, double* means, int channels) : links(links), means(means), count(channels) {}

    int channels() const {
        if constexpr (K > 0)
            return K;
        return count;
    }

    Link& operator[](uint64_t p) const { return links[p]; }
    double mean(uint64_t p, int c) const { return means[p * uint64_t(channels()) + uint64_t(c)]; }
    void setMean(uint64_t p, int c, double m) const { means[p * uint64_t(channels()) + uint64_t(c)] = m; }

    // Forced inline: as functions of their own, GCC takes them for pure and
    // drops their calls.
    __attribute__((always_inline)) void prefetchLink(uint64_t p) const { __builtin_prefetch(links + p); }

    __attribute__((always_inline)) void prefetchMeans(uint64_t p) const {
        const double* at = means + p * uint64_t(channels());
        __builtin_prefetch(at);
        __builtin_prefetch(at + channels() - 1);
    }

private:
    Link* links;
    double* means;
    int count;
};

// The pixels to segment: `channels` values of T per pixel, interleaved, in
// row-major order of (depth, height, width); depth 1 for an image.
template <class T>
struct ChannelImage {
    const T* pixels;
    int channels;
    int64_t width;
    int64_t height;
    int64_t depth;
};

template <class T, int D>
class ColourSRM {
    static_assert(D == 2 || D == 3, "images and volumes only");

public:
    static constexpr uint64_t kTypeLevels = uint64_t(1) << (8 * sizeof(T));

    // The pixels must stay valid for the life of the object, 1 <= channels
    // <= kMaxChannels, and every value must be below `levels`. The engine
    // reads them first in partition().
    ColourSRM(const ChannelImage<T>& image, double q, uint64_t levels) : img(image), C(image.channels) {
        extents[0] = image.width;
        extents[1] = image.height;
        extents[2] = image.depth;
        offsets[1] = image.width;
        offsets[2] = image.width * image.height;
        pixelCount = image.width * image.height * image.depth;
        insideCount = pixelCount;
        for (int k = 0; k < D && pixelCount > 0; ++k)
            pairCount += pixelCount - pixelCount / extents[k];
        mergeTest.init(q, levels, insideCount);
        if (usesWideLinks())
            wideLinks.resize(static_cast<size_t>(pixelCount));
        else
            narrowLinks.resize(static_cast<size_t>(pixelCount));
        runningMeans.resize(static_cast<size_t>(pixelCount * C));
    }

    // The pools keep the mappings of one segmenter at most (see SRM).
    ~ColourSRM() { MappingPool::instance().giveBack(); }

    ColourSRM(const ColourSRM&) = delete;
    ColourSRM& operator=(const ColourSRM&) = delete;

    // Set before partition(); nullptr for none.
    void setCheckpoint(Checkpoint* c) { checkpoint = c; }

    // A team of threads for partition() and the labelling, with the merge
    // sweep on it when `sweep` is set; set before partition(). nullptr (or
    // a team of one) for the calling thread alone. The result is the same.
    void setTeam(Team* t, bool sweep = true) {
        team = t;
        sweepsOnTeam = sweep;
    }

    // What the last sweep on a team did; zeros after a one-thread sweep.
    SweepCounts lastSweep() const { return sweepCounts; }

    // Restricts the segmentation to the pixels p with inside[p] nonzero (0
    // or 1 each, valid for the life of the object), as the grey engine's
    // setMask does. Set before partition().
    void setMask(const uint8_t* in) {
        inside = in;
        insideCount = 0;
        for (int64_t p = 0; p < pixelCount; ++p)
            insideCount += in[p];
        pairCount = 0;
        visitNeighbours([this](int64_t, int64_t, int) { ++pairCount; });
        mergeTest.setPixels(insideCount);
    }

    // After the sweep, one more pass over the visiting order merges the two
    // regions of every pair of which either has fewer than `pixels` pixels.
    // Set before partition(); 0 or 1 for none.
    void setMinSize(uint64_t pixels) { minSize = pixels; }

    // The units of work partition() counts off at its checkpoints: the keys,
    // the records and the join of equal neighbours (a pass over the pixels
    // each), the sort, the sweep and the pass of setMinSize.
    int64_t plannedWork() const {
        return 3 * pixelCount + sortWork() + pairCount + (minSize > 1 ? pairCount : 0);
    }

    // The segmentation: afterwards the links hold the final regions. A
    // checkpoint, if set, is reached every few thousand pixels or pairs of
    // every step (plannedWork units in all); an exception it throws leaves here.
    void partition() {
        withChannels([this](auto fixed) { this->template partitionAs<decltype(fixed)::value>(); });
    }

    // Sweeps of one visiting order for many Q, as the grey engine's:
    // prepareSweeps() builds the order and gives the records back, every
    // sweepFor(q) sets the records up afresh for that Q and sweeps.
    void prepareSweeps() {
        withChannels([this](auto fixed) { this->template prepareAs<decltype(fixed)::value>(); });
    }

    int64_t prepareWork() const { return 3 * pixelCount + sortWork(); }

    int64_t sweepWork(bool small) const { return 3 * pixelCount + pairCount + (small ? pairCount : 0); }

    void sweepFor(double q) {
        if (orderOwner == nullptr)
            orderFor(q);
        mergeTest.init(q, mergeTest.levels(), insideCount);
        readyRecords();
        withChannels([this](auto fixed) { this->template sweepAs<decltype(fixed)::value>(); });
    }

    // As the grey engine's: the pairs of key 0 join the order for good for
    // a Q too large to settle them up front.
    void orderFor(double q) {
        mergeTest.init(q, mergeTest.levels(), insideCount);
        if (orderSkipsEqual && mergeTest.factor() < kLeastJoiningScale) {
            withChannels([this](auto fixed) { this->template computeKeys<decltype(fixed)::value>(); });
            equalJoined = false;
            sortOrder();
            orderSkipsEqual = false;
        }
    }

    // As the grey engine's: sweeps by the order of `owner`, each engine of
    // several Q on a thread of its own.
    void useOrderOf(const ColourSRM& owner) {
        orderOwner = &owner;
        orderSkipsEqual = owner.orderSkipsEqual;
        equalJoined = owner.equalJoined;
    }

    // Sizes the records (and the pair keys the join of equal neighbours
    // reads) for sweepFor, which then allocates nothing of the pools.
    void readyRecords() {
        if (usesWideLinks())
            wideLinks.resize(static_cast<size_t>(pixelCount));
        else
            narrowLinks.resize(static_cast<size_t>(pixelCount));
        runningMeans.resize(static_cast<size_t>(pixelCount * C));
        if (orderSkipsEqual)
            keys.resize(static_cast<size_t>(pixelCount * D));
    }

    void releaseRecords() {
        narrowLinks = BulkVector<RegionLink<uint32_t>>();
        wideLinks = BulkVector<RegionLink<uint64_t>>();
        runningMeans = BulkVector<double>();
        keys = ScratchVector<T>();
    }

    size_t orderBytes() const {
        return order32.size() * 4 + compactOrder.size() * 5 + order64.size() * 8;
    }

    // The number of regions after partition(), not counting the outside.
    int64_t regionCount() const {
        return withRecords([this](auto r) {
            int64_t n = 0;
            if (inParallel()) {
                for (const int64_t k : rootsPerMember(*team, pixelCount, parentsOf(r), insideOf()))
                    n += k;
                return n;
            }
            forEachChunk([&](int64_t start, int64_t stop) {
                for (int64_t p = start; p < stop; ++p)
                    n += isInside(p) && int64_t(r[p].parent) == p;
            });
            return n;
        });
    }

    // After partition(): labels[p] for every pixel, the regions numbered
    // 1, 2, ... in ascending order of their first pixel and 0 for the pixels
    // outside the mask. Row k of `sizes` receives region k's size, and row k
    // of `means` and `sums` (C values a row) its running means and sums of
    // pixel values; row 0 the number of pixels outside, NaN and 0. Each must
    // have room for regionCount() + 1 rows.
    template <class Label, class Sum>
    void writeRegions(Label* labels, int64_t* sizes, double* means, Sum* sums) const {
        withChannels([&](auto fixed) {
            withRecords<decltype(fixed)::value>([&](auto r) {
                if (inParallel())
                    writeRegionsOnTeam(r, labels, sizes, means, sums);
                else
                    writeRegionsOf(r, labels, sizes, means, sums);
            });
        });
    }

private:
    ChannelImage<T> img;
    int C;
    const uint8_t* inside = nullptr;  // the mask of setMask, nullptr for none
    uint64_t minSize = 0;
    MergeTest mergeTest;
    Checkpoint* checkpoint = nullptr;
    Team* team = nullptr;
    bool sweepsOnTeam = false;
    SweepCounts sweepCounts;

    // The sweep takes a team of at least this many, as the grey engine's.
    static constexpr int kLeastSweepTeam = 3;

    bool inParallel() const { return team != nullptr && team->size() > 1; }

    int64_t pixelCount = 0;
    int64_t insideCount = 0;
    int64_t pairCount = 0;  // pairs of adjacent pixels both inside
    int64_t extents[3] = {0, 0, 0};  // width, height, depth
    int64_t offsets[3] = {1, 0, 0};  // pixel offset of the second pixel, by direction

    // The paths by pixel count, as the grey engine's: 32-bit ids while all
    // pair ids fit, 5-byte ids while N fits 32 bits, 64-bit beyond; 32-bit
    // links while N fits 32 bits.
    Order32 order32;
    CompactOrder compactOrder;
    Order64 order64;
    BulkVector<RegionLink<uint32_t>> narrowLinks;
    BulkVector<RegionLink<uint64_t>> wideLinks;
    BulkVector<double> runningMeans;  // C per pixel, meaningful at roots
    ScratchVector<T> keys;  // the key of every pair at its id, during the ordering

    bool equalJoined = false;  // whether the pairs of key 0 were joined up front
    bool orderSkipsEqual = false;  // whether the order of prepareSweeps leaves them out
    const ColourSRM* orderOwner = nullptr;  // the engine whose order the sweeps read; nullptr: this

    bool usesNarrowIds() const { return uint64_t(pixelCount) <= (kIdLimit - 1) / D; }
    bool usesWideLinks() const { return uint64_t(pixelCount) >= kIdLimit; }

    // The steps of partition() with the channel count fixed at K (0: C at run time).
    template <int K>
    void partitionAs() {
        stage(pixelCount, [this] { computeKeys<K>(); });
        stage(2 * pixelCount, [this] { withRecords<K>([this](auto r) { this->initializeRegions(r); }); });
        stage(sortWork(), [this] { sortOrder(); });
        sweepOrder<K>();
    }

    // The merge sweep and the pass of setMinSize over the order.
    template <int K>
    void sweepOrder() {
        mergeTest.fillTable(insideCount);
        sweepCounts = SweepCounts{};
        withPath<K>([this](auto r, const auto& order) {
            stage(pairCount, [&] {
                if (inParallel() && sweepsOnTeam && team->size() >= kLeastSweepTeam)
                    sweepOnTeam(r, order);
                else
                    sweep(r, order, [this](auto records, auto a, auto b) { return this->similar(records, a, b); });
            });
            if (minSize > 1)
                stage(pairCount, [&] {
                    sweep(r, order, [this](auto records, auto a, auto b) {
                        return records[a].size < minSize || records[b].size < minSize;
                    });
                });
        });
    }

    template <int K>
    void prepareAs() {
        stage(pixelCount, [this] { computeKeys<K>(); });
        stage(2 * pixelCount, [this] { withRecords<K>([this](auto r) { this->initializeRegions(r); }); });
        stage(sortWork(), [this] { sortOrder(); });
        orderSkipsEqual = equalJoined;
        releaseRecords();
    }

    // The visiting order from the keys, which it gives back.
    void sortOrder() {
        withOrder([this](auto& order) {
            if (inParallel())
                sortPairsInParallel<T>(*team, order, pairCount, pairsOfMember(), forEachPair(), equalJoined,
                                       SortMeter{this});
            else
                sortPairs<T>(order, pairCount, forEachPair(), equalJoined, SortMeter{this});
        });
        keys = ScratchVector<T>();
    }

    // The records set up afresh for the merge test's Q, the sweep and the
    // pass of setMinSize, as partitionAs does them.
    template <int K>
    void sweepAs() {
        stage(3 * pixelCount, [this] {
            withRecords<K>([this](auto r) {
                if (orderSkipsEqual) {
                    computeKeys<K>();
                    this->initializeRegions(r);
                    if (orderOwner == nullptr)
                        keys = ScratchVector<T>();  // an engine of several at once leaves that to its caller
                } else {
                    fillRecords(r);
                }
            });
        });
        sweepOrder<K>();
    }

    // The pair order's planned passes, as the grey engine's: over the pixels
    // for the 8- and 16-bit counting sort; for 32-bit keys three over the
    // pixels and one over the order.
    int64_t sortWork() const {
        return sizeof(T) > 2 ? 3 * pixelCount + pairCount : 2 * pixelCount;
    }

    // Counts off `units` of work at the checkpoint, if there is one; 0 only
    // reaches it.
    void advance(int64_t units) const {
        if (checkpoint) {
            if (units > 0)
                checkpoint->advance(units);
            else
                checkpoint->poll();
        }
    }

    // What the pair sort counts its passes off with, and whether there is a
    // checkpoint to reach at all (see sortPairs).
    struct SortMeter {
        const ColourSRM* engine;
        void operator()(int64_t units) const { engine->advance(units); }
        bool active() const { return engine->checkpoint != nullptr; }
    };

    // Runs one step planned as `units` of work: whatever the step counted,
    // the work done then stands at its end.
    template <class F>
    void stage(int64_t units, F&& step) {
        const int64_t start = checkpoint ? checkpoint->workDone() : 0;
        step();
        if (checkpoint)
            checkpoint->finishTo(start + units);
    }

    // Calls f(start, stop) for consecutive stretches of the pixels, counting
    // each off at the checkpoint.
    static constexpr int64_t kPixelStretch = int64_t(1) << 16;

    template <class F>
    void forEachChunk(F&& f) const {
        for (int64_t start = 0; start < pixelCount; start += kPixelStretch) {
            const int64_t stop = std::min(pixelCount, start + kPixelStretch);
            f(start, stop);
            advance(stop - start);
        }
    }

    // Calls f(std::integral_constant<int, K>) with K = C for three (RGB) and
    // four (RGBA) channels, the common counts, and K = 0 for the others.
    template <class F>
    void withChannels(F&& f) const {
        if (C == 3)
            f(std::integral_constant<int, 3>());
        else if (C == 4)
            f(std::integral_constant<int, 4>());
        else
            f(std::integral_constant<int, 0>());
    }

    // Calls f with the records of this pixel count's path.
    template <int K = 0, class F>
    decltype(auto) withRecords(F&& f) const {
        if (usesWideLinks())
            return f(view<uint64_t, K>(wideLinks));
        return f(view<uint32_t, K>(narrowLinks));
    }

    template <class Count, int K, class Store>
    ColourRecords<Count, K> view(const Store& store) const {
        return {const_cast<RegionLink<Count>*>(store.data()), const_cast<double*>(runningMeans.data()), C};
    }

    template <class F>
    void withOrder(F&& f) {
        if (usesWideLinks())
            f(order64);
        else if (usesNarrowIds())
            f(order32);
        else
            f(compactOrder);
    }

    // Calls f(records, order) with the records and the order of this pixel count's path.
    template <int K, class F>
    void withPath(F&& f) {
        const ColourSRM& o = orderOwner ? *orderOwner : *this;
        if (usesWideLinks())
            f(view<uint64_t, K>(wideLinks), o.order64);
        else if (usesNarrowIds())
            f(view<uint32_t, K>(narrowLinks), o.order32);
        else
            f(view<uint32_t, K>(narrowLinks), o.compactOrder);
    }

    bool isInside(int64_t p) const { return inside == nullptr || inside[p] != 0; }

    // Calls visit(p, q, direction) for every pair of adjacent pixels both
    // inside, in ascending pair id p * D + direction, counting every row's
    // pixels off at the checkpoint.
    template <class Visit>
    KORVU_FORCE_INLINE void visitNeighbours(Visit&& visit) const {
        if (inside == nullptr)
            visitNeighboursOf<false>(visit);
        else
            visitNeighboursOf<true>(visit);
    }

    template <bool Masked, class Visit>
    KORVU_FORCE_INLINE void visitNeighboursOf(Visit& visit) const {
        for (int64_t t = 0; t < rowCount(); ++t) {
            visitRows<Masked>(t, t + 1, visit);
            advance(extents[0]);
        }
    }

    // The rows of the pixels, row t being (z, y) = (t / height, t % height).
    int64_t rowCount() const { return extents[1] * extents[2]; }

    // visitNeighbours for the pixels of rows [first, last), counting nothing
    // off at the checkpoint: team members run it.
    template <bool Masked, class Visit>
    KORVU_FORCE_INLINE void visitRows(int64_t first, int64_t last, Visit& visit) const {
        const int64_t w = extents[0], h = extents[1], d = extents[2];
        const uint8_t* in = inside;
        for (int64_t t = first; t < last; ++t) {
            const int64_t row = t * w;
            const bool hasBelow = t % h + 1 < h;
            const bool hasNext = D == 3 && t / h + 1 < d;
            for (int64_t p = row; p < row + w; ++p) {
                if (Masked && in[p] == 0)
                    continue;
                if (p + 1 < row + w && (!Masked || in[p + 1] != 0))
                    visit(p, p + 1, 0);
                if (hasBelow && (!Masked || in[p + offsets[1]] != 0))
                    visit(p, p + offsets[1], 1);
                if (hasNext && (!Masked || in[p + offsets[2]] != 0))
                    visit(p, p + offsets[2], 2);
            }
        }
    }

    // visitRows for this image, with its mask if it has one.
    template <class Visit>
    KORVU_FORCE_INLINE void visitRowsOf(int64_t first, int64_t last, Visit& visit) const {
        if (inside)
            visitRows<true>(first, last, visit);
        else
            visitRows<false>(first, last, visit);
    }

    // Calls visit(begin, end, last) on every member of the team for runs of
    // rows [begin, end) that make up its share of the rows, which ends at row
    // `last`. Member 0, on the calling thread, counts its runs off at the
    // checkpoint for the whole team (the shares are nearly equal), so that a
    // pass on the team is reached as often as one on this thread.
    template <class Visit>
    void onTeamRows(Visit visit) const {
        team->run([&](int member) {
            int64_t first, last;
            team->share(member, rowCount(), first, last);
            if (member != 0) {
                visit(first, last, last);
                return;
            }
            const int64_t w = std::max<int64_t>(1, extents[0]);
            const int64_t rows = std::max<int64_t>(1, kPixelStretch / w);
            for (int64_t begin = first; begin < last; begin += rows) {
                const int64_t end = std::min(last, begin + rows);
                visit(begin, end, last);
                advance((end - begin) * w * team->size());
            }
        });
    }

    // The keys of all pairs into `keys`, at their ids, pixels outside a mask
    // too (nothing reads those).
    template <int K>
    void computeKeys() {
        keys.resize(static_cast<size_t>(pixelCount * D));
        const size_t scratchValues = static_cast<size_t>(std::min(extents[0], kKeyStretch) * C);
        if (!inParallel()) {
            ScratchVector<T> scratch(scratchValues);
            for (int64_t t = 0; t < rowCount(); ++t) {
                keysOfRows<K>(t, t + 1, scratch.data());
                advance(extents[0]);
            }
            return;
        }
        onTeamRows([&](int64_t begin, int64_t end, int64_t) {
            ScratchVector<T> scratch(scratchValues);
            keysOfRows<K>(begin, end, scratch.data());
        });
    }

    // The pixels of a row whose keys largestDifferences computes at once:
    // the scratch of its channel differences stays small however long the
    // rows are.
    static constexpr int64_t kKeyStretch = 4096;

    // The keys of the pairs of the pixels of rows [first, last), a row and
    // direction at a time; `scratch` holds the values of kKeyStretch pixels.
    template <int K>
    void keysOfRows(int64_t first, int64_t last, T* scratch) {
        const int64_t w = extents[0], h = extents[1], d = extents[2];
        for (int64_t t = first; t < last; ++t) {
            const T* row = img.pixels + t * w * C;
            T* k = keys.data() + t * w * D;
            keysAlong<K>(row, row + C, w - 1, scratch, k);
            if (t % h + 1 < h)
                keysAlong<K>(row, row + w * C, w, scratch, k + 1);
            if (D == 3 && t / h + 1 < d)
                keysAlong<K>(row, row + w * h * C, w, scratch, k + 2);
        }
    }

    // The keys of `pixels` pairs, pixel x of `a` with pixel x of `b`, into
    // out[x * D], kKeyStretch pixels at a time.
    template <int K>
    void keysAlong(const T* a, const T* b, int64_t pixels, T* scratch, T* out) const {
        for (int64_t x = 0; x < pixels; x += kKeyStretch) {
            const int64_t n = std::min(kKeyStretch, pixels - x);
            largestDifferences<K>(a + x * C, b + x * C, n, C, scratch, out + x * D, D);
        }
    }

    // What sortPairs asks for: visit(id, key) for every pair in ascending id.
    auto forEachPair() const {
        return [this](auto&& visit) KORVU_FORCE_INLINE {
            const T* k = keys.data();
            visitNeighbours([&visit, k](int64_t p, int64_t, int d) {
                const uint64_t id = uint64_t(p) * D + uint64_t(d);
                visit(id, uint32_t(k[id]));
            });
        };
    }

    // What sortPairsInParallel asks for: the same for a member's share of the rows.
    auto pairsOfMember() const {
        return [this](int member, auto&& visit) {
            int64_t first, last;
            team->share(member, rowCount(), first, last);
            const T* k = keys.data();
            auto pair = [&visit, k](int64_t p, int64_t, int d) {
                const uint64_t id = uint64_t(p) * D + uint64_t(d);
                visit(id, uint32_t(k[id]));
            };
            visitRowsOf(first, last, pair);
        };
    }

    // Every pixel a region of its own with its values as means; then the
    // pairs of key 0 joined at once where that gives what visiting them
    // would (see joinEqualNeighbours).
    template <class R>
    void initializeRegions(R r) {
        fillRecords(r);
        equalJoined =
            mergeTest.factor() >= kLeastJoiningScale && (inParallel() ? joinOnTeam(r) : joinEqualNeighbours(r));
    }

    template <class R>
    void fillRecords(R r) const {
        if (!inParallel()) {
            forEachChunk([&](int64_t start, int64_t stop) { fillRange(r, start, stop); });
            return;
        }
        team->run([&](int member) {
            int64_t begin, end;
            team->share(member, pixelCount, begin, end);
            fillRange(r, begin, end);
        });
    }

    template <class R>
    void fillRange(R r, int64_t begin, int64_t end) const {
        using Count = typename R::Count;
        const T* v = img.pixels;
        const int n = r.channels();
        for (int64_t p = begin; p < end; ++p) {
            r[p] = typename R::Link{1, static_cast<Count>(p)};
            for (int c = 0; c < n; ++c)
                r.setMean(p, c, static_cast<double>(v[p * n + c]));
        }
    }

    // The pairs of key 0 come first in the visiting order and join pixels of
    // equal values in every channel, so each region they build keeps those
    // values exactly as its means while size * value < 2^53, and every test
    // among them compares a positive bound (for a factor of at least
    // kLeastJoiningScale) with 0. Their outcome is the connected components
    // of equal neighbours, whatever the order, each rooted at its smallest
    // pixel: what this builds directly. Returns false, with every pixel a
    // region of its own again, if a region grew too large for exact means.
    static constexpr double kLeastJoiningScale = 1e-250;
    static constexpr double kExactProducts = 9007199254740992.0;  // 2^53

    template <class R>
    bool joinEqualNeighbours(R r) {
        using Count = typename R::Count;
        const bool checkExact = joinChecksExact();
        bool exact = true;
        const T* k = keys.data();
        visitNeighbours([&](int64_t p, int64_t q, int d) {
            if (!exact || k[p * D + d] != 0)
                return;
            const Count a = findRoot(r, static_cast<Count>(p));
            const Count b = findRoot(r, static_cast<Count>(q));
            if (a == b)
                return;
            const Count s = link(r, a, b);
            if (checkExact)
                for (int c = 0; c < r.channels(); ++c)
                    exact = exact && static_cast<double>(r[s].size) * r.mean(s, c) < kExactProducts;
        });
        if (!exact)
            fillRecords(r);
        return exact;
    }

    // Whether the join of equal neighbours must check that the regions' means
    // stay exact: only when a region of equal pixels can reach 2^53.
    bool joinChecksExact() const {
        return static_cast<double>(insideCount) * static_cast<double>(mergeTest.levels() - 1) >= kExactProducts;
    }

    // joinEqualNeighbours on the team: every member joins the pairs of key 0
    // within its stretch of rows (writing only the links and sizes of its own
    // pixels), then the pairs across stretches follow on this thread. The
    // outcome is the components whatever the order, and regions only grow,
    // so checking their means once at the end, at the roots, finds what a
    // check at every join would.
    template <class R>
    bool joinOnTeam(R r) {
        using Count = typename R::Count;
        const T* k = keys.data();
        const auto join = [r](int64_t p, int64_t q) {
            const Count a = findRoot(r, static_cast<Count>(p));
            const Count b = findRoot(r, static_cast<Count>(q));
            if (a != b)
                link(r, a, b);
        };
        onTeamRows([&](int64_t begin, int64_t end, int64_t last) {
            const int64_t past = last * extents[0];  // the first pixel after the member's stretch
            auto within = [&](int64_t p, int64_t q, int d) {
                if (q < past && k[p * D + d] == 0)
                    join(p, q);
            };
            visitRowsOf(begin, end, within);
        });
        // A pair spans one row, or in a volume up to a slice of rows.
        const int64_t reach = D == 3 ? extents[1] : 1;
        for (int m = 1; m < team->size(); ++m) {
            int64_t first, last;
            team->share(m, rowCount(), first, last);
            const int64_t start = first * extents[0];
            auto across = [&](int64_t p, int64_t q, int d) {
                if (q >= start && k[p * D + d] == 0)
                    join(p, q);
            };
            visitRowsOf(std::max<int64_t>(0, first - reach), first, across);
        }
        bool exact = true;
        if (joinChecksExact())
            for (int64_t p = 0; p < pixelCount && exact; ++p)
                if (int64_t(r[p].parent) == p)
                    for (int c = 0; c < r.channels(); ++c)
                        exact = exact && static_cast<double>(r[p].size) * r.mean(p, c) < kExactProducts;
        if (!exact)
            fillRecords(r);
        return exact;
    }

    // The merge test, every channel: strict, so a NaN never merges.
    template <class R, class Count>
    __attribute__((always_inline)) bool similar(R r, Count a, Count b) const {
        const double bound = mergeTest.bound(r[a].size, r[b].size);
        for (int c = 0; c < r.channels(); ++c) {
            const double d = r.mean(a, c) - r.mean(b, c);
            if (!(bound > d * d))
                return false;
        }
        return true;
    }

    // Unites two regions given by their distinct roots, each channel's mean
    // as the grey engine updates its mean; the smaller root survives.
    // Shared: during the sweep on the team (see link).
    template <bool Shared = false, class R, class Count>
    __attribute__((always_inline)) void unite(R r, Count a, Count b) {
        const double na = static_cast<double>(r[a].size);
        const double nb = static_cast<double>(r[b].size);
        const double n = static_cast<double>(uint64_t(r[a].size) + uint64_t(r[b].size));
        const Count s = link<Shared>(r, a, b);
        for (int c = 0; c < r.channels(); ++c)  // channel c reads and writes channel c only
            r.setMean(s, c, (na * r.mean(a, c) + nb * r.mean(b, c)) / n);
    }

    // The reads of the sweep are scattered in an order fixed by the pixel
    // values; the order is known ahead, so the records of the pair kFar
    // steps ahead are fetched, and kNear steps ahead the records their links
    // point to (most often the roots). The prefetches are forced inline: as
    // functions of their own, GCC takes them for pure and drops their calls.
    static constexpr size_t kFar = 24;
    static constexpr size_t kNear = 12;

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

    template <class R, class Idx, class Joins>
    __attribute__((always_inline)) void visitPair(R r, Idx id, Joins& joins) {
        using Count = typename R::Count;
        const Count p = static_cast<Count>(id / D);
        const Count q = static_cast<Count>(p + offsets[id % D]);
        const Count a = findRoot(r, p);
        const Count b = findRoot(r, q);
        if (a != b && joins(r, a, b))
            unite(r, a, b);
    }

    // One pass over the order, uniting the regions of every pair that
    // `joins` accepts; with a checkpoint, in stretches of kCheckEvery pairs,
    // each counted off. The pairs the order leaves out count first. Kept a
    // function of its own, as the grey engine's sweep.
    static constexpr size_t kCheckEvery = size_t(1) << 16;

    template <class R, class Order, class Joins>
    __attribute__((noinline)) void sweep(R r, const Order& order, Joins joins) {
        const size_t n = order.size();
        const size_t stretch = checkpoint ? kCheckEvery : n;
        advance(pairCount - static_cast<int64_t>(n));
        size_t i = 0;
        while (i + kFar < n) {
            const size_t stop = std::min(n - kFar, i + stretch);
            const size_t begin = i;
            for (; i < stop; ++i) {
                prefetchPair(r, order.id(i + kFar));
                prefetchParents(r, order.id(i + kNear));
                visitPair(r, order.id(i), joins);
            }
            advance(static_cast<int64_t>(i - begin));
        }
        for (; i < n; ++i)
            visitPair(r, order.id(i), joins);
    }

    // The sweep on the team (see parallel_sweep.hpp), over the dense links,
    // with the merge test and the union of the one-thread sweep; member 0
    // fetches a buffered root's link and means ahead.
    template <class R, class Order>
    void sweepOnTeam(R r, const Order& order) {
        using Count = typename R::Count;
        using Link = typename R::Link;
        auto endpoints = [this](uint64_t id, uint64_t& p, uint64_t& q) {
            p = id / D;
            q = p + static_cast<uint64_t>(offsets[id % D]);
        };
        auto merge = [this, r](Count a, Count b) KORVU_FORCE_INLINE {
            if (a != b && similar(r, a, b))
                unite<true>(r, a, b);
        };
        auto fetch = [r](Link*, Count a) __attribute__((always_inline)) {
            r.prefetchLink(a);
            r.prefetchMeans(a);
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
        sweepCounts = sweepAhead(*team, &r[0], order, endpoints, fetch, decide, sweepRange, progress);
    }

    // What the labelling on the team reads: every pixel's link, and whether
    // it lies inside the mask.
    template <class R>
    static auto parentsOf(R r) {
        return [r](int64_t p) { return int64_t(r[p].parent); };
    }

    auto insideOf() const {
        return [this](int64_t p) { return isInside(p); };
    }

    // writeRegions on the team (see parallel_labels.hpp); the sums follow on
    // this thread.
    template <class R, class Label, class Sum>
    void writeRegionsOnTeam(R r, Label* labels, int64_t* sizes, double* means, Sum* sums) const {
        const int n = r.channels();
        for (int c = 0; c < n; ++c) {
            means[c] = std::numeric_limits<double>::quiet_NaN();
            sums[c] = 0;
        }
        sizes[0] = labelOnTeam(
            *team, pixelCount, parentsOf(r), insideOf(),
            [&](int64_t p, int64_t k) {
                sizes[k] = static_cast<int64_t>(r[p].size);
                for (int c = 0; c < n; ++c) {
                    means[k * n + c] = r.mean(p, c);
                    sums[k * n + c] = 0;
                }
            },
            labels);
        const T* v = img.pixels;
        for (int64_t p = 0; p < pixelCount; ++p) {
            Sum* sum = sums + int64_t(labels[p]) * n;
            for (int c = 0; c < n; ++c)
                sum[c] += v[p * n + c];
        }
        for (int c = 0; c < n; ++c)
            sums[c] = 0;
    }

    template <class R, class Label, class Sum>
    void writeRegionsOf(R r, Label* labels, int64_t* sizes, double* means, Sum* sums) const {
        const int n = r.channels();
        sizes[0] = 0;
        for (int c = 0; c < n; ++c) {
            means[c] = std::numeric_limits<double>::quiet_NaN();
            sums[c] = 0;
        }
        Label next = 1;
        forEachChunk([&](int64_t start, int64_t stop) {
            for (int64_t p = start; p < stop; ++p) {
                if (!isInside(p)) {
                    labels[p] = 0;
                    ++sizes[0];
                    continue;
                }
                const int64_t up = int64_t(r[p].parent);
                const T* v = img.pixels + p * n;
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
    }
};

}  // namespace korvu
