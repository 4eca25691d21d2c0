"""Segmentations at the sizes where the engine switches its code path: 32-bit
pair ids, compact pair ids with 32-bit region records, 64-bit ids and records,
the per-region term from the table or computed, arrays mapped on their own or
not, 32- or 64-bit count tables of the pair order. In the normal build these
sizes lie in the billions of pixels; a build with -DKORVU_SRM_LIMIT_BITS=B
moves every switch down with 2^B, and these
tests then run just below, at and just above each one, against the reference.
They run against such a build (B of 12 or less), which writes its B beside
the module; KORVU_SRM_LIMIT_BITS, if set, names the B the run is meant for,
and a build of another B fails the run instead of skipping."""

import math
import os
from pathlib import Path

import numpy as np
import pytest

import korvu_srm
from reference import reference_segment
from test_segmentation import CLASSES, DTYPES, assert_same


def build_limit_bits():
    """The B of the imported build: a test build records it beside the module."""
    recorded = Path(korvu_srm.__file__).with_name("korvu_srm-limit-bits.txt")
    return int(recorded.read_text()) if recorded.exists() else 32


LIMIT_BITS = build_limit_bits()
SMALL_BUILD = pytest.mark.skipif(LIMIT_BITS > 12, reason="needs a build with KORVU_SRM_LIMIT_BITS of 12 or less")


def test_build_is_the_requested_one():
    requested = os.environ.get("KORVU_SRM_LIMIT_BITS") or None
    assert requested is None or int(requested) == LIMIT_BITS, (
        f"KORVU_SRM_LIMIT_BITS={requested}, but {korvu_srm.__file__} was built with {LIMIT_BITS}")


ID_LIMIT = 2 ** LIMIT_BITS
TERM_TABLE = 2 ** (LIMIT_BITS // 2)
MAPPED_BYTES = 2 ** max(LIMIT_BITS - 12, 10)


def switch_sizes(ndim):
    """(name, pixel count) of each switch of a build with LIMIT_BITS, from one
    below to one above."""
    switches = {
        "compact-ids": (ID_LIMIT - 1) // ndim + 1,  # first size past 32-bit ids
        "wide-records": ID_LIMIT,  # first size with 64-bit records
        "mapped-records": MAPPED_BYTES // 16,  # 16-byte records fill the mapping threshold
        "term-table": TERM_TABLE,  # a region of this size takes a computed term
        # the first size whose pairs take 64-bit count tables
        "count-tables": next(n for n in range(1, ID_LIMIT) if pair_count(shape_with(n, ndim)) >= ID_LIMIT // 4),
    }
    for name, n in switches.items():
        for delta in (-1, 0, 1):
            yield f"{name}{delta:+d}", n + delta


def shape_with(n, ndim):
    """A shape of n pixels with its extents as close to equal as n allows."""
    shape = []
    for axes_left in range(ndim, 1, -1):
        side = max(d for d in range(1, math.isqrt(n) + 1) if n % d == 0 and d <= round(n ** (1 / axes_left)) + 1)
        shape.append(side)
        n //= side
    return tuple(shape + [n])


def pair_count(shape):
    """The number of pairs of adjacent pixels in an array of `shape`."""
    n = math.prod(shape)
    return sum(n - n // extent for extent in shape)


def smooth_image(shape, dtype, seed):
    """Runs of equal values and small steps: regions grow past every size switch."""
    rng = np.random.default_rng(seed)
    n = math.prod(shape)
    walk = np.cumsum(rng.choice([0, 0, 0, 1, -1, 3], size=n)) % 48
    step = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}[dtype]
    return (walk * step).astype(dtype).reshape(shape)


# Only a small build's switches: the search for the count tables' one would
# take hours at 2^32.
CASES = [pytest.param(ndim, n, id=f"{ndim}d-{name}-{n}px")
         for ndim in ((2, 3) if LIMIT_BITS <= 12 else ()) for name, n in switch_sizes(ndim)]


@SMALL_BUILD
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("ndim, n", CASES)
@pytest.mark.parametrize("Q", [32.0, 0.0, 1e300])
def test_matches_reference_across_each_switch(ndim, n, dtype, Q):
    image = smooth_image(shape_with(n, ndim), dtype, seed=n)
    srm = CLASSES[ndim, dtype](image, Q)
    srm.segment()
    assert_same(srm.get_result(), reference_segment(image, Q, ndim))


@SMALL_BUILD
@pytest.mark.parametrize("ndim", [2, 3])
def test_repeated_segment_on_the_widest_path(ndim):
    image = smooth_image(shape_with(ID_LIMIT + 5, ndim), np.uint16, seed=7)
    srm = CLASSES[ndim, np.uint16](image, 64.0)
    expected = reference_segment(image, 64.0, ndim)
    for _ in range(2):
        srm.segment()
        assert_same(srm.get_result(), expected)
