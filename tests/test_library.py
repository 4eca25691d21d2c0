"""korvu.segment: exact partitions against the Python model in reference.py,
mean images bit for bit against korvu_srm, the conversions of every input
type, the refusals and the Segmentation object."""

import copy
import math
import pickle
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import korvu
from srm_classes import srm_class
from reference import reference_partition
from test_segmentation import DTYPES, WORKED, cases, deep_chain_image, deep_chain_row, shapes_2d, shapes_3d
from test_size_paths import LIMIT_BITS, SMALL_BUILD

U8, U16, U32 = np.uint8, np.uint16, np.uint32
# Labels are int32 up to this many regions (2^31; a test build moves it down with 2^B).
NARROW_LABEL_COUNT = 2 ** (LIMIT_BITS - 1)


def srm_result(image, q):
    srm = srm_class(image.ndim, image.dtype)(image, q)
    srm.segment()
    return srm.get_result()


def is_connected(mask):
    """Whether the True pixels of `mask` form one 4- or 6-connected region."""
    seeds = np.argwhere(mask)
    seen = np.zeros_like(mask)
    stack = [tuple(seeds[0])]
    seen[stack[0]] = True
    while stack:
        at = stack.pop()
        for axis in range(mask.ndim):
            for step in (-1, 1):
                nb = list(at)
                nb[axis] += step
                nb = tuple(nb)
                if 0 <= nb[axis] < mask.shape[axis] and mask[nb] and not seen[nb]:
                    seen[nb] = True
                    stack.append(nb)
    return seen.sum() == len(seeds)


def engine_shift(image, levels, mask):
    """What the engine subtracts from every value: the smallest segmented
    value when levels are given, 2^(bits-1) below zero for signed input."""
    if levels is not None:
        values = image if mask is None else image[np.asarray(mask, bool)]
        return int(values.min()) if values.size else 0
    return -(1 << (8 * image.itemsize - 1)) if image.dtype.kind == "i" else 0


def check_exact(image, q, levels=None, mask=None, min_size=None):
    """korvu.segment gives the reference's partition, numbered by first pixel
    from 1 (0 outside the mask), its sizes and exact means with the
    background row, and (unsigned input, no options) korvu_srm's mean image."""
    seg = korvu.segment(image, q, levels=levels, mask=mask, min_size=min_size)
    shift = engine_shift(image, levels, mask)
    labels, sizes, means, running = reference_partition(image, q, levels, mask, min_size, shift)
    assert seg.labels.dtype == (np.int32 if len(sizes) <= NARROW_LABEL_COUNT else np.int64)
    assert seg.labels.shape == image.shape
    assert np.array_equal(seg.labels, labels)
    assert seg.sizes.tolist() == sizes
    assert np.array_equal(seg.means, np.array(means), equal_nan=True)
    assert seg.n_regions == len(sizes) - 1 and seg.sizes.sum() == image.size
    inside = np.ones(image.shape, bool) if mask is None else np.asarray(mask, bool)
    expected = np.trunc(np.nan_to_num(np.array(running)))[labels].astype(np.int64) + shift
    expected[~inside] = image[~inside]
    assert np.array_equal(seg.mean_image().astype(np.int64), expected)
    if levels is None and mask is None and not min_size and image.dtype.kind == "u":
        assert seg.mean_image().dtype == image.dtype
        assert np.array_equal(seg.mean_image(), srm_result(image, q))
    return seg


# ---------------------------------------------------------------- exactness

@pytest.mark.parametrize("dtype, rows, q, expected", [p for p in WORKED if 0 < p.values[2] < math.inf])
@pytest.mark.parametrize("ndim", [2, 3])
def test_worked_examples(ndim, dtype, rows, q, expected):
    image = np.array(rows, dtype=dtype)
    if ndim == 3:
        image = image[None]
    seg = check_exact(image, q)
    assert np.array_equal(seg.mean_image(), np.array(expected, dtype).reshape(image.shape))


positive_q = st.floats(-4, 8).map(lambda e: 10.0 ** e)


@st.composite
def masks_for(draw, shape):
    """None, or a mask of `shape`: random, or one that cuts the image apart."""
    kind = draw(st.sampled_from(["none", "random", "stripe"]))
    if kind == "none":
        return None
    if kind == "random":
        bits = draw(st.lists(st.booleans(), min_size=math.prod(shape), max_size=math.prod(shape)))
        return np.array(bits, bool).reshape(shape)
    mask = np.ones(shape, bool)
    mask[..., draw(st.integers(0, shape[-1] - 1))] = False
    return mask


