// The visiting order of the neighbour pairs: every pair id sorted by the
// absolute difference of its two pixels, stably, so that ties keep ascending
// pair id. Counting sorts only, no comparisons between pairs.
//
// The pairs of difference 0 may be left out of the order (skipEqual): the
// engine then joins equal neighbours by itself. The scatters write them,
// without a branch, to one spare slot past the kept pairs whose position
// never advances, and the order is cut back to the kept pairs after.
//
// The pixels are read once per pass, and another thread or process may
// change them in between, so no pass trusts what an earlier one counted:
// bucket indices are masked to their table, every write position is capped
// at the spare slot, and a scatter whose buckets did not fill exactly as
// counted is replaced by the pairs in ascending id. Such an input gets some
// order of its pairs, and every position of the order holds a pair id.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/order/order_storage.hpp"
#include "engine/size_limits.hpp"

namespace korvu {

namespace detail {

// Turns bucket counts into the position of each bucket's first pair, the
// first of all at `base`.
template <class Counts>
void exclusivePrefixSum(Counts& counts, int64_t base = 0) {
    using C = typename Counts::value_type;
    for (C& c : counts) {
        const int64_t k = c;
        c = static_cast<C>(base);
        base += k;
    }
}

template <class C>
bool digitVaries(const std::vector<C>& counts, int64_t total) {
    return std::none_of(counts.begin(), counts.end(), [total](C c) { return int64_t(c) == total; });
}

// Calls store(pos, id, diff) for every pair, pos being the next position of
// its bucket `bucketOf(diff)`, `next` holding those positions, but never
// past `spare`. SkipEqual: the pairs of difference 0 all get position
// `spare` instead, which never advances.
template <bool SkipEqual, class C, class ForEachPair, class BucketOf, class Store>
void scatter(std::vector<C>& next, int64_t spare, ForEachPair& forEachPair, BucketOf bucketOf, Store store) {
    const size_t spareSlot = next.size();
    next.push_back(static_cast<C>(spare));
    C* at = next.data();
    forEachPair([&](uint64_t id, uint32_t diff) {
        if constexpr (SkipEqual) {
            // Mask selects: the compiler would branch on a conditional here,
            // and equal pairs come as unpredictably as the pixels.
            const size_t equal = size_t(diff == 0);
            const size_t b = bucketOf(diff);
            C& slot = at[b ^ ((b ^ spareSlot) & (size_t(0) - equal))];
            const C pos = slot;
            store(static_cast<size_t>(std::min<int64_t>(pos, spare)), id, diff);
            slot = pos + C(equal ^ 1);
        } else {
            store(static_cast<size_t>(std::min<int64_t>(at[bucketOf(diff)]++, spare)), id, diff);
        }
    });
    next.pop_back();
}

// With a checkpoint to reach (advance.active()), touches the pages of the
// arrays a scatter is about to write (orders or scratch vectors), reaching
// it at every huge page: see touchPages. Without one, the pages are left to
// the scatter.
template <class Order, class Poll>
void touchOne(Order& order, Poll& poll) {
    order.touch(poll);
}

template <class T, class Poll>
void touchOne(ScratchVector<T>& values, Poll& poll) {
    touchPages(values, poll);
}

template <class Advance, class... Arrays>
void touchFirst(Advance& advance, Arrays&... arrays) {
    if (!advance.active())
        return;
    auto poll = [&advance] { advance(0); };
    (touchOne(arrays, poll), ...);
}

// Whether every bucket received exactly the pairs counted for it: `ends`
// holds the positions after the scatter, `counts` what was counted, the
// first bucket starting at `base`.
template <class C>
bool filledAsCounted(const std::vector<C>& counts, const std::vector<C>& ends, int64_t base = 0) {
    int64_t mismatches = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
        base += counts[b];
        mismatches += int64_t(ends[b]) != base;
    }
    return mismatches == 0;
}

// The fallback order of a changing input: the first `kept` pairs in
// ascending id, the others on the spare slot.
template <class Order, class ForEachPair>
void ascendingIds(Order& order, int64_t kept, ForEachPair& forEachPair) {
    order.resize(static_cast<size_t>(kept + 1));
    int64_t pos = 0;
    forEachPair([&](uint64_t id, uint32_t) { order.put(static_cast<size_t>(std::min(pos++, kept)), id); });
    order.resize(static_cast<size_t>(kept));
}

// One counting pass: `counts` holds the number of kept pairs of every
// bucket, `ends` receives the position past each bucket's last pair; the
// arrays `store` writes must have room for the kept pairs plus the spare
// slot at `kept`. Returns filledAsCounted.
template <class C, class ForEachPair, class BucketOf, class Store>
bool countingPass(const std::vector<C>& counts, std::vector<C>& ends, int64_t kept, bool skipEqual,
                  ForEachPair& forEachPair, BucketOf bucketOf, Store store) {
    ends = counts;
    exclusivePrefixSum(ends);
    if (skipEqual)
        scatter<true>(ends, kept, forEachPair, bucketOf, store);
    else
        scatter<false>(ends, kept, forEachPair, bucketOf, store);
    return filledAsCounted(counts, ends);
}

// A counting pass straight into `order`, which ends up holding the kept pairs.
template <class Order, class C, class ForEachPair, class BucketOf, class Advance>
void countingSort(Order& order, const std::vector<C>& counts, int64_t kept, bool skipEqual,
                  ForEachPair& forEachPair, BucketOf bucketOf, Advance& advance) {
    order.resize(static_cast<size_t>(kept + 1));
    touchFirst(advance, order);
    std::vector<C> ends;
    if (countingPass(counts, ends, kept, skipEqual, forEachPair, bucketOf,
                     [&order](size_t pos, uint64_t id, uint32_t) { order.put(pos, id); }))
        order.resize(static_cast<size_t>(kept));
    else
        ascendingIds(order, kept, forEachPair);
}

// Buckets of fewer pairs than this are sorted by insertion instead, which
// needs no count tables.
constexpr size_t kFewPairs = 48;

// A pass over the order counts off its pairs in stretches of this many.
constexpr size_t kAdvanceEvery = size_t(1) << 16;

// Sorts positions [s, e) of `order` stably by `low`, in place.
template <class Order>
void sortFewByLowDigit(Order& order, ScratchVector<uint16_t>& low, size_t s, size_t e) {
    for (size_t i = s + 1; i < e; ++i) {
        const uint16_t key = low[i];
        const auto id = order.id(i);
        size_t j = i;
        for (; j > s && low[j - 1] > key; --j) {
            low[j] = low[j - 1];
            order.put(j, order.id(j - 1));
        }
        low[j] = key;
        order.put(j, id);
    }
}

// Calls f(i) for i in [s, e), counting off every stretch of kAdvanceEvery
// as 1 / share of its length: a bucket's sort makes `share` such loops.
template <class Advance, class F>
void inStretches(size_t s, size_t e, int64_t share, Advance& advance, F f) {
    for (size_t start = s; start < e; start += kAdvanceEvery) {
        const size_t stop = std::min(e, start + kAdvanceEvery);
        for (size_t i = start; i < stop; ++i)
            f(i);
        advance(static_cast<int64_t>(stop - start) / share);
    }
}

// Sorts positions [s, e) of `order` stably by their `low` digits, with one
// counting pass per byte of the digit, through `ids` and `upper` (the
// digit's second byte), which hold e - s pairs. Counts the pairs off with
// advance.
template <class Order, class Advance>
void sortBucket(Order& order, const ScratchVector<uint16_t>& low, size_t s, size_t e, bool twoBytes,
                typename Order::Scratch& ids, ScratchVector<uint8_t>& upper, Advance& advance) {
    const int64_t loops = twoBytes ? 4 : 3;
    std::array<int64_t, 256> at{};
    inStretches(s, e, loops, advance, [&](size_t i) { ++at[low[i] & 0xFF]; });
    exclusivePrefixSum(at);
    inStretches(s, e, loops, advance, [&](size_t i) {
        const size_t pos = static_cast<size_t>(at[low[i] & 0xFF]++);
        ids.put(pos, order.id(i));
        upper[pos] = static_cast<uint8_t>(low[i] >> 8);
    });
    const size_t n = e - s;
    if (!twoBytes) {
        inStretches(0, n, loops, advance, [&](size_t i) { order.put(s + i, ids.id(i)); });
        return;
    }
    at.fill(0);
    inStretches(0, n, loops, advance, [&](size_t i) { ++at[upper[i]]; });
    exclusivePrefixSum(at, static_cast<int64_t>(s));
    inStretches(0, n, loops, advance,
                [&](size_t i) { order.put(static_cast<size_t>(at[upper[i]]++), ids.id(i)); });
}

// Sorts every bucket of `order` (bucket b ends at ends[b] and starts where
// the one before ends) stably by the low digits `low` of its pairs. Each
// bucket is small or read sequentially, so these passes stay in cache where
// a pass over the whole order would not; the temporaries hold the largest
// bucket. Every bucket's pairs are counted off with advance.
template <class Order, class C, class Advance>
void sortBuckets(Order& order, ScratchVector<uint16_t>& low, const std::vector<C>& ends, int lowBits,
                 Advance& advance) {
    int64_t largest = 0, start = 0;
    for (const int64_t end : ends) {
        largest = std::max(largest, end - start);
        start = end;
    }
    typename Order::Scratch ids;
    ids.resize(static_cast<size_t>(largest));
    ScratchVector<uint8_t> upper(static_cast<size_t>(largest));
    start = 0;
    for (const int64_t end : ends) {
        const size_t s = static_cast<size_t>(start), e = static_cast<size_t>(end);
        if (e - s < kFewPairs) {
            sortFewByLowDigit(order, low, s, e);
            advance(end - start);
        } else {
            sortBucket(order, low, s, e, lowBits > 8, ids, upper, advance);
        }
        start = end;
    }
}

// 32-bit pixels: a radix sort on two digits, each half as wide as the
// largest difference needs, so that small differences get small count
// tables whose write positions stay in cache. A digit that is the same for
// every kept pair is skipped. Large inputs go high digit first, straight into
// the order with the low digit beside each id (2 bytes per pair), and then
// sort each bucket by the low digit in cache. Inputs with too few pairs per
// bucket for that go low digit first, through a temporary order of the same
// kind, the high digit travelling with each id so that the second pass reads
// sequentially instead of looking the pixels up again.
template <class C, class Order, class ForEachPair, class Advance>
void sortWidePairs(Order& order, int64_t pairCount, ForEachPair& forEachPair, bool skipEqual, Advance& advance) {
    uint32_t largest = 0;
    forEachPair([&](uint64_t, uint32_t diff) { largest = std::max(largest, diff); });
    const int bits = largest == 0 ? 1 : 32 - __builtin_clz(largest);
    const int lowBits = (bits + 1) / 2;
    const uint32_t lowMask = (uint32_t(1) << lowBits) - 1;
    const uint32_t highMask = (uint32_t(1) << (bits - lowBits)) - 1;
    std::vector<C> low(size_t(lowMask) + 1, 0), high(size_t(highMask) + 1, 0);
    int64_t equal = 0;
    C* lowCount = low.data();
    C* highCount = high.data();
    forEachPair([&](uint64_t, uint32_t diff) {
        ++lowCount[diff & lowMask];
        ++highCount[(diff >> lowBits) & highMask];
        equal += diff == 0;
    });
    if (!skipEqual)
        equal = 0;
    low[0] -= static_cast<C>(equal);
    high[0] -= static_cast<C>(equal);
    const int64_t kept = pairCount - equal;
    const bool lowVaries = digitVaries(low, kept);
    const bool highVaries = digitVaries(high, kept);
    if (!lowVaries || !highVaries) {
        const int shift = highVaries ? lowBits : 0;
        const uint32_t mask = highVaries ? highMask : lowMask;
        countingSort(order, highVaries ? high : low, kept, skipEqual, forEachPair,
                     [shift, mask](uint32_t diff) { return (diff >> shift) & mask; }, advance);
        return;
    }
    const size_t slots = static_cast<size_t>(kept + 1);
    std::vector<C> ends;
    if (kept >= int64_t(kFewPairs) << (bits - lowBits)) {
        order.resize(slots);
        ScratchVector<uint16_t> lowOf(slots);
        touchFirst(advance, order, lowOf);
        const bool filled = countingPass(
            high, ends, kept, skipEqual, forEachPair, [lowBits, highMask](uint32_t diff) { return (diff >> lowBits) & highMask; },
            [&](size_t pos, uint64_t id, uint32_t diff) {
                order.put(pos, id);
                lowOf[pos] = static_cast<uint16_t>(diff & lowMask);
            });
        if (filled) {
            order.resize(static_cast<size_t>(kept));
            sortBuckets(order, lowOf, ends, lowBits, advance);
        } else {
            ascendingIds(order, kept, forEachPair);
        }
        return;
    }
    typename Order::Scratch byLow;
    byLow.resize(slots);
    ScratchVector<uint16_t> highOfByLow(slots);
    touchFirst(advance, byLow, highOfByLow);
    const bool filled = countingPass(low, ends, kept, skipEqual, forEachPair, [lowMask](uint32_t diff) { return diff & lowMask; },
                                     [&](size_t pos, uint64_t id, uint32_t diff) {
                                         byLow.put(pos, id);
                                         highOfByLow[pos] = static_cast<uint16_t>((diff >> lowBits) & highMask);
                                     });
    if (!filled) {
        ascendingIds(order, kept, forEachPair);
        return;
    }
    // The high digits were read in the third pass, the counts in the second.
    ends = high;
    exclusivePrefixSum(ends);
    order.resize(slots);
    touchFirst(advance, order);
    for (size_t start = 0; start < static_cast<size_t>(kept); start += kAdvanceEvery) {
        const size_t stop = std::min(static_cast<size_t>(kept), start + kAdvanceEvery);
        for (size_t i = start; i < stop; ++i)
            order.put(static_cast<size_t>(std::min<int64_t>(ends[highOfByLow[i]]++, kept)), byLow.id(i));
        advance(static_cast<int64_t>(stop - start));
    }
    if (filledAsCounted(high, ends))
        order.resize(static_cast<size_t>(kept));
    else
        ascendingIds(order, kept, forEachPair);
}

}  // namespace detail

