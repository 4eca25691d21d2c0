"""Segmentation results of korvu_srm, compared bit for bit with the Python model
in reference.py: worked examples, random images and volumes, decisions at the
merge threshold and long chains of region links."""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import korvu_srm
from srm_classes import srm_class
from reference import (LEVELS, ReferenceSRM, buckets, deep_chain_image, deep_chain_row,
                       log_delta_for, merge_bound, merges, reference_segment, region_term,
                       scale_for)

U8, U16, U32 = np.uint8, np.uint16, np.uint32
DTYPES = [U8, U16, U32]
CLASSES = {(ndim, dtype): srm_class(ndim, dtype) for ndim in (2, 3) for dtype in DTYPES}
U32_MAX = 4294967295
INF, NAN = math.inf, math.nan


def run(image, Q):
    """Segment with the module class matching the image's dimensionality and dtype."""
    srm = CLASSES[image.ndim, image.dtype.type](image, Q)
    srm.segment()
    return srm.get_result()


def assert_same(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    assert np.array_equal(actual, expected), (
        f"\n got:      {actual.tolist()}\n expected: {expected.tolist()}")


def check(image, Q):
    """Module and reference agree on this input; returns the common result."""
    expected = reference_segment(image, Q, image.ndim)
    assert_same(run(image, Q), expected)
    return expected


# ---------------------------------------------------------------- worked examples

WORKED = [
    # (dtype, rows, Q, expected rows)
    pytest.param(U8, [[10, 10, 200]], 32.0, [[10, 10, 200]], id="far-pixel-stays"),
    pytest.param(U8, [[0, 30, 60]], 32.0, [[15, 15, 60]], id="tie-visited-left-first"),
    pytest.param(U8, [[0, 30], [30, 60]], 32.0, [[20, 20], [20, 60]], id="2x2-three-merge"),
    pytest.param(U8, [[0, 36, 200]], 32.0, [[18, 18, 200]], id="difference-36-merges"),
    pytest.param(U8, [[0, 37, 200]], 32.0, [[0, 37, 200]], id="difference-37-refused"),
    pytest.param(U8, [[0], [36], [200]], 32.0, [[18], [18], [200]], id="column-36-merges"),
    pytest.param(U8, [[7, 7, 7], [7, 7, 7]], 32.0, [[7, 7, 7], [7, 7, 7]], id="equal-values"),
    pytest.param(U8, [[200]], 32.0, [[200]], id="single-pixel"),
    pytest.param(U32, [[0, U32_MAX]], 32.0, [[0, U32_MAX]], id="u32-extremes-apart"),
    pytest.param(U32, [[0, U32_MAX]], 0.0, [[2147483647, 2147483647]], id="u32-extremes-merged"),
    # The pair (0, max) lies in bucket max, after the pair of difference 1; a wrapped
    # difference would visit it first and merge all three.
    pytest.param(U32, [[0, U32_MAX, U32_MAX - 1]], 0.6, [[0, U32_MAX - 1, U32_MAX - 1]],
                 id="u32-difference-not-wrapped"),
    pytest.param(U16, [[65535, 0, 65535]], 32.0, [[65535, 0, 65535]], id="u16-extremes"),
    # Q = 0, or a Q so small that the bound dwarfs every difference, merges every pair.
    pytest.param(U8, [[0, 255, 0, 255]], 0.0, [[127, 127, 127, 127]], id="Q-zero"),
    pytest.param(U8, [[0, 255, 0, 255]], 1e-300, [[127, 127, 127, 127]], id="Q-tiny"),
    pytest.param(U8, [[0, 255, 0, 255]], 5e-324, [[127, 127, 127, 127]], id="Q-subnormal"),
    pytest.param(U32, [[0, U32_MAX, 0]], 0.0, [[1431655765] * 3], id="u32-Q-zero"),
    # A negative, -0, infinite or NaN Q gives a bound that is never above d*d.
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], -1.0, [[5, 5, 6], [5, 5, 5]], id="Q-negative"),
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], -0.0, [[5, 5, 6], [5, 5, 5]], id="Q-minus-zero"),
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], INF, [[5, 5, 6], [5, 5, 5]], id="Q-inf"),
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], -INF, [[5, 5, 6], [5, 5, 5]], id="Q-minus-inf"),
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], NAN, [[5, 5, 6], [5, 5, 5]], id="Q-nan"),
    # A Q so large that the bound is barely above 0: only equal means merge.
    pytest.param(U8, [[5, 5, 6], [5, 5, 5]], 1e300, [[5, 5, 6], [5, 5, 5]], id="Q-huge"),
    # Means are truncated: pixels 1 and 2 merge first (mean 2), then (1 + 2*2)/3 = 1.67 -> 1.
    pytest.param(U8, [[1, 2, 2]], 32.0, [[1, 1, 1]], id="truncated-mean"),
]


