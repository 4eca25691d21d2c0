// The visiting order of pair_order.hpp built on a team of threads, the same
// order position for position. Every member takes a contiguous share of the
// pairs (whole rows, so in ascending id), counts it into count tables of its
// own, and scatters it into the positions that the tables of all members
// give it: within a bucket, member m's pairs go after those of the members
// before it, so every bucket keeps ascending pair id.
//
// The pixels must not change while the order is built (korvu copies them
// first). Even so, every write position is capped, each member at a spare
// slot of its own, and an order whose buckets did not fill as counted is
// replaced by the pairs in ascending id, as in pair_order.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/order/pair_order.hpp"
#include "engine/parallel/team.hpp"

namespace korvu {

namespace detail {

// Count tables, one per member.
template <class C>
using MemberCounts = std::vector<std::vector<C>>;

// Turns the members' counts into every member's first position in every
// bucket, the buckets in ascending order from 0 (`at`), and returns the end
// of every bucket (`ends`).
template <class C>
void memberPositions(const MemberCounts<C>& counts, MemberCounts<C>& at, std::vector<C>& ends) {
    const size_t buckets = counts[0].size();
    at = counts;
    ends.assign(buckets, 0);
    int64_t base = 0;
    for (size_t b = 0; b < buckets; ++b) {
        for (std::vector<C>& member : at) {
            const int64_t k = member[b];
            member[b] = static_cast<C>(base);
            base += k;
        }
        ends[b] = static_cast<C>(base);
    }
}

// One counting pass on the team: `counts` holds every member's counts of
// kept pairs by bucket; `store(pos, id, diff)` is called for every pair
// (pairs of difference 0 on the member's spare slot kept + member when
// skipEqual); `ends` receives the end of every bucket. Returns whether every
// bucket filled exactly as counted.
template <class C, class PairsOf, class BucketOf, class Store>
bool countingPassInParallel(Team& team, const MemberCounts<C>& counts, std::vector<C>& ends, int64_t kept,
                            bool skipEqual, PairsOf& pairsOf, BucketOf bucketOf, Store store) {
    MemberCounts<C> first;
    memberPositions(counts, first, ends);
    MemberCounts<C> at = first;  // with room for scatter's spare slot, allocated here
    for (std::vector<C>& next : at)
        next.reserve(next.size() + 1);
    std::vector<char> filled(static_cast<size_t>(team.size()), 0);
    team.run([&](int member) {
        std::vector<C>& next = at[member];
        const int64_t spare = kept + member;
        auto forEachPair = [&](auto&& visit) { pairsOf(member, visit); };
        if (skipEqual)
            scatter<true>(next, spare, forEachPair, bucketOf, store);
        else
            scatter<false>(next, spare, forEachPair, bucketOf, store);
        bool exact = true;
        for (size_t b = 0; b < next.size(); ++b)
            exact &= int64_t(next[b]) == int64_t(first[member][b]) + int64_t(counts[member][b]);
        filled[member] = exact;
    });
    return std::find(filled.begin(), filled.end(), 0) == filled.end();
}

// Every member counts its pairs by count(tables, diff) into `tables`
// (zeroed, `sizes` entries each); returns the members' tables.
template <class C, class PairsOf, class Count>
std::vector<MemberCounts<C>> countInParallel(Team& team, PairsOf& pairsOf, const std::vector<size_t>& sizes,
                                             Count count) {
    std::vector<MemberCounts<C>> tables(static_cast<size_t>(team.size()));
    for (MemberCounts<C>& t : tables)
        for (const size_t n : sizes)
            t.emplace_back(n, C(0));
    team.run([&](int member) {
        MemberCounts<C>& mine = tables[member];
        pairsOf(member, [&](uint64_t, uint32_t diff) { count(mine, diff); });
    });
    return tables;
}

// Table k of every member.
template <class C>
MemberCounts<C> tableOf(const std::vector<MemberCounts<C>>& tables, size_t k) {
    MemberCounts<C> out;
    for (const MemberCounts<C>& t : tables)
        out.push_back(t[k]);
    return out;
}

// countingSort on the team.
template <class Order, class C, class PairsOf, class BucketOf>
void countingSortInParallel(Team& team, Order& order, const MemberCounts<C>& counts, int64_t kept, bool skipEqual,
                            PairsOf& pairsOf, BucketOf bucketOf) {
    order.resize(static_cast<size_t>(kept + team.size()));
    std::vector<C> ends;
    if (countingPassInParallel(team, counts, ends, kept, skipEqual, pairsOf, bucketOf,
                               [&order](size_t pos, uint64_t id, uint32_t) { order.put(pos, id); })) {
        order.resize(static_cast<size_t>(kept));
        return;
    }
    auto forEachPair = [&](auto&& visit) {
        for (int m = 0; m < team.size(); ++m)
            pairsOf(m, visit);
    };
    ascendingIds(order, kept, forEachPair);
}

// What team members count a sort's work off with: nothing.
struct CountNothing {
    void operator()(int64_t) const {}
    bool active() const { return false; }
};

// sortBuckets on the team: every member sorts a contiguous run of buckets
// holding about its share of the pairs, with temporaries of its own.
template <class Order, class C>
void sortBucketsInParallel(Team& team, Order& order, ScratchVector<uint16_t>& low, const std::vector<C>& ends,
                           int lowBits, std::vector<typename Order::Scratch>& ids,
                           std::vector<ScratchVector<uint8_t>>& upper) {
    const int members = team.size();
    const int64_t total = ends.empty() ? 0 : int64_t(ends.back());
    // Member m takes the buckets that end in its share of the pairs.
    std::vector<size_t> firstBucket(static_cast<size_t>(members) + 1, ends.size());
    firstBucket[0] = 0;
    for (int m = 1; m < members; ++m) {
        int64_t begin, end;
        team.share(m, total, begin, end);
        firstBucket[m] = static_cast<size_t>(
            std::upper_bound(ends.begin(), ends.end(), static_cast<C>(begin)) - ends.begin());
        firstBucket[m] = std::max(firstBucket[m], firstBucket[m - 1]);
    }
    // The temporaries hold the largest bucket of each member's run; they are
    // allocated here, on the calling thread, as the pools are per thread.
    for (int m = 0; m < members; ++m) {
        int64_t largest = 0;
        for (size_t b = firstBucket[m]; b < firstBucket[m + 1]; ++b)
            largest = std::max(largest, int64_t(ends[b]) - (b == 0 ? 0 : int64_t(ends[b - 1])));
        ids[m].resize(static_cast<size_t>(largest));
        upper[m].resize(static_cast<size_t>(largest));
    }
    team.run([&](int member) {
        CountNothing nothing;
        for (size_t b = firstBucket[member]; b < firstBucket[member + 1]; ++b) {
            const size_t s = b == 0 ? 0 : static_cast<size_t>(ends[b - 1]), e = static_cast<size_t>(ends[b]);
            if (e - s < kFewPairs)
                sortFewByLowDigit(order, low, s, e);
            else
                sortBucket(order, low, s, e, lowBits > 8, ids[member], upper[member], nothing);
        }
    });
}

// sortWidePairs on the team, for inputs with enough pairs per bucket of
// the high digit; returns false, with `order` untouched, for the others,
// which take the one-thread sort.
template <class C, class Order, class PairsOf>
bool sortWidePairsInParallel(Team& team, Order& order, int64_t pairCount, PairsOf& pairsOf, bool skipEqual) {
    std::vector<uint32_t> largestOf(static_cast<size_t>(team.size()), 0);
    team.run([&](int member) {
        uint32_t largest = 0;
        pairsOf(member, [&](uint64_t, uint32_t diff) { largest = std::max(largest, diff); });
        largestOf[member] = largest;
    });
    const uint32_t largest = *std::max_element(largestOf.begin(), largestOf.end());
    const int bits = largest == 0 ? 1 : 32 - __builtin_clz(largest);
    const int lowBits = (bits + 1) / 2;
    const uint32_t lowMask = (uint32_t(1) << lowBits) - 1;
    const uint32_t highMask = (uint32_t(1) << (bits - lowBits)) - 1;
    std::vector<MemberCounts<C>> tables = countInParallel<C>(
        team, pairsOf, {size_t(lowMask) + 1, size_t(highMask) + 1, 1}, [&](MemberCounts<C>& t, uint32_t diff) {
            ++t[0][diff & lowMask];
            ++t[1][(diff >> lowBits) & highMask];
            t[2][0] += diff == 0;
        });
    int64_t equal = 0;
    for (MemberCounts<C>& t : tables) {
        const C e = skipEqual ? t[2][0] : C(0);
        t[0][0] -= e;
        t[1][0] -= e;
        equal += e;
    }
    const int64_t kept = pairCount - equal;
    MemberCounts<C> low = tableOf(tables, 0), high = tableOf(tables, 1);
    auto total = [](const MemberCounts<C>& t) {
        std::vector<C> sum(t[0].size(), 0);
        for (const std::vector<C>& m : t)
            for (size_t b = 0; b < sum.size(); ++b)
                sum[b] += m[b];
        return sum;
    };
    const bool lowVaries = digitVaries(total(low), kept);
    const bool highVaries = digitVaries(total(high), kept);
    if (!lowVaries || !highVaries) {
        const int shift = highVaries ? lowBits : 0;
        const uint32_t mask = highVaries ? highMask : lowMask;
        countingSortInParallel(team, order, highVaries ? high : low, kept, skipEqual, pairsOf,
                               [shift, mask](uint32_t diff) { return (diff >> shift) & mask; });
        return true;
    }
    if (kept < int64_t(kFewPairs) << (bits - lowBits))
        return false;
    const size_t slots = static_cast<size_t>(kept + team.size());
    order.resize(slots);
    ScratchVector<uint16_t> lowOf(slots);
    std::vector<C> ends;
    const bool filled = countingPassInParallel(
        team, high, ends, kept, skipEqual, pairsOf,
        [lowBits, highMask](uint32_t diff) { return (diff >> lowBits) & highMask; },
        [&](size_t pos, uint64_t id, uint32_t diff) {
            order.put(pos, id);
            lowOf[pos] = static_cast<uint16_t>(diff & lowMask);
        });
    if (!filled) {
        auto forEachPair = [&](auto&& visit) {
            for (int m = 0; m < team.size(); ++m)
                pairsOf(m, visit);
        };
        ascendingIds(order, kept, forEachPair);
        return true;
    }
    order.resize(static_cast<size_t>(kept));
    std::vector<typename Order::Scratch> ids(static_cast<size_t>(team.size()));
    std::vector<ScratchVector<uint8_t>> upper(static_cast<size_t>(team.size()));
    sortBucketsInParallel(team, order, lowOf, ends, lowBits, ids, upper);
    return true;
}

template <class T, class C, class Order, class PairsOf>
void sortNarrowPairsInParallel(Team& team, Order& order, int64_t pairCount, PairsOf& pairsOf, bool skipEqual) {
    std::vector<MemberCounts<C>> tables = countInParallel<C>(
        team, pairsOf, {size_t(1) << (8 * sizeof(T))}, [](MemberCounts<C>& t, uint32_t diff) { ++t[0][diff]; });
    int64_t equal = 0;
    for (MemberCounts<C>& t : tables) {
        const C e = skipEqual ? t[0][0] : C(0);
        t[0][0] -= e;
        equal += e;
    }
    countingSortInParallel(team, order, tableOf(tables, 0), pairCount - equal, skipEqual, pairsOf,
                           [](uint32_t diff) { return diff; });
}

}  // namespace detail

// sortPairs on the team: pairsOf(member, visit) calls visit(id, difference)
// for the member's share of the pairs in ascending id, the shares of the
// members in ascending order covering all pairs. `forEachPair` and
// `advance` as for sortPairs, for the inputs that the one-thread sort takes;
// the passes on the team count nothing off (the caller's step does).
template <class T, class Order, class PairsOf, class ForEachPair, class Advance>
void sortPairsInParallel(Team& team, Order& order, int64_t pairCount, PairsOf pairsOf, ForEachPair forEachPair,
                         bool skipEqual, Advance advance) {
    order.clear();
    withCountType<Order>(pairCount, [&](auto count) {
        using C = decltype(count);
        if constexpr (sizeof(T) > 2) {
            if (!detail::sortWidePairsInParallel<C>(team, order, pairCount, pairsOf, skipEqual))
                sortPairs<T>(order, pairCount, forEachPair, skipEqual, advance);
        } else {
            (void)forEachPair;
            (void)advance;
            detail::sortNarrowPairsInParallel<T, C>(team, order, pairCount, pairsOf, skipEqual);
        }
    });
}

}  // namespace korvu
