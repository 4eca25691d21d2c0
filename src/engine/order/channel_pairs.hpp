// The visiting order of the pairs of pixels of several channels. A pair's
// key is the largest absolute difference of its two pixels over the
// channels; the keys of all pairs are computed once, in a pass that
// vectorizes, into an array at the pair ids, which the pair sort reads and
// which is then given back. Pair ids are those of the engine (srm.hpp):
// D*p + 0 horizontal, D*p + 1 vertical, D*p + 2 depth.
#pragma once

#include <algorithm>
#include <cstdint>

#include "memory/bulk_allocator.hpp"
#include "engine/checkpoint.hpp"
#include "engine/force_inline.hpp"
#include "engine/order/pair_order.hpp"
#include "engine/order/parallel_order.hpp"
#include "engine/order/pixel_difference.hpp"
#include "engine/parallel/team.hpp"

namespace korvu {

template <class T, int D>
class ChannelPairs {
public:
    // The pixels' grid: extents (width, height, depth), the mask (nullptr
    // for none), the team (nullptr or one thread: this thread alone) and
    // what the passes count their work off with.
    ChannelPairs(const int64_t* extents, const uint8_t* mask, Team* team, Meter meter)
        : w(extents[0]), h(extents[1]), d(extents[2]), inside(mask),
          team(team != nullptr && team->size() > 1 ? team : nullptr), meter(meter) {}

    // The planned passes: the keys, then the sort's (sortWork of the engine).
    // Fills `order` with the ids of the `pairCount` pairs of two pixels
    // inside in ascending key, ties in ascending id, leaving out those of
    // key 0 when `skipEqual` is set. `pixels` holds `channels` values a
    // pixel (K of them; K = 0: `channels` at run time).
    template <int K, class Order>
    void sort(Order& order, const T* pixels, int channels, int64_t pairCount, bool skipEqual) {
        computeKeys<K>(pixels, channels);
        sortKeys(order, pairCount, skipEqual);
        keys = ScratchVector<T>();
    }

private:
    int64_t w, h, d;
    const uint8_t* inside;
    Team* team;
    Meter meter;
    ScratchVector<T> keys;  // the key of every pair at its id, pixels outside a mask too

    int64_t rowCount() const { return h * d; }

    // The pixels of a row whose keys largestDifferences computes at once:
    // the scratch of its channel differences stays small however long the
    // rows are.
    static constexpr int64_t kKeyStretch = 4096;

    template <int K>
    void computeKeys(const T* pixels, int channels) {
        keys.resize(static_cast<size_t>(w * h * d * D));
        const size_t scratchValues = static_cast<size_t>(std::min(w, kKeyStretch) * channels);
        if (team == nullptr) {
            ScratchVector<T> scratch(scratchValues);
            for (int64_t t = 0; t < rowCount(); ++t) {
                keysOfRows<K>(pixels, channels, t, t + 1, scratch.data());
                meter(w);
            }
            return;
        }
        onTeamRows([&](int64_t begin, int64_t end) {
            ScratchVector<T> scratch(scratchValues);
            keysOfRows<K>(pixels, channels, begin, end, scratch.data());
        });
    }

    // The keys of the pairs of the pixels of rows [first, last), a row and
    // direction at a time; `scratch` holds the values of kKeyStretch pixels.
    template <int K>
    void keysOfRows(const T* pixels, int C, int64_t first, int64_t last, T* scratch) {
        for (int64_t t = first; t < last; ++t) {
            const T* row = pixels + t * w * C;
            T* k = keys.data() + t * w * D;
            keysAlong<K>(row, row + C, w - 1, C, scratch, k);
            if (t % h + 1 < h)
                keysAlong<K>(row, row + w * C, w, C, scratch, k + 1);
            if (D == 3 && t / h + 1 < d)
                keysAlong<K>(row, row + w * h * C, w, C, scratch, k + 2);
        }
    }

    // The keys of `pixels` pairs, pixel x of `a` with pixel x of `b`, into
    // out[x * D], kKeyStretch pixels at a time.
    template <int K>
    static void keysAlong(const T* a, const T* b, int64_t pixels, int C, T* scratch, T* out) {
        for (int64_t x = 0; x < pixels; x += kKeyStretch) {
            const int64_t n = std::min(kKeyStretch, pixels - x);
            largestDifferences<K>(a + x * C, b + x * C, n, C, scratch, out + x * D, D);
        }
    }

    template <class Order>
    void sortKeys(Order& order, int64_t pairCount, bool skipEqual) {
        const T* k = keys.data();
        auto forEachPair = [this, k](auto&& visit) KORVU_FORCE_INLINE {
            auto pair = [&visit, k](int64_t id) { visit(uint64_t(id), uint32_t(k[id])); };
            for (int64_t t = 0; t < rowCount(); ++t) {
                visitRows(t, t + 1, pair);
                meter(w);
            }
        };
        if (team == nullptr) {
            sortPairs<T>(order, pairCount, forEachPair, skipEqual, meter);
            return;
        }
        auto pairsOfMember = [this, k](int member, auto&& visit) {
            int64_t first, last;
            team->share(member, rowCount(), first, last);
            auto pair = [&visit, k](int64_t id) { visit(uint64_t(id), uint32_t(k[id])); };
            visitRows(first, last, pair);
        };
        sortPairsInParallel<T>(*team, order, pairCount, pairsOfMember, forEachPair, skipEqual, meter);
    }

    // Calls visit(id) for every pair of two pixels inside whose first pixel
    // lies in rows [first, last) (row t is (z, y) = (t / h, t % h)), in
    // ascending id.
    template <class Visit>
    KORVU_FORCE_INLINE void visitRows(int64_t first, int64_t last, Visit& visit) const {
        if (inside)
            visitRowsOf<true>(first, last, visit);
        else
            visitRowsOf<false>(first, last, visit);
    }

    template <bool Masked, class Visit>
    KORVU_FORCE_INLINE void visitRowsOf(int64_t first, int64_t last, Visit& visit) const {
        const uint8_t* in = inside;
        const int64_t slice = w * h;
        for (int64_t t = first; t < last; ++t) {
            const int64_t row = t * w;
            const bool hasBelow = t % h + 1 < h;
            const bool hasNext = D == 3 && t / h + 1 < d;
            for (int64_t p = row; p < row + w; ++p) {
                if (Masked && in[p] == 0)
                    continue;
                if (p + 1 < row + w && (!Masked || in[p + 1] != 0))
                    visit(p * D);
                if (hasBelow && (!Masked || in[p + w] != 0))
                    visit(p * D + 1);
                if (hasNext && (!Masked || in[p + slice] != 0))
                    visit(p * D + 2);
            }
        }
    }

    // Calls visit(begin, end) on every member of the team for runs of rows
    // [begin, end) that make up its share of the rows. Member 0, on the
    // calling thread, counts its runs off for the whole team (the shares
    // are nearly equal), so that a pass on the team reaches the checkpoint
    // as often as one on this thread.
    static constexpr int64_t kTeamStretch = int64_t(1) << 16;  // pixels of member 0 between two counts

    template <class Visit>
    void onTeamRows(Visit visit) const {
        team->run([&](int member) {
            int64_t first, last;
            team->share(member, rowCount(), first, last);
            if (member != 0) {
                visit(first, last);
                return;
            }
            const int64_t rows = std::max<int64_t>(1, kTeamStretch / std::max<int64_t>(1, w));
            for (int64_t begin = first; begin < last; begin += rows) {
                const int64_t end = std::min(last, begin + rows);
                visit(begin, end);
                meter((end - begin) * w * team->size());
            }
        });
    }
};

}  // namespace korvu
