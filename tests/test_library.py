"""korvu.segment: exact partitions against the Python model in reference.py,
mean images bit for bit against korvu_srm, the conversions of every input
type, the refusals and the Segmentation object."""

import copy
import math
import pickle

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import korvu
from korvu.srm_classes import srm_class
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


def check_exact(image, q, levels=None):
    """korvu.segment gives the reference's partition, numbered by first pixel,
    with its sizes and means, and (default levels) korvu_srm's mean image."""
    seg = korvu.segment(image, q, levels=levels)
    labels, sizes, means = reference_partition(image, q, levels)
    assert seg.labels.dtype == (np.int32 if len(sizes) <= NARROW_LABEL_COUNT else np.int64)
    assert seg.labels.shape == image.shape
    assert np.array_equal(seg.labels, labels)
    assert seg.sizes.tolist() == sizes and seg.means.tolist() == means
    assert seg.n_regions == len(sizes) and seg.sizes.sum() == image.size
    if levels is None:
        expected = srm_result(image, q)
        assert seg.mean_image().dtype == image.dtype
        assert np.array_equal(seg.mean_image(), expected)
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


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("shapes", [shapes_2d, shapes_3d], ids=["image", "volume"])
@settings(max_examples=80, deadline=None)
@given(data=st.data())
def test_random_inputs_match_reference_and_korvu_srm(dtype, shapes, data):
    image, q = data.draw(cases(shapes, dtype))
    if not (0 < q < math.inf):
        q = data.draw(positive_q)
    seg = check_exact(image, q)
    for label in range(seg.n_regions):
        assert is_connected(seg.labels == label)


@pytest.mark.parametrize("image", [
    pytest.param(deep_chain_row(2000, U16, step=32), id="u16-row"),
    pytest.param(deep_chain_image(8, 250, U32, step=1 << 20), id="u32-image"),
    pytest.param(np.stack([deep_chain_image(6, 150, U16)] * 4), id="u16-volume"),
    pytest.param(np.random.default_rng(3).integers(0, 256, (60, 70)).astype(U8), id="u8-noise"),
])
def test_larger_inputs_match_reference(image):
    check_exact(image, 32.0)


@pytest.mark.parametrize("levels, top", [(4096, 4095), (2, 1), (300, 299), (1 << 20, (1 << 20) - 1)])
@settings(max_examples=25, deadline=None)
@given(data=st.data())
def test_levels_match_reference_with_that_g(levels, top, data):
    dtype = U16 if levels <= 65536 else U32
    shape = data.draw(st.one_of(shapes_2d, shapes_3d))
    image = np.array(data.draw(st.lists(st.integers(0, top), min_size=math.prod(shape),
                                        max_size=math.prod(shape))), dtype).reshape(shape)
    seg = check_exact(image, data.draw(positive_q), levels=levels)
    assert seg.levels == levels


# ---------------------------------------------------------------- conversions

def assert_same_partition(a, b):
    assert np.array_equal(a.labels, b.labels) and np.array_equal(a.sizes, b.sizes)



@SMALL_BUILD
@pytest.mark.parametrize("extra, dtype", [(0, np.int32), (1, np.int64)])
def test_labels_widen_past_the_narrow_label_count(extra, dtype):
    """One region per pixel (alternating values, a huge Q): int32 labels up to
    the switch, int64 past it, the reference's partition either way."""
    image = (np.arange(NARROW_LABEL_COUNT + extra) % 2 * 255).astype(U8).reshape(1, -1)
    seg = check_exact(image, 1e300)
    assert seg.n_regions == image.size and seg.labels.dtype == dtype
    assert np.array_equal(seg.labels.ravel(), np.arange(image.size))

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
    assert np.array_equal(seg.means, ref.means - shift)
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
    assert np.array_equal(seg.means, ref.means)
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
    image = (rng.normal(0.3, 0.2, (40, 50)) + np.linspace(0, 1, 50)).astype(dtype)
    low, high = 0.0, 1.2  # values outside are clipped
    g = levels or 65536
    expected = np.clip(np.rint((image.astype(np.float64) - low) * ((g - 1) / (high - low))), 0, g - 1)
    quantised = expected.astype(U16 if g <= 65536 else U32)
    seg = korvu.segment(image, 32.0, value_range=(low, high), levels=levels)
    ref = korvu.segment(quantised, 32.0, levels=levels)
    assert_same_partition(seg, ref)
    step = (high - low) / (g - 1)
    assert np.array_equal(seg.means, low + ref.means * step)
    assert seg.levels == g and seg.mean_image().dtype == np.float64
    assert np.array_equal(seg.mean_image(), seg.means[seg.labels])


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
    assert seg.n_regions == 0 and seg.labels.shape == shape and seg.sizes.size == seg.means.size == 0
    assert seg.mean_image().shape == shape