@pytest.mark.parametrize("dtype", DTYPES + [np.int8, np.int16, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shapes", [shapes_2d, shapes_3d], ids=["image", "volume"])
@settings(max_examples=80, deadline=None)
@given(data=st.data())
def test_random_inputs_match_reference_and_korvu_srm(dtype, shapes, data):
    """Every dtype, images and volumes, with and without a mask and a
    smallest region size: the reference's partition, exact means and mean image."""
    unsigned = np.dtype(dtype).str.replace("i", "u")
    image, q = data.draw(cases(shapes, np.dtype(unsigned).type))
    if np.dtype(dtype).kind == "i":
        image = (image.astype(np.int64) - (1 << (8 * image.itemsize - 1))).astype(dtype)
    if not (0 < q < math.inf):
        q = data.draw(positive_q)
    mask = data.draw(masks_for(image.shape))
    min_size = data.draw(st.sampled_from([None, None, 2, 3, 7]))
    seg = check_exact(image, q, mask=mask, min_size=min_size)
    for label in range(1, seg.n_regions + 1):
        assert is_connected(seg.labels == label)
    if mask is not None:
        assert np.array_equal(seg.labels == 0, ~mask)


@pytest.mark.parametrize("image", [
    pytest.param(deep_chain_row(2000, U16, step=32), id="u16-row"),
    pytest.param(deep_chain_image(8, 250, U32, step=1 << 20), id="u32-image"),
    pytest.param(np.stack([deep_chain_image(6, 150, U16)] * 4), id="u16-volume"),
    pytest.param(np.random.default_rng(3).integers(0, 256, (60, 70)).astype(U8), id="u8-noise"),
])
@pytest.mark.parametrize("options", [{}, {"mask": "half", "min_size": 10}], ids=["plain", "mask-min-size"])
def test_larger_inputs_match_reference(image, options):
    if options.get("mask") == "half":
        rng = np.random.default_rng(8)
        options = {**options, "mask": rng.random(image.shape) < 0.8}
    check_exact(image, 32.0, **options)


def test_an_all_true_mask_is_no_mask():
    image = np.random.default_rng(6).integers(0, 4000, (30, 41)).astype(U16)
    plain, masked = korvu.segment(image, 8.0), korvu.segment(image, 8.0, mask=np.ones(image.shape, bool))
    assert_same_partition(plain, masked)
    assert np.array_equal(plain.means, masked.means, equal_nan=True)
    assert np.array_equal(plain.mean_image(), masked.mean_image())


_HALF = np.array([[0, 0, 1, 1], [0, 1, 1, 1], [0, 0, 0, 1]])


@pytest.mark.parametrize("mask", [
    pytest.param(_HALF * 255, id="0-and-255"),
    pytest.param((_HALF * -3).astype(np.int8), id="0-and-negative"),
    pytest.param(_HALF * 0.5, id="float-0-and-half"),
    pytest.param(np.ma.masked_array(_HALF.astype(np.uint16) * 7, mask=np.zeros(_HALF.shape, bool)),
                 id="masked-array"),
])
def test_a_two_valued_mask_segments_where_it_is_not_zero(mask):
    image = np.arange(12, dtype=U8).reshape(3, 4) * 20
    assert_same_partition(korvu.segment(image, mask=mask), korvu.segment(image, mask=_HALF.astype(bool)))


@pytest.mark.parametrize("mask, words", [
    pytest.param(_HALF * np.array([1, 1, 2, 2]), r"int\d+ mask holds 3 values: 0, 1, 2; make it bool first",
                 id="three-values"),
    pytest.param(np.arange(12).reshape(3, 4), r"holds 12 values: 0, 1, 2, 3, 4, 5, \.\.\.;", id="labels"),
    pytest.param(np.where(_HALF > 0, np.nan, 0.0), "float64 mask holds NaN", id="nan"),
    pytest.param(np.where(_HALF > 0, 1.0, np.nan), "float64 mask holds NaN", id="nan-outside"),
    pytest.param(np.dstack([_HALF] * 3).astype(bool), r"shape \(3, 4, 3\) is not the image's \(3, 4\) "
                 r"\(it looks like a colour image of 3 channels: a mask is one channel\)", id="colour"),
    pytest.param(_HALF[:, :3].astype(bool), r"shape \(3, 3\) is not the image's \(3, 4\)$", id="shape"),
])
def test_a_mask_of_more_than_two_values_or_another_shape_is_refused_naming_it(mask, words):
    with pytest.raises(ValueError, match=words):
        korvu.segment(np.zeros((3, 4), U8), mask=mask)


def test_masked_array_pixels_are_outside():
    image = np.random.default_rng(9).integers(0, 200, (12, 15)).astype(U8)
    hidden = np.zeros(image.shape, bool)
    hidden[3:6, 2:9] = True
    via_mask = korvu.segment(image, 16.0, mask=~hidden)
    via_ma = korvu.segment(np.ma.masked_array(image, mask=hidden), 16.0)
    assert_same_partition(via_mask, via_ma)
    assert via_ma.sizes[0] == hidden.sum() and np.array_equal(via_ma.mean_image()[hidden], image[hidden])


def test_min_size_leaves_no_smaller_region_unless_a_whole_part_of_the_mask():
    rng = np.random.default_rng(12)
    image = rng.integers(0, 256, (40, 50)).astype(U8)
    mask = np.ones(image.shape, bool)
    mask[:, 20] = False   # two parts
    mask[5, 30:33] = True
    mask[4:7, [29, 33]] = False
    mask[[4, 6], 30:33] = False  # an island of 3 pixels at (5, 30 ... 32)
    seg = korvu.segment(image, 512.0, mask=mask, min_size=25)
    assert seg.n_regions < korvu.segment(image, 512.0, mask=mask).n_regions
    small = [k for k in range(1, seg.n_regions + 1) if seg.sizes[k] < 25]
    assert [sorted(map(tuple, np.argwhere(seg.labels == k))) for k in small] == [[(5, 30), (5, 31), (5, 32)]]


@pytest.mark.parametrize("min_size, regions", [(0, 2), (1, 2), (6, 2), (7, 1), (10**30, 1)])
def test_min_size_bounds(min_size, regions):
    """0 and 1 change nothing; past any region's size (however large the
    number) everything connected becomes one region."""
    image = np.array([[0, 0, 0, 200, 200], [0, 0, 0, 200, 200], [0, 0, 0, 200, 200]], U8)
    seg = korvu.segment(image, 32.0, min_size=min_size)
    assert seg.n_regions == regions and seg.sizes.sum() == image.size


EXACT_MEANS = [
    # (dtype, values of one region that merges whole, its mean): sums that divide exactly
    pytest.param(U8, [143] * 100 + [142, 144] * 23 + [143], 143.0, id="u8-147-pixels-mean-143"),
    pytest.param(U16, [1000, 1001, 1002, 1003, 1004], 1002.0, id="u16-ramp"),
    pytest.param(U32, [4294967295, 4294967293] * 8, 4294967294.0, id="u32-top"),
    pytest.param(np.int16, [-3, -1] * 9, -2.0, id="i16-negative"),
    pytest.param(np.int32, [-2147483648, -2147483646] * 4, -2147483647.0, id="i32-bottom"),
]


@pytest.mark.parametrize("dtype, values, mean", EXACT_MEANS)
def test_means_are_the_exact_quotient(dtype, values, mean):
    image = np.array([values], dtype)
    seg = korvu.segment(image, 1e-6)
    assert seg.n_regions == 1 and seg.means[1] == mean


@pytest.mark.parametrize("dtype, low", [(U32, 2**32 - 999), (np.int32, -(2**31)), (np.int32, 2**31 - 999)])
def test_means_of_sums_past_2_to_the_53_are_the_nearest_double(dtype, low):
    """One region of 4.4 million values near the end of 32 bits: its sum
    passes 2^53, where sum / size no longer rounds once in doubles."""
    image = (np.random.default_rng(2).integers(0, 999, (2100, 2100)) + low).astype(dtype)
    seg = korvu.segment(image, 1e-12)
    total = int(image.astype(np.int64).sum())
    assert seg.n_regions == 1 and abs(total) >= 2**53 and seg.means[1] == total / image.size


def test_means_are_the_nearest_double_of_sum_over_size():
    """Sorted noise: long regions whose running means drift from sum / size."""
    rng = np.random.default_rng(1)
    for _ in range(20):
        image = np.sort(rng.integers(0, 256, 3600)).astype(U8).reshape(60, 60)
        seg = korvu.segment(image, 32.0)
        sums = np.bincount(seg.labels.ravel(), weights=None, minlength=seg.n_regions + 1)
        assert sums.tolist() == seg.sizes.tolist()
        totals = [0] * (seg.n_regions + 1)
        for label, value in zip(seg.labels.ravel().tolist(), image.ravel().tolist()):
            totals[label] += value
        assert seg.means[1:].tolist() == [t / n for t, n in zip(totals[1:], seg.sizes[1:].tolist())]


@pytest.mark.parametrize("levels, top", [(4096, 4095), (2, 1), (300, 299), (1 << 20, (1 << 20) - 1)])
@settings(max_examples=25, deadline=None)
@given(data=st.data())
def test_levels_match_reference_with_that_g(levels, top, data):
    dtype = U16 if levels <= 65536 else U32
    shape = data.draw(st.one_of(shapes_2d, shapes_3d))
    base = data.draw(st.integers(0, min(3, top)))
    image = np.array(data.draw(st.lists(st.integers(base, top), min_size=math.prod(shape),
                                        max_size=math.prod(shape))), dtype).reshape(shape)
    seg = check_exact(image, data.draw(positive_q), levels=levels, mask=data.draw(masks_for(shape)))
    assert seg.levels == levels


@pytest.mark.parametrize("dtype, low", [(np.int16, -1275), (np.int32, -70000), (U16, 0), (np.int64, -5)])
def test_levels_shift_12_bit_data_of_any_integer_type(dtype, low):
    """12-bit data from `low` on: levels=4096 and "range" segment the values
    shifted by their smallest, with the means shifted back."""
    rng = np.random.default_rng(4)
    values = (rng.integers(0, 4096, (30, 40)) // 256 * 256 + rng.integers(0, 30, (30, 40))).clip(0, 4095)
    values[0, 0], values[-1, -1] = 0, 4095
    image = (values + low).astype(dtype)
    seg = korvu.segment(image, 32.0, levels=4096)
    ref = korvu.segment(values.astype(U16), 32.0, levels=4096)
    assert_same_partition(seg, ref)
    assert np.array_equal(seg.means, exact_means(image, seg.labels), equal_nan=True)
    assert np.array_equal(seg.mean_image().astype(np.int64), ref.mean_image().astype(np.int64) + low)
    assert seg.mean_image().dtype == dtype
    by_range = korvu.segment(image, 32.0, levels="range")
    assert by_range.levels == 4096 and np.array_equal(by_range.labels, seg.labels)


@pytest.mark.parametrize("image, levels, warns", [
    pytest.param(np.arange(4096, dtype=U16).reshape(64, 64), None, True, id="12-bit-in-u16"),
    pytest.param((np.arange(4096) - 1275).astype(np.int16).reshape(64, 64), None, True, id="ct-int16"),
    pytest.param(np.arange(4097, 4097 + 4096, dtype=U32).reshape(64, 64), None, True, id="u32-narrow"),
    pytest.param(np.arange(4096, dtype=U16).reshape(64, 64), 4096, False, id="levels-given"),
    pytest.param(np.arange(4096, dtype=U16).reshape(64, 64), "range", False, id="levels-range"),
    pytest.param(np.arange(4096, dtype=U8).reshape(64, 64) % 3, None, False, id="dark-u8"),
    pytest.param(np.arange(0, 65536, 16, dtype=U16).reshape(64, 64), None, False, id="u16-full-range"),
    pytest.param(np.arange(4098, dtype=U16)[1:].reshape(1, 4097), None, False, id="just-over-a-sixteenth"),
    pytest.param(np.full((5, 5), 7, U16), None, False, id="constant"),
])
def test_levels_warning(image, levels, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        korvu.segment(image, 32.0, levels=levels)
    levels_warnings = [w for w in caught if issubclass(w.category, korvu.LevelsWarning)]
    assert len(levels_warnings) == warns
    if warns:
        text = str(levels_warnings[0].message)
        assert "span 4096 values" in text and f"{1 << (8 * min(image.itemsize, 4))} levels" in text
        assert "levels='range'" in text and levels_warnings[0].filename == __file__


@pytest.mark.parametrize("image, options, outside", [
    (np.array([[5, 6, 250], [5, 6, 7]], np.int16), {}, [250]),
    # NaN and infinities, which a mask leaves out, come back as they were.
    (np.array([[0.5, 0.5, np.nan], [0.5, 0.5, 0.5]]), {"value_range": (0, 1)}, [np.nan]),
    (np.array([[0.5, 0.5, np.inf], [0.5, 0.5, 0.5]], np.float32), {"value_range": (0, 1)}, [np.inf]),
    (np.array([[[0.5, 0.2], [0.5, 0.2], [-np.inf, np.nan]], [[0.5, 0.2], [0.5, 0.2], [0.5, 0.2]]]),
     {"value_range": (0, 1), "channel_axis": -1}, [[-np.inf, np.nan]]),
], ids=["int16", "NaN", "infinity in float32", "colour"])
def test_mask_outside_pixels_keep_their_values_in_the_mean_image(image, options, outside):
    mask = np.array([[1, 1, 0], [1, 1, 1]], bool)
    seg = korvu.segment(image, 64.0, mask=mask, **options)
    assert seg.labels[0, 2] == 0 and seg.sizes[0] == 1 and np.isnan(seg.means[0]).all()
    for dtype in (None, np.float64):
        means = seg.mean_image(dtype)
        kept = means[0, 2] if seg.channel_axis is None else means[0, 2, :]
        assert np.array_equal(kept, np.asarray(outside)[0], equal_nan=True)
    assert np.array_equal(seg.sizes[seg.labels][mask], np.full(5, 5))
    if image.dtype.kind == "f":
        with pytest.raises(ValueError, match="outside the mask hold NaN or infinite values"):
            seg.mean_image(np.uint16)


@pytest.mark.parametrize("mask", [np.zeros((2, 3), bool), np.zeros((3, 2, 3), np.uint8)], ids=["2d", "3d-u8"])
def test_an_empty_mask_segments_nothing(mask):
    image = np.arange(mask.size, dtype=U8).reshape(mask.shape)
    seg = korvu.segment(image, mask=mask)
    assert seg.n_regions == 0 and (seg.labels == 0).all() and seg.sizes.tolist() == [mask.size]
    assert np.array_equal(seg.mean_image(), image)


@SMALL_BUILD
@pytest.mark.parametrize("extra, dtype", [(-1, np.int32), (0, np.int64)])
def test_labels_widen_past_the_narrow_label_count(extra, dtype):
    """One region per pixel (alternating values, a huge Q): int32 labels while
    they fit below the switch, int64 from it on, the reference's partition
    either way."""
    image = (np.arange(NARROW_LABEL_COUNT + extra) % 2 * 255).astype(U8).reshape(1, -1)
    seg = check_exact(image, 1e300)
    assert seg.n_regions == image.size and seg.labels.dtype == dtype
    assert np.array_equal(seg.labels.ravel(), np.arange(1, image.size + 1))


# ---------------------------------------------------------------- conversions

def exact_means(image, labels):
    """The double nearest to every label's sum over its size, in Python's
    integers; NaN for labels without pixels (row 0 without a mask)."""
    totals, counts = [0] * (int(labels.max()) + 1), [0] * (int(labels.max()) + 1)
    for label, value in zip(labels.ravel().tolist(), np.asarray(image).ravel().tolist()):
        totals[label] += value
        counts[label] += 1
    return np.array([t / n if n else math.nan for t, n in zip(totals, counts)])


def assert_same_partition(a, b):
    assert np.array_equal(a.labels, b.labels) and np.array_equal(a.sizes, b.sizes)


@pytest.mark.parametrize("signed, unsigned", [(np.int8, U8), (np.int16, U16), (np.int32, U32)])
def test_signed_input_is_the_shifted_unsigned_segmentation(signed, unsigned):
    info = np.iinfo(signed)
    rng = np.random.default_rng(5)
    image = np.concatenate([rng.integers(info.min, info.max, (20, 30), endpoint=True),
                            rng.integers(-40, 40, (20, 30)), np.full((2, 30), info.min)]).astype(signed)
    shift = 1 << (8 * image.itemsize - 1)
    shifted = (image.astype(np.int64) + shift).astype(unsigned)
    seg, ref = korvu.segment(image, 8.0), korvu.segment(shifted, 8.0)
    assert_same_partition(seg, ref)
    assert np.array_equal(seg.means, exact_means(image, seg.labels), equal_nan=True)
    assert seg.mean_image().dtype == signed
    assert np.array_equal(seg.mean_image().astype(np.int64), srm_result(shifted, 8.0).astype(np.int64) - shift)


@pytest.mark.parametrize("values, wide, as_dtype", [
    pytest.param([0, 7, 4294967295], np.uint64, U32, id="uint64-in-u32"),
    pytest.param([0, 99, 4294967295], np.int64, U32, id="int64-in-u32"),
    pytest.param([-(1 << 31), 5, (1 << 31) - 1], np.int64, np.int32, id="int64-in-i32"),
])
def test_64_bit_input_that_fits_32_bits(values, wide, as_dtype):
    image = np.tile(np.array(values, np.int64), (6, 5))[:, :13]
    image[::2] //= 3
    seg = korvu.segment(image.astype(wide), 16.0)
    ref = korvu.segment(image.astype(as_dtype), 16.0)
    assert_same_partition(seg, ref)
    assert np.array_equal(seg.means, ref.means, equal_nan=True)
    assert seg.mean_image().dtype == wide and np.array_equal(seg.mean_image(), ref.mean_image().astype(wide))


@pytest.mark.parametrize("values, dtype", [([-1, 4294967295], np.int64), ([0, 1 << 32], np.int64),
                                           ([0, 1 << 40], np.uint64), ([-(1 << 31) - 1, 0], np.int64)])
def test_64_bit_input_beyond_32_bits_is_refused_naming_the_range(values, dtype):
    with pytest.raises(ValueError, match=f"from {min(values)} to {max(values)}.*value_range"):
        korvu.segment(np.array([values, values], dtype), 32.0)


@pytest.mark.parametrize("levels", [None, 256, 70000])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_input_is_the_quantised_segmentation(dtype, levels):
    rng = np.random.default_rng(7)
    low, high = -0.25, 1.5
    image = np.clip(rng.normal(0.3, 0.2, (40, 50)) + np.linspace(0, 1, 50), low, high).astype(dtype)
    image[0, 0] = low  # pixel value 0 is used: the levels' shift by the smallest value is none
    g = levels or 256
    expected = np.rint((image.astype(np.float64) - low) * ((g - 1) / (high - low)))
    quantised = expected.astype(U8 if g <= 256 else U32)
    seg = korvu.segment(image, 32.0, value_range=(low, high), levels=levels)
    ref = korvu.segment(quantised, 32.0, levels=levels)
    assert_same_partition(seg, ref)
    step = (high - low) / (g - 1)
    assert np.array_equal(seg.means, low + ref.means * step, equal_nan=True)
    assert seg.levels == g and seg.mean_image().dtype == np.float64
    assert np.array_equal(seg.mean_image(), seg.means[seg.labels])


def _skimage_images():
    data = pytest.importorskip("skimage.data")
    rng = np.random.default_rng(3)
    return [
        pytest.param(data.camera(), None, id="camera"),
        pytest.param(data.astronaut(), -1, id="astronaut-colour"),
        pytest.param(rng.integers(0, 256, (60, 70), dtype=U8), None, id="noise"),
        pytest.param(rng.integers(0, 256, (9, 20, 30), dtype=U8), None, id="noise-volume"),
        pytest.param(np.repeat(rng.integers(0, 256, (1, 80), dtype=U8), 40, axis=0), None, id="stripes"),
    ]


@pytest.mark.parametrize("image, channel_axis", _skimage_images())
@pytest.mark.parametrize("convert", ["img_as_float", "img_as_float32"])
def test_float_images_as_scikit_image_makes_them_segment_as_their_uint8_source(image, channel_axis, convert):
    as_float = getattr(pytest.importorskip("skimage.util"), convert)
    seg = korvu.segment(as_float(image), channel_axis=channel_axis)
    ref = korvu.segment(image, channel_axis=channel_axis)
    assert np.array_equal(seg.labels, ref.labels) and seg.levels == 256
    assert np.allclose(seg.means[1:] * 255, ref.means[1:], rtol=0, atol=1e-4)
    signed = korvu.segment(image / 127.5 - 1, channel_axis=channel_axis)  # scikit-image's signed floats
    assert np.array_equal(signed.labels, ref.labels)


@pytest.mark.parametrize("values, options, words", [
    pytest.param([0.0, 1.0001], {}, r"in \[0, 1\] or \[-1, 1\].* holds 0 to 1.0001;", id="just-above-1"),
    pytest.param([-1.5, 0.5], {}, r"holds -1.5 to 0.5; pass value_range=\(low, high\)", id="below-minus-1"),
    pytest.param([0.0, 255.0], {}, r"float64 image .* holds 0 to 255", id="uint8-scale"),
    pytest.param([0.0, 2.0, 0.5], {"value_range": (0, 1)},
                 r"^2 of the image's values lie outside value_range=\(0, 1\): its values run from 0 to 2;",
                 id="outside-given-range"),
    pytest.param([-3.0, 0.5, 0.5], {"value_range": (0, 1)}, r"^2 of .* run from -3 to 0.5", id="below-given-range"),
    pytest.param([0.0, np.nan], {}, "NaN or infinite", id="nan"),
    pytest.param([0.0, -np.inf], {"value_range": (0, 1)}, "NaN or infinite", id="inf-with-range"),
])
def test_float_values_beyond_the_range_are_refused_never_clipped(values, options, words):
    image = np.array([values, values], np.float64)
    with pytest.raises(ValueError, match=words):
        korvu.segment(image, **options)


@pytest.mark.parametrize("values, step", [
    pytest.param([0.0, 0.5, 1.0], 1 / 255, id="unit"),
    pytest.param([0.25, 0.25, 0.25], 1 / 255, id="constant-in-unit"),
    pytest.param([-1.0, 0.0, 0.5], 2 / 255, id="signed"),
    pytest.param([-0.5, -0.25, 0.0], 2 / 255, id="negative-only"),
])
def test_float_images_without_a_range_take_scikit_images(values, step):
    image = np.repeat(np.array([values]), 3, axis=0)
    seg = korvu.segment(image)
    origin = 0.0 if step == 1 / 255 else -1.0
    assert seg.levels == 256
    assert np.allclose(seg.means[1:], origin + np.rint((np.unique(values) - origin) / step) * step, atol=1e-12)


def test_float_values_outside_the_mask_choose_no_range():
    """Only the pixels segmented decide the range and must lie in it; those
    outside keep their value, beyond the range, in mean_image()."""
    image = np.array([[0.0, 0.5, 1.0, 9.0], [0.0, 0.5, 1.0, -4.0]])
    inside = np.array([[1, 1, 1, 0], [1, 1, 1, 0]], bool)
    seg = korvu.segment(image, mask=inside)
    assert seg.mean_image()[:, 3].tolist() == [9.0, -4.0]
    assert np.array_equal(seg.labels[:, :3], korvu.segment(image[:, :3]).labels)
    with pytest.raises(ValueError, match=r"outside value_range=\(0, 0.5\): its values run from 0 to 1 inside"):
        korvu.segment(image, mask=inside, value_range=(0, 0.5))


def test_bool_input_is_zero_and_one():
    image = np.random.default_rng(2).random((30, 30)) > 0.7
    seg = korvu.segment(image, 0.5)
    assert_same_partition(seg, korvu.segment(image.astype(U8), 0.5))
    assert seg.levels == 256 and seg.mean_image().dtype == U8


def layouts():
    base = np.random.default_rng(11).integers(0, 5000, (3, 24, 31)).astype(U16)
    big = base.astype(">u2")
    read_only = base.copy()
    read_only.flags.writeable = False
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=U16, offset=1).reshape(base.shape)
    return base, [
        pytest.param(base[:, ::-1, ::-2], id="reversed-strided-view"),
        pytest.param(base.transpose(0, 2, 1), id="transposed"),
        pytest.param(big, id="big-endian"),
        pytest.param(read_only, id="read-only"),
        pytest.param(unaligned, id="unaligned"),
        pytest.param(np.broadcast_to(base[:, :1], base.shape), id="broadcast"),
        pytest.param(base[1], id="image-slice"),
        pytest.param(base.tolist(), id="nested-list"),
    ]


@pytest.mark.parametrize("image", layouts()[1])
def test_any_layout_segments_its_values(image):
    values = np.array(image, dtype=U16)
    assert_same_partition(korvu.segment(image, 32.0), korvu.segment(np.ascontiguousarray(values), 32.0))


def test_memory_mapped_input(tmp_path):
    image = np.random.default_rng(4).integers(0, 256, (40, 41)).astype(U8)
    mapped = np.lib.format.open_memmap(tmp_path / "image.npy", mode="w+", dtype=U8, shape=image.shape)
    mapped[...] = image
    assert_same_partition(korvu.segment(mapped, 32.0), korvu.segment(image, 32.0))


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 3, 4), (2, 3, 0)])
@pytest.mark.parametrize("dtype", [U8, np.int16, np.float64])
def test_images_without_pixels_have_no_regions(shape, dtype):
    seg = korvu.segment(np.zeros(shape, dtype), 32.0, value_range=(0, 1) if dtype == np.float64 else None)
    assert seg.n_regions == 0 and seg.labels.shape == shape and seg.sizes.tolist() == [0]
    assert np.isnan(seg.means).all() and seg.means.size == 1 and seg.mean_image().shape == shape


