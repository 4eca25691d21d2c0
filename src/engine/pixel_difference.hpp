// The absolute difference of two pixels, the key of the visiting order.
#pragma once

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

}  // namespace korvu
