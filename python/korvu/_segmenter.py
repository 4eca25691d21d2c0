"""korvu.Segmenter: one image segmented at many Q from one visiting order."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from types import TracebackType
from typing import Any, Literal

import numpy.typing as npt

from . import _engine
from ._convert import (WayBack, available_cores, check_progress, checked_min_size, checked_q, checked_regions,
                       checked_threads, prepare_warned)
from ._segmentation import Segmentation

Progress = Callable[[int, int], object]

# The search for a region count: the Q it may try, and the sweeps it takes at most.
_LEAST_Q = 2.0**-40
_MOST_SWEEPS = 16
# The search stops once a count is within this share of the one wanted
# (rounded down: the count itself below 34), or its bracket of Q is this
# narrow (a ratio): the count then jitters by about as much from one Q to
# the next.
_CLOSE_ENOUGH = 0.03
_NARROWEST_BRACKET = 1.01
# Photographs have about this many regions per pixel at Q = 32 (from 0.4
# to 0.8 %, grey and colour): the search starts where that puts the count.
_REGIONS_PER_PIXEL_AT_32 = 0.006
_FIRST_Q = 32.0


class Segmenter:
    """One image prepared for segmentations at many values of Q.

    The pixels are checked and converted once, and the order in which the
    pairs of adjacent pixels are visited (which does not depend on Q) is
    built once; every `segment` call then sets the regions up afresh and
    sweeps that order, without the copy and the sort of a `korvu.segment`
    call. Each result is bit for bit the one ``korvu.segment(image, q,
    ...)`` gives with the same options.

    Between segmentations the Segmenter holds the converted pixels (1, 2 or
    4 bytes per pixel and channel), the mask (1 byte per pixel, if any) and
    the visiting order (4 bytes per pair while every pair id fits 32 bits,
    5 or 8 beyond: at most 8 bytes per pixel of an image, 12 of a volume, less
    the pairs of equal neighbours, which it leaves out). A ``uint8`` image
    takes at most 9 bytes per pixel. A segmentation also takes the region
    records (16 bytes per pixel in grey, 32 in RGB, 8 plus 8 per channel
    otherwise)
    while it runs; they then go to the memory the library keeps for the
    next segmentation, which `korvu.release_memory` gives back.

    Use it from one thread at a time: a call while another thread's call
    runs raises RuntimeError, never a wrong result. `close` (or the end of
    a ``with`` block) gives its memory back at once.

    Parameters
    ----------
    image : array_like
        As `korvu.segment` takes it: 2D or 3D, any integer, bool or float
        dtype, a masked array's masked pixels left out.
    channel_axis, mask, levels, value_range : optional
        As for `korvu.segment`, fixed for every segmentation.
    threads : int or None, optional
        The threads that copy the image, build the order and sweep, as
        `threads` of `korvu.segment`; by default (None) the cores this
        process may run on. Results are the same on any number.

    Raises
    ------
    TypeError, ValueError
        As `korvu.segment`, for the image and these options.

    Warns
    -----
    LevelsWarning, ChannelWarning
        As `korvu.segment`, once, here.

    See Also
    --------
    segment : one segmentation; with a list of Q, or ``regions=``, it runs
        through a Segmenter.

    Examples
    --------
    >>> import numpy as np
    >>> import korvu
    >>> image = np.zeros((8, 8), np.uint8)
    >>> image[:, 4:] = 60
    >>> image[4:, :4] = 20
    >>> with korvu.Segmenter(image) as segmenter:
    ...     print([segmenter.segment(q).n_regions for q in (0.01, 100.0)])
    [1, 3]

    The segmentation whose region count is closest to the one asked for,
    and the Q it took:

    >>> with korvu.Segmenter(image) as segmenter:
    ...     result = segmenter.segment(regions=2)
    >>> result.n_regions, 0.01 < result.q < 100.0
    (2, True)
    """

    def __init__(self, image: npt.ArrayLike, *, channel_axis: int | None = None,
                 mask: npt.ArrayLike | None = None, levels: int | Literal["range"] | None = None,
                 value_range: tuple[float, float] | None = None, threads: int | None = None) -> None:
        self._setup(image, channel_axis, mask, levels, value_range, threads, None)

    def _setup(self, image: npt.ArrayLike, channel_axis: Any, mask: Any, levels: Any, value_range: Any,
               threads: Any, progress: Progress | None) -> None:
        self._lock = threading.Lock()
        self._sweeper: Any = None
        n_threads = min(checked_threads(threads), available_cores())
        prepared = prepare_warned(image, levels, value_range, mask, channel_axis)
        self._way: WayBack | None = prepared.way_back
        self._inside = prepared.inside
        self._levels = prepared.levels
        self._spatial_shape = prepared.spatial_shape
        self._closed = False
        if self._inside == 0:
            return
        pixels = prepared.pixels
        origin = 0 if prepared.is_float else int(prepared.origin)
        # One channel is the grey segmentation (the same engine either way), with the grey table.
        colour = prepared.channel_axis is not None and pixels.shape[-1] > 1
        self._sweeper = _engine.Sweeper(pixels[..., 0] if prepared.channel_axis is not None and not colour else pixels,
                                        prepared.levels, prepared.shift, origin, prepared.mask, progress, n_threads,
                                        colour=colour)

    def segment(self, q: float | None = None, *, regions: int | None = None, min_size: int | None = None,
                progress: Progress | None = None) -> Segmentation:
        """Segments the image at complexity `q`, or with about `regions` regions.

        Parameters
        ----------
        q : float, optional
            The complexity parameter, as for `korvu.segment`. Exactly one
            of `q` and `regions` is given.
        regions : int, optional
            The number of regions wanted, 1 ... the number of pixels
            segmented: the result is the segmentation, among the Q the
            search tries, whose region count is closest to it (ties: the
            larger Q); its `q` is the Q it took. The search sweeps first at
            the Q where photographs have about that many regions (Q = 32
            gives about one region per 170 pixels), then steps on a model
            of the count as a power of Q,
            fitted to the last two counts, within the bracket of Q once
            counts lie on both sides: usually 2 to 6 sweeps, never
            more than 16 (one more to label the result when the best was
            not the last swept). It stops at a count within 3 % of
            `regions` (rounded down: below 34, the count itself), which it
            reaches on photographs; where
            the count jumps past it from one Q to the next, at the closest
            of the two. A count that no Q reaches (fewer regions than the
            mask has connected parts, more than the image's runs of equal
            pixels) gives the nearest reachable.
        min_size : int, optional
            As for `korvu.segment`; with `regions`, the count is that after
            the small regions merge.
        progress : callable, optional
            As for `korvu.segment`: ``progress(done, total)`` over the
            whole call, the search's sweeps included.

        Returns
        -------
        Segmentation
            As `korvu.segment` gives it; its `q` the Q used.

        Raises
        ------
        TypeError
            Neither or both of `q` and `regions`, a `regions` that is not an
            integer, and as `korvu.segment`.
        ValueError
            A `regions` below 1 or above the number of pixels segmented, and
            as `korvu.segment`.
        RuntimeError
            While another thread uses this Segmenter, or after `close`.
        """
        if (q is None) == (regions is None):
            raise TypeError("give exactly one of q and regions")
        check_progress(progress)
        smallest = checked_min_size(min_size)
        if regions is not None:
            wanted = checked_regions(regions, self._inside)
            with self._use():
                return self._search(wanted, smallest, progress)
        value = checked_q(q)
        with self._use():
            return self._segment_at(value, smallest, _Meter(progress, 1))

    def close(self) -> None:
        """Gives back the copy of the image and the order; later calls raise RuntimeError."""
        with self._use(closing=True):
            self._closed = True
            if self._sweeper is not None:
                self._sweeper.close()
                self._sweeper = None
            self._way = None

    @property
    def closed(self) -> bool:
        """Whether `close` has been called."""
        return self._closed

    def __enter__(self) -> Segmenter:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"shape={self._spatial_shape}"
        return f"Segmenter({state})"

    @contextmanager
    def _use(self, closing: bool = False) -> Iterator[None]:
        if not self._lock.acquire(blocking=False):
            raise RuntimeError("Segmenter is in use by another thread")
        try:
            if self._closed and not closing:
                raise RuntimeError("Segmenter is closed")
            yield
        finally:
            self._lock.release()

    def _result(self, arrays: tuple[Any, ...] | None, q: float) -> Segmentation:
        assert self._way is not None
        return Segmentation._of_engine(arrays, q, self._way)

    def _segment_at(self, q: float, smallest: int, meter: _Meter) -> Segmentation:
        if self._sweeper is None:
            meter.finish()
            return self._result(None, q)
        work = self._sweeper.count_work(smallest > 1) + self._sweeper.label_work()
        arrays = self._sweeper.segment(q, smallest, meter.stage(work))
        meter.finish()
        return self._result(arrays, q)

    def _segment_each(self, qs: list[float], smallest: int, meter: _Meter) -> list[Segmentation]:
        """One segmentation per Q, in one stage of `meter`: on a team, as
        many Q at once as it has threads."""
        if self._sweeper is None:
            return [self._result(None, q) for q in qs]
        arrays = self._sweeper.segment_many(qs, smallest, meter.stage(0))
        return [self._result(a, q) for a, q in zip(arrays, qs)]

    def _search(self, wanted: int, smallest: int, progress: Progress | None) -> Segmentation:
        """The segmentation among those the search tries whose count is closest to `wanted`."""
        meter = _Meter(progress, _MOST_SWEEPS + 1)
        if self._sweeper is None:
            meter.finish()
            return self._result(None, _FIRST_Q)
        sweeper = self._sweeper
        count_work = sweeper.count_work(smallest > 1)
        label_work = sweeper.label_work()
        most_q = 4.0 * float(self._levels) ** 2

        def count(q: float) -> int:
            return int(sweeper.count(q, smallest, meter.stage(count_work)))

        first = _FIRST_Q * wanted / (_REGIONS_PER_PIXEL_AT_32 * self._inside)
        tried = search_q(count, wanted, first, _LEAST_Q, most_q)
        best_q = closest(tried, wanted)
        if best_q == tried[-1][0]:
            arrays = sweeper.label(meter.stage(label_work))
        else:
            arrays = sweeper.segment(best_q, smallest, meter.stage(count_work + label_work))
        meter.finish()
        return self._result(arrays, best_q)


def search_q(count: Callable[[float], int], wanted: int, first: float, least: float, most: float,
             most_sweeps: int = _MOST_SWEEPS) -> list[tuple[float, int]]:
    """The (Q, count) pairs a search for `wanted` regions tries, in order.

    The count grows with Q roughly as a power of it: each step goes to the Q
    where the line through the last two points (in log Q and log count; of
    slope 1 at first) meets the count wanted. Once counts lie on both sides
    of it, a step that would leave the bracket between them interpolates
    between the bracket's ends instead. A step after one that left the
    count as it was goes twice as far. Stops at a count within 3 % of the
    one wanted (rounded down), at a bracket narrower than a ratio of 1.01,
    at either end of [least, most], or after `most_sweeps` sweeps.
    """
    tried: list[tuple[float, int]] = []
    below: tuple[float, int] | None = None  # the largest Q with fewer regions than wanted
    above: tuple[float, int] | None = None  # the smallest Q with more
    target = math.log(wanted)
    close_enough = int(wanted * _CLOSE_ENOUGH)
    q = min(max(first, least), most)

    def slope_of(a: tuple[float, int], b: tuple[float, int]) -> float | None:
        if a[0] == b[0] or a[1] < 1 or b[1] < 1:
            return None
        fitted = (math.log(b[1]) - math.log(a[1])) / (math.log(b[0]) - math.log(a[0]))
        return fitted if fitted > 0.05 else None

    while len(tried) < most_sweeps:
        c = count(q)
        tried.append((q, c))
        if abs(c - wanted) <= close_enough:
            break
        if c < wanted:
            if below is None or q > below[0]:
                below = (q, c)
        elif above is None or q < above[0]:
            above = (q, c)
        slope = (slope_of(tried[-2], tried[-1]) if len(tried) >= 2 else None) or 1.0
        step = (target - math.log(max(c, 1))) / slope
        if len(tried) >= 2 and tried[-2][1] == c:
            # The count did not move: at least twice the last step, the same way.
            last = math.log(q / tried[-2][0])
            if (last > 0) == (step > 0) and abs(step) < 2 * abs(last):
                step = 2 * last
        step = min(max(step, -16 * math.log(2)), 16 * math.log(2))  # at most a factor of 2^16
        following = min(max(q * math.exp(step), least), most)
        if below is not None and above is not None:
            if above[0] <= below[0] * _NARROWEST_BRACKET:
                break
            low, high = math.log(below[0]), math.log(above[0])
            margin = 0.05 * (high - low)
            if not low + margin < math.log(following) < high - margin:
                ends = slope_of(below, above)
                t = (target - math.log(max(below[1], 1))) / ends / (high - low) if ends else 0.5
                following = math.exp(low + min(max(t, 0.1), 0.9) * (high - low))
        elif following == q:
            break  # at an end of the range, and the count lies beyond it
        q = following
    return tried


def closest(tried: Sequence[tuple[float, int]], wanted: int) -> float:
    """The Q of the (Q, count) pairs whose count is closest to `wanted`, ties the larger Q."""
    return min(tried, key=lambda qc: (abs(qc[1] - wanted), -qc[0]))[0]


class _Meter:
    """Reports the progress of a call of several engine runs as one: each
    stage (an engine run) gets an equal share of the whole."""

    _SHARE = 1 << 20

    def __init__(self, progress: Progress | None, stages: int) -> None:
        self._progress = progress
        self._total = stages * self._SHARE
        self._base = 0

    def stage(self, work: int) -> Progress | None:
        if self._progress is None:
            return None
        base = self._base
        self._base = min(self._base + self._SHARE, self._total)
        user, share, total = self._progress, self._SHARE, self._total

        def report(done: int, planned: int) -> None:
            if planned > 0:
                user(base + done * share // planned, total)

        return report

    def finish(self) -> None:
        if self._progress is not None:
            self._progress(self._total, self._total)


def segment_through(image: npt.ArrayLike, qs: Sequence[float] | None, regions: int | None,
                    options: dict[str, Any], progress: Progress | None) -> Segmentation | list[Segmentation]:
    """korvu.segment with a list of Q or a region count: through one Segmenter."""
    values = None if qs is None else [checked_q(q) for q in qs]
    smallest = checked_min_size(options.pop("min_size", None))
    segmenter = Segmenter.__new__(Segmenter)
    # The Segmenter's making, then the search's sweeps or the Q's, all in one stage.
    meter = _Meter(progress, 1 + (_MOST_SWEEPS + 1 if values is None else 1))
    segmenter._setup(image, options.get("channel_axis"), options.get("mask"), options.get("levels"),
                     options.get("value_range"), options.get("threads", 1), meter.stage(1))
    with segmenter:
        if values is None:
            assert regions is not None
            wanted = checked_regions(regions, segmenter._inside)
            with segmenter._use():
                return segmenter._search(wanted, smallest, _Scaled(meter) if progress is not None else None)
        with segmenter._use():
            results = segmenter._segment_each(values, smallest, meter)
        meter.finish()
        return results


def _Scaled(outer: _Meter) -> Progress:
    """The progress of a search, within the outer meter's stages after the first."""
    assert outer._progress is not None
    user, base, total = outer._progress, outer._base, outer._total

    def report(done: int, planned: int) -> None:
        user(min(base + done * (total - base) // max(planned, 1), total), total)

    return report