# ---------------------------------------------------------------- refusals

IMAGE = np.zeros((4, 5), U8)
FLOATS = np.zeros((4, 5))


@pytest.mark.parametrize("call, error, words", [
    pytest.param(lambda: korvu.segment(np.zeros(5, U8)), ValueError, r"2D image.*shape \(5,\)", id="1d"),
    pytest.param(lambda: korvu.segment(np.zeros((2, 2, 2, 2), U8)), ValueError, r"shape \(2, 2, 2, 2\)", id="4d"),
    pytest.param(lambda: korvu.segment(np.zeros((3, 3), complex)), TypeError, "complex128", id="complex"),
    pytest.param(lambda: korvu.segment(np.zeros((3, 3), object)), TypeError, "object", id="object"),
    pytest.param(lambda: korvu.segment("abc"), TypeError, "<U3", id="string"),
    pytest.param(lambda: korvu.segment(FLOATS + 3), ValueError, r"holds 3 to 3; pass value_range=\(low, high\)",
                 id="float-no-range"),
    pytest.param(lambda: korvu.segment(FLOATS + np.nan, value_range=(0, 1)), ValueError, "NaN", id="nan"),
    pytest.param(lambda: korvu.segment(FLOATS - np.inf, value_range=(0, 1)), ValueError, "infinite", id="inf"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(1, 1)), ValueError, "low < high", id="empty-range"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(0, np.nan)), ValueError, "finite", id="nan-range"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=3), TypeError, "pair", id="range-not-pair"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range="09"), TypeError, "pair", id="range-string"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(-1e308, 1e308)), ValueError, "too wide",
                 id="range-width-infinite"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(0, 5e-324)), ValueError, "too wide or too narrow",
                 id="range-scale-infinite"),
    pytest.param(lambda: korvu.segment(IMAGE, value_range=(0, 1)), ValueError, "for float images", id="int-range"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=1), ValueError, "at least 2", id="levels-1"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=257), ValueError, r"2 \.\.\. 256", id="levels-257"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=2.5), TypeError, "integer", id="levels-float"),
    pytest.param(lambda: korvu.segment(IMAGE, levels="all"), TypeError, "'range'", id="levels-word"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=True), TypeError, "integer", id="levels-bool"),
    pytest.param(lambda: korvu.segment(FLOATS, levels="range", value_range=(0, 1)), ValueError,
                 "integer images", id="levels-range-float"),
    pytest.param(lambda: korvu.segment(np.array([[0, 9]], U8), levels=8), ValueError, "from 0 to 9",
                 id="span-above-levels"),
    pytest.param(lambda: korvu.segment(np.array([[-100, 100]], np.int8), levels=100), ValueError,
                 "from -100 to 100", id="signed-span-above-levels"),
    pytest.param(lambda: korvu.segment(IMAGE, mask=np.ones((5, 4), bool)), ValueError, r"shape \(5, 4\)",
                 id="mask-shape"),
    pytest.param(lambda: korvu.segment(IMAGE, mask=np.ones((4, 5), complex)), TypeError, "complex128",
                 id="mask-complex"),
    pytest.param(lambda: korvu.segment(IMAGE, min_size=-1), ValueError, "negative", id="min-size-negative"),
    pytest.param(lambda: korvu.segment(IMAGE, min_size=2.5), TypeError, "integer", id="min-size-float"),
    pytest.param(lambda: korvu.segment(IMAGE, min_size=True), TypeError, "integer", id="min-size-bool"),
    pytest.param(lambda: korvu.segment(IMAGE, True), TypeError, "number", id="q-bool"),
    pytest.param(lambda: korvu.segment(IMAGE, 0.0), ValueError, "positive", id="q-zero"),
    pytest.param(lambda: korvu.segment(IMAGE, -1), ValueError, "positive", id="q-negative"),
    pytest.param(lambda: korvu.segment(IMAGE, math.nan), ValueError, "positive", id="q-nan"),
    pytest.param(lambda: korvu.segment(IMAGE, math.inf), ValueError, "finite", id="q-inf"),
    pytest.param(lambda: korvu.segment(IMAGE, "8"), TypeError, "number", id="q-string"),
    pytest.param(lambda: korvu.segment(IMAGE, progress=5), TypeError, "callable", id="progress"),
])
def test_refusals_say_what_to_do(call, error, words):
    with pytest.raises(error, match=words):
        call()


