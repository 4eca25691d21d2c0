"""Colour and multichannel images: korvu.segment with channel_axis against the
Python model in colour_reference.py for every dtype, channel count and place
of the channel axis; one channel against the grey segmentation; the mask and
least region size of the engine; ChannelWarning; the refusals of channel_axis."""

import copy
import itertools
import pickle
import warnings
from fractions import Fraction

import numpy as np
import pytest

import korvu
from korvu import _engine
from colour_reference import colour_partition

DTYPES = [np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32, np.int64, np.uint64, bool,
          np.float32, np.float64]
SPATIAL = {2: (5, 6), 3: (3, 4, 3)}
FLOAT_LEVELS = 256  # the levels of float images given without levels


def engine_values(spatial, channels, g, seed):
    """Unsigned pixel values below g, channels last: blocks far apart in every
    channel with small noise, so that some pairs merge and others do not."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 4, spatial + (channels,)) * (g // 4)
    noise = rng.integers(0, max(1, g // 64), spatial + (channels,))
    return np.minimum(blocks + noise, g - 1)


def as_input(values, dtype):
    """(image, levels g, value_range, origin, step) for engine values of `dtype`'s
    family: `image` segments as `values`; the input's value of engine value v
    is origin + v for integers, origin + v * step for floats."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return values.astype(bool), 256, None, 0, None
    if dtype.kind == "f":
        image = (values / (FLOAT_LEVELS - 1)).astype(dtype)
        return image, FLOAT_LEVELS, (0.0, 1.0), 0, 1.0 / (FLOAT_LEVELS - 1)
    if dtype.itemsize == 8:  # values of 32 bits, held in 64
        return values.astype(dtype), 2**32, None, 0, None
    bits = 8 * dtype.itemsize
    origin = -(1 << (bits - 1)) if dtype.kind == "i" else 0
    return (values.astype(np.int64) + origin).astype(dtype), 2**bits, None, origin, None


