// The private copy of an image that the library segments: read through any
// strides and alignment and shifted onto unsigned values, so that nothing
// the caller does to its own array during a segmentation can reach the
// engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvu {

// Copies `count` pixels of type S, `stride` bytes apart from `from`, into
// `to` as the unsigned type T of the same width, each minus `shift` modulo
// 2^bits: a shift by the smallest value keeps every difference of values
// that span fewer than 2^bits (for signed S, -2^(bits - 1) flips the sign bit).
template <class T, class S>
void copyRow(const char* from, int64_t count, int64_t stride, T shift, T* to) {
    static_assert(sizeof(T) == sizeof(S) && std::is_unsigned_v<T>, "same width, unsigned target");
    if (stride == int64_t(sizeof(T)) && shift == 0) {
        std::memcpy(to, from, static_cast<size_t>(count) * sizeof(T));
        return;
    }
    for (int64_t x = 0; x < count; ++x) {
        T v;
        std::memcpy(&v, from + x * stride, sizeof(T));
        to[x] = T(v - shift);
    }
}

// Copies a 3-axis strided array (depth, height, width; an image has depth 1)
// into `to` in row-major order, calling rowDone(width) after every row.
template <class T, class S, class RowDone>
void copyPixels(const char* from, const int64_t shape[3], const int64_t strides[3], T shift, T* to,
                RowDone rowDone) {
    for (int64_t z = 0; z < shape[0]; ++z)
        for (int64_t y = 0; y < shape[1]; ++y) {
            copyRow<T, S>(from + z * strides[0] + y * strides[1], shape[2], strides[2], shift,
                          to + (z * shape[1] + y) * shape[2]);
            rowDone(shape[2]);
        }
}

// The rows [first, last) of copyPixels (row t being (z, y) = (t / height,
// t % height)), for a team member's share of the copy.
template <class T, class S>
void copyRows(const char* from, const int64_t shape[3], const int64_t strides[3], T shift, T* to, int64_t first,
              int64_t last) {
    for (int64_t t = first; t < last; ++t) {
        const int64_t z = t / shape[1], y = t % shape[1];
        copyRow<T, S>(from + z * strides[0] + y * strides[1], shape[2], strides[2], shift, to + t * shape[2]);
    }
}

// Copies a 3-axis strided array of bytes (a mask, nonzero inside) into `to`
// in row-major order as 0 and 1, calling rowDone(width) after every row.
template <class RowDone>
void copyMask(const char* from, const int64_t shape[3], const int64_t strides[3], uint8_t* to, RowDone rowDone) {
    for (int64_t z = 0; z < shape[0]; ++z)
        for (int64_t y = 0; y < shape[1]; ++y) {
            const char* row = from + z * strides[0] + y * strides[1];
            uint8_t* out = to + (z * shape[1] + y) * shape[2];
            for (int64_t x = 0; x < shape[2]; ++x)
                out[x] = row[x * strides[2]] != 0;
            rowDone(shape[2]);
        }
}

// The rows [first, last) of copyChannels (row t being (z, y) = (t / height,
// t % height)), for a team member's share of the copy.
template <class T, class S>
void copyChannelRows(const char* from, const int64_t shape[4], const int64_t strides[4], T shift, T* to,
                     int64_t first, int64_t last) {
    const int64_t w = shape[2], c = shape[3];
    const bool rowsContiguous = strides[3] == int64_t(sizeof(T)) && strides[2] == c * int64_t(sizeof(T));
    for (int64_t t = first; t < last; ++t) {
        const char* row = from + (t / shape[1]) * strides[0] + (t % shape[1]) * strides[1];
        T* out = to + t * w * c;
        if (rowsContiguous)
            copyRow<T, S>(row, w * c, strides[3], shift, out);
        else
            for (int64_t x = 0; x < w; ++x)
                copyRow<T, S>(row + x * strides[2], c, strides[3], shift, out + x * c);
    }
}

// Copies a 4-axis strided array (depth, height, width, channel) into `to`
// in row-major order, the channels of a pixel side by side, each value
// shifted as copyRow does; calls rowDone(width) after every row.
template <class T, class S, class RowDone>
void copyChannels(const char* from, const int64_t shape[4], const int64_t strides[4], T shift, T* to,
                  RowDone rowDone) {
    for (int64_t t = 0; t < shape[0] * shape[1]; ++t) {
        copyChannelRows<T, S>(from, shape, strides, shift, to, t, t + 1);
        rowDone(shape[2]);
    }
}

}  // namespace korvu
