// The links that join pixels into regions (a union-find forest), for every
// channel count. A record holds `size` and `parent`: the
// pixel itself at a root, else a smaller pixel of the same region, so the
// root of a region is its smallest pixel. `r` is a pointer to the records,
// or anything else that r[p] gives pixel p's record of.
#pragma once

#include <algorithm>

namespace korvu {

// findRoot and link are forced inline: the sweeps call them for every pair,
// and a call costs there what the lookup itself costs.
//
// Root lookup. Most pixels lie at most two links below their root, so
// two links are taken without a test (a root links to itself), and the
// one branch, on whether that reached the root, is nearly always taken
// the same way. The pixel is then linked to its root directly; deeper
// chains are walked with path halving. Roots never change by it, only the
// links it walks get shorter.
template <class R, class Count>
__attribute__((always_inline)) inline Count findRoot(R r, Count p) {
    const Count up = r[p].parent;
    Count top = r[up].parent;
    if (__builtin_expect(r[top].parent != top, 0)) {
        do {
            const Count next = r[r[top].parent].parent;
            r[top].parent = next;
            top = next;
        } while (r[top].parent != top);
    }
    r[p].parent = top;
    return top;
}

// The links as the members of a team read and write them while a sweep
// runs on it (parallel_sweep.hpp): with relaxed atomic operations.
namespace shared {

// Forced inline, as findRoot is: every pair of the sweep calls them.
template <class Count>
__attribute__((always_inline)) inline Count load(const Count& link) {
    return __atomic_load_n(&link, __ATOMIC_RELAXED);
}

template <class Count>
__attribute__((always_inline)) inline void store(Count& link, Count value) {
    __atomic_store_n(&link, value, __ATOMIC_RELAXED);
}

// The root of p's region, its path shortened as findRoot does, written
// only where a link changes.
template <class R, class Count>
__attribute__((always_inline)) inline Count findRoot(R* r, Count p) {
    const Count up = load(r[p].parent);
    if (up == p)
        return p;
    Count top = load(r[up].parent);
    if (top == up)
        return up;
    for (Count next = load(r[top].parent); next != top; next = load(r[top].parent)) {
        const Count after = load(r[next].parent);
        store(r[top].parent, after);
        top = after;
    }
    store(r[p].parent, top);
    return top;
}

}  // namespace shared

// Joins the regions of two distinct roots: the smaller root survives with
// both sizes. Returns it. Shared: during a sweep on a team, whose other
// members read the links, the one link that changes is stored atomically.
template <bool Shared = false, class R, class Count>
__attribute__((always_inline)) inline Count link(R r, Count a, Count b) {
    const Count s = std::min(a, b);
    const Count o = std::max(a, b);
    r[s].size += r[o].size;
    if constexpr (Shared)
        shared::store(r[o].parent, s);
    else
        r[o].parent = s;
    return s;
}

}  // namespace korvu
