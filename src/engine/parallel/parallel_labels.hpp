// The labels of a segmentation written on a team of threads, the same as on
// one thread: the regions numbered 1, 2, ... in ascending order of their
// root (their smallest pixel), 0 for the pixels outside the mask.
//
// Every member takes a contiguous share of the pixels. It numbers the roots
// of its share from where the shares before it end, then labels its other
// pixels, each from its link when that points into the share (a smaller
// pixel, labelled just before) and from its root otherwise (labelled in
// the step before). The links are only read.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/parallel/team.hpp"

namespace korvu {

// The roots of every member's share of the `pixels` pixels: parentOf(p) is
// p's link, inside(p) whether p is segmented.
template <class ParentOf, class Inside>
std::vector<int64_t> rootsPerMember(Team& team, int64_t pixels, ParentOf parentOf, Inside inside) {
    std::vector<int64_t> roots(static_cast<size_t>(team.size()), 0);
    team.run([&](int member) {
        int64_t begin, end, n = 0;
        team.share(member, pixels, begin, end);
        for (int64_t p = begin; p < end; ++p)
            n += parentOf(p) == p && inside(p);
        roots[static_cast<size_t>(member)] = n;
    });
    return roots;
}

// Writes labels[p] for every pixel and calls atRoot(p, k) for the root p
// of region k, on the member whose share holds p. Returns the number of
// pixels outside.
template <class Label, class ParentOf, class Inside, class AtRoot>
int64_t labelOnTeam(Team& team, int64_t pixels, ParentOf parentOf, Inside inside, AtRoot atRoot, Label* labels) {
    const std::vector<int64_t> roots = rootsPerMember(team, pixels, parentOf, inside);
    std::vector<int64_t> outside(roots.size(), 0);
    team.run([&](int member) {
        int64_t begin, end;
        team.share(member, pixels, begin, end);
        int64_t next = 1, out = 0;
        for (int m = 0; m < member; ++m)
            next += roots[static_cast<size_t>(m)];
        for (int64_t p = begin; p < end; ++p) {
            if (!inside(p)) {
                labels[p] = 0;
                ++out;
            } else if (parentOf(p) == p) {
                atRoot(p, next);
                labels[p] = static_cast<Label>(next++);
            }
        }
        outside[static_cast<size_t>(member)] = out;
    });
    team.run([&](int member) {
        int64_t begin, end;
        team.share(member, pixels, begin, end);
        for (int64_t p = begin; p < end; ++p) {
            int64_t up = parentOf(p);
            if (up == p || !inside(p))
                continue;
            while (up < begin && parentOf(up) != up)
                up = parentOf(up);
            labels[p] = labels[up];
        }
    });
    int64_t total = 0;
    for (const int64_t out : outside)
        total += out;
    return total;
}

}  // namespace korvu
