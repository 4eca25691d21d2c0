"""korvu.Segmenter and korvu.segment with many Q or a region count: every
result bit for bit what korvu.segment gives for its Q, on one thread and on
teams; the search for a region count; the refusals and misuse."""

import threading

import numpy as np
import pytest

import korvu
from korvu import _engine
from korvu._segmenter import _CLOSE_ENOUGH, closest, search_q

U8, U16, U32 = np.uint8, np.uint16, np.uint32
# Q of every kind of sweep: so large that equal neighbours are no longer
# joined up front (first, so that the order must take their pairs in),
# then few, some and many regions.
QS = [1e300, 0.5, 32.0, 1e5]


def photo_like(shape, seed, top=255):
    """Smooth patches with noise and runs of equal pixels, from 0 to `top`."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 200, tuple(-(-s // 4) for s in shape))
    for axis in range(len(shape)):
        coarse = coarse.repeat(4, axis=axis)
    values = coarse[tuple(slice(0, s) for s in shape)] + rng.integers(0, 40, shape) * (rng.random(shape) < 0.6)
    return values * (top / 240)


# Each dtype as korvu.segment takes it: (dtype, its values from photo_like's, options).
KINDS = {
    "uint8": (U8, lambda v: v.astype(U8), {}),
    "int8": (np.int8, lambda v: (v - 128).astype(np.int8), {}),
    "uint16": (U16, lambda v: (v * 200).astype(U16), {}),
    "int16": (np.int16, lambda v: (v * 100 - 9000).astype(np.int16), {"levels": "range"}),
    "uint32": (U32, lambda v: (v * 1e6).astype(U32), {}),
    "int32": (np.int32, lambda v: (v * 1e6 - 2e8).astype(np.int32), {}),
    "int64": (np.int64, lambda v: v.astype(np.int64) - 50, {"levels": 4096}),
    "bool": (bool, lambda v: v > 128, {}),
    "float32": (np.float32, lambda v: (v / 255).astype(np.float32), {"value_range": (0.0, 1.0)}),
    "float64": (np.float64, lambda v: v * 3.5 - 100, {"value_range": (-100.0, 800.0), "levels": 1000}),
}
# Spatial shape and channels (None: grey).
FORMS = {"image": ((18, 23), None), "volume": ((5, 9, 11), None), "rgb": ((17, 21), 3),
         "colour volume": ((4, 8, 9), 2), "one channel": ((16, 19), 1)}


def image_of(kind, form, seed=0):
    _, convert, options = KINDS[kind]
    shape, channels = FORMS[form]
    values = photo_like(shape if channels is None else shape + (channels,), seed)
    return convert(values), dict(options, channel_axis=None if channels is None else -1)


def assert_same(got, expected):
    assert got.labels.dtype == expected.labels.dtype
    assert np.array_equal(got.labels, expected.labels)
    assert np.array_equal(got.sizes, expected.sizes)
    assert np.array_equal(got.means, expected.means, equal_nan=True)
    assert np.array_equal(got.mean_image(), expected.mean_image())
    assert (got.q, got.levels) == (expected.q, expected.levels)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("masked", [False, True], ids=["all", "masked"])
def test_every_q_gives_what_segment_gives(kind, form, masked):
    """Every dtype, 2D and 3D, grey and colour, with and without a mask and
    min_size: a Segmenter's results and a list of Q are korvu.segment's."""
    image, options = image_of(kind, form)
    if masked:
        shape = FORMS[form][0]
        options["mask"] = np.random.default_rng(1).random(shape) < 0.8
    threads = 4 if masked else 1
    for min_size in (None, 6):
        expected = [korvu.segment(image, q, min_size=min_size, threads=threads, **options) for q in QS]
        with korvu.Segmenter(image, threads=threads, **options) as segmenter:
            for q, want in zip(QS, expected):
                assert_same(segmenter.segment(q, min_size=min_size), want)
        for got, want in zip(korvu.segment(image, QS, min_size=min_size, threads=threads, **options), expected):
            assert_same(got, want)


def test_masked_array_and_an_empty_mask():
    image, _ = image_of("uint16", "image")
    masked = np.ma.masked_array(image, mask=image > 30000)
    with korvu.Segmenter(masked) as segmenter:
        assert_same(segmenter.segment(8.0), korvu.segment(masked, 8.0))
    nothing = np.zeros(image.shape, bool)
    with korvu.Segmenter(image, mask=nothing) as segmenter:
        assert_same(segmenter.segment(8.0), korvu.segment(image, 8.0, mask=nothing))
        assert segmenter.segment(regions=1).n_regions == 0


LEVELS = {1: 256, 2: 65536, 4: 2**32}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("shape, channels", [((40, 52), None), ((7, 12, 15), None), ((36, 44), 3), ((6, 10, 12), 5)],
                         ids=["image", "volume", "rgb", "5-channel volume"])
@pytest.mark.parametrize("dtype", [U8, U16, U32])
def test_sweeps_on_teams_give_the_engines_results(dtype, shape, channels, threads):
    """The engine's sweeps, on teams whatever the image's size (with the
    sweep on the team and without), masked and not, with and without a
    least region size, one Q at a time and several at once (each on a
    thread of the team): the engine's one-call results."""
    full = shape if channels is None else shape + (channels,)
    image = photo_like(full, seed=3, top=np.iinfo(dtype).max * 0.9).astype(dtype)
    mask = (np.random.default_rng(4).random(shape) < 0.85).view(np.uint8)
    run = _engine.segment if channels is None else _engine.segment_channels
    levels = LEVELS[image.itemsize]
    for inside in (None, mask):
        for sweep in (False, True):
            sweeper = _engine.Sweeper(image, levels, 0, 0, inside, None, threads, 0, sweep, channels is not None)
            for min_size in (0, 5):
                expected = [run(image, q, levels, 0, 0, inside, min_size, None, threads, 0, sweep) for q in QS]
                # Several at once first: the order takes the pairs of equal
                # neighbours in before the sweeps of the first batch.
                for got, want in zip(sweeper.segment_many(QS + QS[:2], min_size, None), expected + expected[:2]):
                    assert_same_arrays(got, want)
                for q, want in zip(QS, expected):
                    assert sweeper.count(q, min_size, None) == len(want[1]) - 1
                    assert_same_arrays(sweeper.label(None), want)
            sweeper.close()