# ---------------------------------------------------------------- the result

def test_segmentation_attributes_cannot_be_rebound():
    seg = korvu.segment(np.array([[1, 1, 200]], U8))
    for name in ("labels", "sizes", "means", "q", "levels", "n_regions", "_labels"):
        with pytest.raises(AttributeError):
            setattr(seg, name, None)
    assert (seg.q, seg.levels, seg.n_regions) == (32.0, 256, 2)
    assert "n_regions=2" in repr(seg)


_STEPS = np.array([[10, 10, 90, 90], [10, 10, 90, 200]], U8)


@pytest.mark.parametrize("image, options", [
    pytest.param(_STEPS, {}, id="grey"),
    pytest.param(_STEPS, {"mask": np.array([[1, 1, 1, 1], [0, 1, 1, 1]], bool)}, id="mask"),
    pytest.param(_STEPS / 255.0, {"value_range": (0, 1)}, id="float"),
    pytest.param(np.dstack([_STEPS] * 3), {"channel_axis": -1}, id="colour"),
])
def test_edits_of_the_results_arrays_stay_and_leave_the_computed_segmentation_alone(image, options):
    """labels, sizes and means are the caller's writable arrays, the same on
    every read; mean_image() and the table keep describing the segmentation
    as computed, even where edited labels name no region or the outside."""
    seg = korvu.segment(image, 32.0, **options)
    mean_image, n, sizes, means = seg.mean_image(), seg.n_regions, seg.sizes.copy(), seg.means.copy()
    labels = seg.labels
    assert labels.flags.writeable and labels.flags.owndata and seg.labels is labels
    labels[labels == 1] = 0
    labels[0, -1] = 1000
    seg.sizes[:] = -1
    seg.means[...] = 7.0
    assert (seg.labels == 0).sum() >= 4 and seg.labels[0, -1] == 1000 and (seg.sizes == -1).all()
    assert np.array_equal(seg.mean_image(), mean_image) and seg.n_regions == n
    again = pickle.loads(pickle.dumps(seg))
    assert np.array_equal(again.labels, seg.labels) and np.array_equal(again.mean_image(), mean_image)
    fresh = korvu.segment(image, 32.0, **options)
    assert np.array_equal(fresh.sizes, sizes) and np.array_equal(fresh.means, means, equal_nan=True)


