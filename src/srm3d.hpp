// The 3D segmenter: a volume of shape (depth, height, width).
#pragma once

#include <algorithm>
#include <cstring>

#include "image.hpp"
#include "pair_order.hpp"

namespace korvu {

template <class T>
class SRM3D : public SRM<T, 3> {
public:
    SRM3D(const ImageArray<T>& image, double q) : held(image) {
        const pybind11::ssize_t w = image.shape(2);
        const pybind11::ssize_t h = image.shape(1);
        const pybind11::ssize_t d = image.shape(0);
        this->img_ptr = checkedPixels(image, 3);
        width = checkedExtent(w);
        height = checkedExtent(h);
        depth = checkedExtent(d);
        this->initEngine(q, width, height, depth);
    }

    pybind11::array_t<T> getSegmentation() const {
        return exportMeans<T>(*this, {depth, height, width});
    }

protected:
    void initializeNeighbors() override {
        const int64_t w = width, h = height, d = depth;
        const int64_t pairs = this->pixelCount == 0 ? 0 : d * h * (w - 1) + d * (h - 1) * w + (d - 1) * h * w;
        // The depth neighbours are read from a copy of the next slice.
        std::vector<T> nextSlice(static_cast<size_t>(w * h));
        auto forEachPair = [this, &nextSlice](auto&& visit) { visitPairs(visit, nextSlice.data()); };
        this->withOrder([&](auto& order) { sortPairs<T>(order, pairs, forEachPair, this->equalJoined); });
    }

private:
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    ImageArray<T> held;  // keeps the pixels alive for as long as the segmenter

    // Calls visit(id, difference) for every pair in ascending id:
    // 3p (p, p+1), 3p+1 (p, p+width) and 3p+2 (p, p+width*height).
    template <class Visit>
    void visitPairs(Visit& visit, T* nextSlice) const {
        const int64_t slice = int64_t(width) * height;
        if (slice == 0)
            return;  // no pixels, and no scratch storage to hand to memcpy
        for (int64_t z = 0; z < depth; ++z) {
            const T* plane = this->img_ptr + z * slice;
            const bool hasNext = z + 1 < depth;
            if (hasNext)
                std::memcpy(nextSlice, plane + slice, static_cast<size_t>(slice) * sizeof(T));
            for (int64_t y = 0; y < height; ++y) {
                const T* row = plane + y * width;
                const T* below = row + width;
                const T* behind = nextSlice + y * width;
                const bool hasBelow = y + 1 < height;
                const uint64_t id0 = 3 * uint64_t(z * slice + y * width);
                for (int64_t x = 0; x < width; ++x) {
                    const uint64_t id = id0 + 3 * uint64_t(x);
                    if (x + 1 < width)
                        visit(id, absoluteDifference(row[x], row[x + 1]));
                    if (hasBelow)
                        visit(id + 1, absoluteDifference(row[x], below[x]));
                    if (hasNext)
                        visit(id + 2, absoluteDifference(row[x], behind[x]));
                }
            }
        }
    }
};

}  // namespace korvu
