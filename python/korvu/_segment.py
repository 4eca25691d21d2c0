"""korvu.segment, korvu.segment_many and korvu.release_memory."""

from __future__ import annotations

import math
import operator
import os
import sys
import threading
import warnings
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine
from ._convert import ChannelWarning, channel_warning_text, looks_like_colour, prepare
from ._segmentation import Segmentation

Progress = Callable[[int, int], object]


def segment(image: npt.ArrayLike, q: float = 32.0, *, channel_axis: int | None = None, levels: int | None = None,
            value_range: tuple[float, float] | None = None, progress: Progress | None = None) -> Segmentation:
    """Segments a grey-level or colour image or volume into regions of homogeneous intensity.

    Every pixel starts as a region of its own; the pairs of adjacent pixels
    (4-neighbourhood in 2D, 6 in 3D) are visited once in ascending order of
    their intensity difference, and two regions merge when a statistical
    test on their means and sizes accepts them. The interpreter lock is
    released while the engine works, so other Python threads keep running.

    With `channel_axis`, every pixel holds a value per channel (colour,
    multispectral): a pair's difference is its largest channel difference,
    every region keeps one mean per channel, and two regions merge when the
    same test accepts every channel. One channel gives the grey segmentation.

    Parameters
    ----------
    image : array_like
        A 2D image (height, width) or a 3D volume (depth, height, width) of
        bool, integer or float values, in any layout; with `channel_axis`,
        one more axis holding the channels. ``uint8``, ``uint16``
        and ``uint32`` are segmented as they are; bool as 0 and 1; ``int8``,
        ``int16`` and ``int32`` shifted by 2^(bits-1) onto the unsigned type
        of the same width (every difference, and so the segmentation, stays
        the same); ``int64`` and ``uint64`` as 32-bit values when every value
        fits; floats need `value_range`. An image with no pixels gives a
        Segmentation without regions.
    q : float, optional
        The complexity parameter, a positive number: smaller values give
        fewer, larger regions.
    channel_axis : int, optional
        The axis of `image` that holds the channels (negative counts from
        the end), 1 to 64 of them; the other two or three axes are spatial.
        Every channel is converted alike: one shift, `levels` and
        `value_range` for all. By default None: a grey image, and a 3D array
        whose last axis of 3 or 4 is much shorter than the other two gets a
        `ChannelWarning`.
    levels : int, optional
        The number of pixel values g the merge test assumes, 2 <= g <= the
        range of the pixel type; every pixel value (after the shift of signed
        types) must be below it. By default the range of the type (2^8,
        2^16 or 2^32), or 65536 for float images. For example 4096 for
        12-bit data held in ``uint16``.
    value_range : tuple of float, optional
        For float images only: (low, high) is mapped linearly onto the pixel
        values 0 ... levels - 1, rounded to nearest; values outside it are
        clipped.
    progress : callable, optional
        Called on the calling thread as ``progress(done, total)``, with done
        of total neighbour pairs settled, about a hundred times per
        segmentation. An exception it raises stops the segmentation and
        propagates.

    Returns
    -------
    Segmentation
        The labels, the region table and the region-mean image.

    Raises
    ------
    TypeError
        For an unsupported dtype (complex, object, strings), a float image
        without `value_range`, a `q` that is not a number, a `channel_axis`
        that is not an integer, `levels` that is
        not an integer, a `value_range` that is not a pair of numbers, or a
        `progress` that is not callable.
    ValueError
        For a shape that is not 2D or 3D (with `channel_axis`: not 3D or
        4D), a `channel_axis` out of range, no channels or more than 64, a
        `q` that is not positive and
        finite, `levels` outside 2 ... the type's range, a `value_range` for
        an integer image or not finite with low < high, values that do not
        fit (64-bit integers beyond 32 bits, NaN or infinite floats, pixels
        at or above `levels`).
    KeyboardInterrupt
        On Ctrl-C during the segmentation; all its memory is given back.

    Warns
    -----
    ChannelWarning
        When `channel_axis` is None and `image` looks like a colour image.

    Examples
    --------
    >>> import numpy as np
    >>> import korvu
    >>> rgb = np.zeros((64, 64, 3), np.uint8)
    >>> rgb[:, 32:] = (200, 40, 40)
    >>> seg = korvu.segment(rgb, channel_axis=-1)
    >>> seg.n_regions, seg.means.shape
    (2, (3, 3))
    >>> seg.mean_image().shape
    (64, 64, 3)
    """
    q = _checked_q(q)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable progress(done, total) or None, got {progress!r}")
    if channel_axis is None:
        shape = np.shape(image)
        if looks_like_colour(shape):
            warnings.warn(channel_warning_text(shape), ChannelWarning, stacklevel=_caller_level())
    prepared = prepare(image, levels, value_range, channel_axis)
    pixels = prepared.pixels
    labels: npt.NDArray[np.signedinteger[Any]]
    sizes: npt.NDArray[np.int64]
    means: npt.NDArray[np.float64]
    if prepared.channel_axis is not None:
        labels, sizes, means = _segment_channels(pixels, q, prepared.levels, progress)
    elif pixels.size == 0:
        labels = np.zeros(pixels.shape, np.int32)
        sizes, means = np.zeros(0, np.int64), np.zeros(0, np.float64)
    else:
        labels, sizes, means = _engine.segment(pixels, q, prepared.levels, progress)
    if prepared.is_float:
        means = prepared.offset + means * prepared.step
    elif prepared.offset:
        means += prepared.offset
    return Segmentation(labels, sizes, means, q=q, levels=prepared.levels, offset=prepared.offset,
                        top=prepared.top, is_float=prepared.is_float, mean_dtype=prepared.mean_dtype,
                        channel_axis=prepared.channel_axis)


