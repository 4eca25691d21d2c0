// The region table of a partition on a team of threads: the same numbering
// as the one-thread loops of SRM (regions 0, 1, ... in ascending order of
// their smallest pixel, which is their root).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/team.hpp"

namespace korvu {

// The number of roots among the records r[0, pixels).
template <class R>
int64_t countRootsInParallel(Team& team, const R* r, int64_t pixels) {
    std::vector<int64_t> roots(static_cast<size_t>(team.size()), 0);
    team.run([&](int member) {
        int64_t begin, end, n = 0;
        team.share(member, pixels, begin, end);
        for (int64_t p = begin; p < end; ++p)
            n += int64_t(r[p].parent) == p;
        roots[member] = n;
    });
    int64_t total = 0;
    for (const int64_t n : roots)
        total += n;
    return total;
}

// labels[p] for every pixel and the size and mean of every region at its
// number. Every member numbers the roots of its share of the pixels from
// the count of roots before it; then each pixel takes its root's number,
// the root found by reading links only.
template <class R, class Label>
void writeRegionsInParallel(Team& team, const R* r, int64_t pixels, Label* labels, int64_t* sizes, double* means) {
    const int members = team.size();
    std::vector<int64_t> roots(static_cast<size_t>(members), 0);
    team.run([&](int member) {
        int64_t begin, end, n = 0;
        team.share(member, pixels, begin, end);
        for (int64_t p = begin; p < end; ++p)
            n += int64_t(r[p].parent) == p;
        roots[member] = n;
        team.sync();
        int64_t next = 0;
        for (int m = 0; m < member; ++m)
            next += roots[m];
        for (int64_t p = begin; p < end; ++p) {
            if (int64_t(r[p].parent) != p)
                continue;
            sizes[next] = static_cast<int64_t>(r[p].size);
            means[next] = r[p].mean;
            labels[p] = static_cast<Label>(next++);
        }
        team.sync();
        for (int64_t p = begin; p < end; ++p) {
            int64_t up = int64_t(r[p].parent);
            if (up == p)
                continue;
            for (int64_t top = int64_t(r[up].parent); top != up; top = int64_t(r[up].parent))
                up = top;
            labels[p] = labels[up];
        }
    });
}

}  // namespace korvu
