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
// sweep, merging the two regions of a pair whenever either is smaller.
//
// Memory: the region links (8 bytes per pixel, 16 beyond 2^32 pixels) and
// the running means (C doubles per pixel) are kept apart, so that the root
// lookups walk the dense links and the means are read only at the roots.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/checkpoint.hpp"
#include "engine/exact_mean.hpp"
#include "engine/merge_test.hpp"
#include "engine/order_storage.hpp"
#include "engine/pair_order.hpp"
#include "engine/pixel_difference.hpp"
#include "engine/region_links.hpp"
#include "engine/size_limits.hpp"

namespace korvu {

// The largest number of channels: the running means take 8 bytes per
// channel and pixel, 520 bytes per pixel at the limit.
constexpr int kMaxChannels = 64;

// A region's size and the link of a pixel towards its root.
template <class Count>
struct RegionLink {
    Count size;    // region pixel count, meaningful at roots
    Count parent;  // the pixel itself at a root, else a smaller pixel of the same region
};

// The pixels to segment: `channels` values of T per pixel, interleaved, in
// row-major order of (depth, height, width); depth 1 for an image. `inside`
// is null (every pixel segmented) or holds one byte per pixel, nonzero for
// the pixels to segment.
template <class T>
struct ChannelImage {
    const T* pixels;
    int channels;
    int64_t width;
    int64_t height;
    int64_t depth;
    const uint8_t* inside;
};

template <class T, int D>
class ColourSRM {
    static_assert(D == 2 || D == 3, "images and volumes only");

public:
    static constexpr uint64_t kTypeLevels = uint64_t(1) << (8 * sizeof(T));

    // The pixels (and mask) must stay valid and unchanged for the life of
    // the object, 1 <= channels <= kMaxChannels, and every value must be
    // below `levels`. `minSize` 0 or 1 adds no pass.
    ColourSRM(const ChannelImage<T>& image, double q, uint64_t levels, uint64_t minSize)
        : img(image), C(image.channels), minSize(minSize) {
        extents[0] = image.width;
        extents[1] = image.height;
        extents[2] = image.depth;
        offsets[1] = image.width;
        offsets[2] = image.width * image.height;
        pixelCount = image.width * image.height * image.depth;
        insideCount = countInside();
        pairCount = countPairs();
        mergeTest.init(q, levels, insideCount);
        means.resize(static_cast<size_t>(pixelCount * C));
        withLinks([this](auto& links) { links.resize(static_cast<size_t>(pixelCount)); });
    }

    // The pools keep the mappings of one segmenter at most (see SRM).
    ~ColourSRM() { MappingPool::instance().giveBack(); }

    ColourSRM(const ColourSRM&) = delete;
    ColourSRM& operator=(const ColourSRM&) = delete;

    // Set before partition(); nullptr for none.
    void setCheckpoint(Checkpoint* c) { checkpoint = c; }

    // The segmentation: afterwards the links hold the final regions. A
    // checkpoint is reached between the steps and every few million pairs.
    void partition() {
        withLinks([this](auto& links) { initializeRegions(links.data()); });
        reach(0);
        withOrder([this](auto& order) { sortPairs<T>(order, pairCount, forEachPair(), equalJoined); });
        const int64_t settled = pairCount - orderSize();
        reach(settled);
        mergeTest.fillTable(insideCount);
        withPath([this, settled](auto* r, const auto& order) {
            sweep(r, order, settled, [this](auto* links, auto a, auto b) { return similar(links, a, b); });
            if (minSize > 1)
                sweep(r, order, -1, [this](auto* links, auto a, auto b) {
                    return links[a].size < minSize || links[b].size < minSize;
                });
        });
        reach(pairCount);
    }

    // The number of regions after partition(), not counting the outside.
    int64_t regionCount() const {
        return withLinks([this](const auto& links) {
            int64_t n = 0;
            for (int64_t p = 0; p < pixelCount; ++p)
                n += isInside(p) && int64_t(links[p].parent) == p;
            return n;
        });
    }

    int64_t outsideCount() const { return pixelCount - insideCount; }

