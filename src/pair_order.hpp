// The visiting order of the neighbour pairs: every pair id sorted by the
// absolute difference of its two pixels, stably, so that ties keep ascending
// pair id. Counting sorts only, no comparisons between pairs.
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

// 32-bit pixels: a radix sort in two passes, least significant digit first,
// each digit half as wide as the largest difference needs, so that small
// differences get small count tables whose write positions stay in cache. A
// digit that is the same for every pair is skipped. The high digit travels
// with each id through the first pass, so that the second reads sequentially
// instead of looking the pixels up again.
template <class Idx, class ForEachPair>
void sortWidePairs(BulkVector<Idx>& order, int64_t pairCount, ForEachPair& forEachPair) {
    uint32_t largest = 0;
    forEachPair([&](uint64_t, uint32_t diff) { largest = std::max(largest, diff); });
    const int bits = largest == 0 ? 1 : 32 - __builtin_clz(largest);
    const int lowBits = (bits + 1) / 2;
    const uint32_t lowMask = (uint32_t(1) << lowBits) - 1;
    std::vector<int64_t> low(size_t(1) << lowBits, 0), high(size_t(1) << (bits - lowBits), 0);
    forEachPair([&](uint64_t, uint32_t diff) {
        ++low[diff & lowMask];
        ++high[diff >> lowBits];
    });
    const bool lowVaries = digitVaries(low, pairCount);
    const bool highVaries = digitVaries(high, pairCount);
    if (!lowVaries || !highVaries) {
        std::vector<int64_t>& counts = highVaries ? high : low;
        const int shift = highVaries ? lowBits : 0;
        const uint32_t mask = highVaries ? ~uint32_t(0) : lowMask;
        exclusivePrefixSum(counts);
        forEachPair([&](uint64_t id, uint32_t diff) { order[counts[(diff >> shift) & mask]++] = Idx(id); });
        return;
    }
    exclusivePrefixSum(low);
    exclusivePrefixSum(high);
    BulkVector<Idx> byLow(static_cast<size_t>(pairCount));
    BulkVector<uint16_t> highOfByLow(static_cast<size_t>(pairCount));
    forEachPair([&](uint64_t id, uint32_t diff) {
        const int64_t at = low[diff & lowMask]++;
        byLow[at] = Idx(id);
        highOfByLow[at] = static_cast<uint16_t>(diff >> lowBits);
    });
    for (size_t i = 0; i < byLow.size(); ++i)
        order[high[highOfByLow[i]]++] = byLow[i];
}

}  // namespace detail

// Fills `order` with the ids of all `pairCount` pairs in visiting order.
// `forEachPair(visit)` must call visit(id, difference) for every pair in
// ascending id. 8- and 16-bit pixels: one counting sort over all possible
// differences.
template <class T, class Idx, class ForEachPair>
void sortPairs(BulkVector<Idx>& order, int64_t pairCount, ForEachPair forEachPair) {
    order.clear();
    order.resize(static_cast<size_t>(pairCount));
    if constexpr (sizeof(T) > 2) {
        detail::sortWidePairs(order, pairCount, forEachPair);
    } else {
        std::vector<int64_t> counts(size_t(1) << (8 * sizeof(T)), 0);
        forEachPair([&](uint64_t, uint32_t diff) { ++counts[diff]; });
        detail::exclusivePrefixSum(counts);
        forEachPair([&](uint64_t id, uint32_t diff) { order[counts[diff]++] = Idx(id); });
    }
}

}  // namespace korvu