def assert_same_arrays(got, expected):
    for a, b in zip(got, expected, strict=True):
        assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("wanted", [1, 7, 40, 150, 250])
@pytest.mark.parametrize("min_size", [None, 4])
@pytest.mark.parametrize("form", ["image", "rgb"])
def test_regions_gives_a_close_count_and_its_q(form, wanted, min_size):
    """regions=n: the result is korvu.segment's at the Q it records, and its
    count (after the small regions merge) is near n."""
    shape, channels = FORMS[form]
    image = photo_like((48, 60) if channels is None else (48, 60, channels), seed=5).astype(U8)
    options = {"channel_axis": None if channels is None else -1}
    result = korvu.segment(image, regions=wanted, min_size=min_size, **options)
    assert_same(result, korvu.segment(image, result.q, min_size=min_size, **options))
    assert abs(result.n_regions - wanted) <= max(2, wanted // 10)


def test_regions_beyond_what_any_q_reaches():
    """A count no Q reaches gives the nearest one: one region per connected
    part of the mask, or every run of equal pixels its own region."""
    image = np.tile(np.array([[0, 0, 90, 90, 180, 250]], U8), (4, 1))
    mask = np.ones(image.shape, bool)
    mask[:, 3] = False  # two parts
    assert korvu.segment(image, regions=1, mask=mask).n_regions == 2
    assert korvu.segment(image, regions=image.size).n_regions == 4


def power_law(scale, exponent, calls):
    def count(q):
        calls.append(q)
        return max(1, round(scale * q**exponent))
    return count


@pytest.mark.parametrize("scale, exponent, wanted", [(30.0, 0.8, 1000), (5.0, 1.3, 20), (1e4, 0.5, 3),
                                                    (2.0, 1.0, 10**6), (100.0, 0.05, 150)])
def test_search_brackets_and_narrows_in_few_sweeps(scale, exponent, wanted):
    calls = []
    tried = search_q(power_law(scale, exponent, calls), wanted, 32.0, 2.0**-40, 1e12)
    assert [q for q, _ in tried] == calls and len(calls) <= 16
    best = min(abs(c - wanted) for _, c in tried)
    # The closest count any Q gives, from the inverse of the law.
    reachable = min(abs(max(1, round(scale * q**exponent)) - wanted)
                    for q in np.geomspace(2.0**-40, 1e12, 200001))
    assert best <= reachable + max(1, int(wanted * _CLOSE_ENOUGH))


def test_search_stops_at_a_step_it_cannot_cross():
    """A count that jumps over the one wanted: the search narrows the bracket
    to the jump and stops, within its bound of sweeps."""
    tried = search_q(lambda q: 10 if q < 5.0 else 30, 20, 32.0, 2.0**-40, 1e12)
    assert len(tried) <= 16 and {c for _, c in tried} == {10, 30}


@pytest.mark.parametrize("tried, wanted, q", [
    ([(1.0, 98), (2.0, 102)], 100, 2.0),
    ([(2.0, 102), (1.0, 98)], 100, 2.0),
    ([(1.0, 99), (2.0, 102), (3.0, 140)], 100, 1.0),
    ([(4.0, 100), (8.0, 100)], 100, 8.0),
])
def test_closest_count_ties_to_the_larger_q(tried, wanted, q):
    assert closest(tried, wanted) == q


def test_progress_of_many_q_and_of_a_search_runs_once_to_the_end():
    image = photo_like((64, 64), seed=2).astype(U8)
    for call in (lambda p: korvu.segment(image, [2.0, 8.0, 32.0], progress=p),
                 lambda p: korvu.segment(image, regions=50, progress=p),
                 lambda p: korvu.Segmenter(image).segment(regions=50, min_size=3, progress=p)):
        seen = []
        call(lambda done, total: seen.append((done, total)))
        assert len({t for _, t in seen}) == 1
        done = [d for d, _ in seen]
        assert done == sorted(done) and done[-1] == seen[0][1]


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.segment(), TypeError, "exactly one of q and regions"),
    (lambda s: s.segment(8.0, regions=4), TypeError, "exactly one of q and regions"),
    (lambda s: s.segment(regions=0), ValueError, r"regions must lie in 1 \.\.\. 48"),
    (lambda s: s.segment(regions=49), ValueError, r"regions must lie in 1 \.\.\. 48"),
    (lambda s: s.segment(regions=2.5), TypeError, "regions must be an integer"),
    (lambda s: s.segment(regions=True), TypeError, "regions must be an integer"),
    (lambda s: s.segment(-1.0), ValueError, "q must be a positive finite number"),
    (lambda s: s.segment(8.0, min_size=-2), ValueError, "min_size must not be negative"),
    (lambda s: s.segment(8.0, progress=3), TypeError, "progress must be a callable"),
])
def test_refusals(call, error, message):
    with korvu.Segmenter(np.arange(48, dtype=U8).reshape(6, 8)) as segmenter:
        with pytest.raises(error, match=message):
            call(segmenter)
        assert segmenter.segment(8.0).n_regions >= 1  # still of use


