// The 2D segmenter: an image of shape (height, width).
#pragma once

#include "image.hpp"
#include "pair_order.hpp"

namespace korvu {

template <class T>
class SRM2D : public SRM<T, 2> {
public:
    SRM2D(const ImageArray<T>& image, double q) : held(image) {
        const pybind11::ssize_t w = image.shape(1);
        const pybind11::ssize_t h = image.shape(0);
        this->img_ptr = checkedPixels(image, 2);
        width = checkedExtent(w);
        height = checkedExtent(h);
        this->initEngine(q, width, height, 1);
    }

    pybind11::array_t<T> getSegmentation() const {
        return exportMeans<T>(*this, {height, width});
    }

protected:
    void initializeNeighbors() override {
        const int64_t pairs = this->pixelCount == 0 ? 0 : int64_t(height) * (width - 1) + int64_t(height - 1) * width;
        auto forEachPair = [this](auto&& visit) { visitPairs(visit); };
        this->withOrder([&](auto& order) { sortPairs<T>(order, pairs, forEachPair, this->equalJoined); });
    }

private:
    int32_t width = 0;
    int32_t height = 0;
    ImageArray<T> held;  // keeps the pixels alive for as long as the segmenter

    // Calls visit(id, difference) for every pair in ascending id:
    // 2p (p, p+1) and 2p+1 (p, p+width).
    template <class Visit>
    void visitPairs(Visit& visit) const {
        const T* v = this->img_ptr;
        for (int64_t y = 0; y < height; ++y) {
            const T* row = v + y * width;
            const T* below = row + width;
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
