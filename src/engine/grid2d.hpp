// The 2D engine over a row-major image of shape (height, width): its pairs
// of adjacent pixels. It reads pixels through a plain pointer, aligned or
// not, so it runs without the Python interpreter.
#pragma once

#include <cstdint>

#include "engine/pair_order.hpp"
#include "engine/parallel_order.hpp"
#include "engine/pixel_difference.hpp"
#include "engine/pixels.hpp"
#include "engine/srm.hpp"

namespace korvu {

template <class T>
class Grid2D : public SRM<T, 2> {
public:
    // The pixels must stay valid for the life of the object, and every pixel
    // value must be below `levels`. Pixels that change while a segmentation
    // runs give some segmentation of mixed values, but no access out of bounds.
    Grid2D(Pixels<T> pixels, int64_t width, int64_t height, double q, uint64_t levels = SRM<T, 2>::kTypeLevels) {
        bind(pixels, width, height, q, levels);
    }

protected:
    Grid2D() = default;

    void bind(Pixels<T> pixels, int64_t w, int64_t h, double q, uint64_t levels = SRM<T, 2>::kTypeLevels) {
        this->img_ptr = pixels;
        width = w;
        height = h;
        this->initEngine(q, width, height, 1, levels);
    }

    void initializeNeighbors() override {
        auto forEachPair = [this](auto&& visit) { visitPairs(visit); };
        if (this->inParallel()) {
            Team& team = *this->team;
            auto pairsOf = [this, &team](int member, auto&& visit) {
                int64_t first, last;
                team.share(member, height, first, last);
                visitRows(first, last, visit);
            };
            this->withOrder([&](auto& order) {
                sortPairsInParallel<T>(team, order, this->pairCount, pairsOf, forEachPair, this->equalJoined);
            });
            return;
        }
        this->withOrder([&](auto& order) { sortPairs<T>(order, this->pairCount, forEachPair, this->equalJoined); });
    }

private:
    int64_t width = 0;
    int64_t height = 0;

    // Calls visit(id, difference) for every pair in ascending id:
    // 2p (p, p+1) and 2p+1 (p, p+width).
    template <class Visit>
    void visitPairs(Visit& visit) const {
        visitRows(0, height, visit);
    }

    // visitPairs for the pairs whose first pixel lies in rows [first, last).
    template <class Visit>
    void visitRows(int64_t first, int64_t last, Visit& visit) const {
        const Pixels<T> v = this->img_ptr;
        for (int64_t y = first; y < last; ++y) {
            const Pixels<T> row = v + y * width;
            const Pixels<T> below = row + width;
            const uint64_t id0 = 2 * uint64_t(y) * uint64_t(width);
            const bool hasBelow = y + 1 < height;
            for (int64_t x = 0; x < width; ++x) {
                const uint64_t id = id0 + 2 * uint64_t(x);
                if (x + 1 < width)
                    visit(id, absoluteDifference(row[x], row[x + 1]));
                if (hasBelow)
                    visit(id + 1, absoluteDifference(row[x], below[x]));
            }
        }
    }
};

}  // namespace korvu
