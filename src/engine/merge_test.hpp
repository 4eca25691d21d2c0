// The statistical merge test of two regions, for every channel count: two
// regions of sizes na and nb merge when the squared
// difference of their means (of every channel, in colour) is strictly below
// bound(na, nb). The bound depends on the number of pixel values g, the
// complexity Q and the number of pixels N segmented.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/size_limits.hpp"

namespace korvu {

class MergeTest {
public:
    // For g = `levels` pixel values, complexity `q` and `pixels` pixels.
    void init(double q, uint64_t levels, int64_t pixels) {
        g = levels;
        scale = double(levels) * double(levels) / (q + q);
        setPixels(pixels);
    }

    // N, the number of pixels segmented (those inside a mask).
    void setPixels(int64_t pixels) {
        logDelta = static_cast<float>(2.0 * std::log(static_cast<double>(6 * pixels)));
    }

    uint64_t levels() const { return g; }

    // Per-region term: (min(g, n) * logf(1 + n) + logDelta) / n, with the
    // logarithm, the cap and the product in single precision and the rest in
    // double.
    double regionTerm(uint64_t n) const {
        const float nf = static_cast<float>(n);
        const float L = std::log(1.0f + nf);
        const float m = g < n ? static_cast<float>(g) : nf;
        const float t = m * L;
        return (static_cast<double>(t) + static_cast<double>(logDelta)) / static_cast<double>(n);
    }

    __attribute__((always_inline)) double term(uint64_t n) const {
        return n < termTable.size() ? termTable[n] : regionTerm(n);
    }

    // The factor of the terms' sum: 0.1 (in single precision) * g*g / (2Q).
    double factor() const {
        return static_cast<double>(0.1f) * scale;
    }

    __attribute__((always_inline)) double bound(uint64_t na, uint64_t nb) const {
        return (term(na) + term(nb)) * factor();
    }

    // Tabulates the terms of the region sizes below kTermTableSize that N
    // `pixels` allow; called before a sweep.
    void fillTable(int64_t pixels) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(pixels) + 1, kTermTableSize));
        if (termTable.size() == n)
            return;
        termTable.resize(n);
        for (size_t k = 1; k < n; ++k)
            termTable[k] = regionTerm(k);
    }

private:
    uint64_t g = 0;        // the number of pixel values the test assumes
    double scale = 0.0;    // g*g / (2Q)
    float logDelta = 0.0f; // 2 ln(6N), in single precision
    std::vector<double> termTable;  // regionTerm(n) for small n; entry 0 unused
};

}  // namespace korvu