@pytest.mark.parametrize("dtype, rows, Q, expected", WORKED)
@pytest.mark.parametrize("ndim", [2, 3], ids=["image", "depth-1-volume"])
def test_worked_examples(ndim, dtype, rows, Q, expected):
    image = np.array(rows, dtype=dtype)
    want = np.array(expected, dtype=dtype)
    if ndim == 3:
        image, want = image[None], want[None]
    assert_same(reference_segment(image, Q, ndim), want)
    assert_same(run(image, Q), want)


def test_volume_2x1x2_merges_like_the_2x2_image():
    volume = np.array([[[0, 30]], [[30, 60]]], dtype=U8)
    assert buckets(volume) == {30: [0, 2, 5, 6]}
    assert_same(check(volume, 32.0), np.array([[[20, 20]], [[20, 60]]], dtype=U8))


@pytest.mark.parametrize("image, expected", [
    pytest.param(np.zeros((2, 3), U8), {0: [0, 1, 2, 3, 5, 6, 8]}, id="2x3"),
    pytest.param(np.zeros((2, 2, 2), U8), {0: [0, 1, 2, 4, 5, 6, 8, 11, 12, 13, 16, 18]}, id="2x2x2"),
    pytest.param(np.full((2, 1, 2), 5, U8), {0: [0, 2, 5, 6]}, id="2x1x2"),
    pytest.param(np.array([[10, 10, 200]], U8), {0: [0], 190: [2]}, id="row"),
    pytest.param(np.array([[0, 30], [30, 60]], U8), {30: [0, 1, 3, 4]}, id="2x2"),
    pytest.param(np.array([[0, U32_MAX]], U32), {U32_MAX: [0]}, id="u32"),
    pytest.param(np.array([[1], [3], [2]], U8), {1: [3], 2: [1]}, id="column"),
    pytest.param(np.zeros((1, 1), U8), {}, id="1x1"),
])
def test_reference_visiting_order(image, expected):
    assert buckets(image) == expected


def test_reference_merge_test_constants():
    scale = scale_for(256, 32.0)
    assert scale == 1024.0
    assert scale_for(65536, 32.0) == 67108864.0 and scale_for(2**32, 32.0) == 2.0**58
    assert scale_for(256, 0.0) == INF and scale_for(256, -0.0) == -INF
    assert float(log_delta_for(3)) == float(np.float32(5.7807436))
    assert float(log_delta_for(1)) == float(np.float32(3.583519))
    assert float(log_delta_for(307200)) == float(np.float32(28.854027))
    assert float(log_delta_for(2147483648)) == float(np.float32(46.558643))
    assert log_delta_for(0) == -INF
    ld3, ld4 = log_delta_for(3), log_delta_for(4)
    assert merge_bound(1, 1, 256, scale, ld3) == pytest.approx(1325.853, abs=1e-3)
    assert merge_bound(2, 1, 256, scale, ld3) == pytest.approx(1071.398, abs=1e-3)
    assert merge_bound(2, 1, 256, scale, ld4) == pytest.approx(1159.77, abs=1e-2)
    assert merge_bound(3, 1, 256, scale, ld4) == pytest.approx(1080.76, abs=1e-2)
    # The region size is capped at g inside the product, and only there.
    assert merge_bound(1000, 1000, 256, 1.0, 0) * 1000 / 2 / 0.1 == pytest.approx(1768.64, rel=1e-6)
    assert merge_bound(1000, 1000, 65536, 1.0, 0) * 1000 / 2 / 0.1 == pytest.approx(6908.75, rel=1e-6)
    assert merges(0.0, 1, 36.0, 1, 256, scale, ld3) and not merges(0.0, 1, 37.0, 1, 256, scale, ld3)
    for bad in (0.0, -1.0, NAN):
        assert not merges(5.0, 1, 5.0, 1, 256, bad, ld3)


