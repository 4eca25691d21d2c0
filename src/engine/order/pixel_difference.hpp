// The absolute difference of two pixels, the key of the visiting order.
#pragma once

#include <algorithm>
#include <cstdint>

namespace korvu {

// |a - b|, exact for every pixel type, computed without a branch (the sign of
// a difference is as unpredictable as the pixels).
template <class T>
uint32_t absoluteDifference(T a, T b) {
    const int64_t d = int64_t(a) - int64_t(b);
    const int64_t sign = d >> 63;
    return static_cast<uint32_t>((d ^ sign) - sign);
}

// The keys of `pixels` pairs of pixels of n channels each (K of them, or n
// for K = 0), pixel x of `a` with pixel x of `b`: out[x * stride] receives
// the largest absolute difference over the channels. The differences go
// into `scratch` (room for pixels * n values) in a pass that vectorizes. For
// K fixed, so does the next: every difference replaced by the largest of it
// and the K - 1 after it, of which each pixel's first is its key.
template <int K, class T>
void largestDifferences(const T* a, const T* b, int64_t pixels, int n, T* scratch, T* out, int64_t stride) {
    if constexpr (K > 0)
        n = K;
    const int64_t values = pixels * n;
    for (int64_t i = 0; i < values; ++i)
        scratch[i] = static_cast<T>(std::max(a[i], b[i]) - std::min(a[i], b[i]));
    if constexpr (K > 1) {
        for (int64_t i = 0; i + K <= values; ++i) {
            T m = scratch[i];
            for (int c = 1; c < K; ++c)
                m = std::max(m, scratch[i + c]);
            scratch[i] = m;
        }
        for (int64_t x = 0; x < pixels; ++x)
            out[x * stride] = scratch[x * K];
    } else {
        for (int64_t x = 0; x < pixels; ++x) {
            T m = scratch[x * n];
            for (int c = 1; c < n; ++c)
                m = std::max(m, scratch[x * n + c]);
            out[x * stride] = m;
        }
    }
}

}  // namespace korvu