    // After partition(): labels[p] for every pixel, 0 outside and the regions
    // numbered 1, 2, ... in ascending order of their first pixel; sizes[k]
    // and means[k*C, (k+1)*C) of every region k, row 0 the outside (its
    // size, NaN means). The means are the exact means of the pixel values,
    // from their integer sums. `sizes` and `means` have regionCount() + 1 rows.
    template <class Label>
    void writeRegions(Label* labels, int64_t* sizes, double* regionMeans) const {
        const int64_t rows = withLinks([&](const auto& links) { return writeLabels(links.data(), labels, sizes); });
        std::vector<PixelSum<T>> sums(static_cast<size_t>(rows * C), PixelSum<T>(0));
        for (int64_t p = 0; p < pixelCount; ++p) {
            PixelSum<T>* s = sums.data() + int64_t(labels[p]) * C;
            const T* v = img.pixels + p * C;
            for (int c = 0; c < C; ++c)
                s[c] += v[c];
        }
        for (int c = 0; c < C; ++c)
            regionMeans[c] = std::numeric_limits<double>::quiet_NaN();
        for (int64_t k = 1; k < rows; ++k)
            for (int c = 0; c < C; ++c)
                regionMeans[k * C + c] = exactMean(sums[size_t(k * C + c)], uint64_t(sizes[k]));
    }

private:
    ChannelImage<T> img;
    int C;
    uint64_t minSize;
    MergeTest mergeTest;
    Checkpoint* checkpoint = nullptr;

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
    BulkVector<double> means;  // C running means per pixel, meaningful at roots

    bool equalJoined = false;  // whether the pairs of key 0 were joined up front

    bool usesNarrowIds() const { return uint64_t(pixelCount) <= (kIdLimit - 1) / D; }
    bool usesWideLinks() const { return uint64_t(pixelCount) >= kIdLimit; }

    template <class F>
    decltype(auto) withLinks(F&& f) {
        if (usesWideLinks())
            return f(wideLinks);
        return f(narrowLinks);
    }

