// The 3D engine over a row-major volume of shape (depth, height, width), K
// values a pixel (K = 0: the count given at run time): its pairs of adjacent
// pixels. It reads pixels through a plain pointer, aligned or not (several
// channels: aligned), so it runs without the Python interpreter.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "memory/bulk_allocator.hpp"
#include "engine/force_inline.hpp"
#include "engine/order/pair_order.hpp"
#include "engine/order/parallel_order.hpp"
#include "engine/order/pixel_difference.hpp"
#include "engine/pixels.hpp"
#include "engine/srm.hpp"

namespace korvu {

template <class T, int K = 1>
class Grid3D : public SRM<T, 3, K> {
public:
    // The pixels must stay valid for the life of the object, and every pixel
    // value must be below `levels`. Pixels that change while a segmentation
    // runs give some segmentation of mixed values, but no access out of bounds.
    // The pixels are first read by partition(), and may be written until then.
    Grid3D(Pixels<T> pixels, int64_t width, int64_t height, int64_t depth, double q,
           uint64_t levels = SRM<T, 3, K>::kTypeLevels, int channels = K) {
        bind(pixels, width, height, depth, q, levels, false, channels);
    }

protected:
    Grid3D() = default;

    // The region records are set to zero first (fillRecords) or left for
    // the segmentation to write.
    void bind(Pixels<T> pixels, int64_t w, int64_t h, int64_t d, double q, uint64_t levels = SRM<T, 3, K>::kTypeLevels,
              bool fillRecords = true, int channels = K) {
        this->img_ptr = pixels;
        width = w;
        height = h;
        depth = d;
        this->initEngine(q, width, height, depth, levels, fillRecords, channels);
    }

    // One channel: the pairs' differences, computed as they are visited.
    // Several: the keys of channel_pairs.hpp.
    void initializeNeighbors() override {
        if constexpr (K != 1) {
            this->sortByKeys();
        } else {
            // The depth neighbours are read from a copy of the next slice,
            // whose storage is kept for the next call.
            if (depth > 1)
                nextSlice.resize(static_cast<size_t>(width * height));
            if constexpr (kEngineOptions) {
                if (this->mask)
                    return sortPairsOf<true>();
                if (this->inParallel())
                    return sortPairsOnTeam();
            }
            sortPairsOf<false>();
        }
    }

    // The unmasked order on the team. Every member reads the depth
    // neighbours of a row from a copy of its own.
    void sortPairsOnTeam() {
        Team& team = *this->team;
        std::vector<std::vector<T>> behind(static_cast<size_t>(team.size()), std::vector<T>(size_t(width)));
        auto pairsOf = [this, &team, &behind](int member, auto&& visit) {
            int64_t first, last;
            team.share(member, height * depth, first, last);
            visitRows(first, last, visit, behind[member].data());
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
    int64_t depth = 0;
    ScratchVector<T> nextSlice;  // one slice, in volumes of more than one

    // Calls visitPairs<Masked>; one closure type for the order on one thread
    // and the team's fallback to it, so that the two share their code.
    template <bool Masked>
    auto pairVisitor() {
        return [this](auto&& visit) KORVU_FORCE_INLINE { visitPairs<Masked>(visit, nextSlice.data()); };
    }

    template <bool Masked>
    void sortPairsOf() {
        auto forEachPair = pairVisitor<Masked>();
        auto advance = this->sortMeter();
        this->withOrder(
            [&](auto& order) { sortPairs<T>(order, this->pairCount, forEachPair, this->equalJoined, advance); });
    }

    // The pairs whose first pixel lies in rows [first, last) (row t = z *
    // height + y) in ascending id, unmasked, as visitPairs gives them,
    // reading the depth neighbours of a row from `scratch`, which holds one
    // row. Counts nothing off at the checkpoint: team members run it.
    template <class Visit>
    KORVU_FORCE_INLINE void visitRows(int64_t first, int64_t last, Visit& visit, T* scratch) const {
        const int64_t slice = width * height;
        for (int64_t t = first; t < last; ++t) {
            const int64_t z = t / height, y = t % height;
            const Pixels<T> row = this->img_ptr + t * width;
            const Pixels<T> below = row + width;
            const bool hasNext = z + 1 < depth;
            if (hasNext)
                std::memcpy(scratch, (row + slice).data(), static_cast<size_t>(width) * sizeof(T));
            const bool hasBelow = y + 1 < height;
            const uint64_t id0 = 3 * uint64_t(t * width);
            for (int64_t x = 0; x < width; ++x) {
                const uint64_t id = id0 + 3 * uint64_t(x);
                if (x + 1 < width)
                    visit(id, absoluteDifference(row[x], row[x + 1]));
                if (hasBelow)
                    visit(id + 1, absoluteDifference(row[x], below[x]));
                if (hasNext)
                    visit(id + 2, absoluteDifference(row[x], scratch[x]));
            }
        }
    }

    // Calls visit(id, difference) for every pair in ascending id (Masked:
    // those of two pixels inside the mask): 3p (p, p+1), 3p+1 (p, p+width)
    // and 3p+2 (p, p+width*height).
    template <bool Masked, class Visit>
    KORVU_FORCE_INLINE void visitPairs(Visit& visit, T* scratch) const {
        const uint8_t* in = this->mask;
        const int64_t slice = width * height;
        if (slice == 0)
            return;  // no pixels, and no scratch storage to hand to memcpy
        for (int64_t z = 0; z < depth; ++z) {
            const Pixels<T> plane = this->img_ptr + z * slice;
            const bool hasNext = z + 1 < depth;
            if (hasNext)
                std::memcpy(scratch, (plane + slice).data(), static_cast<size_t>(slice) * sizeof(T));
            for (int64_t y = 0; y < height; ++y) {
                const Pixels<T> row = plane + y * width;
                const Pixels<T> below = row + width;
                const T* behind = hasNext ? scratch + y * width : scratch;
                const bool hasBelow = y + 1 < height;
                const uint64_t id0 = 3 * uint64_t(z * slice + y * width);
                for (int64_t x = 0; x < width; ++x) {
                    const uint64_t id = id0 + 3 * uint64_t(x);
                    if constexpr (Masked) {
                        const int64_t p = z * slice + y * width + x;
                        if (!in[p])
                            continue;
                        if (x + 1 < width && in[p + 1])
                            visit(id, absoluteDifference(row[x], row[x + 1]));
                        if (hasBelow && in[p + width])
                            visit(id + 1, absoluteDifference(row[x], below[x]));
                        if (hasNext && in[p + slice])
                            visit(id + 2, absoluteDifference(row[x], behind[x]));
                    } else {
                        if (x + 1 < width)
                            visit(id, absoluteDifference(row[x], row[x + 1]));
                        if (hasBelow)
                            visit(id + 1, absoluteDifference(row[x], below[x]));
                        if (hasNext)
                            visit(id + 2, absoluteDifference(row[x], behind[x]));
                    }
                }
                this->advance(width);
            }
        }
    }
};

}  // namespace korvu
