// Allocator of the engine's large per-pixel and per-pair arrays.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace korvu {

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
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BulkAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const BulkAllocator<U>&) const noexcept { return false; }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace korvu
