// Allocator of the engine's large per-pixel and per-pair arrays.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "memory/mapping_pool.hpp"
#include "engine/size_limits.hpp"

namespace korvu {

// Arrays of a megabyte or more (kMappedBytes) are mapped on their own, aligned to and
// advised for 2 MiB pages: the merge sweep reads the region state in an
// order fixed by the pixel values, and with small pages nearly every one of
// those reads would also miss the TLB; faulting the pages in is cheaper too.
// Their mappings go to the MappingPool when freed, for the next arrays to
// reuse (Reuse), except those of temporaries, which would otherwise sit
// there beside the result array made next. Temporaries take no kept mapping
// either, and the arrays they live beside keep theirs.
//
// Elements that are resized into existence without a value are left
// uninitialised: every such array is written in full before it is read, and
// zeroing it first would cost one more pass over memory. A reused mapping
// holds a former array's values, which that rule covers as well.
template <class T, bool Reuse = true>
struct BulkAllocator {
    using value_type = T;

    template <class U>
    struct rebind {
        using other = BulkAllocator<U, Reuse>;
    };

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U, Reuse>&) noexcept {}

    T* allocate(size_t n) {
        if (n > (SIZE_MAX - kHugePage) / sizeof(T))
            throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes)
            return static_cast<T*>(newWithRetry(bytes, alignof(T)));
        MappingPool& pool = MappingPool::instance();
        const size_t mapped = mappedBytes(bytes);
        // A kept mapping cut down for a temporary would be missing for the
        // array it was kept for, most often a larger one made next.
        if (Reuse) {
            if (void* p = pool.take(mapped))
                return static_cast<T*>(p);
        }
        void* p = mapHugePages(mapped);
        if (p == nullptr) {  // give the kept mappings back, try once more
            pool.giveBack();
            p = mapHugePages(mapped);
        }
        if (p == nullptr)
            throw std::bad_alloc();
        // None kept is large enough: their pages go into this array.
        if (Reuse && !pool.fillFromKept(p, mapped)) {
            munmap(p, mapped);
            throw std::bad_alloc();
        }
        pool.noteInUse(mapped);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes)
            deleteAligned(p, alignof(T));
        else
            MappingPool::instance().release(p, mappedBytes(bytes), Reuse);
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    static constexpr size_t kHugePage = MappingPool::kHugePage;
    static constexpr size_t kPage = size_t(1) << 12;

    // Whole small pages: a tail shorter than a huge page takes small pages
    // instead of wasting the rest of a huge one.
    static size_t mappedBytes(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

    // Small arrays come from the heap, aligned as their type asks (region
    // records may be aligned beyond what plain new gives); if it has no
    // room, the kept mappings are given back and the request is made once
    // more.
    static void* newWithRetry(size_t bytes, size_t alignment) {
        if (void* p = newAligned(bytes, alignment, std::nothrow))
            return p;
        MappingPool::instance().giveBack();
        return newAligned(bytes, alignment);
    }

    template <class... NoThrow>
    static void* newAligned(size_t bytes, size_t alignment, NoThrow... noThrow) {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return ::operator new(bytes, std::align_val_t(alignment), noThrow...);
        return ::operator new(bytes, noThrow...);
    }

    static void deleteAligned(void* p, size_t alignment) noexcept {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            ::operator delete(p, std::align_val_t(alignment));
        else
            ::operator delete(p);
    }

    // Maps `bytes` (a multiple of the page size) at a huge page boundary:
    // maps one huge page more and unmaps the excess on both sides. Returns
    // nullptr when the system refuses.
    static void* mapHugePages(size_t bytes) {
        void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
        if (aligned > start)
            munmap(raw, aligned - start);
        munmap(reinterpret_cast<void*>(aligned + bytes), start + kHugePage - aligned);
        void* p = reinterpret_cast<void*>(aligned);
        madvise(p, bytes, MADV_HUGEPAGE);
        return p;
    }

    template <class U>
    bool operator==(const BulkAllocator<U, Reuse>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const BulkAllocator<U, Reuse>&) const noexcept { return false; }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

// For temporaries: freed mappings are given back at once.
template <class T>
using ScratchVector = std::vector<T, BulkAllocator<T, false>>;

}  // namespace korvu