    template <class F>
    decltype(auto) withLinks(F&& f) const {
        if (usesWideLinks())
            return f(wideLinks);
        return f(narrowLinks);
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

    // Calls f(links, order) with the links and the order of this pixel count's path.
    template <class F>
    void withPath(F&& f) {
        if (usesWideLinks())
            f(wideLinks.data(), order64);
        else if (usesNarrowIds())
            f(narrowLinks.data(), order32);
        else
            f(narrowLinks.data(), compactOrder);
    }

    int64_t orderSize() {
        int64_t n = 0;
        withOrder([&n](const auto& order) { n = static_cast<int64_t>(order.size()); });
        return n;
    }

    void reach(int64_t done) const {
        if (checkpoint)
            checkpoint->reached(done, pairCount);
    }

    bool isInside(int64_t p) const { return img.inside == nullptr || img.inside[p] != 0; }

    int64_t countInside() const {
        if (img.inside == nullptr)
            return pixelCount;
        int64_t n = 0;
        for (int64_t p = 0; p < pixelCount; ++p)
            n += img.inside[p] != 0;
        return n;
    }

    int64_t countPairs() const {
        if (img.inside == nullptr) {
            int64_t pairs = 0;
            for (int k = 0; k < D && pixelCount > 0; ++k)
                pairs += pixelCount - pixelCount / extents[k];
            return pairs;
        }
        int64_t pairs = 0;
        visitNeighbours([&pairs](int64_t, int64_t, int) { ++pairs; });
        return pairs;
    }

    // Calls visit(p, q, direction) for every pair of adjacent pixels both
    // inside, in ascending pair id.
    template <class Visit>
    void visitNeighbours(Visit&& visit) const {
        const int64_t w = extents[0], h = extents[1], d = extents[2];
        for (int64_t z = 0; z < d; ++z)
            for (int64_t y = 0; y < h; ++y) {
                const int64_t row = (z * h + y) * w;
                const bool hasBelow = y + 1 < h;
                const bool hasNext = D == 3 && z + 1 < d;
                for (int64_t p = row; p < row + w; ++p) {
                    if (!isInside(p))
                        continue;
                    if (p + 1 < row + w && isInside(p + 1))
                        visit(p, p + 1, 0);
                    if (hasBelow && isInside(p + offsets[1]))
                        visit(p, p + offsets[1], 1);
                    if (hasNext && isInside(p + offsets[2]))
                        visit(p, p + offsets[2], 2);
                }
            }
    }

    // The key of a pair: the largest absolute difference over the channels.
    uint32_t key(int64_t p, int64_t q) const {
        const T* a = img.pixels + p * C;
        const T* b = img.pixels + q * C;
        uint32_t k = absoluteDifference(a[0], b[0]);
        for (int c = 1; c < C; ++c)
            k = std::max(k, absoluteDifference(a[c], b[c]));
        return k;
    }

    // What sortPairs asks for: visit(id, key) for every pair in ascending id.
    auto forEachPair() const {
        return [this](auto&& visit) {
            if (img.inside == nullptr)
                visitAllPairs(visit);
            else
                visitNeighbours([&](int64_t p, int64_t q, int k) { visit(uint64_t(p) * D + k, key(p, q)); });
        };
    }

    // visitNeighbours without a mask, with the tests of the mask left out.
    template <class Visit>
    void visitAllPairs(Visit& visit) const {
        const int64_t w = extents[0], h = extents[1], d = extents[2];
        for (int64_t z = 0; z < d; ++z)
            for (int64_t y = 0; y < h; ++y) {
                const int64_t row = (z * h + y) * w;
                const bool hasBelow = y + 1 < h;
                const bool hasNext = D == 3 && z + 1 < d;
                for (int64_t p = row; p < row + w; ++p) {
                    const uint64_t id = uint64_t(p) * D;
                    if (p + 1 < row + w)
                        visit(id, key(p, p + 1));
                    if (hasBelow)
                        visit(id + 1, key(p, p + offsets[1]));
                    if (hasNext)
                        visit(id + 2, key(p, p + offsets[2]));
                }
            }
    }

    // Every pixel a region of its own with its values as means; then the
    // pairs of key 0 joined at once where that gives what visiting them
    // would (see joinEqualNeighbours).
    template <class R>
    void initializeRegions(R* r) {
        using Count = decltype(R::size);
        for (int64_t p = 0; p < pixelCount; ++p)
            r[p] = R{1, static_cast<Count>(p)};
        const T* v = img.pixels;
        double* m = means.data();
        for (int64_t i = 0; i < pixelCount * C; ++i)
            m[i] = static_cast<double>(v[i]);
        equalJoined = mergeTest.factor() >= kLeastJoiningScale && joinEqualNeighbours(r);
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
    bool joinEqualNeighbours(R* r) {
        using Count = decltype(R::size);
        const bool checkExact =
            static_cast<double>(insideCount) * static_cast<double>(mergeTest.levels() - 1) >= kExactProducts;
        bool exact = true;
        visitNeighbours([&](int64_t p, int64_t q, int) {
            if (!exact || key(p, q) != 0)
                return;
            const Count a = findRoot(r, static_cast<Count>(p));
            const Count b = findRoot(r, static_cast<Count>(q));
            if (a == b)
                return;
            const Count s = link(r, a, b);
            if (checkExact)
                for (int c = 0; c < C; ++c)
                    exact = exact && static_cast<double>(r[s].size) * means[size_t(int64_t(s) * C + c)] < kExactProducts;
        });
        if (!exact)
            for (int64_t p = 0; p < pixelCount; ++p)
                r[p] = R{1, static_cast<Count>(p)};
        return exact;
    }

    // The merge test, every channel: strict, so a NaN never merges.
    template <class R, class Count>
    bool similar(const R* r, Count a, Count b) const {
        const double bound = mergeTest.bound(r[a].size, r[b].size);
        const double* ma = means.data() + int64_t(a) * C;
        const double* mb = means.data() + int64_t(b) * C;
        for (int c = 0; c < C; ++c) {
            const double d = ma[c] - mb[c];
            if (!(bound > d * d))
                return false;
        }
        return true;
    }

    // Unites two regions given by their distinct roots, each channel's mean
    // as the grey engine updates its mean; the smaller root survives.
    template <class R, class Count>
    void unite(R* r, Count a, Count b) {
        const double na = static_cast<double>(r[a].size);
        const double nb = static_cast<double>(r[b].size);
        const double n = static_cast<double>(uint64_t(r[a].size) + uint64_t(r[b].size));
        double* ma = means.data() + int64_t(a) * C;
        double* mb = means.data() + int64_t(b) * C;
        double* ms = means.data() + int64_t(link(r, a, b)) * C;
        for (int c = 0; c < C; ++c)
            ms[c] = (na * ma[c] + nb * mb[c]) / n;
    }

    // The reads of the sweep are scattered in an order fixed by the pixel
    // values; the order is known ahead, so the links of the pair kFar steps
    // ahead are fetched, and kNear steps ahead the links and means of the
    // pixels those point to (most often the roots).
    static constexpr size_t kFar = 24;
    static constexpr size_t kNear = 12;

    template <class R, class Idx>
    void prefetchPair(const R* r, Idx id) const {
        const uint64_t p = id / D;
        __builtin_prefetch(r + p);
        __builtin_prefetch(r + p + offsets[id % D]);
    }

    void prefetchMeans(uint64_t p) const {
        const double* m = means.data() + p * uint64_t(C);
        __builtin_prefetch(m);
        __builtin_prefetch(m + C - 1);
    }

    template <class R, class Idx>
    void prefetchParents(const R* r, Idx id) const {
        const uint64_t p = id / D;
        const uint64_t a = r[p].parent, b = r[p + offsets[id % D]].parent;
        __builtin_prefetch(r + a);
        __builtin_prefetch(r + b);
        prefetchMeans(a);
        prefetchMeans(b);
    }

    template <class R, class Idx, class Joins>
    void visitPair(R* r, Idx id, Joins& joins) {
        using Count = decltype(R::parent);
        const Count p = static_cast<Count>(id / D);
        const Count q = static_cast<Count>(p + offsets[id % D]);
        const Count a = findRoot(r, p);
        const Count b = findRoot(r, q);
        if (a != b && joins(r, a, b))
            unite(r, a, b);
    }

    // One pass over the order, uniting the regions of every pair that
    // `joins` accepts; with a checkpoint, in stretches of kCheckEvery pairs,
    // each reported as `settled` plus the pairs visited, or (settled < 0, a
    // pass after the sweep) as all pairs settled.
    static constexpr size_t kCheckEvery = size_t(1) << 21;

    template <class R, class Order, class Joins>
    void sweep(R* r, const Order& order, int64_t settled, Joins joins) {
        const size_t n = order.size();
        const size_t stretch = checkpoint ? kCheckEvery : n;
        size_t i = 0;
        while (i + kFar < n) {
            const size_t stop = std::min(n - kFar, i + stretch);
            for (; i < stop; ++i) {
                prefetchPair(r, order.id(i + kFar));
                prefetchParents(r, order.id(i + kNear));
                visitPair(r, order.id(i), joins);
            }
            reach(settled < 0 ? pairCount : settled + static_cast<int64_t>(i));
        }
        for (; i < n; ++i)
            visitPair(r, order.id(i), joins);
    }

    // The labels and sizes of writeRegions; returns the number of rows.
    template <class R, class Label>
    int64_t writeLabels(const R* r, Label* labels, int64_t* sizes) const {
        sizes[0] = outsideCount();
        Label next = 1;
        for (int64_t p = 0; p < pixelCount; ++p) {
            const int64_t up = int64_t(r[p].parent);
            if (!isInside(p)) {
                labels[p] = 0;
            } else if (up == p) {
                sizes[next] = static_cast<int64_t>(r[p].size);
                labels[p] = next++;
            } else {
                labels[p] = labels[up];  // a smaller pixel of the same region
            }
        }
        return int64_t(next);
    }
};

}  // namespace korvu
