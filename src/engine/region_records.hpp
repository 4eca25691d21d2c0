// The region records of the pixels, laid out by the channel count. Every
// pixel has a record of its region's size and its link towards the region's
// root (region_links.hpp), and running means, one per channel, meaningful
// at the roots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory/bulk_allocator.hpp"

namespace korvu {

// One channel: the state of the region a pixel belongs to, kept together so
// that one cache line serves a root lookup, the merge test and the union.
// Count is uint32_t whenever the pixel count allows it: 16-byte records, four
// to a cache line and never split across two.
template <class Count>
struct Region {
    double mean;    // region mean, meaningful at roots
    Count size;     // region pixel count, meaningful at roots
    Count parent;   // the pixel itself at a root, else a smaller pixel of the same region
};

// Several channels: a pixel's size and link, apart from its means.
template <class Count>
struct RegionLink {
    Count size;
    Count parent;
};

// Three channels and a 32-bit count: size, link and the three means in 32
// bytes, aligned to 32, so that one cache line serves a root lookup, the
// merge test and the union, as with one channel.
template <class Count>
struct alignas(32) ColourRegion {
    Count size;
    Count parent;
    double mean[3];
};

// A view of the records: r[p] is pixel p's record (size and parent),
// r.mean(p, c) its running mean of channel c. K fixes the channel count C
// at compile time, so that the loops over the channels unroll; K = 0 takes
// C at run time. One channel, and three with 32-bit counts, pack the means
// into the record (the specializations below). Otherwise the links are
// dense and the C means of every pixel lie in an array of their own
// (kMeansApart): the root lookups walk the links, and the means are read at
// the two roots of a test.
template <class CountType, int K>
class Records {
public:
    using Count = CountType;
    using Link = RegionLink<Count>;
    static constexpr bool kMeansApart = true;

    Records(Link* links, double* means, int channels) : links(links), means(means), count(channels) {}

    int channels() const {
        if constexpr (K > 0)
            return K;
        return count;
    }

    Link& operator[](uint64_t p) const { return links[p]; }
    Link* data() const { return links; }

    double mean(uint64_t p, int c) const { return means[p * uint64_t(channels()) + uint64_t(c)]; }
    void setMean(uint64_t p, int c, double m) const { means[p * uint64_t(channels()) + uint64_t(c)] = m; }

    // Pixel p a region of its own below `parent`, its values v[c] as means.
    template <class Values>
    __attribute__((always_inline)) void reset(uint64_t p, Count parent, const Values& v) const {
        links[p] = Link{1, parent};
        for (int c = 0; c < channels(); ++c)
            setMean(p, c, static_cast<double>(v[c]));
    }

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

template <class CountType>
class Records<CountType, 1> {
public:
    using Count = CountType;
    using Link = Region<Count>;
    static constexpr bool kMeansApart = false;

    Records(Link* records, double*, int) : records(records) {}

    static constexpr int channels() { return 1; }

    Link& operator[](uint64_t p) const { return records[p]; }
    Link* data() const { return records; }

    double mean(uint64_t p, int) const { return records[p].mean; }
    void setMean(uint64_t p, int, double m) const { records[p].mean = m; }

    template <class Value>
    __attribute__((always_inline)) void reset(uint64_t p, Count parent, Value v) const {
        records[p] = Link{static_cast<double>(v), 1, parent};
    }

    // A record past 16 bytes may span two cache lines.
    __attribute__((always_inline)) void prefetchLink(uint64_t p) const {
        const char* at = reinterpret_cast<const char*>(records + p);
        __builtin_prefetch(at);
        if constexpr (sizeof(Link) > 16)
            __builtin_prefetch(at + sizeof(Link) - 1);
    }

    // The mean lies in the record that prefetchLink fetches.
    __attribute__((always_inline)) void prefetchMeans(uint64_t) const {}

private:
    Link* records;
};

template <>
class Records<uint32_t, 3> {
public:
    using Count = uint32_t;
    using Link = ColourRegion<Count>;
    static constexpr bool kMeansApart = false;

    Records(Link* records, double*, int) : records(records) {}

    static constexpr int channels() { return 3; }

    Link& operator[](uint64_t p) const { return records[p]; }
    Link* data() const { return records; }

    double mean(uint64_t p, int c) const { return records[p].mean[c]; }
    void setMean(uint64_t p, int c, double m) const { records[p].mean[c] = m; }

    template <class Values>
    __attribute__((always_inline)) void reset(uint64_t p, Count parent, const Values& v) const {
        records[p] = Link{1, parent, {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])}};
    }

    __attribute__((always_inline)) void prefetchLink(uint64_t p) const { __builtin_prefetch(records + p); }
    __attribute__((always_inline)) void prefetchMeans(uint64_t) const {}

private:
    Link* records;
};

// The storage of the records of n pixels of C channels, given back to the
// pools on release.
template <class Count, int K>
class RecordStore {
public:
    using View = Records<Count, K>;
    using Link = typename View::Link;

    // Sizes the records of n pixels, set to zero with `zero` (sizes and
    // links 0, means 0.0) or left for the segmentation to write.
    void size(int64_t n, int channels, bool zero) {
        if (zero)
            links.assign(static_cast<size_t>(n), Link{});
        else
            links.resize(static_cast<size_t>(n));
        if constexpr (View::kMeansApart) {
            if (zero)
                means.assign(static_cast<size_t>(n * channels), 0.0);
            else
                means.resize(static_cast<size_t>(n * channels));
        }
    }

    void release() {
        links = BulkVector<Link>();
        means = BulkVector<double>();
    }

    View view(int channels) const {
        return View(const_cast<Link*>(links.data()), const_cast<double*>(means.data()), channels);
    }

private:
    BulkVector<Link> links;
    BulkVector<double> means;  // C per pixel, with View::kMeansApart
};

}  // namespace korvu
