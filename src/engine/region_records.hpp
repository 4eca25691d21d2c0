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

// A view of the records: r[p] is pixel p's record (size and parent),
// r.mean(p, c) its running mean of channel c. K = 1 packs the one mean into
// the record; any other K keeps the links dense and the C means of every
// pixel in an array of their own (K fixes C at compile time so that the
// loops over the channels unroll; K = 0 takes C at run time). The root
// lookups walk the links, and the means are read at two roots per test:
// measured, dense links beat one record of link and means together once
// there are several means.
template <class CountType, int K>
class Records {
public:
    using Count = CountType;
    using Link = RegionLink<Count>;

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
        if constexpr (K != 1) {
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
    BulkVector<double> means;  // C per pixel when K != 1
};

}  // namespace korvu
