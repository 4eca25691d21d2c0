// Statistical Region Merging engine, shared by the 2D and 3D front ends.
//
// Every pixel starts as a region of its own. The pairs of adjacent pixels are
// visited once, in ascending absolute intensity difference (ties in ascending
// pair id), and the two regions of a pair are merged when the statistical
// merge test accepts them. Afterwards every pixel carries its region's mean.
//
// A pair id names a pair by its first (smaller) pixel p and its direction:
// D*p + 0 horizontal (p, p+1), D*p + 1 vertical (p, p+width) and, in volumes,
// D*p + 2 depth (p, p+width*height).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bulk_allocator.hpp"

namespace korvu {

// The state of the region a pixel belongs to, kept together so that one
// cache line serves a root lookup, the merge test and the union.
struct Region {
    double mean;      // region mean, meaningful at roots
    uint64_t size;    // region pixel count, meaningful at roots
    int64_t parent;   // the pixel itself at a root, else a smaller pixel of the same region
};

template <class T, int D>
class SRM {
    static_assert(D == 2 || D == 3, "images and volumes only");

public:
    virtual ~SRM() = default;

    SRM(const SRM&) = delete;
    SRM& operator=(const SRM&) = delete;

    // Runs a whole segmentation from the current pixel values. If building the
    // pair order runs out of memory, the exception leaves here with every
    // pixel still a region of its own, and the next call starts afresh.
    void segment() {
        initializeRegions();
        initializeNeighbors();
        mergeAllNeighbors();
        updateAverages();
    }

protected:
    SRM() = default;

    double Q = 0.0;
    uint64_t levels = 0;   // g: the number of values T can hold
    double scale = 0.0;    // g*g / (2Q)
    float logDelta = 0.0f; // 2 ln(6N), in single precision

    // Pair ids in visiting order. 32-bit ids whenever the id space allows it:
    // half the memory traffic of the sweep.
    BulkVector<uint32_t> order32;
    BulkVector<uint64_t> order64;

    BulkVector<Region> regions;  // one entry per pixel

    const T* img_ptr = nullptr;
    int64_t pixelCount = 0;
    int64_t offsets[3] = {1, 0, 0};  // pixel offset of the second pixel, by direction

    // Called by the front-end constructors once the extents are known.
    void initEngine(double q, int64_t n, int64_t rowStride, int64_t sliceStride) {
        Q = q;
        levels = uint64_t(1) << (8 * sizeof(T));
        scale = double(levels) * double(levels) / (q + q);
        pixelCount = n;
        offsets[1] = rowStride;
        offsets[2] = sliceStride;
        regions.assign(static_cast<size_t>(n), Region{0.0, 0, -1});
        logDelta = static_cast<float>(2.0 * std::log(static_cast<double>(6 * n)));
    }

    virtual void initializeRegions() {
        Region* r = regions.data();
        for (int64_t p = 0; p < pixelCount; ++p)
            r[p] = Region{static_cast<double>(img_ptr[p]), 1, p};
    }

    // Builds the visiting order of all pairs (order32 or order64).
    virtual void initializeNeighbors() = 0;

    virtual void mergeAllNeighbors() {
        fillTermTable();
        if (usesWideIds())
            sweep(order64);
        else
            sweep(order32);
    }

    // Links always point to a smaller pixel of the same region, so in
    // ascending order every link target already holds its root's mean.
    virtual void updateAverages() {
        Region* r = regions.data();
        for (int64_t p = 0; p < pixelCount; ++p)
            r[p].mean = r[r[p].parent].mean;
    }

    // Per-region term of the merge test:
    // (min(g, n) * logf(1 + n) + logDelta) / n, with the logarithm, the cap and
    // the product in single precision and the rest in double.
    double regionTerm(uint64_t n) const {
        const float nf = static_cast<float>(n);
        const float L = std::log(1.0f + nf);
        const float m = levels < n ? static_cast<float>(levels) : nf;
        const float t = m * L;
        return (static_cast<double>(t) + static_cast<double>(logDelta)) / static_cast<double>(n);
    }

    double term(uint64_t n) const {
        return n < termTable.size() ? termTable[n] : regionTerm(n);
    }

    // The merge test: merge when the squared difference of the means is
    // strictly below the bound (a NaN bound or mean never merges).
    bool predicate(int64_t a, int64_t b) const {
        const Region& ra = regions[static_cast<size_t>(a)];
        const Region& rb = regions[static_cast<size_t>(b)];
        const double bound = (term(ra.size) + term(rb.size)) * mergeScale();
        const double d = ra.mean - rb.mean;
        return bound > d * d;
    }

    double mergeScale() const {
        return static_cast<double>(0.1f) * scale;
    }

    // Root lookup with path halving. Roots never change by it, only the
    // links it walks get shorter.
    int64_t findRoot(int64_t p) {
        Region* r = regions.data();
        while (r[p].parent != p) {
            const int64_t up = r[r[p].parent].parent;
            r[p].parent = up;
            p = up;
        }
        return p;
    }

