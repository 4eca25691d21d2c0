// The merge sweep on a team of threads, with the result of the one-thread
// sweep bit for bit: the team's other members look the roots up ahead of
// member 0, which alone decides and merges, in the order's sequence.
//
// The order is cut into chunks. Helpers take chunks in sequence and find
// the roots of both pixels of every pair of theirs (reading the links, and
// shortening them); a pair whose pixels share a root is settled, because
// regions only grow and it would change nothing at its turn. The others go
// into the chunk's buffer as their two roots. Member 0 takes the chunks in
// order and, for each pair of a buffer, finds the roots again starting from
// those (usually still roots, so one record each, fetched ahead from the
// buffer) and merges as the one-thread sweep does. A chunk that no helper
// has taken yet when member 0 reaches it is swept by member 0 itself. Only
// member 0 writes sizes, means and the links of roots; the helpers write
// only the links of pixels below a root, always to a pixel further up the
// same region, so every link read by anyone leads to the region's root.
// Decisions are taken in the order's sequence on the region state of that
// moment, so regions, sizes, means and roots are the one-thread ones.
//
// Links are read and written with relaxed atomic operations while the
// helpers run (shared:: in region_links.hpp), as every member may read a
// link that another writes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "engine/region_links.hpp"
#include "engine/parallel/team.hpp"

namespace korvu {

// What a sweep on the team did: the pairs of its order, those found
// settled ahead by the helpers, those member 0 swept itself (the helpers
// had not reached them), and the buffered roots that had been merged away
// by the time member 0 came to them.
struct SweepCounts {
    int64_t pairs = 0;
    int64_t settled = 0;
    int64_t alone = 0;
    int64_t moved = 0;
};

// A waiting helper spins a while, then gives its core away.
inline void relax(int spins) {
    if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    } else {
        std::this_thread::yield();
    }
}

// Chunks buffered at once: the helpers run at most kBufferedChunks chunks
// ahead of member 0. A chunk holds a 64th of the order, at least
// kLeastChunk and at most kMostChunk pairs: small orders still spread over
// the helpers, and a large order's chunk is swept in tens of microseconds.
constexpr int64_t kBufferedChunks = 16;
constexpr int64_t kLeastChunk = 256;
constexpr int64_t kMostChunk = 8192;

// How far ahead in the order or a buffer the records of a pair are
// fetched, and then the records their links point to.
constexpr int64_t kFarAhead = 24;
constexpr int64_t kNearAhead = 12;

