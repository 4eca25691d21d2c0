"""A slow, literal Python model of korvu_srm's segmentation, used as a test oracle.

Every floating-point step is done at the precision the compiled module uses:
numpy.float32 scalars for the single-precision parts of the merge test, Python
floats (IEEE doubles) for everything else, and the C library's ``logf`` so that
decisions hinging on the last bit of a logarithm agree with the C++ build.
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

# Number of representable values g per pixel type.
LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 4294967296,
          np.dtype(np.int8): 256, np.dtype(np.int16): 65536, np.dtype(np.int32): 4294967296}

ONE_F32 = np.float32(1.0)
TENTH_F32 = float(np.float32(0.1))  # 0.10000000149011612, not the double nearest 0.1


def logf(x):
    """Single-precision natural logarithm of the C library."""
    return np.float32(_libm.logf(float(x)))


def scale_for(levels, Q):
    """g*g / (Q + Q) in double, with IEEE results for Q = 0, -0, inf, NaN."""
    with np.errstate(all="ignore"):
        return float(np.float64(float(levels * levels)) / (np.float64(Q) + np.float64(Q)))


def log_delta_for(n_pixels):
    """2*ln(6N) in double, rounded to single; -inf for an empty image."""
    if n_pixels == 0:
        return np.float32(-np.inf)
    return np.float32(2.0 * math.log(float(6 * n_pixels)))


def region_term(n, levels, log_delta):
    """(min(g, n) * logf(1 + n) + logDelta) / n with the single-precision steps."""
    nf = np.float32(n)
    L = logf(ONE_F32 + nf)
    m = np.float32(levels) if levels < n else nf
    t = float(m * L)  # float32 product, widened
    return (t + float(log_delta)) / float(n)


def merge_bound(n_a, n_b, levels, scale, log_delta):
    """The bound that the squared difference of two region means must stay below."""
    s = TENTH_F32 * scale
    return (region_term(n_a, levels, log_delta) + region_term(n_b, levels, log_delta)) * s


def merges(mean_a, n_a, mean_b, n_b, levels, scale, log_delta):
    """The merge test: strict bound > d*d, so a NaN on either side refuses."""
    d = mean_a - mean_b
    return merge_bound(n_a, n_b, levels, scale, log_delta) > d * d


def _extents(shape):
    if len(shape) == 2:
        return (1,) + tuple(shape)
    return tuple(shape)


def neighbour_pairs(shape):
    """Every adjacent pair as (pair id, first pixel, second pixel), in ascending id.

    Pixel p owns 2p (right), 2p+1 (down) in images and 3p (right), 3p+1 (down),
    3p+2 (next slice) in volumes.
    """
    kinds = len(shape)
    depth, height, width = _extents(shape)
    pairs = []
    for p in range(depth * height * width):
        x, y, z = p % width, (p // width) % height, p // (width * height)
        if x < width - 1:
            pairs.append((kinds * p, p, p + 1))
        if y < height - 1:
            pairs.append((kinds * p + 1, p, p + width))
        if kinds == 3 and z < depth - 1:
            pairs.append((kinds * p + 2, p, p + width * height))
    return pairs


def visiting_order(image, mask=None):
    """Pairs as (bucket, pair id, p, q) in the order the sweep visits them:
    ascending absolute difference, ties by ascending pair id (stable sort).
    With a mask, only the pairs of two pixels inside it."""
    v = [int(x) for x in image.ravel()]
    inside = None if mask is None else [bool(x) for x in np.asarray(mask).ravel()]
    keyed = [(abs(v[p] - v[q]), pid, p, q) for pid, p, q in neighbour_pairs(image.shape)
             if inside is None or (inside[p] and inside[q])]
    return sorted(keyed, key=lambda item: item[0])


def buckets(image):
    """{absolute difference: [pair ids in visiting order]} for the non-empty buckets."""
    out = {}
    for bucket, pid, _, _ in visiting_order(image):
        out.setdefault(bucket, []).append(pid)
    return out


class ReferenceSRM:
    """Region state and sweep; after segment() the fields mirror the engine's vectors.
    `levels` is the number of pixel values g of the merge test (by default the
    number the dtype holds). With a `mask`, only the pixels inside it are
    segmented and counted by the merge test; with `min_size`, a second pass
    over the same order merges every pair of which a region is smaller.
    The engine sees every value minus `shift` (korvu's levels shift by the
    smallest value); the exact means are those of the values themselves."""

    def __init__(self, image, Q, levels=None, mask=None, min_size=None, shift=0):
        self.image = image
        self.shift = shift
        self.levels = LEVELS.get(image.dtype) if levels is None else levels
        self.scale = scale_for(self.levels, Q)
        self.n = image.size
        self.mask = None if mask is None else np.asarray(mask, bool).ravel()
        self.min_size = min_size or 0
        self.log_delta = log_delta_for(self.n if mask is None else int(self.mask.sum()))
        self.averages = [0.0] * self.n
        self.sizes = [0] * self.n
        self.parents = [-1] * self.n

    def find_root(self, p):
        v = self.parents[p]
        while v < 0:
            v = self.parents[-v - 1]
        return v

    def predicate(self, a, b):
        return merges(self.averages[a], self.sizes[a], self.averages[b], self.sizes[b],
                      self.levels, self.scale, self.log_delta)

    def unite(self, a, b):
        n_a, n_b = self.sizes[a], self.sizes[b]
        mean = (float(n_a) * self.averages[a] + float(n_b) * self.averages[b]) / float(n_a + n_b)
        keep, gone = min(a, b), max(a, b)
        self.averages[keep] = mean
        self.sizes[keep] = n_a + n_b
        self.parents[gone] = ~keep

    def merge(self):
        """The sweep, leaving the final regions at their roots."""
        self.averages = [float(int(x) - self.shift) for x in self.image.ravel()]
        self.sizes = [1] * self.n
        self.parents = list(range(self.n))
        order = visiting_order(self.image, self.mask)
        for _, _, p, q in order:
            a, b = self.find_root(p), self.find_root(q)
            if a != b and self.predicate(a, b):
                self.unite(a, b)
        for _, _, p, q in order if self.min_size > 1 else ():
            a, b = self.find_root(p), self.find_root(q)
            if a != b and min(self.sizes[a], self.sizes[b]) < self.min_size:
                self.unite(a, b)

    def segment(self):
        self.merge()
        for p in range(self.n):
            self.averages[p] = self.averages[self.find_root(p)]

    def inside(self, p):
        return self.mask is None or bool(self.mask[p])

    def partition(self):
        """(labels, sizes, means, running means) after merge(): regions
        numbered 1, 2, ... in ascending order of their root, the smallest
        pixel of each, and 0 outside the mask. Row 0 of the table: the
        pixels outside, NaN, NaN. The means are exact: the double nearest to
        the sum of the pixel values over the size (Python's int / int)."""
        roots = [p for p in range(self.n) if self.parents[p] >= 0 and self.inside(p)]
        number = {root: k for k, root in enumerate(roots, start=1)}
        labels = np.array([number[self.find_root(p)] if self.inside(p) else 0 for p in range(self.n)],
                          dtype=np.int64)
        values = [int(x) for x in self.image.ravel()]
        sums = [0] * (len(roots) + 1)
        for p in range(self.n):
            sums[labels[p]] += values[p]
        sizes = [self.n - sum(self.sizes[r] for r in roots)] + [self.sizes[r] for r in roots]
        means = [math.nan] + [sums[k] / sizes[k] for k in range(1, len(sizes))]
        running = [math.nan] + [self.averages[r] for r in roots]
        return labels.reshape(self.image.shape), sizes, means, running

    def result(self):
        """Region means truncated toward zero, in the image's shape and dtype."""
        out = np.array([math.trunc(a) for a in self.averages], dtype=np.int64)
        return out.astype(self.image.dtype).reshape(self.image.shape)


def reference_segment(image, Q, ndim):
    """What get_result() returns after segment() for this image (2D) or volume (3D)."""
    image = np.asarray(image)
    assert image.ndim == ndim and image.dtype in LEVELS
    srm = ReferenceSRM(image, Q)
    srm.segment()
    return srm.result()


def reference_partition(image, Q, levels=None, mask=None, min_size=None, shift=0):
    """(labels, sizes, exact means, running means) of the final regions of
    this image or volume (see ReferenceSRM.partition)."""
    srm = ReferenceSRM(np.asarray(image), Q, levels, mask, min_size, shift)
    srm.merge()
    return srm.partition()


def deep_chain_row(n, dtype, step=1):
    """A (1, n) row whose neighbour differences shrink strictly from left to right.

    The values zigzag so they stay within [0, (n-1)*step]: |v[i+1] - v[i]| = (n-1-i)*step.
    The rightmost pair is visited first and every later pair adds the next pixel to
    the left, so the region's links form a single chain n-1 -> n-2 -> ... -> 0.
    """
    assert (n - 1) * step <= np.iinfo(dtype).max
    v = [0]
    for i in range(n - 1):
        d = (n - 1 - i) * step
        v.append(v[-1] + d if i % 2 == 0 else v[-1] - d)
    return np.array(v, dtype=dtype).reshape(1, n)


def deep_chain_image(height, width, dtype, step=1):
    """deep_chain_row repeated on every row: the columns merge first (difference 0),
    then the columns are absorbed right to left, giving chains of length ~width."""
    return np.repeat(deep_chain_row(width, dtype, step), height, axis=0)
