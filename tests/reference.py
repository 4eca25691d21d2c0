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
LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 4294967296}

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


def visiting_order(image):
    """Pairs as (bucket, pair id, p, q) in the order the sweep visits them:
    ascending absolute difference, ties by ascending pair id (stable sort)."""
    v = [int(x) for x in image.ravel()]
    keyed = [(abs(v[p] - v[q]), pid, p, q) for pid, p, q in neighbour_pairs(image.shape)]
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
    number the dtype holds)."""

    def __init__(self, image, Q, levels=None):
        self.image = image
        self.levels = LEVELS[image.dtype] if levels is None else levels
        self.scale = scale_for(self.levels, Q)
        self.n = image.size
        self.log_delta = log_delta_for(self.n)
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
        self.averages = [float(int(x)) for x in self.image.ravel()]
        self.sizes = [1] * self.n
        self.parents = list(range(self.n))
        for _, _, p, q in visiting_order(self.image):
            a, b = self.find_root(p), self.find_root(q)
            if a != b and self.predicate(a, b):
                self.unite(a, b)

    def segment(self):
        self.merge()
        for p in range(self.n):
            self.averages[p] = self.averages[self.find_root(p)]

    def partition(self):
        """(labels, sizes, means) after merge(): regions numbered in ascending
        order of their root, the smallest pixel of each."""
        roots = [p for p in range(self.n) if self.parents[p] >= 0]
        number = {root: k for k, root in enumerate(roots)}
        labels = np.array([number[self.find_root(p)] for p in range(self.n)], dtype=np.int64)
        return (labels.reshape(self.image.shape), [self.sizes[r] for r in roots],
                [self.averages[r] for r in roots])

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


def reference_partition(image, Q, levels=None):
    """(labels, sizes, means) of the final regions of this image or volume."""
    srm = ReferenceSRM(np.asarray(image), Q, levels)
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
