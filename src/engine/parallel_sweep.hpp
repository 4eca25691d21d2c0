// The merge sweep on a team of threads, with the result of the one-thread
// sweep bit for bit: deterministic reservations over a window of the
// visiting order.
//
// A round takes the pending pairs of the window, in visiting order, and
//  1. finds the roots of both pixels of every pair, reading only: a pair
//     whose pixels share a root is settled (regions only grow, so it would
//     be a no-op at its turn as well); every other pair reserves both its
//     roots for itself unless an earlier pair of the window holds them;
//  2. lets every pair that holds both its reservations decide and commit
//     (merge test, union, and links of its two paths set to the new root),
//     which writes only the records of its two regions; the others stay
//     pending for the next round, and every reservation is given back;
//  3. moves the pending pairs to the front of the window and fills it up
//     from the order.
// A committing pair sees its regions exactly as the one-thread sweep would
// at its turn: any earlier pair still pending that reaches one of those
// regions reached it through a pixel of that region, so it reserved that
// root first. The earliest pending pair always commits, so every round
// makes progress. Roots are each region's smallest pixel either way, so
// regions, sizes, means and roots come out the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "engine/team.hpp"

namespace korvu {

namespace detail {

// Pending pairs of a window, by their index in it.
struct Window {
    std::vector<uint64_t> ids;  // pair ids in visiting order
    std::vector<uint64_t> next; // the pairs of the next round, built in step 3
    std::vector<uint64_t> rootA, rootB;
    std::vector<int64_t> kept;  // pending pairs per member after step 2
};

template <class R>
uint64_t rootWithoutWrites(const R* r, uint64_t p) {
    uint64_t up = r[p].parent;
    while (up != p) {
        p = up;
        up = r[p].parent;
    }
    return p;
}

// Links every pixel on the path from p up to its root to `top`.
template <class R>
void linkPathTo(R* r, uint64_t p, uint64_t top) {
    using Count = decltype(R::parent);
    while (r[p].parent != p) {
        const uint64_t up = r[p].parent;
        r[p].parent = static_cast<Count>(top);
        p = up;
    }
}

}  // namespace detail

// What a sweep on the team did: the pairs of its order, its rounds, and the
// pairs taken into them (a pair that waits for a later round counts again).
struct SweepCounts {
    int64_t pairs = 0;
    int64_t rounds = 0;
    int64_t visits = 0;
    int64_t alone = 0;  // pairs swept on one thread, between rounds
};

// A round that settles less than 1 / kLeastSettledShare of its window is
// followed by a stretch of the order on one thread (the window's pairs in
// order first, which gives the one-thread result as well): where most pairs
// wait on earlier ones, repeating them in round after round costs more than
// the threads gain. The stretch doubles after every such round, up to
// kLongestStretch pairs, and a round that settles enough resets it.
constexpr int64_t kLeastSettledShare = 4;
constexpr int64_t kLongestStretch = int64_t(1) << 21;

// How far ahead in a member's part of the window the records of a pair
// are fetched, and then the records its links point to.
constexpr int64_t kFarAhead = 24;
constexpr int64_t kNearAhead = 12;

// Pairs of the window per member of the team. Large enough for the
// reservations to take few rounds, small enough that a member's records
// of one round stay in its caches from step 1 to step 2.
constexpr int64_t kWindowPerMember = 4096;

// Sweeps `order` on `team`: endpoints(id, p, q) gives a pair's pixels,
// merge(r, a, b) decides and unites two distinct roots, visit(r, id) and
// sweepRange(r, begin, end) sweep a pair and the positions [begin, end) of
// the order on the calling thread alone; reach(settled) is
// called on member 0 between rounds, about every `checkEvery` pairs, and
// may throw to stop the sweep (the exception leaves here).
template <class R, class Order, class Endpoints, class Merge, class Visit, class SweepRange, class Reach>
SweepCounts sweepInParallel(Team& team, R* r, int64_t pixels, const Order& order, Endpoints endpoints, Merge merge,
                            Visit visit, SweepRange sweepRange, Reach reach, int64_t checkEvery) {
    constexpr uint32_t kFree = ~uint32_t(0);
    const int members = team.size();
    const int64_t width = kWindowPerMember * members;
    const int64_t n = static_cast<int64_t>(order.size());
    std::unique_ptr<std::atomic<uint32_t>[]> reserved(new std::atomic<uint32_t>[static_cast<size_t>(pixels)]);
    detail::Window w;
    w.ids.resize(static_cast<size_t>(width));
    w.next.resize(static_cast<size_t>(width));
    w.rootA.resize(static_cast<size_t>(width));
    w.rootB.resize(static_cast<size_t>(width));
    w.kept.assign(static_cast<size_t>(members), 0);

    // Shared between rounds; written by member 0 only between barriers.
    int64_t count = 0;  // pairs in the window
    int64_t taken = 0;  // pairs of the order taken into a window so far
    int64_t nextCheck = checkEvery;
    int64_t stretch = width;  // pairs swept alone after a round that settles few
    bool stop = false;
    std::exception_ptr stopped;
    SweepCounts counts;
    counts.pairs = n;

    team.run([&](int member) {
        int64_t begin, end;
        team.share(member, pixels, begin, end);
        for (int64_t p = begin; p < end; ++p)
            reserved[p].store(kFree, std::memory_order_relaxed);
        if (member == 0) {
            count = std::min(width, n);
            taken = count;
        }
        team.sync();
        {
            int64_t b, e;
            team.share(member, count, b, e);
            for (int64_t i = b; i < e; ++i)
                w.ids[i] = order.id(static_cast<size_t>(i));
        }
        team.sync();
        while (count > 0) {
            team.share(member, count, begin, end);
            // 1. Roots and reservations, the records fetched ahead as in the
            // one-thread sweep.
            for (int64_t i = begin; i < end; ++i) {
                if (i + kFarAhead < end) {
                    uint64_t p, q;
                    endpoints(w.ids[i + kFarAhead], p, q);
                    __builtin_prefetch(r + p);
                    __builtin_prefetch(r + q);
                }
                if (i + kNearAhead < end) {
                    uint64_t p, q;
                    endpoints(w.ids[i + kNearAhead], p, q);
                    const uint64_t up = r[p].parent, uq = r[q].parent;
                    __builtin_prefetch(r + up);
                    __builtin_prefetch(r + uq);
                    __builtin_prefetch(&reserved[up], 1);
                    __builtin_prefetch(&reserved[uq], 1);
                }
                uint64_t p, q;
                endpoints(w.ids[i], p, q);
                const uint64_t a = detail::rootWithoutWrites(r, p);
                const uint64_t b = detail::rootWithoutWrites(r, q);
                w.rootA[i] = a;
                w.rootB[i] = b;
                if (a == b)
                    continue;
                const uint32_t self = static_cast<uint32_t>(i);
                for (const uint64_t x : {a, b}) {
                    uint32_t held = reserved[x].load(std::memory_order_relaxed);
                    while (self < held &&
                           !reserved[x].compare_exchange_weak(held, self, std::memory_order_relaxed)) {
                    }
                }
            }
            team.sync();
            // 2. Decisions of the pairs that hold both roots; the pending
            // pairs are compacted within the member's part of the window.
            int64_t keep = begin;
            for (int64_t i = begin; i < end; ++i) {
                if (i + kNearAhead < end) {
                    __builtin_prefetch(&reserved[w.rootA[i + kNearAhead]], 1);
                    __builtin_prefetch(&reserved[w.rootB[i + kNearAhead]], 1);
                }
                const uint64_t a = w.rootA[i], b = w.rootB[i];
                if (a == b)
                    continue;
                const uint32_t self = static_cast<uint32_t>(i);
                const bool holdsA = reserved[a].load(std::memory_order_relaxed) == self;
                const bool holdsB = reserved[b].load(std::memory_order_relaxed) == self;
                if (holdsA)
                    reserved[a].store(kFree, std::memory_order_relaxed);
                if (holdsB)
                    reserved[b].store(kFree, std::memory_order_relaxed);
                if (holdsA && holdsB) {
                    uint64_t p, q;
                    endpoints(w.ids[i], p, q);
                    if (merge(r, a, b)) {
                        const uint64_t top = std::min(a, b);
                        detail::linkPathTo(r, p, top);
                        detail::linkPathTo(r, q, top);
                    }
                } else {
                    w.ids[keep++] = w.ids[i];
                }
            }
            w.kept[member] = keep - begin;
            team.sync();
            // 3. The next window: the pending pairs in order, then new ones.
            int64_t before = 0, pending = 0;
            for (int m = 0; m < members; ++m) {
                before += m < member ? w.kept[m] : 0;
                pending += w.kept[m];
            }
            std::copy(w.ids.begin() + begin, w.ids.begin() + begin + w.kept[member], w.next.begin() + before);
            const int64_t fresh = std::min(width - pending, n - taken);
            int64_t b, e;
            team.share(member, fresh, b, e);
            for (int64_t i = b; i < e; ++i)
                w.next[pending + i] = order.id(static_cast<size_t>(taken + i));
            team.sync();
            if (member == 0) {
                ++counts.rounds;
                counts.visits += count;
                w.ids.swap(w.next);
                const bool few = (count - pending) * kLeastSettledShare < count;
                taken += fresh;
                count = pending + fresh;
                if (few) {
                    // Too many pairs wait on earlier ones: the window, and a
                    // stretch of the order after it, on this member alone.
                    for (int64_t i = 0; i < count; ++i)
                        visit(r, w.ids[i]);
                    const int64_t stop = std::min(n, taken + stretch);
                    sweepRange(r, taken, stop);
                    counts.alone += count + stop - taken;
                    taken = stop;
                    stretch = std::min(2 * stretch, kLongestStretch);
                    count = std::min(width, n - taken);
                    for (int64_t i = 0; i < count; ++i)
                        w.ids[i] = order.id(static_cast<size_t>(taken + i));
                    taken += count;
                    pending = 0;
                } else {
                    stretch = width;
                }
                if (taken - pending >= nextCheck && count > 0) {
                    nextCheck += checkEvery;
                    try {
                        reach(taken - pending);
                    } catch (...) {
                        stopped = std::current_exception();
                        stop = true;
                    }
                }
                if (stop)
                    count = 0;
            }
            team.sync();
        }
    });
    if (stopped)
        std::rethrow_exception(stopped);
    return counts;
}

}  // namespace korvu