def test_reference_region_state_of_2x2():
    srm = ReferenceSRM(np.array([[0, 30], [30, 60]], U8), 32.0)
    srm.segment()
    assert srm.parents == [0, ~0, ~0, 3]
    assert srm.sizes[0] == 3 and srm.sizes[3] == 1


@pytest.mark.parametrize("image", [np.full((2, 3), 9, U8), np.full((2, 2, 2), 9, U8),
                                   np.full((2, 1, 2), 5, U8)], ids=["2x3", "2x2x2", "2x1x2"])
def test_reference_equal_values_form_one_region(image):
    srm = ReferenceSRM(image, 32.0)
    srm.segment()
    assert [srm.find_root(p) for p in range(image.size)] == [0] * image.size
    assert srm.sizes[0] == image.size


# ---------------------------------------------------------------- random inputs

SPECIAL_Q = [0.0, -0.0, -1.0, -32.0, INF, -INF, NAN, 1.0, 32.0, 256.0]
q_values = st.one_of(
    st.sampled_from(SPECIAL_Q),
    st.floats(-4, 8).map(lambda e: 10.0 ** e),  # ordinary positive values, log-uniform
    st.floats(),  # anything, subnormals and huge values included
)

shapes_2d = st.one_of(
    st.tuples(st.integers(1, 7), st.integers(1, 7)),
    st.tuples(st.just(1), st.integers(1, 40)),  # single row
    st.tuples(st.integers(1, 40), st.just(1)),  # single column
)
shapes_3d = st.one_of(
    st.tuples(st.integers(1, 4), st.integers(1, 5), st.integers(1, 5)),
    st.tuples(st.just(1), st.integers(1, 7), st.integers(1, 7)),  # depth 1
    st.tuples(st.integers(1, 30), st.just(1), st.just(1)),  # depth pairs only
)


@st.composite
def pixel_arrays(draw, shape_strategy, dtype):
    shape = draw(shape_strategy)
    top = int(np.iinfo(dtype).max)
    kind = draw(st.sampled_from(["full", "alphabet", "window"]))
    if kind == "full":
        values = st.integers(0, top)
    elif kind == "alphabet":
        # A few distinct values (often including the maximum): ties and merges happen.
        letters = draw(st.lists(st.one_of(st.just(top), st.just(0), st.integers(0, top)),
                                min_size=1, max_size=4, unique=True))
        values = st.sampled_from(letters)
    else:
        # Values within a window at the bottom, top or anywhere in the range; its
        # width is drawn on a log scale so that, for Q of every magnitude, it is
        # sometimes close to the merge threshold.
        spread = draw(st.integers(0, top.bit_length()).map(lambda e: (1 << e) - 1))
        base = draw(st.one_of(st.just(0), st.just(top - spread), st.integers(0, top - spread)))
        values = st.integers(base, base + spread)
    flat = draw(st.lists(values, min_size=math.prod(shape), max_size=math.prod(shape)))
    return np.array(flat, dtype=dtype).reshape(shape)


@st.composite
def cases(draw, shape_strategy, dtype):
    """(image, Q); half of the time Q puts the merge threshold of two single pixels
    near one of the image's neighbour differences, so that some pairs merge and
    others are refused."""
    image = draw(pixel_arrays(shape_strategy, dtype))
    differences = [b for b in buckets(image) if b > 0]
    if differences and draw(st.booleans()):
        g = LEVELS[image.dtype]
        t = draw(st.sampled_from(differences))
        single = region_term(1, g, log_delta_for(image.size))
        return image, 0.1 * g * g * single / (t * t) * draw(st.floats(0.25, 4.0))
    return image, draw(q_values)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_images_match_reference(dtype, data):
    check(*data.draw(cases(shapes_2d, dtype)))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@settings(max_examples=120, deadline=None)
