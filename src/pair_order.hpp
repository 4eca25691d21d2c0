// The visiting order of the neighbour pairs: every pair id sorted by the
// absolute difference of its two pixels, stably, so that ties keep ascending
// pair id. Counting sorts only, no comparisons between pairs.
//
// The pairs of difference 0 may be left out of the order (skipEqual): the
// engine then joins equal neighbours by itself. Every scatter below writes
// them, without a branch, to one spare slot past the kept pairs whose write
// position never advances, and the order is cut back to the kept pairs after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bulk_allocator.hpp"

namespace korvu {

namespace detail {

inline void exclusivePrefixSum(std::vector<int64_t>& counts) {
    int64_t sum = 0;
    for (int64_t& c : counts) {
        const int64_t k = c;
        c = sum;
        sum += k;
    }
}

inline bool digitVaries(const std::vector<int64_t>& counts, int64_t total) {
    return std::none_of(counts.begin(), counts.end(), [total](int64_t c) { return c == total; });
}

// Write positions of the buckets of one counting pass, from their counts
// (which leave out the skipped equal pairs), plus the spare slot at `kept`
// that takes every skipped pair.
struct Buckets {
    std::vector<int64_t> next;
    int64_t spare;
    bool skipEqual;

    Buckets(std::vector<int64_t>& counts, int64_t kept, bool skip) : next(std::move(counts)), spare(kept), skipEqual(skip) {
        exclusivePrefixSum(next);
        next.push_back(spare);
    }

    // The position for a pair of difference `diff` in bucket `b`; a skipped
    // pair gets the spare slot, and no position advances for it.
    int64_t place(size_t b, uint32_t diff) {
        // Mask selects: the compiler would branch on conditionals here.
        const size_t skipped = size_t(skipEqual) & size_t(diff == 0);
        const size_t slot = b ^ ((b ^ (next.size() - 1)) & (size_t(0) - skipped));
        int64_t& at = next[slot];
        const int64_t pos = at;
        at = pos + int64_t(skipped ^ 1);
        return pos;
    }
};

// 32-bit pixels: a radix sort in two passes, least significant digit first,
// each digit half as wide as the largest difference needs, so that small
// differences get small count tables whose write positions stay in cache. A
// digit that is the same for every kept pair is skipped. The high digit
// travels with each id through the first pass, so that the second reads
// sequentially instead of looking the pixels up again.
template <class Idx, class ForEachPair>
void sortWidePairs(BulkVector<Idx>& order, int64_t pairCount, ForEachPair& forEachPair, bool skipEqual) {
    uint32_t largest = 0;
    forEachPair([&](uint64_t, uint32_t diff) { largest = std::max(largest, diff); });
    const int bits = largest == 0 ? 1 : 32 - __builtin_clz(largest);
    const int lowBits = (bits + 1) / 2;
    const uint32_t lowMask = (uint32_t(1) << lowBits) - 1;
    std::vector<int64_t> low(size_t(1) << lowBits, 0), high(size_t(1) << (bits - lowBits), 0);
    int64_t equal = 0;
    forEachPair([&](uint64_t, uint32_t diff) {
        ++low[diff & lowMask];
        ++high[diff >> lowBits];
        equal += diff == 0;
    });
    if (!skipEqual)
        equal = 0;
    low[0] -= equal;
    high[0] -= equal;
    const int64_t kept = pairCount - equal;
    const size_t slots = static_cast<size_t>(kept + (equal > 0));
    const bool lowVaries = digitVaries(low, kept);
    const bool highVaries = digitVaries(high, kept);
    if (!lowVaries || !highVaries) {
        const int shift = highVaries ? lowBits : 0;
        const uint32_t mask = highVaries ? ~uint32_t(0) : lowMask;
        Buckets at(highVaries ? high : low, kept, skipEqual);
        order.resize(slots);
        forEachPair([&](uint64_t id, uint32_t diff) { order[at.place((diff >> shift) & mask, diff)] = Idx(id); });
        order.resize(static_cast<size_t>(kept));
        return;
    }
    Buckets lowAt(low, kept, skipEqual);
    Buckets highAt(high, kept, false);
    order.resize(static_cast<size_t>(kept));
    BulkVector<Idx> byLow(slots);
    BulkVector<uint16_t> highOfByLow(slots);
    forEachPair([&](uint64_t id, uint32_t diff) {
        const int64_t pos = lowAt.place(diff & lowMask, diff);
        byLow[pos] = Idx(id);
        highOfByLow[pos] = static_cast<uint16_t>(diff >> lowBits);
    });
    for (size_t i = 0; i < order.size(); ++i)
        order[highAt.next[highOfByLow[i]]++] = byLow[i];
}

}  // namespace detail

// Fills `order` with the ids of the `pairCount` pairs in visiting order,
// leaving out those of difference 0 when `skipEqual` is set.
// `forEachPair(visit)` must call visit(id, difference) for every pair in
// ascending id. 8- and 16-bit pixels: one counting sort over all possible
// differences.
template <class T, class Idx, class ForEachPair>
void sortPairs(BulkVector<Idx>& order, int64_t pairCount, ForEachPair forEachPair, bool skipEqual) {
    order.clear();
    if constexpr (sizeof(T) > 2) {
        detail::sortWidePairs(order, pairCount, forEachPair, skipEqual);
    } else {
        std::vector<int64_t> counts(size_t(1) << (8 * sizeof(T)), 0);
        forEachPair([&](uint64_t, uint32_t diff) { ++counts[diff]; });
        const int64_t equal = skipEqual ? counts[0] : 0;
        const int64_t kept = pairCount - equal;
        counts[0] -= equal;
        detail::Buckets at(counts, kept, skipEqual);
        order.resize(static_cast<size_t>(kept + (equal > 0)));
        forEachPair([&](uint64_t id, uint32_t diff) { order[at.place(diff, diff)] = Idx(id); });
        order.resize(static_cast<size_t>(kept));
    }
}

}  // namespace korvu
