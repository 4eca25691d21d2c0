// The sizes at which the engine switches between its code paths, in one place.
//
// The normal build (KORVU_SRM_LIMIT_BITS = 32) takes 32-bit pair ids and
// region counts while they fit 32 bits. A test build sets a small number of
// bits B, and every switch below moves down with it, so that images of a few
// hundred pixels run the paths that otherwise only images of billions reach.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef KORVU_SRM_LIMIT_BITS
#define KORVU_SRM_LIMIT_BITS 32
#endif

namespace korvu {

constexpr int kLimitBits = KORVU_SRM_LIMIT_BITS;
static_assert(kLimitBits >= 8 && kLimitBits <= 32, "KORVU_SRM_LIMIT_BITS must lie in 8 ... 32");

// 2^B: pair ids and pixel counts below it are held in 32 bits.
constexpr uint64_t kIdLimit = uint64_t(1) << kLimitBits;

// Region sizes below this take the merge test's per-region term from a
// table: 2^16 entries (512 KiB) in the normal build.
constexpr uint64_t kTermTableSize = uint64_t(1) << (kLimitBits / 2);

// The pair order's count tables hold 32-bit entries below this many pairs:
// a scatter's write positions, even of an input that changes under it, stay
// below twice the pair count. 2^30 pairs in the normal build.
constexpr int64_t kNarrowCountPairs = int64_t(kIdLimit / 4);

// korvu's labels (1 ... the region count) are 32-bit while there are fewer
// regions than this: 2^31 in the normal build, so that every label fits int32.
constexpr int64_t kNarrowLabelCount = int64_t(kIdLimit / 2);

// Arrays of this many bytes or more are mapped on their own: 1 MiB in the
// normal build.
constexpr size_t kMappedBytes = size_t(1) << (kLimitBits > 22 ? kLimitBits - 12 : 10);

// The largest number of channels of a colour image: the running means take
// 8 bytes per channel and pixel, 520 bytes per pixel at the limit.
constexpr int kMaxChannels = 64;

}  // namespace korvu