@given(data=st.data())
def test_volumes_match_reference(dtype, data):
    check(*data.draw(cases(shapes_3d, dtype)))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0), (0, 3, 4), (2, 0, 3), (2, 3, 0), (0, 0, 0)],
                         ids=str)
@pytest.mark.parametrize("Q", [32.0, 0.0, NAN])
def test_empty_inputs(dtype, shape, Q):
    assert_same(check(np.zeros(shape, dtype), Q), np.zeros(shape, dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_depth_one_volume_equals_image(dtype, data):
    image, Q = data.draw(cases(shapes_2d, dtype))
    assert_same(run(image[None], Q), run(image, Q)[None])


# ---------------------------------------------------------------- merge threshold

def largest_merging_difference(k, j, levels, scale, n_pixels):
    """Largest b in [0, levels-1] for which a region of k pixels of value 0 and a
    region of j pixels of value b merge, by the reference test."""
    log_delta = log_delta_for(n_pixels)
    ok = lambda b: merges(0.0, k, float(b), j, levels, scale, log_delta)
    bound = merge_bound(k, j, levels, scale, log_delta)
    b = min(levels - 1, int(math.sqrt(bound)))
    while b >= 0 and not ok(b):
        b -= 1
    while b < levels - 1 and ok(b + 1):
        b += 1
    return b


@settings(max_examples=200, deadline=None)
@given(dtype=st.sampled_from(DTYPES),
       k=st.one_of(st.integers(1, 8), st.integers(250, 300)),
       j=st.integers(1, 8),
       Q=st.one_of(st.sampled_from([1.0, 32.0, 256.0]), st.floats(-3, 7).map(lambda e: 10.0 ** e)))
def test_decision_at_merge_threshold(dtype, k, j, Q):
    """A row of k zeros then j copies of b: both runs merge internally first (bucket 0),
    then the single pair between them decides. At the largest merging b the module
    must merge, one above it it must not; sizes above 256 exercise the u8 cap."""
    levels = LEVELS[np.dtype(dtype)]
    b = largest_merging_difference(k, j, levels, scale_for(levels, Q), k + j)
    for value, merged in ((b, True), (b + 1, False)):
        if not 0 < value < levels:
            continue
        image = np.array([[0] * k + [value] * j], dtype=dtype)
        result = check(image, Q)
        assert (result[0, 0] == result[0, -1]) == merged


# Rows of k zeros then j copies of d with Q searched so that the bound lies within
# a few ulps of d*d. Each is decided by one detail of the test's arithmetic: the
# strict comparison (the rows whose reference bound is exactly d*d), the grouping
# (term(a) + term(b)) * s, and the single-precision factor 0.1, logarithm, product
# and logDelta.
BOUND_EQUALS_D2 = {"u8-bound-equals-d2", "u32-bound-equals-d2"}
BOUNDARY = [
    pytest.param(U8, 1, 1, 37, 27.10940736159495, False, id="u8-bound-equals-d2"),
    pytest.param(U32, 2, 1, 1431655765, 4.708293772569714, False, id="u32-bound-equals-d2"),
    pytest.param(U8, 3, 2, 200, 0.6679403875572539, True, id="u8-grouping"),
    pytest.param(U8, 5, 7, 255, 0.342861992256842, False, id="u8-grouping-refused"),
    pytest.param(U32, 3, 2, U32_MAX, 0.40767845939226555, True, id="u32-grouping"),
    pytest.param(U8, 1, 1, 255, 0.5707463080049178, True, id="u8-single-precision"),
    pytest.param(U16, 1, 1, 65535, 0.5663133437510075, True, id="u16-single-precision"),
    pytest.param(U32, 1, 1, U32_MAX, 0.5662960616349102, True, id="u32-single-precision"),
    pytest.param(U8, 5, 7, 255, 0.3428619922568078, True, id="u8-float-product"),
    pytest.param(U32, 5, 7, U32_MAX, 0.34018861475953155, True, id="u32-float-product"),
]


@pytest.mark.parametrize("dtype, k, j, d, Q, merged", BOUNDARY)
def test_decisions_within_ulps_of_the_bound(request, dtype, k, j, d, Q, merged):
    if request.node.callspec.id in BOUND_EQUALS_D2:
        g = LEVELS[np.dtype(dtype)]
        assert merge_bound(k, j, g, scale_for(g, Q), log_delta_for(k + j)) == float(d) * d
    result = check(np.array([[0] * k + [d] * j], dtype=dtype), Q)
    assert (result[0, 0] == result[0, -1]) == merged


def test_mean_of_a_large_flat_u32_run_keeps_its_rounding():
    """A run of 2101249 equal 32-bit pixels merges one pixel at a time, and once
    n * v passes 2^53 the products of the union round: the mean drifts just
    below v, and the truncated result is v - 1, as the pair-by-pair sweep gives."""
    v, n = 4294963297, 2101249
    srm = korvu_srm.SRM2D_u32(np.full((1, n), v, U32), 32.0)
    srm.segment()
    assert np.all(srm.get_result() == v - 1)


# ---------------------------------------------------------------- deep chains

def chain_length(srm, p):
    steps, v = 0, srm.parents[p]
    while v < 0:
        steps, v = steps + 1, srm.parents[-v - 1]
    return steps


def test_deep_chain_row_builds_one_long_chain():
    row = deep_chain_row(300, U16)
    assert np.all(np.diff(np.abs(np.diff(row[0].astype(np.int64)))) < 0)
    srm = ReferenceSRM(row, 32.0)
    srm.segment()
    assert chain_length(srm, 299) == 299


@pytest.mark.parametrize("image, Q", [
    pytest.param(deep_chain_row(256, U8), 32.0, id="u8-row"),
    pytest.param(deep_chain_row(2000, U16), 32.0, id="u16-row"),
    pytest.param(deep_chain_row(2000, U16, step=32), 32.0, id="u16-row-partly-merged"),
    pytest.param(deep_chain_row(2000, U32, step=U32_MAX // 1999), 32.0, id="u32-row-partly-merged"),
    pytest.param(deep_chain_row(2000, U32, step=U32_MAX // 1999), 0.0, id="u32-row-Q-zero"),
    pytest.param(deep_chain_image(12, 250, U16), 32.0, id="u16-image"),
    pytest.param(np.ascontiguousarray(deep_chain_image(12, 250, U16).T), 32.0, id="u16-image-columns"),
    pytest.param(deep_chain_image(8, 250, U32, step=1 << 20), 32.0, id="u32-image"),
    pytest.param(deep_chain_row(1500, U16).reshape(1500, 1, 1), 32.0, id="u16-volume-depth"),
    pytest.param(deep_chain_image(6, 200, U16)[None], 32.0, id="u16-volume-depth-1"),
    pytest.param(np.stack([deep_chain_image(6, 150, U16)] * 4), 32.0, id="u16-volume"),
])
def test_deep_chains_match_reference(image, Q):
    check(image, Q)


# ---------------------------------------------------------------- object life

@pytest.mark.parametrize("ndim, dtype", list(CLASSES), ids=[c.__name__ for c in CLASSES.values()])
def test_result_before_and_after_repeated_segment(ndim, dtype):
    shape = {2: (6, 10), 3: (3, 4, 5)}[ndim]
    image = (np.arange(60).reshape(shape) * 37 % 90).astype(dtype)
    srm = CLASSES[ndim, dtype](image, 32.0)
    assert_same(srm.get_result(), np.zeros_like(image))
    expected = reference_segment(image, 32.0, ndim)
    for _ in range(3):
        srm.segment()
        assert_same(srm.get_result(), expected)
    # The segmenter shares the caller's array: a new segment() starts afresh from
    # the values it holds now, leaving nothing of the earlier regions or pair lists.
    image[...] = image[..., ::-1] // 2
    srm.segment()
    assert_same(srm.get_result(), reference_segment(image, 32.0, ndim))