def test_labels_work_with_scikit_images_relabelling():
    relabel_sequential = pytest.importorskip("skimage.segmentation").relabel_sequential
    seg = korvu.segment(np.repeat(np.array([[0, 100, 200, 50]], U8), 3, axis=0))
    seg.labels[seg.labels == 2] = 0
    relabelled, forward, _ = relabel_sequential(seg.labels)
    assert relabelled.tolist() == [[1, 0, 2, 3]] * 3 and forward[4] == 3
    assert seg.mean_image().tolist() == [[0, 100, 200, 50]] * 3


@pytest.mark.parametrize("copy_of", [lambda s: pickle.loads(pickle.dumps(s)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_segmentation_survives_pickle_and_copy(copy_of):
    """A result sent to another process (multiprocessing, dask) or copied keeps
    every field, its arrays and its mean image."""
    seg = korvu.segment(np.array([[-5, -4, 90], [-5, 91, 90]], np.int16), 4.0)
    again = copy_of(seg)
    assert repr(again) == repr(seg) and (again.q, again.levels) == (seg.q, seg.levels)
    for name in ("labels", "sizes", "means"):
        assert np.array_equal(getattr(again, name), getattr(seg, name), equal_nan=True)
        assert getattr(again, name).flags.writeable
    assert again.mean_image().dtype == np.int16 and np.array_equal(again.mean_image(), seg.mean_image())


@pytest.mark.parametrize("dtype, expected", [
    (None, [[1, 1, 200]]), (np.uint16, [[1, 1, 200]]), (np.float32, [[1.5, 1.5, 200.0]]),
    (np.float64, [[1.5, 1.5, 200.0]]), (np.int64, [[1, 1, 200]]),
])
def test_mean_image_dtypes(dtype, expected):
    seg = korvu.segment(np.array([[1, 2, 200]], U8))
    out = seg.mean_image(dtype)
    assert out.dtype == np.dtype(dtype or U8) and out.tolist() == expected


@pytest.mark.parametrize("means, top, offset, expected", [
    pytest.param([4294967294.75, 4294967295.5, 4294967296.0], 2**32 - 1, 0, [2**32 - 2, 2**32 - 1, 2**32 - 1],
                 id="u32"),
    pytest.param([4294967295.5, 4294967296.0], 2**32 - 1, -(2**31), [2**31 - 1, 2**31 - 1], id="i32-shifted"),
    pytest.param([255.5], 255, 0, [255], id="u8"),
])
def test_mean_image_caps_a_drifted_mean_at_the_largest_pixel_value(means, top, offset, expected):
    """The running mean of a huge 32-bit region can drift past the largest
    value; mean_image() caps it there, as korvu_srm's export does."""
    n = len(means)
    table = np.array([math.nan] + means) + offset
    seg = korvu.Segmentation._adopt(np.arange(1, n + 1, dtype=np.int32).reshape(1, n), np.ones(n + 1, np.int64),
                                    table, table - offset, q=32.0, levels=top + 1, offset=offset, top=top,
                                    is_float=False, mean_dtype=np.int64, outside=None)
    assert seg.mean_image().tolist() == [expected]


def test_segmentation_keeps_copies_and_leaves_the_callers_arrays_writeable():
    labels, sizes, means = np.array([[1, 2]], np.int32), np.array([0, 1, 1]), np.array([np.nan, 3.0, 4.0])
    seg = korvu.Segmentation(labels, sizes, means, q=1.0, levels=256)
    assert labels.flags.writeable and sizes.flags.writeable and means.flags.writeable
    labels[0, 0] = 2
    assert seg.labels.tolist() == [[1, 2]] and seg.labels is not labels


IMAGE = np.array([[10, 10, 90, 90], [10, 10, 90, 200]], U8)


@pytest.mark.parametrize("image, options", [
    pytest.param(IMAGE, {}, id="grey"),
    pytest.param(IMAGE.astype(np.int16) - 100, {}, id="signed"),
    pytest.param(IMAGE / 255.0, {}, id="float"),
    pytest.param(IMAGE > 50, {}, id="bool"),
    pytest.param(np.stack([IMAGE, 255 - IMAGE, IMAGE // 2]), {"channel_axis": 0}, id="colour-first"),
    pytest.param(IMAGE, {"mask": IMAGE < 200}, id="mask"),
])
def test_a_segmentation_made_from_labels_and_image_matches_the_computed_one(image, options):
    channel_axis = options.get("channel_axis")
    computed = korvu.segment(image, **options)
    made = korvu.Segmentation(computed.labels, image=image, channel_axis=channel_axis)
    assert made.labels.dtype == computed.labels.dtype and np.array_equal(made.labels, computed.labels)
    assert np.array_equal(made.sizes, computed.sizes) and made.n_regions == computed.n_regions
    assert np.allclose(made.means, computed.means, equal_nan=True)
    assert made.mean_image().dtype == computed.mean_image().dtype
    # Float means are those of the values mapped onto the levels, integer ones exact and rounded down.
    same = np.allclose if image.dtype.kind == "f" else np.array_equal
    assert same(made.mean_image(), computed.mean_image())
    assert made.channel_axis == computed.channel_axis and math.isnan(made.q) and made.levels == 0


def test_a_segmentation_made_from_labels_alone_counts_them_and_knows_no_means():
    made = korvu.Segmentation(np.array([[2, 2, 0], [1, 1, 1]], np.uint8))
    assert made.labels.dtype == np.int32 and made.sizes.tolist() == [1, 3, 2]
    assert np.isnan(made.means).all() and made.mean_image().dtype == np.float64
    colour = korvu.Segmentation(np.array([[1, 2]]), means=[[np.nan] * 3, [1, 2, 3], [4, 5, 6]], channel_axis=-1)
    assert colour.mean_image().tolist() == [[[1, 2, 3], [4, 5, 6]]]


@pytest.mark.parametrize("labels, options, error, message", [
    pytest.param([[1, 3]], {}, ValueError, "2 of 1 ... 3 are not|1 of 1 ... 3 are not, such as 2", id="gap"),
    pytest.param([[-1, 1]], {}, ValueError, "must not be negative", id="negative"),
    pytest.param([[1.0, 2.0]], {}, TypeError, "labels must be integers", id="float"),
    pytest.param([1, 2], {}, ValueError, "a 2D image", id="1D"),
    pytest.param([[1, 2]], {"sizes": [0, 1, 2]}, ValueError, "sizes must count the pixels", id="sizes"),
    pytest.param([[1, 2]], {"means": [0.0, 1.0]}, ValueError, "a row for each label 0 ... 2", id="means-rows"),
    pytest.param([[1, 2]], {"means": np.zeros((3, 2))}, ValueError, "a row for each label", id="means-columns"),
    pytest.param([[1, 2]], {"image": np.zeros((2, 1))}, ValueError, "not that of the labels", id="image-shape"),
    pytest.param([[1, 2]], {"image": np.zeros((1, 2), complex)}, TypeError, "complex", id="image-dtype"),
])
def test_a_segmentation_refuses_labels_and_tables_that_do_not_fit(labels, options, error, message):
    with pytest.raises(error, match=message):
        korvu.Segmentation(labels, **options)


def test_mean_image_refuses_float_means_beyond_an_integer_dtype():
    big = korvu.Segmentation(np.array([[1]], np.int32), np.array([0, 1]), np.array([np.nan, 2.0**63]), q=1.0,
                             levels=2)
    with pytest.raises(ValueError, match="beyond int64"):
        big.mean_image(np.int64)
    assert big.mean_image(np.uint64).tolist() == [[2**63]]


def test_mean_image_refuses_a_dtype_too_narrow_or_not_numeric():
    seg = korvu.segment(np.array([[1000, 1000, 3]], U16))
    with pytest.raises(ValueError, match="wider dtype"):
        seg.mean_image(np.uint8)
    with pytest.raises(ValueError, match="beyond bool"):
        seg.mean_image(bool)
    with pytest.raises(ValueError, match="beyond float16"):
        korvu.segment(np.array([[65535, 3]], U16)).mean_image(np.float16)
    with pytest.raises(TypeError):
        seg.mean_image(np.complex64)
