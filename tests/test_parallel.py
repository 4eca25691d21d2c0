"""One image on several threads: the same labels, sizes and means as on one
thread, bit for bit, for every thread count and every run, in grey and in
colour; with the merge sweep on the threads as well (helpers looking the roots
up ahead) and without; progress and a stop from progress on threads."""

import math
import os

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import korvu
from korvu import _engine
from reference import deep_chain_image, deep_chain_row
from test_segmentation import WORKED, cases, shapes_2d, shapes_3d

U8, U16, U32 = np.uint8, np.uint16, np.uint32
# The thread counts and the examples of the random table; the sanitizers'
# runs (tools/sanitize.sh), many times slower, take fewer of both.
THREADS = [int(n) for n in os.environ.get("KORVU_PARALLEL_THREADS", "2 3 4 8").split()]
EXAMPLES = int(os.environ.get("KORVU_PARALLEL_EXAMPLES", "40"))
LEVELS = {1: 256, 2: 65536, 4: 2**32}


def engine_run(image, q, threads, sweep, progress=None):
    """korvu._engine on `threads` threads whatever the image's size."""
    return _engine.segment(image, q, LEVELS[image.dtype.itemsize], 0, 0, None, 0, progress, threads, 0, sweep)


def colour_run(image, q, threads, sweep, progress=None, mask=None, min_size=0):
    """The engine of channels last on `threads` threads whatever the image's size."""
    return _engine.segment_channels(image, q, LEVELS[image.dtype.itemsize], 0, 0, mask, min_size, progress, threads,
                                    0, sweep)


def assert_same_on_threads(image, q, threads=THREADS, repeats=1, run=engine_run):
    expected = run(image, q, 1, False)
    for n in threads:
        for sweep in (False, True):
            for _ in range(repeats):
                got = run(image, q, n, sweep)
                for name, a, b in zip(("labels", "sizes", "means", "running means"), expected, got):
                    assert a.dtype == b.dtype and a.shape == b.shape, (name, n, sweep)
                    assert np.array_equal(a, b, equal_nan=True), f"{name} differ on {n} threads (sweep {sweep})"


def _random(shape, dtype, seed, top=None):
    top = int(np.iinfo(dtype).max) if top is None else top
    return np.random.default_rng(seed).integers(0, top, shape, endpoint=True).astype(dtype)


