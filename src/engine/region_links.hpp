// The links that join pixels into regions (a union-find forest), shared by
// the grey and the colour engines. A record holds `size` and `parent`: the
// pixel itself at a root, else a smaller pixel of the same region, so the
// root of a region is its smallest pixel. `r` is a pointer to the records,
// or anything else that r[p] gives pixel p's record of.
#pragma once

#include <algorithm>

namespace korvu {

// Both are forced inline: the sweeps call them for every pair, and a call
// costs there what the lookup itself costs.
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

// Joins the regions of two distinct roots: the smaller root survives with
// both sizes. Returns it.
template <class R, class Count>
__attribute__((always_inline)) inline Count link(R r, Count a, Count b) {
    const Count s = std::min(a, b);
    const Count o = std::max(a, b);
    r[s].size += r[o].size;
    r[o].parent = s;
    return s;
}

}  // namespace korvu
