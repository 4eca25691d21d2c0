// The visiting order of the neighbour pairs: every pair id sorted by the
// absolute difference of its two pixels, stably, so that ties keep ascending
// pair id. Counting sorts only, no comparisons between pairs.
//
// The pairs of difference 0 may be left out of the order (skipEqual): the
// engine then joins equal neighbours by itself. The scatters write them,
// without a branch, to one spare slot past the kept pairs whose position
// never advances, and the order is cut back to the kept pairs after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bulk_allocator.hpp"
#include "order_storage.hpp"

namespace korvu {

namespace detail {

// Turns bucket counts into the position of each bucket's first pair.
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

// Calls store(pos, id, diff) for every pair, pos being the next position of
// its bucket `bucketOf(diff)`, `next` holding those positions. SkipEqual: the
// pairs of difference 0 all get position `spare` instead, which never
// advances.
template <bool SkipEqual, class ForEachPair, class BucketOf, class Store>
void scatter(std::vector<int64_t>& next, int64_t spare, ForEachPair& forEachPair, BucketOf bucketOf, Store store) {
    const size_t spareSlot = next.size();
    next.push_back(spare);
    int64_t* at = next.data();
    forEachPair([&](uint64_t id, uint32_t diff) {
        if constexpr (SkipEqual) {
            // Mask selects: the compiler would branch on a conditional here,
            // and equal pairs come as unpredictably as the pixels.
            const size_t equal = size_t(diff == 0);
            const size_t b = bucketOf(diff);
            int64_t& slot = at[b ^ ((b ^ spareSlot) & (size_t(0) - equal))];
            const int64_t pos = slot;
            store(static_cast<size_t>(pos), id, diff);
            slot = pos + int64_t(equal ^ 1);
        } else {
            store(static_cast<size_t>(at[bucketOf(diff)]++), id, diff);
        }
    });
    next.pop_back();
}

// One counting pass: `counts` holds the number of kept pairs of every
// bucket; the arrays `store` writes must have room for the kept pairs plus
// the spare slot at `kept`.
template <class ForEachPair, class BucketOf, class Store>
void countingPass(std::vector<int64_t>& counts, int64_t kept, bool skipEqual, ForEachPair& forEachPair, BucketOf bucketOf,
                  Store store) {
    exclusivePrefixSum(counts);
    if (skipEqual)
        scatter<true>(counts, kept, forEachPair, bucketOf, store);
    else
        scatter<false>(counts, kept, forEachPair, bucketOf, store);
}

// A counting pass straight into `order`, which ends up holding the kept pairs.
template <class Order, class ForEachPair, class BucketOf>
void countingSort(Order& order, std::vector<int64_t>& counts, int64_t kept, bool skipEqual, ForEachPair& forEachPair,
                  BucketOf bucketOf) {
    order.resize(static_cast<size_t>(kept + skipEqual));
    countingPass(counts, kept, skipEqual, forEachPair, bucketOf,
                 [&order](size_t pos, uint64_t id, uint32_t) { order.put(pos, id); });
    order.resize(static_cast<size_t>(kept));
}

// 32-bit pixels: a radix sort in two passes, least significant digit first,
// each digit half as wide as the largest difference needs, so that small
// differences get small count tables whose write positions stay in cache. A
// digit that is the same for every kept pair is skipped. The first pass
// writes into a temporary order of the same kind, and the high digit travels
// with each id in a 2-byte array, so that the second pass reads sequentially
// instead of looking the pixels up again.
template <class Order, class ForEachPair>
void sortWidePairs(Order& order, int64_t pairCount, ForEachPair& forEachPair, bool skipEqual) {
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
    const bool lowVaries = digitVaries(low, kept);
    const bool highVaries = digitVaries(high, kept);
    if (!lowVaries || !highVaries) {
        const int shift = highVaries ? lowBits : 0;
        const uint32_t mask = highVaries ? ~uint32_t(0) : lowMask;
        countingSort(order, highVaries ? high : low, kept, skipEqual, forEachPair,
                     [shift, mask](uint32_t diff) { return (diff >> shift) & mask; });
        return;
    }
    const size_t slots = static_cast<size_t>(kept + skipEqual);
    typename Order::Scratch byLow;
    byLow.resize(slots);
    ScratchVector<uint16_t> highOfByLow(slots);
    countingPass(low, kept, skipEqual, forEachPair, [lowMask](uint32_t diff) { return diff & lowMask; },
                 [&](size_t pos, uint64_t id, uint32_t diff) {
                     byLow.put(pos, id);
                     highOfByLow[pos] = static_cast<uint16_t>(diff >> lowBits);
                 });
    exclusivePrefixSum(high);
    order.resize(static_cast<size_t>(kept));
    for (size_t i = 0; i < order.size(); ++i)
        order.put(static_cast<size_t>(high[highOfByLow[i]]++), byLow.id(i));
}

}  // namespace detail

// Fills `order` with the ids of the `pairCount` pairs in visiting order,
// leaving out those of difference 0 when `skipEqual` is set.
// `forEachPair(visit)` must call visit(id, difference) for every pair in
// ascending id. 8- and 16-bit pixels: one counting sort over all possible
// differences.
template <class T, class Order, class ForEachPair>
void sortPairs(Order& order, int64_t pairCount, ForEachPair forEachPair, bool skipEqual) {
    order.clear();
    if constexpr (sizeof(T) > 2) {
        detail::sortWidePairs(order, pairCount, forEachPair, skipEqual);
    } else {
        std::vector<int64_t> counts(size_t(1) << (8 * sizeof(T)), 0);
        forEachPair([&](uint64_t, uint32_t diff) { ++counts[diff]; });
        const int64_t equal = skipEqual ? counts[0] : 0;
        counts[0] -= equal;
        detail::countingSort(order, counts, pairCount - equal, skipEqual, forEachPair, [](uint32_t diff) { return diff; });
    }
}

}  // namespace korvu