def _segment_channels(pixels: npt.NDArray[Any], q: float, levels: int, progress: Progress | None) -> tuple[
        npt.NDArray[np.signedinteger[Any]], npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The engine's colour segmentation of pixels with the channels last."""
    if pixels.size == 0:
        spatial = pixels.shape[:-1]
        return (np.zeros(spatial, np.int32), np.array([math.prod(spatial)], np.int64),
                np.full((1, pixels.shape[-1]), np.nan))
    return _engine.segment_channels(pixels, q, levels, progress)


def _caller_level() -> int:
    """The stacklevel of a warning that names the first frame outside this package."""
    level, frame = 1, sys._getframe(1)
    package = __name__.rpartition(".")[0] + "."
    while frame is not None and frame.f_globals.get("__name__", "").startswith(package):
        level, frame = level + 1, frame.f_back
    return level


def segment_many(images: Iterable[npt.ArrayLike], q: float = 32.0, *, threads: int | None = None,
                 **options: Any) -> list[Segmentation]:
    """Segments many images on a pool of threads.

    Parameters
    ----------
    images : iterable of array_like
        The images, each as `segment` takes it. The iterable is read as the
        threads need more work, a few images ahead.
    q : float, optional
        The complexity parameter, as for `segment`.
    threads : int, optional
        The number of threads; by default the cores this process may use.
    **options
        `channel_axis`, `levels`, `value_range` and `progress`, passed to
        `segment` for every image. Here `progress` is called on the thread
        that segments the image.

    Returns
    -------
    list of Segmentation
        One per image, in the order of `images`.

    Raises
    ------
    ValueError
        For `threads` that is not a positive integer, and as `segment`.
    TypeError
        For an option other than these, and as `segment`.
    Exception
        The first failure of any image (or of reading `images`); the images
        not yet started are not segmented, and those in progress stop.
    """
    n_threads = _checked_threads(threads)
    unknown = set(options) - {"channel_axis", "levels", "value_range", "progress"}
    if unknown:
        raise TypeError(f"segment_many() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    q = _checked_q(q)
    user_progress = options.pop("progress", None)
    if user_progress is not None and not callable(user_progress):
        raise TypeError(f"progress must be a callable progress(done, total) or None, got {user_progress!r}")
    stop = threading.Event()
    failures: list[BaseException] = []
    failures_lock = threading.Lock()

    def watch(done: int, total: int) -> None:
        if stop.is_set():
            raise _Stopped
        if user_progress is not None:
            user_progress(done, total)

    def run(image: npt.ArrayLike) -> Segmentation:
        if stop.is_set():
            raise _Stopped
        try:
            return segment(image, q, progress=watch, **options)
        except _Stopped:
            raise
        except BaseException as error:
            with failures_lock:
                failures.append(error)
            stop.set()
            raise

    results: list[Segmentation] = []
    pending: deque[Future[Segmentation]] = deque()
    with ThreadPoolExecutor(max_workers=n_threads, thread_name_prefix="korvu") as pool:
        try:
            for image in images:
                pending.append(pool.submit(run, image))
                while len(pending) > 2 * n_threads:
                    results.append(pending.popleft().result())
            while pending:
                results.append(pending.popleft().result())
        except BaseException:
            stop.set()
            for future in pending:
                future.cancel()
            if failures:
                raise failures[0] from None
            raise
    return results


def release_memory() -> None:
    """Gives back the memory the library keeps between segmentations.

    Each thread keeps the large arrays of its last segmentation for its next
    one (a thread gives them back when it ends). This gives back what every
    thread keeps, for instance before handing memory to other work.
    """
    _engine.release_memory()


class _Stopped(Exception):
    """Raised into a segmentation of segment_many after another image failed."""


def _checked_q(q: Any) -> float:
    # Numbers only: float() would also parse a string.
    if not (hasattr(type(q), "__float__") or hasattr(type(q), "__index__")):
        raise TypeError(f"q must be a number, got {q!r}")
    value = float(q)
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"q must be a positive finite number, got {value}")
    return value


def _checked_threads(threads: Any) -> int:
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)))
    try:
        count = operator.index(threads)  # any integer, NumPy's too; not floats or strings
    except TypeError:
        count = 0
    if isinstance(threads, bool) or count < 1:
        raise ValueError(f"threads must be a positive integer or None, got {threads!r}")
    return count
