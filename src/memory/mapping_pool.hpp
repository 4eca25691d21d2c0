// Mappings of the engine's large arrays, kept after they are freed so that
// the next segmenter's arrays need no fresh pages: the kernel zeroes every
// fresh page on first touch, a sizeable part of the time of a segmentation
// of a large image.
//
// The rule: a freed mapping is kept, newest first, in at most kSlots slots
// and at most as many bytes as the engine had mapped at its busiest moment
// (with one segmenter at a time, that is the arrays of one segmenter). An
// array takes a kept mapping of its exact size, or else the smallest larger
// one, cut down to size (a temporary takes none); when none is large enough,
// the pages of kept mappings are moved into the array's fresh mapping, so
// that only what they do not cover is fresh, and the others are given back,
// so that stale sizes never sit beside fresh ones. Before an allocation
// fails, the kept mappings are given back and it is retried.
//
// By default there is a single pool per process, and every caller holds the
// interpreter lock (korvu_srm never releases it), so the pool needs no lock
// of its own. Built with KORVU_POOL_PER_THREAD, every thread has a pool of
// its own, given back when the thread ends, so that segmentations on
// different threads never wait for one another; each pool then has a lock,
// only ever contended by giveBackAll (see thread_pools.hpp).
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace korvu {

namespace detail {
struct NoLock {
    void lock() noexcept {}
    void unlock() noexcept {}
};
}  // namespace detail

class MappingPool {
public:
#ifdef KORVU_POOL_PER_THREAD
    using Lock = std::mutex;
#else
    using Lock = detail::NoLock;
#endif

    static MappingPool& instance();

    // Huge pages: arrays are mapped at their boundaries, and pages are only
    // ever moved or cut there, so that they stay huge.
    static constexpr size_t kHugePage = size_t(1) << 21;

    // A kept mapping of at least `bytes` (a multiple of the small page size),
    // cut to exactly `bytes`, or nullptr. The rest of a mapping cut at a
    // huge page boundary stays kept.
    void* take(size_t bytes) noexcept {
        std::lock_guard<Lock> hold(lock);
        size_t best = count;
        for (size_t i = 0; i < count; ++i) {
            if (slots[i].bytes == bytes) {
                best = i;
                break;
            }
            if (slots[i].bytes > bytes && (best == count || slots[i].bytes < slots[best].bytes))
                best = i;
        }
        if (best == count)
            return nullptr;
        const Slot s = slots[best];
        remove(best);
        if (s.bytes > bytes) {
            const Slot rest{static_cast<char*>(s.start) + bytes, s.bytes - bytes};
            if (bytes % kHugePage == 0)
                keep(rest);
            else
                munmap(rest.start, rest.bytes);
        }
        countInUse(bytes);
        return s.start;
    }

    // After take() found none large enough, for a fresh mapping of `bytes`
    // at `start` (a huge page boundary): moves the pages of kept mappings
    // there, one after another from `start` on, each the largest that fits
    // while it begins at a huge page boundary, so that only the pages they
    // do not cover are fresh; gives the others back. Returns false, with
    // the pages from `start` on no longer all mapped, only when the system
    // refuses a mapping there.
    bool fillFromKept(void* start, size_t bytes) noexcept {
        std::lock_guard<Lock> hold(lock);
        size_t at = 0;
        while (at % kHugePage == 0) {
            size_t fit = count;
            for (size_t i = 0; i < count; ++i)
                if (slots[i].bytes <= bytes - at && (fit == count || slots[i].bytes > slots[fit].bytes))
                    fit = i;
            if (fit == count)
                break;
            const Slot s = slots[fit];
            remove(fit);
            if (!moveTo(s, static_cast<char*>(start) + at)) {
                unmapAll();
                return false;
            }
            at += s.bytes;
        }
        unmapAll();
        return true;
    }

    // Records a mapping of `bytes` made afresh for an array.
    void noteInUse(size_t bytes) noexcept {
        std::lock_guard<Lock> hold(lock);
        countInUse(bytes);
    }

    // Takes back the mapping of a freed array, or unmaps it when `reuse` is
    // false; the oldest kept mappings are unmapped past the limits.
    void release(void* start, size_t bytes, bool reuse) noexcept {
        std::lock_guard<Lock> hold(lock);
        inUse -= bytes;
        if (!reuse) {
            munmap(start, bytes);
            return;
        }
        keep(Slot{start, bytes});
        while (keptBytes > busiest)
            unmapOldest();
    }

    // Unmaps every kept mapping.
    void giveBack() noexcept {
        std::lock_guard<Lock> hold(lock);
        unmapAll();
    }

#ifdef KORVU_POOL_PER_THREAD
    MappingPool();
    ~MappingPool();
    MappingPool(const MappingPool&) = delete;
    MappingPool& operator=(const MappingPool&) = delete;
#endif

private:
    struct Slot {
        void* start;
        size_t bytes;
    };

    // A segmenter keeps at most four mapped arrays between calls: its pixels,
    // its region records and the two arrays of a compact order; the rests of
    // cut mappings may sit beside them.
    static constexpr size_t kSlots = 8;

    std::array<Slot, kSlots> slots{};  // newest first
    size_t count = 0;
    size_t keptBytes = 0;
    size_t inUse = 0;    // bytes of mappings held by live arrays
    size_t busiest = 0;  // the most inUse has ever been
    Lock lock;

    void countInUse(size_t bytes) noexcept {
        inUse += bytes;
        if (inUse > busiest)
            busiest = inUse;
    }

    // Keeps a mapping as the newest, the oldest given back past kSlots.
    void keep(Slot s) noexcept {
        if (count == kSlots)
            unmapOldest();
        for (size_t i = count; i > 0; --i)
            slots[i] = slots[i - 1];
        slots[0] = s;
        ++count;
        keptBytes += s.bytes;
    }

    // Moves the pages of a kept mapping to `to`, replacing what is mapped
    // there. A refused move may have unmapped the destination: it is then
    // mapped afresh, and false only if that is refused too.
    static bool moveTo(Slot s, void* to) noexcept {
#ifdef MREMAP_FIXED
        if (mremap(s.start, s.bytes, s.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED)
            return true;
#endif
        munmap(s.start, s.bytes);
        return mmap(to, s.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == to;
    }

    void unmapAll() noexcept {
        while (count > 0)
            unmapOldest();
    }

    void remove(size_t i) noexcept {
        keptBytes -= slots[i].bytes;
        for (; i + 1 < count; ++i)
            slots[i] = slots[i + 1];
        --count;
    }

    void unmapOldest() noexcept {
        const Slot s = slots[count - 1];
        remove(count - 1);
        munmap(s.start, s.bytes);
    }
};

#ifndef KORVU_POOL_PER_THREAD
inline MappingPool& MappingPool::instance() {
    static MappingPool pool;
    return pool;
}
#endif

}  // namespace korvu

#ifdef KORVU_POOL_PER_THREAD
#include "memory/thread_pools.hpp"
#endif
