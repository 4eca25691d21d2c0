// The mean of a region from the exact sum of its pixel values.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvu {

using Int128 = __int128;
using UInt128 = unsigned __int128;

namespace detail {

// The sign of 2 * num - (a + b) * den, for positive doubles a < b and num,
// den > 0 with (a + b) / 2 close to num / den (so nothing overflows): a and b
// are written as integers times 2^e at their smaller exponent.
inline int compareWithMidpoint(UInt128 num, uint64_t den, double a, double b) {
    int ea = 0, eb = 0;
    const double fa = std::frexp(a, &ea), fb = std::frexp(b, &eb);
    const int e = std::min(ea, eb) - 53;
    const UInt128 ma = UInt128(static_cast<uint64_t>(std::ldexp(fa, 53))) << (ea - 53 - e);
    const UInt128 mb = UInt128(static_cast<uint64_t>(std::ldexp(fb, 53))) << (eb - 53 - e);
    UInt128 lhs = num << 1;
    UInt128 rhs = (ma + mb) * den;
    if (e >= 0)
        rhs <<= e;
    else
        lhs <<= -e;
    return lhs < rhs ? -1 : lhs > rhs ? 1 : 0;
}

inline bool evenMantissa(double x) {
    int e = 0;
    return (static_cast<uint64_t>(std::ldexp(std::frexp(x, &e), 53)) & 1) == 0;
}

}  // namespace detail

// The double nearest to num / den (ties to even), for den > 0. Below 2^53
// both convert exactly and one division rounds once; beyond, the quotient of
// the rounded numbers lies within a few units of the last place, and is
// moved to the nearest by comparing num / den with the midpoints to its
// neighbours exactly.
inline double nearestQuotient(Int128 num, int64_t den) {
    if (num < 0)
        return -nearestQuotient(-num, den);
    const UInt128 n = static_cast<UInt128>(num);
    const uint64_t d = static_cast<uint64_t>(den);
    if (n < (UInt128(1) << 53))
        return static_cast<double>(static_cast<uint64_t>(n)) / static_cast<double>(d);
    constexpr double inf = std::numeric_limits<double>::infinity();
    double q = static_cast<double>(n) / static_cast<double>(d);
    for (;;) {
        const double up = std::nextafter(q, inf);
        const int c = detail::compareWithMidpoint(n, d, q, up);
        if (c > 0 || (c == 0 && !detail::evenMantissa(q)))
            q = up;
        else
            break;
    }
    for (;;) {
        const double down = std::nextafter(q, 0.0);
        const int c = detail::compareWithMidpoint(n, d, down, q);
        if (c < 0 || (c == 0 && !detail::evenMantissa(q)))
            q = down;
        else
            break;
    }
    return q;
}

}  // namespace korvu
