// The private copy of an image that the library segments: read through any
// strides and alignment, flipped from signed to unsigned where needed, so
// that nothing the caller does to its own array during a segmentation can
// reach the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvu {

// Copies `count` pixels of type S, `stride` bytes apart from `from`, into
// `to` as the unsigned type T of the same width. Signed values are shifted
// by 2^(bits - 1), which keeps every difference: flipping the sign bit.
template <class T, class S>
void copyRow(const char* from, int64_t count, int64_t stride, T* to) {
    static_assert(sizeof(T) == sizeof(S) && std::is_unsigned_v<T>, "same width, unsigned target");
    constexpr T flip = std::is_signed_v<S> ? T(T(1) << (8 * sizeof(T) - 1)) : T(0);
    if (stride == int64_t(sizeof(T)) && flip == 0) {
        std::memcpy(to, from, static_cast<size_t>(count) * sizeof(T));
        return;
    }
    for (int64_t x = 0; x < count; ++x) {
        T v;
        std::memcpy(&v, from + x * stride, sizeof(T));
        to[x] = T(v ^ flip);
    }
}

// Copies a 3-axis strided array (depth, height, width; an image has depth 1)
// into `to` in row-major order.
template <class T, class S>
void copyPixels(const char* from, const int64_t shape[3], const int64_t strides[3], T* to) {
    for (int64_t z = 0; z < shape[0]; ++z)
        for (int64_t y = 0; y < shape[1]; ++y)
            copyRow<T, S>(from + z * strides[0] + y * strides[1], shape[2], strides[2],
                          to + (z * shape[1] + y) * shape[2]);
}

// Copies a 4-axis strided array (depth, height, width, channel) into `to`
// in row-major order, the channels of a pixel side by side.
template <class T, class S>
void copyChannels(const char* from, const int64_t shape[4], const int64_t strides[4], T* to) {
    const int64_t w = shape[2], c = shape[3];
    const bool rowsContiguous = strides[3] == int64_t(sizeof(T)) && strides[2] == c * int64_t(sizeof(T));
    for (int64_t z = 0; z < shape[0]; ++z)
        for (int64_t y = 0; y < shape[1]; ++y) {
            const char* row = from + z * strides[0] + y * strides[1];
            T* out = to + (z * shape[1] + y) * w * c;
            if (rowsContiguous) {
                copyRow<T, S>(row, w * c, strides[3], out);
                continue;
            }
            for (int64_t x = 0; x < w; ++x)
                copyRow<T, S>(row + x * strides[2], c, strides[3], out + x * c);
        }
}

}  // namespace korvu
