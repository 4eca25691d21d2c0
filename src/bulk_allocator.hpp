// Allocator of the engine's large per-pixel and per-pair arrays.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "size_limits.hpp"

namespace korvu {

// Arrays of a megabyte or more (kMappedBytes) are mapped on their own, aligned to and
// advised for 2 MiB pages: the merge sweep reads the region state in an
// order fixed by the pixel values, and with small pages nearly every one of
// those reads would also miss the TLB; faulting the pages in is cheaper too.
//
// Elements that are resized into existence without a value are left
// uninitialised: every such array is written in full before it is read, and
// zeroing it first would cost one more pass over memory.
template <class T>
struct BulkAllocator {
    using value_type = T;

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > (SIZE_MAX - kHugePage) / sizeof(T))
            throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes)
            return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(mapHugePages(mappedBytes(bytes)));
    }

    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes)
            ::operator delete(p);
        else
            munmap(p, mappedBytes(bytes));
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    static constexpr size_t kHugePage = size_t(1) << 21;
    static constexpr size_t kPage = size_t(1) << 12;

    // Whole small pages: a tail shorter than a huge page takes small pages
    // instead of wasting the rest of a huge one.
    static size_t mappedBytes(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

    // Maps `bytes` (a multiple of the page size) at a huge page boundary:
    // maps one huge page more and unmaps the excess on both sides.
    static void* mapHugePages(size_t bytes) {
        void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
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
    bool operator==(const BulkAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const BulkAllocator<U>&) const noexcept { return false; }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace korvu