    // Unites two regions given by their distinct roots; the smaller root survives.
    void unite(int64_t a, int64_t b) {
        Region* r = regions.data();
        const uint64_t na = r[a].size;
        const uint64_t nb = r[b].size;
        const double mu = (static_cast<double>(na) * r[a].mean + static_cast<double>(nb) * r[b].mean) /
                          static_cast<double>(na + nb);
        const int64_t s = std::min(a, b);
        const int64_t o = std::max(a, b);
        r[s].mean = mu;
        r[s].size = na + nb;
        r[o].parent = s;
    }

    bool usesWideIds() const {
        return pixelCount > int64_t(UINT32_MAX / D);
    }

    uint32_t pairDifference(uint64_t id) const {
        const int64_t p = static_cast<int64_t>(id / D);
        const int64_t q = p + offsets[id % D];
        return static_cast<uint32_t>(std::abs(int64_t(img_ptr[p]) - int64_t(img_ptr[q])));
    }

    // Sorts the pairs by their absolute difference, stably, into `order`.
    // `forEachPair(visit)` must call visit(id, difference) for every pair in
    // ascending id. A counting sort on 16-bit digits: one pass for 8- and
    // 16-bit pixels, two (least significant digit first) for 32-bit pixels,
    // where a digit that is the same for every pair is skipped.
    template <class Idx, class ForEachPair>
    void sortPairs(BulkVector<Idx>& order, int64_t pairCount, ForEachPair forEachPair) {
        constexpr bool twoDigits = sizeof(T) > 2;
        constexpr size_t radix = size_t(1) << (sizeof(T) == 1 ? 8 : 16);
        std::vector<int64_t> low(radix, 0), high(twoDigits ? radix : 0, 0);
        order.clear();
        order.resize(static_cast<size_t>(pairCount));

        forEachPair([&](uint64_t, uint32_t diff) {
            ++low[diff & (radix - 1)];
            if constexpr (twoDigits) ++high[diff >> 16];
        });
        const bool lowVaries = digitVaries(low, pairCount);
        const bool highVaries = twoDigits && digitVaries(high, pairCount);
        if (!highVaries) {
            exclusivePrefixSum(low);
            forEachPair([&](uint64_t id, uint32_t diff) { order[low[diff & (radix - 1)]++] = Idx(id); });
            return;
        }
        exclusivePrefixSum(high);
        if (!lowVaries) {
            forEachPair([&](uint64_t id, uint32_t diff) { order[high[diff >> 16]++] = Idx(id); });
            return;
        }
        exclusivePrefixSum(low);
        BulkVector<Idx> byLow(static_cast<size_t>(pairCount));
        forEachPair([&](uint64_t id, uint32_t diff) { byLow[low[diff & (radix - 1)]++] = Idx(id); });
        for (const Idx id : byLow)
            order[high[pairDifference(id) >> 16]++] = id;
    }

private:
    std::vector<double> termTable;  // regionTerm(n) for small n; entry 0 unused

    // Sizes below this take their term from the table (512 KiB at most).
    static constexpr uint64_t kTermTableSize = uint64_t(1) << 16;

    void fillTermTable() {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(pixelCount) + 1, kTermTableSize));
        if (termTable.size() == n)
            return;
        termTable.resize(n);
        for (size_t k = 1; k < n; ++k)
            termTable[k] = regionTerm(k);
    }

    // The sweep's reads of the region state are scattered in an order fixed
    // by the pixel values, so they wait on memory. The order is known ahead:
    // the records of the pair kFar steps ahead are fetched, and kNear steps
    // ahead, when those have arrived, the records their links point to.
    static constexpr size_t kFar = 24;
    static constexpr size_t kNear = 12;

    void prefetchRecord(int64_t p) const {
        const char* at = reinterpret_cast<const char*>(regions.data() + p);
        __builtin_prefetch(at);
        __builtin_prefetch(at + sizeof(Region) - 1);
    }

    template <class Idx>
    void prefetchPair(Idx id) const {
        const int64_t p = static_cast<int64_t>(id / D);
        prefetchRecord(p);
        prefetchRecord(p + offsets[id % D]);
    }

    template <class Idx>
    void prefetchParents(Idx id) const {
        const Region* r = regions.data();
        const int64_t p = static_cast<int64_t>(id / D);
        prefetchRecord(r[p].parent);
        prefetchRecord(r[p + offsets[id % D]].parent);
    }

    template <class Idx>
    void visitPair(Idx id) {
        const int64_t p = static_cast<int64_t>(id / D);
        const int64_t q = p + offsets[id % D];
        const int64_t a = findRoot(p);
        const int64_t b = findRoot(q);
        if (a != b && predicate(a, b))
            unite(a, b);
    }

    template <class Idx>
    void sweep(const BulkVector<Idx>& order) {
        const Idx* ids = order.data();
        const size_t n = order.size();
        size_t i = 0;
        for (; i + kFar < n; ++i) {
            prefetchPair(ids[i + kFar]);
            prefetchParents(ids[i + kNear]);
            visitPair(ids[i]);
        }
        for (; i < n; ++i)
            visitPair(ids[i]);
    }

    static bool digitVaries(const std::vector<int64_t>& counts, int64_t total) {
        return std::none_of(counts.begin(), counts.end(), [total](int64_t c) { return c == total; });
    }

    static void exclusivePrefixSum(std::vector<int64_t>& counts) {
        int64_t sum = 0;
        for (int64_t& c : counts) {
            const int64_t k = c;
            c = sum;
            sum += k;
        }
    }
};

}  // namespace korvu