def type_levels(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return 2
    if dtype.kind == "f":
        return FLOAT_LEVELS
    return 2 ** min(32, 8 * dtype.itemsize)


def place_channels(image, where):
    """The image (channels last) with its channel axis first, in the middle or last,
    and that axis."""
    axis = {"first": 0, "middle": image.ndim - 2, "last": image.ndim - 1}[where]
    return np.moveaxis(image, -1, axis), axis


CASES = list(itertools.product([2, 3], [1, 2, 3, 4, 5], DTYPES, ["first", "middle", "last"]))


@pytest.mark.parametrize("dims, channels, dtype, where", CASES,
                         ids=[f"{d}d-c{c}-{np.dtype(t).name}-{w}" for d, c, t, w in CASES])
def test_matches_the_reference(dims, channels, dtype, where):
    spatial = SPATIAL[dims]
    values = engine_values(spatial, channels, type_levels(dtype), seed=dims * 100 + channels)
    image, g, value_range, origin, step = as_input(values, dtype)
    placed, axis = place_channels(image, where)
    seg = korvu.segment(placed, 32.0, channel_axis=axis - placed.ndim if where == "last" else axis,
                        value_range=value_range)
    labels, sizes, means, running = colour_partition(values, 32.0, g, origin=origin)
    assert seg.labels.shape == spatial and seg.labels.dtype == np.int32
    assert np.array_equal(seg.labels, labels) and seg.sizes.tolist() == sizes
    assert seg.n_regions == len(sizes) - 1 and seg.channel_axis == axis
    expected_means = np.array(means) if step is None else 0.0 + np.array(means) * step
    assert np.array_equal(seg.means, expected_means, equal_nan=True)
    mean_image = seg.mean_image()
    assert mean_image.shape == placed.shape and mean_image.flags.c_contiguous
    # Integer images: the running means truncated as the engine's unsigned values, then shifted back.
    by_region = seg.means if mean_image.dtype.kind == "f" else np.trunc(np.array(running)) + origin
    expected = np.moveaxis(by_region[seg.labels], -1, axis)
    assert np.array_equal(mean_image, expected.astype(mean_image.dtype))


def photo_like(shape, seed, dtype):
    """Smooth patches with noise, scaled to the dtype's range."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 200, tuple(-(-s // 4) for s in shape))
    for axis in range(len(shape)):
        coarse = coarse.repeat(4, axis=axis)
    values = coarse[tuple(slice(0, s) for s in shape)] + rng.integers(0, 40, shape)
    return (values * (type_levels(dtype) // 256)).astype(dtype)


@pytest.mark.parametrize("shape", [(40, 50), (1, 60), (6, 7, 8)], ids=["image", "row", "volume"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int16])
@pytest.mark.parametrize("q", [0.5, 32.0, 1e5])
def test_one_channel_is_the_grey_segmentation(shape, dtype, q):
    """Channels last with one channel give the grey labels, table and running
    means bit for bit (korvu.segment gives one channel the grey table), with
    and without a mask and min_size."""
    image = photo_like(shape, seed=len(shape), dtype=dtype)
    unsigned = image.view(np.dtype(dtype).newbyteorder("=").str.replace("i", "u"))
    g = type_levels(dtype)
    mask = photo_like(shape, seed=7, dtype=np.uint8) > 100
    for m, smallest in ((None, 0), (mask, 5)):
        grey = _engine.segment(unsigned, q, g, 0, 0, m, smallest, None)
        colour = _engine.segment_channels(unsigned[..., None], q, g, 0, 0, m, smallest, None)
        assert np.array_equal(colour[0], grey[0]) and np.array_equal(colour[1], grey[1])
        for table, grey_table in zip(colour[2:], grey[2:]):
            assert np.array_equal(table[:, 0], grey_table, equal_nan=True)
    grey = korvu.segment(image, q)
    colour = korvu.segment(image[..., None], q, channel_axis=-1)
    assert np.array_equal(colour.labels, grey.labels) and np.array_equal(colour.sizes, grey.sizes)
    assert np.array_equal(colour.means[:, 0], grey.means, equal_nan=True)
    assert np.array_equal(colour.mean_image()[..., 0], grey.mean_image())
    mask = photo_like(shape, seed=7, dtype=np.uint8) > 100
    grey, colour = (korvu.segment(im, q, mask=mask, min_size=5, channel_axis=axis)
                    for im, axis in ((image, None), (image[None], 0)))
    assert np.array_equal(colour.labels, grey.labels) and np.array_equal(colour.sizes, grey.sizes)
    assert np.array_equal(colour.means[:, 0], grey.means, equal_nan=True)
    assert np.array_equal(colour.mean_image()[0], grey.mean_image())


# ------------------------------------------------------- the engine's mask and least size

MASKED = list(itertools.product([(6, 7), (3, 4, 4)], [1, 3], [np.uint8, np.uint16, np.uint32], [None, 3]))


@pytest.mark.parametrize("spatial, channels, dtype, min_size", MASKED,
                         ids=[f"{len(s)}d-c{c}-{np.dtype(t).name}-min{m}" for s, c, t, m in MASKED])
def test_engine_mask_and_min_size_match_the_reference(spatial, channels, dtype, min_size):
    g = type_levels(dtype)
    values = engine_values(spatial, channels, g, seed=channels).astype(dtype)
    mask = np.random.default_rng(channels).random(spatial) < 0.7
    for m in (None, mask):
        labels, sizes, means, running = _engine.segment_channels(values, 32.0, g, 0, 0, m, min_size or 0, None)
        expected = colour_partition(values, 32.0, g, m, min_size)
        assert np.array_equal(labels, expected[0]) and sizes.tolist() == expected[1]
        assert np.array_equal(means, np.array(expected[2]), equal_nan=True)
        assert np.array_equal(running, np.array(expected[3]), equal_nan=True)
    assert (labels == 0).sum() == sizes[0] == (~mask).sum()


@pytest.mark.parametrize("spatial, channels, dtype", [
    ((1, 9000), 3, np.uint8),
    ((3, 5000), 4, np.uint16),
    ((2, 2, 4500), 5, np.uint8),
], ids=["row-rgb", "image-rgba-u16", "volume-c5"])
def test_rows_longer_than_a_key_stretch_match_the_reference(spatial, channels, dtype):
    """The engine computes the keys of a row a few thousand pixels at a time:
    rows of several stretches, with a short last one, for three, four and a
    run-time count of channels."""
    values = np.stack([photo_like(spatial, seed=c, dtype=dtype) for c in range(channels)], axis=-1)
    seg = korvu.segment(values, 32.0, channel_axis=-1)
    labels, sizes, means, _ = colour_partition(values, 32.0, type_levels(dtype))
    assert np.array_equal(seg.labels, labels) and seg.sizes.tolist() == sizes
    assert np.array_equal(seg.means, np.array(means), equal_nan=True)


@pytest.mark.filterwarnings("ignore::korvu.LevelsWarning")
def test_means_are_exact_per_channel_beyond_2_to_53():
    """Regions of 32-bit values whose sums pass 2^53: every channel's mean is
    the double nearest to its sum over the size."""
    values = np.full((1500, 1500, 2), 2**32 - 1, np.uint32)
    values[::7, :, 0] = 2**32 - 4
    values[:, ::3, 1] = 2**32 - 9
    seg = korvu.segment(values, channel_axis=-1)
    assert seg.n_regions == 1
    totals = [int(values[..., c].sum(dtype=np.uint64)) for c in range(2)]
    assert seg.means[1].tolist() == [float(Fraction(t, values.shape[0] * values.shape[1])) for t in totals]


# ------------------------------------------------------- warnings and refusals

@pytest.mark.parametrize("shape, channel_axis, warns", [
    ((64, 64, 3), None, True),
    ((48, 50, 4), None, True),
    ((64, 64, 3), -1, False),
    ((10, 10, 3), None, False),   # too small to tell from a volume
    ((64, 64, 5), None, False),
    ((3, 64, 64), None, False),   # a volume of three slices
    ((64, 3, 64), None, False),
    ((64, 3), None, False),
])
def test_channel_warning(shape, channel_axis, warns):
    image = np.zeros(shape, np.uint8)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        korvu.segment(image, channel_axis=channel_axis)
    found = [w for w in caught if issubclass(w.category, korvu.ChannelWarning)]
    assert len(found) == warns
    if warns:
        assert str(shape) in str(found[0].message) and "channel_axis=-1" in str(found[0].message)
        assert found[0].filename == __file__ and issubclass(korvu.ChannelWarning, UserWarning)


@pytest.mark.parametrize("shape, channel_axis, error, words", [
    ((4, 5, 3), 3, ValueError, r"channel_axis=3 .*\(4, 5, 3\)"),
    ((4, 5, 3), -4, ValueError, r"channel_axis=-4 .*\(4, 5, 3\)"),
    ((4, 5), -1, ValueError, r"spatial axes.*\(4, 5\)"),
    ((2, 2, 2, 2, 2), 0, ValueError, r"spatial axes.*\(2, 2, 2, 2, 2\)"),
    ((4, 5, 0), -1, ValueError, r"\(4, 5, 0\) has no channels"),
    ((4, 5, 65), -1, ValueError, r"65 channels.*at most 64"),
    ((4, 5, 3), 1.0, TypeError, "integer or None"),
    ((4, 5, 3), "-1", TypeError, "integer or None"),
])
def test_channel_axis_refusals_name_the_shape(shape, channel_axis, error, words):
    with pytest.raises(error, match=words):
        korvu.segment(np.zeros(shape, np.uint8), channel_axis=channel_axis)


def test_the_largest_channel_count_segments():
    image = np.random.default_rng(5).integers(0, 3, (4, 5, korvu._convert.MAX_CHANNELS)).astype(np.uint8)
    seg = korvu.segment(image, channel_axis=-1)
    assert seg.means.shape == (seg.n_regions + 1, 64)


def test_one_conversion_for_all_channels():
    """levels and value_range apply to every channel alike: a channel above
    levels is refused, and so is a float channel outside value_range."""
    image = np.zeros((4, 5, 3), np.uint16)
    image[..., 2] = 5000
    with pytest.raises(ValueError, match="from 0 to 5000"):
        korvu.segment(image, levels=4096, channel_axis=-1)
    floats = np.zeros((4, 5, 2))
    floats[..., 1] = 2.0
    with pytest.raises(ValueError, match=r"20 of the image's values lie outside value_range=\(0, 1\).* 0 to 2;"):
        korvu.segment(floats, value_range=(0.0, 1.0), channel_axis=-1)
    seg = korvu.segment(floats / 2, channel_axis=-1)
    assert seg.means[1:].tolist() == [[0.0, 1.0]]


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 2), (2, 0, 3, 3)])
def test_images_without_pixels(shape):
    seg = korvu.segment(np.zeros(shape, np.uint8), channel_axis=-1)
    assert seg.n_regions == 0 and seg.labels.shape == shape[:-1] and seg.means.shape == (1, shape[-1])
    assert seg.mean_image().shape == shape


# ------------------------------------------------------- the result and many images

@pytest.mark.parametrize("copy_of", [lambda s: pickle.loads(pickle.dumps(s)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_colour_result_survives_pickle_and_copy(copy_of):
    seg = korvu.segment(photo_like((12, 3, 14), 3, np.int16), channel_axis=1)
    again = copy_of(seg)
    assert repr(again) == repr(seg) and "channels=3" in repr(seg) and again.channel_axis == 1
    assert np.array_equal(again.mean_image(), seg.mean_image()) and again.mean_image().shape == (12, 3, 14)


def test_segment_many_in_colour_with_progress():
    images = [photo_like((30, 40, 3), k, np.uint8) for k in range(5)]
    calls = []
    many = korvu.segment_many(images, 16.0, threads=3, channel_axis=-1,
                              progress=lambda done, total: calls.append((done, total)))
    for image, seg in zip(images, many):
        alone = korvu.segment(image, 16.0, channel_axis=-1)
        assert np.array_equal(seg.labels, alone.labels) and np.array_equal(seg.means, alone.means, equal_nan=True)
    assert calls and all(0 <= done <= total for done, total in calls)


def test_a_progress_error_stops_a_colour_segmentation():
    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        korvu.segment(photo_like((64, 64, 3), 1, np.uint8), channel_axis=-1, progress=stop)
