// The containers of the visiting order: pair ids at positions. The ordering
// writes each id once at a scattered position (put), the sweep reads them in
// ascending position (id). All three keep the elements that a resize brings
// into existence uninitialised, so every position is written before it is
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/size_limits.hpp"

namespace korvu {

// Writes a byte into every small page of [data, data + bytes), calling
// poll() at every huge page. The sort's scatters write all over their
// arrays from their first rows on, so the kernel's first touch of every
// page (zeroing it, for huge pages perhaps compacting memory first) would
// otherwise come all at once, for as long as a second, between two
// checkpoints; here it comes in a loop that reaches them. The arrays are
// written in full afterwards.
template <class Poll>
void touchPages(void* data, size_t bytes, Poll& poll) {
    constexpr size_t kSmallPage = size_t(1) << 12, kHugePage = size_t(1) << 21;
    volatile char* at = static_cast<char*>(data);
    for (size_t b = 0; b < bytes; b += kSmallPage) {
        at[b] = 0;
        if ((b & (kHugePage - 1)) == 0)
            poll();
    }
}

template <class Vector, class Poll>
void touchPages(Vector& v, Poll& poll) {
    touchPages(v.data(), v.size() * sizeof(typename Vector::value_type), poll);
}

// Vectors of the orders: kept for reuse when freed (Reuse), or given back
// at once (the sort's temporaries).
template <class T, bool Reuse>
using OrderVector = std::vector<T, BulkAllocator<T, Reuse>>;

// One id of type Id per pair: 4 bytes below kIdLimit ids, 8 beyond.
template <class IdType, bool Reuse>
class PlainIds {
public:
    using Id = IdType;
    using Scratch = PlainIds<Id, false>;  // a temporary order of the same kind

    size_t size() const { return ids.size(); }
    void clear() { ids.clear(); }
    // Keeps the first min(size(), n) ids, like std::vector::resize.
    void resize(size_t n) { ids.resize(n); }
    void put(size_t pos, uint64_t id) { ids[pos] = static_cast<Id>(id); }
    Id id(size_t i) const { return ids[i]; }
    template <class Poll>
    void touch(Poll& poll) {
        touchPages(ids, poll);
    }

private:
    OrderVector<Id, Reuse> ids;
};

using Order32 = PlainIds<uint32_t, true>;
using Order64 = PlainIds<uint64_t, true>;

// Ids below 2^8 * kIdLimit in 5 bytes: the low kLimitBits bits in one array
// and the bits above them in a second, byte-wide one. The pixel counts from
// kIdLimit / D up to kIdLimit need it: their ids outgrow 32 bits by at most
// two bits.
template <bool Reuse>
class CompactIds {
public:
    using Id = uint64_t;
    using Scratch = CompactIds<false>;

    size_t size() const { return low.size(); }
    void clear() {
        low.clear();
        high.clear();
    }
    void resize(size_t n) {
        low.resize(n);
        high.resize(n);
    }
    void put(size_t pos, uint64_t id) {
        low[pos] = static_cast<uint32_t>(id & (kIdLimit - 1));
        high[pos] = static_cast<uint8_t>(id >> kLimitBits);
    }
    Id id(size_t i) const { return uint64_t(high[i]) << kLimitBits | low[i]; }
    template <class Poll>
    void touch(Poll& poll) {
        touchPages(low, poll);
        touchPages(high, poll);
    }

private:
    OrderVector<uint32_t, Reuse> low;
    OrderVector<uint8_t, Reuse> high;
};

using CompactOrder = CompactIds<true>;

}  // namespace korvu