def _photo_like(shape, dtype, seed):
    """Smooth patches with noise: merges and refusals mixed, most pairs touching large regions."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 200, tuple(-(-s // 12) for s in shape))
    smooth = coarse
    for axis in range(len(shape)):
        smooth = smooth.repeat(12, axis=axis)
    smooth = smooth[tuple(slice(0, s) for s in shape)]
    scale = {U8: 1, U16: 257, U32: 65537}[dtype]
    return ((smooth + rng.integers(0, 30, shape)) * scale).astype(dtype)


def _checkerboard(shape, dtype, low, high):
    return np.where(np.indices(shape).sum(axis=0) % 2 == 0, low, high).astype(dtype)


# Orders of many chunks of the sweep on threads, more than its buffers hold
# at once, and every path of the order.
CRAFTED = [
    pytest.param(_random((230, 190), U8, 1), 32.0, id="u8-random"),
    pytest.param(_random((230, 190), U16, 2), 32.0, id="u16-random"),
    pytest.param(_random((230, 190), U32, 3), 32.0, id="u32-random"),
    pytest.param(_random((180, 200), U16, 4, top=40), 32.0, id="u16-narrow-values"),
    pytest.param(_random((150, 150), U32, 5, top=2**20), 32.0, id="u32-low-digit-only"),
    pytest.param(_photo_like((240, 260), U8, 6), 32.0, id="u8-photo-like"),
    pytest.param(_photo_like((240, 260), U16, 7), 32.0, id="u16-photo-like"),
    pytest.param(_photo_like((240, 260), U32, 8), 32.0, id="u32-photo-like"),
    pytest.param(_photo_like((30, 64, 70), U16, 9), 32.0, id="u16-photo-like-volume"),
    pytest.param(_random((20, 48, 52), U8, 10), 32.0, id="u8-random-volume"),
    pytest.param(_random((20, 48, 52), U32, 11), 1.0, id="u32-random-volume"),
    pytest.param(np.full((200, 210), 77, U8), 32.0, id="flat"),
    pytest.param(np.full((12, 40, 50), 4000, U16), 32.0, id="flat-volume"),
    pytest.param(_checkerboard((200, 201), U8, 0, 255), 32.0, id="checkerboard-apart"),
    pytest.param(_checkerboard((200, 201), U16, 1000, 1003), 32.0, id="checkerboard-merging"),
    pytest.param(_checkerboard((16, 40, 41), U32, 0, 2**32 - 1), 0.0, id="checkerboard-volume-Q-zero"),
    # Every pair merges: after the first few, all pending pairs share one root.
    pytest.param(_random((210, 200), U16, 12), 0.0, id="u16-Q-zero-all-conflict"),
    pytest.param(_random((210, 200), U8, 13), 1e-300, id="u8-Q-tiny-all-conflict"),
    # One order position after the next along a single growing region.
    pytest.param(deep_chain_row(20000, U16), 32.0, id="deep-chain-row"),
    pytest.param(deep_chain_image(12, 2500, U16), 32.0, id="deep-chain-image"),
    pytest.param(np.ascontiguousarray(deep_chain_image(12, 2500, U16).T), 32.0, id="deep-chain-columns"),
    pytest.param(deep_chain_row(30000, U16).reshape(30, 40, 25), 32.0, id="deep-chain-volume"),
    # Strided and signed inputs go through the threads' private copy.
    pytest.param(_random((300, 400), U16, 14)[::2, 1::3], 32.0, id="strided"),
    pytest.param(_random((220, 200), U8, 15).view(np.int8), 32.0, id="signed"),
]


@pytest.mark.parametrize("image, q", CRAFTED)
def test_crafted_images_on_threads_match_one_thread(image, q):
    assert_same_on_threads(image, q, repeats=2)


def _channels(planes):
    return np.ascontiguousarray(np.stack(planes, axis=-1))


# Colour images: three and four channels (the engine's fixed counts) and
# others, 2-D and 3-D, every pixel width, and the inputs whose pairs all
# conflict or all tie.
COLOURED = [
    pytest.param(_random((200, 230, 3), U8, 21), 32.0, id="u8-rgb-random"),
    pytest.param(_channels([_photo_like((240, 250), U8, s) for s in (22, 23, 24)]), 32.0, id="u8-rgb-photo-like"),
    pytest.param(_channels([_photo_like((220, 230), U16, s) for s in (25, 26, 27, 28)]), 32.0,
                 id="u16-rgba-photo-like"),
    pytest.param(_channels([_photo_like((200, 210), U32, s) for s in (29, 30)]), 32.0, id="u32-two-channels"),
    pytest.param(_random((150, 170, 5), U16, 31, top=300), 32.0, id="u16-five-channels"),
    pytest.param(_channels([_photo_like((20, 50, 60), U16, s) for s in (32, 33, 34)]), 32.0, id="u16-rgb-volume"),
    pytest.param(_random((16, 40, 44, 4), U8, 35), 32.0, id="u8-rgba-random-volume"),
    pytest.param(np.full((200, 210, 3), 77, U8), 32.0, id="flat-rgb"),
    pytest.param(_channels([_checkerboard((200, 201), U16, 1000, 1003)] * 3), 32.0, id="checkerboard-rgb"),
    pytest.param(_random((210, 200, 3), U16, 36), 0.0, id="u16-rgb-Q-zero-all-conflict"),
]


@pytest.mark.parametrize("image, q", COLOURED)
def test_colour_images_on_threads_match_one_thread(image, q):
    assert_same_on_threads(image, q, repeats=2, run=colour_run)


@pytest.mark.parametrize("options", [{"mask": "random"}, {"min_size": 20}, {"mask": "random", "min_size": 5}],
                         ids=["mask", "min_size", "both"])
def test_colour_mask_and_min_size_on_threads(options):
    image = _channels([_photo_like((230, 240), U16, s) for s in (37, 38, 39)])
    if "mask" in options:
        options = {**options, "mask": (_random(image.shape[:-1], U8, 40, top=4) > 0).view(np.uint8)}
    expected = colour_run(image, 32.0, 1, False, **options)
    for n in THREADS:
        got = colour_run(image, 32.0, n, True, **options)
        for a, b in zip(expected, got):
            assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True), n


@pytest.mark.parametrize("value", [2**32 - 1, 2**31], ids=["past-2^53", "below-2^53"])
def test_equal_regions_too_large_for_exact_means_on_threads(value):
    # The join of equal neighbours gives up, on one thread and on a team
    # alike, when a region's size times its value reaches 2^53: 2^21 pixels
    # of 2^32 - 1 do, 2^21 of 2^31 do not. Stripes of other values split the
    # image between the members' stretches of rows.
    image = np.full((1600, 1400), value, U32)
    image[::7, 3::5] = 5
    assert image.size * (2**32 - 1) >= 2**53
    assert_same_on_threads(image, 32.0, threads=[4])
    # In colour, one channel past 2^53 is enough.
    assert_same_on_threads(_channels([np.full_like(image, 7), image, image // 3]), 32.0, threads=[4], run=colour_run)


@pytest.mark.parametrize("dtype, rows, q, expected", WORKED)
def test_worked_examples_on_threads(dtype, rows, q, expected):
    image = np.array(rows, dtype)
    assert_same_on_threads(image, q)
    assert_same_on_threads(image[None], q)


@pytest.mark.parametrize("dtype", [U8, U16, U32], ids=lambda d: d.__name__)
@settings(max_examples=EXAMPLES, deadline=None)
@given(data=st.data())
def test_random_images_and_volumes_on_threads(dtype, data):
    image, q = data.draw(cases(st.one_of(shapes_2d, shapes_3d), dtype))
    if not math.isfinite(q) or q <= 0:
        q = 32.0
    assert_same_on_threads(image, q, threads=[n for n in THREADS if n != 4])


@pytest.mark.parametrize("options", [{}, {"min_size": 20}, {"mask": "half"}, {"levels": "range"},
                                     {"channel_axis": 0}, {"channel_axis": 0, "mask": "half"}],
                         ids=["plain", "min_size", "mask", "levels-range", "colour", "colour-mask"])
@pytest.mark.parametrize("threads", [4, None])
def test_segment_on_threads_matches_one_thread(threads, options):
    """Through korvu.segment, large enough for the threads to be taken."""
    image = _photo_like((1024, 1100), U16, 16)
    if "channel_axis" in options:
        image = np.stack([image, _photo_like(image.shape, U16, 19), image // 2])
    if options.get("mask") == "half":
        options = {**options, "mask": _random(image.shape[-2:], U8, 17, top=3) > 0}
    expected = korvu.segment(image, 8.0, **options)
    got = korvu.segment(image, 8.0, threads=threads, **options)
    for name in ("labels", "sizes", "means"):
        assert np.array_equal(getattr(expected, name), getattr(got, name), equal_nan=True), name
    assert np.array_equal(expected.mean_image(), got.mean_image())


def test_segment_many_with_threads_per_image():
    images = [_photo_like((700, 800), U8, seed) for seed in range(3)]
    expected = [korvu.segment(image) for image in images]
    got = korvu.segment_many(images, threads=2, threads_per_image=2)
    for e, g in zip(expected, got):
        assert np.array_equal(e.labels, g.labels) and np.array_equal(e.means, g.means, equal_nan=True)


@pytest.mark.parametrize("bad", [0, -1, 1.5, "2", True])
def test_threads_must_be_positive_integers(bad):
    with pytest.raises(ValueError, match="threads"):
        korvu.segment(np.zeros((4, 4), U8), threads=bad)
    with pytest.raises(ValueError, match="threads"):
        korvu.segment_many([np.zeros((4, 4), U8)], threads_per_image=bad)


@pytest.mark.parametrize("colour", [False, True], ids=["grey", "colour"])
@pytest.mark.parametrize("sweep", [False, True], ids=["order-on-threads", "sweep-on-threads"])
def test_progress_on_threads_and_a_stop_from_it(sweep, colour):
    image = _photo_like((600, 700), U16, 18)
    run = engine_run
    if colour:
        image, run = _channels([image, image[::-1], image[:, ::-1]]), colour_run
    calls = []
    run(image, 32.0, 4, sweep, progress=lambda done, total: calls.append((done, total)))
    done = [d for d, _ in calls]
    assert done == sorted(done) and calls[-1][0] == calls[-1][1] > 0 and len(calls) > 20

    class Stop(Exception):
        pass

    def stop_halfway(done, total):
        if total and done > total // 2:
            raise Stop

    with pytest.raises(Stop):
        run(image, 32.0, 4, sweep, progress=stop_halfway)
    # Nothing of the stopped segmentation is left for the next one.
    assert_same_on_threads(image, 32.0, threads=[4], run=run)
