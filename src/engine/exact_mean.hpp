// The mean of a region from the integer sum of its pixel values: the double
// nearest to sum / n (ties to even), whatever the size of the sum.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace korvu {

// A sum of pixel values of type T over up to 2^48 pixels: 64 bits for 8- and
// 16-bit pixels, 128 bits for 32-bit ones.
template <class T>
using PixelSum = std::conditional_t<(sizeof(T) < 4), uint64_t, unsigned __int128>;

// Region sizes stay below 2^53 (no memory holds more pixels), so n converts
// exactly. A sum below 2^53 converts exactly too, and the division rounds
// once. A larger sum has a mean of at least 1, below 2^32 (the pixel
// values): its 53 significant bits are the quotient of the sum shifted to
// them, rounded by the remainder.
template <class Sum>
double exactMean(Sum sum, uint64_t n) {
    constexpr uint64_t kExact = uint64_t(1) << 53;
    if (sum < kExact)
        return static_cast<double>(static_cast<uint64_t>(sum)) / static_cast<double>(n);
    const unsigned __int128 s = sum;
    const uint64_t whole = static_cast<uint64_t>(s / n);
    const int e = 63 - __builtin_clzll(whole);  // 2^e <= sum / n < 2^(e + 1)
    const unsigned __int128 scaled = s << (52 - e);
    uint64_t m = static_cast<uint64_t>(scaled / n);
    const unsigned __int128 twice = (scaled % n) * 2;
    if (twice > n || (twice == n && (m & 1) != 0))
        ++m;
    return std::ldexp(static_cast<double>(m), e - 52);
}

}  // namespace korvu