@pytest.mark.parametrize("call, error, message", [
    (lambda image: korvu.segment(image, 8.0, regions=3), TypeError, "q or regions, not both"),
    (lambda image: korvu.segment(image, [8.0, "x"]), TypeError, "q must be a number"),
    (lambda image: korvu.segment(image, [8.0, 0.0]), ValueError, "q must be a positive finite number"),
    (lambda image: korvu.segment(image, regions=100), ValueError, "regions must lie in 1"),
    (lambda image: korvu.Segmenter(image, threads=0), ValueError, "threads must be a positive integer"),
    (lambda image: korvu.Segmenter(image + 5.0), ValueError, r"holds 5 to 5; pass value_range"),
])
def test_segment_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call(np.zeros((6, 8), U8))


def test_closed_segmenter_refuses():
    segmenter = korvu.Segmenter(np.zeros((6, 8), U8))
    segmenter.close()
    segmenter.close()
    assert segmenter.closed
    for call in (lambda: segmenter.segment(8.0), lambda: segmenter.segment(regions=1)):
        with pytest.raises(RuntimeError, match="Segmenter is closed"):
            call()


def test_two_threads_at_once_are_refused_and_neither_result_is_wrong():
    """While one thread's segmentation runs (held in its progress call),
    another thread's call, or close(), is refused; the first finishes right."""
    image = photo_like((300, 300), seed=6).astype(U8)
    segmenter = korvu.Segmenter(image)
    running, release = threading.Event(), threading.Event()
    results = []

    def hold(done, total):
        running.set()
        release.wait()

    worker = threading.Thread(target=lambda: results.append(segmenter.segment(16.0, progress=hold)))
    worker.start()
    assert running.wait(60)
    try:
        for call in (lambda: segmenter.segment(16.0), lambda: segmenter.segment(regions=5), segmenter.close):
            with pytest.raises(RuntimeError, match="Segmenter is in use by another thread"):
                call()
    finally:
        release.set()
        worker.join()
    assert_same(results[0], korvu.segment(image, 16.0))
    assert_same(segmenter.segment(16.0), results[0])
    segmenter.close()


