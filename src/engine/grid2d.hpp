// The 2D engine over a row-major image of shape (height, width), K values a
// pixel (K = 0: the count given at run time): its pairs of adjacent pixels.
// It reads pixels through a plain pointer, aligned or not (several channels:
// aligned), so it runs without the Python interpreter.
#pragma once

#include <cstdint>

#include "engine/force_inline.hpp"
#include "engine/order/pair_order.hpp"
#include "engine/order/parallel_order.hpp"
#include "engine/order/pixel_difference.hpp"
#include "engine/pixels.hpp"
#include "engine/srm.hpp"

namespace korvu {

template <class T, int K = 1>
class Grid2D : public SRM<T, 2, K> {
public:
    // The pixels must stay valid for the life of the object, and every pixel
    // value must be below `levels`. Pixels that change while a segmentation
    // runs give some segmentation of mixed values, but no access out of bounds.
    // The pixels are first read by partition(), and may be written until then.
    Grid2D(Pixels<T> pixels, int64_t width, int64_t height, double q, uint64_t levels = SRM<T, 2, K>::kTypeLevels,
           int channels = K) {
        bind(pixels, width, height, q, levels, false, channels);
    }

protected:
    Grid2D() = default;

    // The region records are set to zero first (fillRecords) or left for
    // the segmentation to write.
    void bind(Pixels<T> pixels, int64_t w, int64_t h, double q, uint64_t levels = SRM<T, 2, K>::kTypeLevels,
              bool fillRecords = true, int channels = K) {
        this->img_ptr = pixels;
        width = w;
        height = h;
        this->initEngine(q, width, height, 1, levels, fillRecords, channels);
    }

    // One channel: the pairs' differences, computed as they are visited.
    // Several: the keys of channel_pairs.hpp.
    void initializeNeighbors() override {
        if constexpr (K != 1) {
            this->sortByKeys();
        } else {
            if constexpr (kEngineOptions) {
                if (this->mask)
                    return sortPairsOf<true>();
                if (this->inParallel())
                    return sortPairsOnTeam();
            }
            sortPairsOf<false>();
        }
    }

    // The unmasked order on the team.
    void sortPairsOnTeam() {
        Team& team = *this->team;
        auto pairsOf = [this, &team](int member, auto&& visit) {
            int64_t first, last;
            team.share(member, height, first, last);
            visitRows(first, last, visit);
        };
        auto advance = this->sortMeter();
        this->withOrder([&](auto& order) {
            sortPairsInParallel<T>(team, order, this->pairCount, pairsOf, pairVisitor<false>(), this->equalJoined,
                                   advance);
        });
    }

private:
    int64_t width = 0;
    int64_t height = 0;

    // Calls visitPairs<Masked>; one closure type for the order on one thread
    // and the team's fallback to it, so that the two share their code.
    template <bool Masked>
    auto pairVisitor() {
        return [this](auto&& visit) KORVU_FORCE_INLINE { this->template visitPairs<Masked>(visit); };
    }

    template <bool Masked>
    void sortPairsOf() {
        auto forEachPair = pairVisitor<Masked>();
        auto advance = this->sortMeter();
        this->withOrder(
            [&](auto& order) { sortPairs<T>(order, this->pairCount, forEachPair, this->equalJoined, advance); });
    }

    // The pairs whose first pixel lies in rows [first, last) in ascending
    // id, unmasked, as visitPairs gives them. Counts nothing off at the
    // checkpoint: team members run it.
    template <class Visit>
    KORVU_FORCE_INLINE void visitRows(int64_t first, int64_t last, Visit& visit) const {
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

    // Calls visit(id, difference) for every pair in ascending id (Masked:
    // those of two pixels inside the mask): 2p (p, p+1) and 2p+1 (p, p+width).
    template <bool Masked, class Visit>
    KORVU_FORCE_INLINE void visitPairs(Visit& visit) const {
        const Pixels<T> v = this->img_ptr;
        const uint8_t* in = this->mask;
        for (int64_t y = 0; y < height; ++y) {
            const Pixels<T> row = v + y * width;
            const Pixels<T> below = row + width;
            const uint64_t id0 = 2 * uint64_t(y) * uint64_t(width);
            const bool hasBelow = y + 1 < height;
            for (int64_t x = 0; x < width; ++x) {
                const uint64_t id = id0 + 2 * uint64_t(x);
                if constexpr (Masked) {
                    const int64_t p = y * width + x;
                    if (!in[p])
                        continue;
                    if (x + 1 < width && in[p + 1])
                        visit(id, absoluteDifference(row[x], row[x + 1]));
                    if (hasBelow && in[p + width])
                        visit(id + 1, absoluteDifference(row[x], below[x]));
                } else {
                    if (x + 1 < width)
                        visit(id, absoluteDifference(row[x], row[x + 1]));
                    if (hasBelow)
                        visit(id + 1, absoluteDifference(row[x], below[x]));
                }
            }
            this->advance(width);
        }
    }
};

}  // namespace korvu