namespace detail {

// 8- and 16-bit pixels: one counting sort over all possible differences.
template <class T, class C, class Order, class ForEachPair, class Advance>
void sortNarrowPairs(Order& order, int64_t pairCount, ForEachPair& forEachPair, bool skipEqual, Advance& advance) {
    std::vector<C> counts(size_t(1) << (8 * sizeof(T)), 0);
    C* count = counts.data();
    forEachPair([count](uint64_t, uint32_t diff) { ++count[diff]; });
    const int64_t equal = skipEqual ? counts[0] : 0;
    counts[0] -= static_cast<C>(equal);
    countingSort(order, counts, pairCount - equal, skipEqual, forEachPair, [](uint32_t diff) { return diff; },
                 advance);
}

}  // namespace detail

// Calls f(C{}) with the count type C of the sort of `pairCount` pairs into
// an order of Order's kind: 32-bit entries below kNarrowCountPairs pairs in
// an order of 32-bit ids, half the memory of 64-bit ones, which matters where
// the tables of 16-bit differences (2^16 entries) are large beside the
// image. Orders of wider ids hold billions of pairs, beside which 64-bit
// tables are small: one count type for them halves what their sort compiles.
template <class Order, class F>
void withCountType(int64_t pairCount, F&& f) {
    if constexpr (sizeof(typename Order::Id) == 4) {
        if (pairCount < kNarrowCountPairs) {
            f(int32_t{});
            return;
        }
    }
    f(int64_t{});
}

// Fills `order` with the ids of the `pairCount` pairs in visiting order,
// leaving out those of difference 0 when `skipEqual` is set.
// `forEachPair(visit)` must call visit(id, difference) for every pair in
// ascending id, with count tables of withCountType's type. The passes
// over the order (32-bit pixels only, one at most) count their pairs off
// with advance(count), those over the pixels are forEachPair's to count,
// advance(0) only reaches the checkpoint, and advance.active() tells
// whether there is one.
template <class T, class Order, class ForEachPair, class Advance>
void sortPairs(Order& order, int64_t pairCount, ForEachPair forEachPair, bool skipEqual, Advance advance) {
    order.clear();
    withCountType<Order>(pairCount, [&](auto count) {
        using C = decltype(count);
        if constexpr (sizeof(T) > 2)
            detail::sortWidePairs<C>(order, pairCount, forEachPair, skipEqual, advance);
        else
            detail::sortNarrowPairs<T, C>(order, pairCount, forEachPair, skipEqual, advance);
    });
}

}  // namespace korvu
