// The 3D segmenter: a volume of shape (depth, height, width), held as a NumPy array.
#pragma once

#include "engine/grid3d.hpp"
#include "korvu_srm/image.hpp"

namespace korvu {

template <class T>
class SRM3D : public Grid3D<T> {
public:
    SRM3D(const ImageArray<T>& image, double q) : held(image) {
        const pybind11::ssize_t w = image.shape(2);
        const pybind11::ssize_t h = image.shape(1);
        const pybind11::ssize_t d = image.shape(0);
        const Pixels<T> pixels = checkedPixels(image, 3);
        width = checkedExtent(w);
        height = checkedExtent(h);
        depth = checkedExtent(d);
        this->bind(pixels, width, height, depth, q);
    }

    pybind11::array_t<T> getSegmentation() const {
        return exportMeans<T>(*this, {depth, height, width});
    }

private:
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    ImageArray<T> held;  // keeps the pixels alive for as long as the segmenter
};

}  // namespace korvu
