"""korvu.segment, korvu.segment_many and korvu.release_memory."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Literal, cast, overload

import numpy.typing as npt

from . import _engine
from ._convert import (available_cores, check_progress, checked_min_size, checked_q, checked_threads,
                       is_q_sequence, prepare_warned)
from ._pool import Pool
from ._segmentation import Segmentation
from ._segmenter import segment_through

Progress = Callable[[int, int], object]


@overload
def segment(image: npt.ArrayLike, q: float | None = None, *, regions: int | None = None,
            channel_axis: int | None = None, mask: npt.ArrayLike | None = None, min_size: int | None = None,
            levels: int | Literal["range"] | None = None, value_range: tuple[float, float] | None = None,
            threads: int | None = 1, progress: Progress | None = None) -> Segmentation: ...
@overload
def segment(image: npt.ArrayLike, q: Sequence[float], *, regions: None = None,
            channel_axis: int | None = None, mask: npt.ArrayLike | None = None, min_size: int | None = None,
            levels: int | Literal["range"] | None = None, value_range: tuple[float, float] | None = None,
            threads: int | None = 1, progress: Progress | None = None) -> list[Segmentation]: ...
def segment(image: npt.ArrayLike, q: float | Sequence[float] | None = None, *, regions: int | None = None,
            channel_axis: int | None = None, mask: npt.ArrayLike | None = None, min_size: int | None = None,
            levels: int | Literal["range"] | None = None, value_range: tuple[float, float] | None = None,
            threads: int | None = 1, progress: Progress | None = None) -> Segmentation | list[Segmentation]:
    """Segments a grey-level or colour image or volume into regions of homogeneous intensity.

    Every pixel starts as a region of its own; the pairs of adjacent pixels
    (4-neighbourhood in 2D, 6 in 3D) are visited once in ascending order of
    their intensity difference, and two regions merge when a statistical
    test on their means and sizes accepts them. The interpreter lock is
    released while the engine works, so other Python threads keep running.

    With `channel_axis`, every pixel holds a value per channel (colour,
    multispectral): a pair's difference is its largest channel difference,
    every region keeps a mean per channel, and two regions merge when the
    grey test (same levels, `q` and pixel count) accepts every channel. One
    channel gives the grey segmentation.

    Parameters
    ----------
    image : array_like
        A 2D image (height, width) or a 3D volume (depth, height, width) of
        bool, integer or float values, in any layout; with `channel_axis`,
        one more axis of channels. ``uint8``, ``uint16``
        and ``uint32`` are segmented as they are; bool as 0 and 1; ``int8``,
        ``int16`` and ``int32`` shifted by 2^(bits-1) onto the unsigned type
        of the same width (every difference, and so the segmentation, stays
        the same); ``int64`` and ``uint64`` as 32-bit values when every value
        fits; floats as `value_range` says. A NumPy masked array's masked pixels
        are left out, as with `mask`. An image with no pixels gives a
        Segmentation without regions.
    q : float or sequence of float, optional
        The complexity parameter, a positive number: smaller values give
        fewer, larger regions; 32 by default. A sequence of them gives a
        list of segmentations, one per Q in its order, from one visiting
        order of the pairs (see `Segmenter`): each the one its Q alone
        gives, in less time than as many calls. On several `threads`, as
        many Q are swept at once as there are threads, each with region
        records of its own while it runs (16 bytes per pixel in grey, 8
        plus 8 per channel in colour).
    regions : int, optional
        Instead of `q`: the number of regions wanted. The result is the
        segmentation, among the Q a search tries on one `Segmenter`, whose
        region count is closest to it, ties to the larger Q; its `q` is the
        Q it took. See `Segmenter.segment` for how close it gets and how
        many sweeps it takes.
    channel_axis : int, optional
        The axis of `image` that holds the channels, 1 to 64 of them
        (negative counts from the end); the other two or three axes are
        spatial. Every channel is converted alike: one shift, one
        `levels` and one `value_range` for all. By default None: grey.
    mask : array_like of bool, optional
        Of the image's (spatial) shape, true where pixels are segmented:
        bool, or two-valued, 0 where left out and one other value where
        segmented (such as 0 and 255); a mask of more values, NaN or
        another shape is refused. Only pairs of two pixels inside are
        visited, the merge test counts only the pixels inside, and the
        pixels outside get label 0. By default every pixel.
    min_size : int, optional
        After the merge sweep, one more pass over the pairs in the same order
        merges the two regions of a pair when either has fewer than
        `min_size` pixels. Afterwards no region is smaller, unless it is a
        whole connected part of the mask.
    levels : int or "range", optional
        The number of grey levels g the merge test assumes. By default the
        range of the pixel type (2^8, 2^16 or 2^32; 2^8 for bool), or 256
        for float images, as many as their 8-bit source had, so that
        ``skimage.util.img_as_float(x)`` segments exactly as `x` does (pass
        65536 for floats made from 16-bit data). An integer g (at most the
        type's range): the image
        is shifted by its smallest value (over the pixels segmented) and must
        then span fewer than g values, for example 4096 for 12-bit data in
        any integer type, signed or not. ``"range"``: g = max - min + 1. For
        float images, the number of values `value_range` is mapped onto.
    value_range : tuple of float, optional
        For float images only: (low, high) is mapped linearly onto the pixel
        values 0 ... levels - 1, rounded to nearest. Every segmented value
        must lie in it: values outside are refused, never clipped. By
        default the range scikit-image's float images hold: (0, 1) when
        every segmented value lies in [0, 1], else (-1, 1) when they lie in
        [-1, 1]; any other image needs a `value_range`. NaN and infinities
        are refused inside the mask.
    threads : int or None, optional
        The threads that segment this one image: 1 by default, None for the
        cores this process may run on. At most as many as those cores are
        taken, and fewer for small images (one per 2^18 pixels), where more
        would not be faster. The result is the same on any number of threads,
        bit for bit. Copying the pixels, joining equal neighbours, building
        the order of the pairs, the merge sweep (one thread decides the
        merges, the others look the regions of the pairs up ahead of it)
        and the labels run on all of them; see the guide's page on threads.
    progress : callable, optional
        Called on the calling thread as ``progress(done, total)``, with done
        of total units of work, about every hundredth of the work (at least
        every 2 % of it from a few thousand pixels on), never going back, and
        at its end (done == total). An exception it raises stops the
        segmentation and propagates.

    Returns
    -------
    Segmentation or list of Segmentation
        The labels (1 ... n, 0 outside the mask), the region table and the
        region-mean image; a list of them for a sequence of Q.

    Raises
    ------
    TypeError
        For an unsupported dtype (complex, object, strings), a `q` that is
        not a number, a `channel_axis`
        that is not an integer, `levels` that is
        neither an integer nor ``"range"``, a `value_range` that is not a
        pair of numbers, a `mask` that is not bool, integer or float, a `min_size`
        that is not an integer, or a `progress` that is not callable.
    ValueError
        For a shape that is not 2D or 3D (with `channel_axis`: not 3D or
        4D), a `channel_axis` out of range or of no channels or more than 64
        (the message names the shape), a mask of another shape or of
        more than two values (or NaN), a `q`
        that is not positive and finite, `levels` outside 2 ... the type's
        range or narrower than the pixels' span, a `value_range` for an
        integer image or not finite with low < high (or too wide or narrow
        for double precision), values that do not fit (64-bit integers
        beyond 32 bits without `levels`, NaN or infinite floats, floats
        outside `value_range` or, without it, outside [-1, 1]), a negative
        `min_size`, `threads` that is not a positive integer or None.
    KeyboardInterrupt
        On Ctrl-C during the segmentation; all its memory is given back.

    Warns
    -----
    LevelsWarning
        When the merge test assumes the dtype's levels, more than 256, while
        the pixels span at most a sixteenth of them (``levels="range"``
        takes them from the data).
    ChannelWarning
        When `channel_axis` is None and `image` looks like a colour image:
        three dimensions, the last of 3 or 4 and at most an eighth of each
        of the other two.

    Examples
    --------
    >>> import numpy as np
    >>> import korvu
    >>> image = np.zeros((4, 6), np.uint8)
    >>> image[:, 3:] = 200
    >>> result = korvu.segment(image)
    >>> result.n_regions
    2
    >>> result.labels
    array([[1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2]], dtype=int32)
    >>> result.sizes, result.means
    (array([ 0, 12, 12]), array([ nan,   0., 200.]))

    Pixels outside a mask get label 0, and row 0 of the table counts them:

    >>> inside = np.ones(image.shape, bool)
    >>> inside[0] = False
    >>> korvu.segment(image, mask=inside).sizes
    array([6, 9, 9])

    A colour image has one mean per region and channel:

    >>> rgb = np.zeros((4, 6, 3), np.uint8)
    >>> rgb[:, 3:] = (200, 40, 40)
    >>> result = korvu.segment(rgb, channel_axis=-1)
    >>> result.means
    array([[ nan,  nan,  nan],
           [  0.,   0.,   0.],
           [200.,  40.,  40.]])
    >>> result.mean_image().shape
    (4, 6, 3)

    Several Q at once, or a region count instead of Q:

    >>> [r.n_regions for r in korvu.segment(rgb, [0.01, 32], channel_axis=-1)]
    [1, 2]
    >>> korvu.segment(rgb, regions=2, channel_axis=-1).n_regions
    2
    """
    if regions is not None or is_q_sequence(q):
        if regions is not None and q is not None:
            raise TypeError("give q or regions, not both")
        check_progress(progress)
        options = dict(channel_axis=channel_axis, mask=mask, min_size=min_size, levels=levels,
                       value_range=value_range, threads=threads)
        qs = None if q is None else list(cast("Sequence[float]", q))
        return segment_through(image, qs, regions, options, progress)
    q = checked_q(32.0 if q is None else q)
    check_progress(progress)
    smallest = checked_min_size(min_size)
    n_threads = min(checked_threads(threads), available_cores())
    prepared = prepare_warned(image, levels, value_range, mask, channel_axis)
    if prepared.inside == 0:
        return Segmentation._of_engine(None, q, prepared.way_back)
    pixels = prepared.pixels
    origin = 0 if prepared.is_float else int(prepared.origin)
    # One channel is the grey segmentation (the same engine either way), with the grey table.
    if prepared.channel_axis is not None and pixels.shape[-1] > 1:
        arrays = _engine.segment_channels(pixels, q, prepared.levels, prepared.shift, origin, prepared.mask,
                                          smallest, progress, n_threads)
    else:
        arrays = _engine.segment(pixels if prepared.channel_axis is None else pixels[..., 0], q, prepared.levels,
                                 prepared.shift, origin, prepared.mask, smallest, progress, n_threads)
    return Segmentation._of_engine(arrays, q, prepared.way_back)


def segment_many(images: Iterable[npt.ArrayLike], q: float = 32.0, *, threads: int | None = None,
                 threads_per_image: int | None = 1, **options: Any) -> list[Segmentation]:
    """Segments many images on a pool of threads.

    Parameters
    ----------
    images : iterable of array_like
        The images, each as `segment` takes it. The iterable is read as the
        threads need more work, a few images ahead.
    q : float, optional
        The complexity parameter, as for `segment`.
    threads : int, optional
        The number of images segmented at once; by default the cores this
        process may use.
    threads_per_image : int or None, optional
        The threads that segment each of those images, as `threads` of
        `segment`: 1 by default. Up to ``threads * threads_per_image``
        threads run at once; many images keep the cores busiest with one
        thread each, and a few large ones gain from more.
    **options
        `channel_axis`, `mask`, `min_size`, `levels` and `value_range`,
        passed to `segment` for every image, and `progress`.
    progress : callable, optional
        One progress for all the images, fit for one progress bar:
        ``progress(done, total)`` with done and total the sums of each
        image's units of work (as `segment` counts them) over the images
        begun so far. done never goes back; total grows as each image
        begins, by that image's own total; the last call, once every image
        is done, has done == total. The calls come from the threads that
        segment the images, one at a time, never two at once. An exception
        it raises stops every image, as any failure does.

    Returns
    -------
    list of Segmentation
        One per image, in the order of `images`.

    Raises
    ------
    ValueError
        For `threads` or `threads_per_image` that is not a positive integer,
        and as `segment`.
    TypeError
        For an option other than these, and as `segment`.
    Exception
        The first failure of any image (or of reading `images`); the images
        not yet started are not segmented, and those in progress stop.

    Examples
    --------
    >>> import numpy as np
    >>> import korvu
    >>> images = [np.full((8, 8), v, np.uint8) for v in (0, 50, 100)]
    >>> results = korvu.segment_many(images, threads=2)
    >>> [r.n_regions for r in results]
    [1, 1, 1]
    >>> [float(r.means[1]) for r in results]
    [0.0, 50.0, 100.0]
    """
    n_threads = checked_threads(threads)
    checked_threads(threads_per_image)
    unknown = set(options) - {"channel_axis", "mask", "min_size", "levels", "value_range", "progress"}
    if unknown:
        raise TypeError(f"segment_many() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    q = checked_q(q)
    user_progress = options.pop("progress", None)
    check_progress(user_progress)
    summed = None if user_progress is None else _SummedProgress(user_progress)
    pool = Pool(n_threads)

    def run(image: npt.ArrayLike) -> Segmentation:
        counts = [0, 0]  # this image's done and total, as last reported

        def watch(done: int, total: int) -> None:
            pool.check()
            if summed is not None:
                summed.report(counts, done, total)

        return segment(image, q, threads=threads_per_image, progress=watch, **options)

    results = pool.run(run, images)
    if summed is not None:
        summed.finish()
    return results


class _SummedProgress:
    """The progress of segment_many: each image's (done, total) summed over
    the images begun, handed to one callback under a lock, so that the
    calls never overlap and their sums never go back."""

    def __init__(self, callback: Progress) -> None:
        self._callback = callback
        self._lock = threading.Lock()
        self._done = 0
        self._total = 0
        self._last: tuple[int, int] | None = None

    def report(self, counts: list[int], done: int, total: int) -> None:
        """Image `counts` (its last done and total, updated here) reached done of total."""
        with self._lock:
            self._done += done - counts[0]
            self._total += total - counts[1]
            counts[0], counts[1] = done, total
            self._last = (self._done, self._total)
            self._callback(self._done, self._total)

    def finish(self) -> None:
        """The call of the end, done == total, unless the last call was it
        (images without pixels report nothing)."""
        with self._lock:
            if self._last != (self._total, self._total) or self._done != self._total:
                self._done = self._total
                self._last = (self._total, self._total)
                self._callback(self._total, self._total)


def release_memory() -> None:
    """Gives back the memory the library keeps between segmentations.

    Each thread keeps the large arrays of its last segmentation for its next
    one (a thread gives them back when it ends). This gives back what every
    thread keeps, for instance before handing memory to other work.
    """
    _engine.release_memory()

