// What the 2D and 3D front ends share: the image array type, the checks of a
// new segmenter's input and the export of the region means.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "srm.hpp"

namespace korvu {

// A C-contiguous NumPy array of T; the bindings convert any other input into one.
template <class T>
using ImageArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// Checks the array's buffer (number of dimensions, item size, data pointer) and
// returns its first pixel. A refusal writes one line to standard error first.
template <class T>
const T* checkedPixels(const ImageArray<T>& image, int dims) {
    const pybind11::buffer_info view = image.request(false);
    if (view.ndim != dims) {
        std::cerr << "Expected " << dims << "D array, but got " << view.ndim << std::endl;
        throw std::runtime_error("Error: Expected " + std::to_string(dims) + "D array");
    }
    if (view.itemsize != static_cast<pybind11::ssize_t>(sizeof(T))) {
        std::cerr << "Expected int data type, but got item size: " << view.itemsize << std::endl;
        throw std::runtime_error("Error: Incorrect data type");
    }
    if (view.ptr == nullptr) {
        std::cerr << "img_ptr is null!" << std::endl;
        throw std::runtime_error("Error: img_ptr is null!");
    }
    return static_cast<const T*>(view.ptr);
}

// Extents are held as signed 32-bit integers; a larger one is refused before
// any per-pixel state is allocated.
inline int32_t checkedExtent(pybind11::ssize_t extent) {
    if (extent > INT32_MAX) {
        std::cerr << "Expected extents of at most " << INT32_MAX << ", but got " << extent << std::endl;
        throw std::runtime_error("Error: Extent too large");
    }
    return static_cast<int32_t>(extent);
}

// A new C-contiguous array of the given shape holding every pixel's region
// mean, truncated toward zero.
template <class T, int D>
pybind11::array_t<T> exportMeans(const SRM<T, D>& engine, std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<T> result(std::move(shape));
    engine.copyMeans(result.mutable_data());
    return result;
}

// |a - b|, exact for every pixel type, computed without a branch (the sign of
// a difference is as unpredictable as the pixels).
template <class T>
uint32_t absoluteDifference(T a, T b) {
    const int64_t d = int64_t(a) - int64_t(b);
    const int64_t sign = d >> 63;
    return static_cast<uint32_t>((d ^ sign) - sign);
}

}  // namespace korvu