# ---------------------------------------------------------------- refusals

IMAGE = np.zeros((4, 5), U8)
FLOATS = np.zeros((4, 5))


@pytest.mark.parametrize("call, error, words", [
    pytest.param(lambda: korvu.segment(np.zeros(5, U8)), ValueError, r"2D image.*shape \(5,\)", id="1d"),
    pytest.param(lambda: korvu.segment(np.zeros((2, 2, 2, 2), U8)), ValueError, r"shape \(2, 2, 2, 2\)", id="4d"),
    pytest.param(lambda: korvu.segment(np.zeros((3, 3), complex)), TypeError, "complex128", id="complex"),
    pytest.param(lambda: korvu.segment(np.zeros((3, 3), object)), TypeError, "object", id="object"),
    pytest.param(lambda: korvu.segment("abc"), TypeError, "<U3", id="string"),
    pytest.param(lambda: korvu.segment(FLOATS), TypeError, r"value_range=\(low, high\)", id="float-no-range"),
    pytest.param(lambda: korvu.segment(FLOATS + np.nan, value_range=(0, 1)), ValueError, "NaN", id="nan"),
    pytest.param(lambda: korvu.segment(FLOATS - np.inf, value_range=(0, 1)), ValueError, "infinite", id="inf"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(1, 1)), ValueError, "low < high", id="empty-range"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=(0, np.nan)), ValueError, "finite", id="nan-range"),
    pytest.param(lambda: korvu.segment(FLOATS, value_range=3), TypeError, "pair", id="range-not-pair"),
    pytest.param(lambda: korvu.segment(IMAGE, value_range=(0, 1)), ValueError, "for float images", id="int-range"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=1), ValueError, r"2 \.\.\. 256", id="levels-1"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=257), ValueError, r"2 \.\.\. 256", id="levels-257"),
    pytest.param(lambda: korvu.segment(IMAGE, levels=2.5), TypeError, "integer", id="levels-float"),
    pytest.param(lambda: korvu.segment(IMAGE + 9, levels=8), ValueError, "holds 9", id="value-above-levels"),
    pytest.param(lambda: korvu.segment(IMAGE.astype(np.int8), levels=100), ValueError, "shifted by 128",
                 id="signed-above-levels"),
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

def test_segmentation_is_immutable():
    seg = korvu.segment(np.array([[1, 1, 200]], U8))
    for name in ("labels", "sizes", "means", "q", "levels", "n_regions", "_labels"):
        with pytest.raises(AttributeError):
            setattr(seg, name, None)
    for array in (seg.labels, seg.sizes, seg.means):
        with pytest.raises(ValueError):
            array[0] = 0
    assert (seg.q, seg.levels, seg.n_regions) == (32.0, 256, 2)
    assert "n_regions=2" in repr(seg)


@pytest.mark.parametrize("copy_of", [lambda s: pickle.loads(pickle.dumps(s)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_segmentation_survives_pickle_and_copy(copy_of):
    """A result sent to another process (multiprocessing, dask) or copied keeps
    every field, its read-only arrays and its mean image."""
    seg = korvu.segment(np.array([[-5, -4, 90], [-5, 91, 90]], np.int16), 4.0)
    again = copy_of(seg)
    assert repr(again) == repr(seg) and (again.q, again.levels) == (seg.q, seg.levels)
    for name in ("labels", "sizes", "means"):
        assert np.array_equal(getattr(again, name), getattr(seg, name))
        assert not getattr(again, name).flags.writeable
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
    seg = korvu.Segmentation(np.arange(n, dtype=np.int32).reshape(1, n), np.ones(n, np.int64),
                             np.array(means) + offset, q=32.0, levels=top + 1, offset=offset, top=top,
                             mean_dtype=np.int64)
    assert seg.mean_image().tolist() == [expected]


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