// Sweeps `order` on `team`: endpoints(id, p, q) gives a pair's pixels,
// fetch(r, a) fetches ahead what member 0 reads of a buffered root a (its
// link and what the merge test reads), decide(r, a, b) finds the roots from a and b and merges their regions
// when the merge test accepts them, sweepRange(r, begin, end) sweeps the
// positions [begin, end) of the order as the one-thread sweep does;
// reach(done) is called on member 0 after every chunk and may throw to
// stop the sweep (the exception leaves here).
template <class R, class Order, class Endpoints, class Fetch, class Decide, class SweepRange, class Reach>
SweepCounts sweepAhead(Team& team, R* r, const Order& order, Endpoints endpoints, Fetch fetch, Decide decide,
                       SweepRange sweepRange, Reach reach) {
    using Count = decltype(R::parent);
    struct Roots {
        Count a, b;
    };
    struct Chunk {
        std::atomic<int64_t> ready{-1};  // the chunk whose roots the buffer holds
        int64_t count = 0;
        int64_t settled = 0;
    };
    const int64_t n = static_cast<int64_t>(order.size());
    const int64_t chunkPairs = std::clamp<int64_t>(n / 64, kLeastChunk, kMostChunk);
    const int64_t chunks = (n + chunkPairs - 1) / chunkPairs;
    std::unique_ptr<Roots[]> roots(new Roots[static_cast<size_t>(kBufferedChunks * chunkPairs)]);
    std::unique_ptr<Chunk[]> slots(new Chunk[static_cast<size_t>(kBufferedChunks)]);
    std::atomic<int64_t> claimed{0};   // chunks taken by anyone
    std::atomic<int64_t> consumed{0};  // chunks member 0 is done with
    std::atomic<bool> stop{false};
    std::exception_ptr stopped;
    SweepCounts counts;
    counts.pairs = n;

    const auto lookUp = [&](int64_t c) {
        Chunk& slot = slots[static_cast<size_t>(c % kBufferedChunks)];
        Roots* out = roots.get() + (c % kBufferedChunks) * chunkPairs;
        const int64_t begin = c * chunkPairs, end = std::min(n, begin + chunkPairs);
        int64_t k = 0;
        for (int64_t i = begin; i < end; ++i) {
            uint64_t p, q;
            if (i + kFarAhead < end) {
                endpoints(order.id(static_cast<size_t>(i + kFarAhead)), p, q);
                __builtin_prefetch(r + p);
                __builtin_prefetch(r + q);
            }
            if (i + kNearAhead < end) {
                endpoints(order.id(static_cast<size_t>(i + kNearAhead)), p, q);
                __builtin_prefetch(r + shared::load(r[p].parent));
                __builtin_prefetch(r + shared::load(r[q].parent));
            }
            endpoints(order.id(static_cast<size_t>(i)), p, q);
            const Count a = shared::findRoot(r, static_cast<Count>(p));
            const Count b = shared::findRoot(r, static_cast<Count>(q));
            out[k] = Roots{a, b};
            k += a != b;
        }
        slot.count = k;
        slot.settled = (end - begin) - k;
        slot.ready.store(c, std::memory_order_release);
    };

    team.run([&](int member) {
        if (member != 0) {
            for (;;) {
                const int64_t c = claimed.fetch_add(1, std::memory_order_relaxed);
                if (c >= chunks)
                    return;
                // The chunk's buffer is free once member 0 is done with the
                // chunk that used it before, and that chunk's writer too.
                const int64_t before = c - kBufferedChunks;
                Chunk& slot = slots[static_cast<size_t>(c % kBufferedChunks)];
                for (int spins = 0; consumed.load(std::memory_order_acquire) <= before ||
                                    (before >= 0 && slot.ready.load(std::memory_order_acquire) != before);
                     ++spins) {
                    if (stop.load(std::memory_order_relaxed))
                        return;
                    relax(spins);
                }
                lookUp(c);
            }
        }
        for (int64_t c = 0; c < chunks && !stop.load(std::memory_order_relaxed); ++c) {
            Chunk& slot = slots[static_cast<size_t>(c % kBufferedChunks)];
            if (slot.ready.load(std::memory_order_acquire) == c) {
                const Roots* in = roots.get() + (c % kBufferedChunks) * chunkPairs;
                const int64_t m = slot.count;
                for (int64_t j = 0; j < m; ++j) {
                    if (j + kFarAhead < m) {
                        fetch(r, in[j + kFarAhead].a);
                        fetch(r, in[j + kFarAhead].b);
                    }
                    counts.moved += decide(r, in[j].a, in[j].b);
                }
                counts.settled += slot.settled;
            } else {
                // Not looked up yet: swept here rather than waited for. A
                // chunk no helper has taken is taken from them, and its
                // buffer marked done in their place, but only once the
                // helper of the chunk that used the buffer before has done
                // writing it: marked earlier, the buffer would pass to the
                // next chunk's helper while that one still writes into it.
                int64_t expected = c;
                const bool untaken = claimed.compare_exchange_strong(expected, c + 1, std::memory_order_relaxed);
                const int64_t begin = c * chunkPairs, end = std::min(n, begin + chunkPairs);
                sweepRange(r, begin, end);
                counts.alone += end - begin;
                if (untaken) {
                    const int64_t before = c - kBufferedChunks;
                    for (int spins = 0; before >= 0 && slot.ready.load(std::memory_order_acquire) != before; ++spins)
                        relax(spins);
                    slot.ready.store(c, std::memory_order_release);
                }
            }
            consumed.store(c + 1, std::memory_order_release);
            try {
                reach(std::min(n, (c + 1) * chunkPairs));
            } catch (...) {
                stopped = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
        stop.store(true, std::memory_order_relaxed);
    });
    if (stopped)
        std::rethrow_exception(stopped);
    return counts;
}

}  // namespace korvu
