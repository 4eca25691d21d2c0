// What the 2D and 3D front ends share: the image array type, the checks of a
// new segmenter's input and the export of the region means.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pixels.hpp"
#include "engine/srm.hpp"

namespace korvu {

// A C-contiguous NumPy array of T; the bindings convert any other input into one.
template <class T>
using ImageArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// Writes one diagnostic line to standard error, formatted beforehand and
// written as characters only. A process may hold a second copy of the C++
// runtime, loaded by another extension; the two share the ids of the
// locale's facets but number them apart, so a stream's own formatting of a
// number can fail there and silence the stream for good.
inline void diagnose(const std::string& line) {
    std::cerr << line << '\n' << std::flush;
}

// Checks the array's buffer (number of dimensions, item size, data pointer) and
// returns its pixels. A refusal writes one line to standard error first.
template <class T>
Pixels<T> checkedPixels(const ImageArray<T>& image, int dims) {
    const pybind11::buffer_info view = image.request(false);
    if (view.ndim != dims) {
        diagnose("Expected " + std::to_string(dims) + "D array, but got " + std::to_string(view.ndim));
        throw std::runtime_error("Error: Expected " + std::to_string(dims) + "D array");
    }
    if (view.itemsize != static_cast<pybind11::ssize_t>(sizeof(T))) {
        diagnose("Expected int data type, but got item size: " + std::to_string(view.itemsize));
        throw std::runtime_error("Error: Incorrect data type");
    }
    if (view.ptr == nullptr) {
        diagnose("img_ptr is null!");
        throw std::runtime_error("Error: img_ptr is null!");
    }
    return Pixels<T>(view.ptr);
}

// Extents are held as signed 32-bit integers; a larger one is refused before
// any per-pixel state is allocated.
inline int32_t checkedExtent(pybind11::ssize_t extent) {
    if (extent > INT32_MAX) {
        diagnose("Expected extents of at most " + std::to_string(INT32_MAX) + ", but got " + std::to_string(extent));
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

}  // namespace korvu