def test_the_copy_is_taken_at_construction():
    image = photo_like((20, 30), seed=7).astype(U8)
    expected = korvu.segment(image, 16.0)
    with korvu.Segmenter(image) as segmenter:
        image[:] = 0
        assert_same(segmenter.segment(16.0), expected)



class Stop(Exception):
    pass


@pytest.mark.parametrize("call", [lambda s, p: s.segment(16.0, progress=p),
                                  lambda s, p: s.segment(regions=40, progress=p),
                                  lambda s, p: s.segment(16.0, min_size=5, progress=p)],
                         ids=["q", "regions", "min_size"])
@pytest.mark.parametrize("colour", [False, True], ids=["grey", "colour"])
def test_a_stopped_segmentation_leaves_the_segmenter_of_use(call, colour):
    """An exception from progress (as Ctrl-C would raise) stops the sweep and
    leaves; the next segmentation is the right one."""
    image = photo_like((120, 130, 3) if colour else (120, 130), seed=9).astype(U8)
    options = {"channel_axis": -1} if colour else {}
    calls = []

    def stop_midway(done, total):
        calls.append(done)
        if done > total // 3:
            raise Stop

    with korvu.Segmenter(image, **options) as segmenter:
        with pytest.raises(Stop):
            call(segmenter, stop_midway)
        assert_same(segmenter.segment(16.0), korvu.segment(image, 16.0, **options))


@pytest.mark.parametrize("call", [lambda image: korvu.Segmenter(image),
                                  lambda image: korvu.segment(image, [4.0, 8.0]),
                                  lambda image: korvu.segment(image, regions=3)],
                         ids=["Segmenter", "list of Q", "regions"])
def test_warnings_name_the_callers_line(call):
    image = np.arange(48, dtype=U16).reshape(6, 8)  # a narrow span of 16-bit levels
    with pytest.warns(korvu.LevelsWarning) as record:
        call(image)
    assert len(record) == 1 and record[0].filename == __file__


@pytest.mark.parametrize("colour", [False, True], ids=["grey", "colour"])
def test_a_stopped_batch_of_q_on_a_team_leaves_the_sweeper_of_use(colour):
    image = photo_like((90, 100, 3) if colour else (90, 100), seed=10).astype(U8)
    run = _engine.segment_channels if colour else _engine.segment
    sweeper = _engine.Sweeper(image, 256, 0, 0, None, None, 4, 0, True, colour)

    def stop_midway(done, total):
        if done > total // 3:
            raise Stop

    with pytest.raises(Stop):
        sweeper.segment_many(QS * 3, 0, stop_midway)
    for got, want in zip(sweeper.segment_many(QS, 0, None), [run(image, q, 256, 0, 0, None, 0, None, 1) for q in QS]):
        assert_same_arrays(got, want)
