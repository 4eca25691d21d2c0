// The 2D segmenter: an image of shape (height, width), held as a NumPy array.
#pragma once

#include "engine/grid2d.hpp"
#include "korvu_srm/image.hpp"

namespace korvu {

template <class T>
class SRM2D : public Grid2D<T> {
public:
    SRM2D(const ImageArray<T>& image, double q) : held(image) {
        const pybind11::ssize_t w = image.shape(1);
        const pybind11::ssize_t h = image.shape(0);
        const Pixels<T> pixels = checkedPixels(image, 2);
        width = checkedExtent(w);
        height = checkedExtent(h);
        this->bind(pixels, width, height, q);
    }

    pybind11::array_t<T> getSegmentation() const {
        return exportMeans<T>(*this, {height, width});
    }

private:
    int32_t width = 0;
    int32_t height = 0;
    ImageArray<T> held;  // keeps the pixels alive for as long as the segmenter
};

}  // namespace korvu
