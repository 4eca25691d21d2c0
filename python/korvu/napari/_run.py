"""What the widget runs off the UI thread: a layer's array segmented through
korvu.Segmenter, as one image or volume, or slice by slice on threads, with
the Segmenters kept between runs so that a new Q only sweeps."""

from __future__ import annotations

import math
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import korvu
from korvu import _convert as rules

# The Segmenters of a layer of at most this many pixels are kept between
# runs (about 9 to 13 bytes per pixel); a larger layer is prepared afresh
# for every run and its Segmenters closed after it.
KEEP_PIXELS = 2**26


class Cancelled(Exception):
    """Raised from the progress callback to stop a segmentation whose settings are outdated."""


@dataclass(frozen=True)
class Settings:
    """The controls of the widget at one moment."""

    q: float = 32.0
    levels: int | str | None = None   # None: the dtype's levels; "range": the data's; or a number
    min_size: int | None = None
    spatial_ndim: int = 2             # 2: every 2-D slice on its own; 3: every 3-D volume
    colour: bool = False              # the last axis holds the channels (an RGB layer)
    means: bool = False               # also the image of the region means
    regions: int | None = None        # instead of q: about this many regions (in each slice)


@dataclass(frozen=True)
class Note:
    """A warning the segmentation raised: its category, its text (that of the
    first slice that raised it) and how many of the layer's slices raised one."""

    category: type[Warning]
    text: str
    slices: int
    of_slices: int


@dataclass
class Outcome:
    """The labels of the whole layer (every region its own label), on request
    the region means, the Q of each slice, and the warnings raised on the way."""

    labels: np.ndarray
    means: np.ndarray | None
    n_regions: int
    seconds: float
    notes: list[Note] = field(default_factory=list)
    qs: list[float] = field(default_factory=list)


class Kept:
    """The Segmenters of one layer's slices for one set of options, built as
    the slices are first segmented, with the warnings their construction
    raised and the slices' masks. Holds the layer's array and mask, so that
    the identities in its key stay theirs while it lives."""

    def __init__(self, key: tuple[Any, ...], data: Any, mask: Any, masks: list[np.ndarray] | None,
                 n_slices: int) -> None:
        self.key = key
        self.masks = masks
        self._held = (data, mask)
        self.segmenters: list[korvu.Segmenter | None] = [None] * n_slices
        self.raised: list[list[tuple[type[Warning], str]]] = [[] for _ in range(n_slices)]

    def close(self) -> None:
        """Gives back the memory of every Segmenter."""
        for k, segmenter in enumerate(self.segmenters):
            if segmenter is not None:
                segmenter.close()
                self.segmenters[k] = None
        self._held = (None, None)


class Keeper:
    """What one run leaves for the next: the Segmenters of the layer it
    segmented. The widget runs one segmentation at a time and touches the
    keeper between runs only, so it needs no lock."""

    def __init__(self) -> None:
        self.kept: Kept | None = None

    def close(self) -> None:
        if self.kept is not None:
            self.kept.close()
            self.kept = None


def key_of(layer_id: int, data: Any, mask: Any, settings: Settings) -> tuple[Any, ...]:
    """What kept Segmenters were built for: the layer, its array and mask
    (by identity) and the options fixed at construction."""
    return (layer_id, id(data), id(mask), settings.levels, settings.spatial_ndim, settings.colour)


def segment_array(data: Any, mask: Any, settings: Settings, cancel: threading.Event,
                  report: Callable[[float], object], keeper: Keeper | None = None,
                  key: tuple[Any, ...] = ()) -> Outcome:
    """Segments `data` (an array of the layer's shape) with `settings`.

    Axes before the last `settings.spatial_ndim` spatial ones (and the
    channel axis of a colour layer) are a stack: each slice is segmented
    alone, on up to as many threads as the process may use, and its labels
    are offset so that every region of the stack has its own label. `mask`
    (true where segmented) has the spatial shape of the layer or of one
    slice. `report(fraction)` is called from the segmenting threads; once
    `cancel` is set the next progress check raises `Cancelled`.

    The Segmenters the keeper holds are used when they were built for `key`
    (see key_of), and closed otherwise. Those built for this run stay in the
    keeper, cancelled or not, when the layer has at most KEEP_PIXELS pixels;
    a larger layer's are closed once used.
    """
    start = time.perf_counter()
    keeper = keeper if keeper is not None else Keeper()
    image = np.asarray(data)
    channels = 1 if settings.colour else 0
    n_stack = image.ndim - channels - settings.spatial_ndim
    if n_stack < 0:
        raise ValueError(f"a layer of shape {image.shape} has fewer than {settings.spatial_ndim} spatial axes"
                         + (" beside its colour axis" if channels else ""))
    stack_shape = image.shape[:n_stack]
    spatial_shape = image.shape[n_stack:image.ndim - channels]
    slices = list(np.ndindex(stack_shape))
    if keeper.kept is not None and keeper.kept.key != key:
        keeper.close()
    keep = math.prod(image.shape[:image.ndim - channels]) <= KEEP_PIXELS
    if keeper.kept is None:
        keeper.kept = Kept(key, data, mask, _masks(mask, stack_shape, spatial_shape), len(slices))
    kept = keeper.kept
    options = _options(image, settings) if None in kept.segmenters else {}
    fractions = [0.0] * len(slices)
    raised: list[list[tuple[type[Warning], str]]] = [[] for _ in slices]
    by: dict[str, Any] = {"q": settings.q} if settings.regions is None else {"regions": settings.regions}

    def watch(k: int) -> Callable[[int, int], None]:
        def progress(done: int, total: int) -> None:
            if cancel.is_set():
                raise Cancelled
            fractions[k] = done / total if total else 1.0
            report(sum(fractions) / len(fractions))
        return progress

    def run(k: int) -> korvu.Segmentation:
        if cancel.is_set():
            raise Cancelled
        segmenter = kept.segmenters[k]
        if segmenter is None:
            extra: dict[str, Any] = {} if kept.masks is None else {"mask": kept.masks[k]}
            with kept_warnings(kept.raised[k]):
                segmenter = korvu.Segmenter(image[slices[k]], **options, **extra)
            kept.segmenters[k] = segmenter
        try:
            with kept_warnings(raised[k]):
                return segmenter.segment(**by, min_size=settings.min_size, progress=watch(k))
        finally:
            if not keep:
                segmenter.close()
                kept.segmenters[k] = None

    try:
        if len(slices) == 1:
            results = [run(0)]
        else:
            workers = min(len(slices), rules.available_cores())
            with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="korvu-napari") as pool:
                futures = [pool.submit(run, k) for k in range(len(slices))]
                try:
                    results = [future.result() for future in futures]
                except BaseException:
                    cancel.set()  # the other slices stop at their next progress check
                    raise
        if cancel.is_set():
            raise Cancelled
        labels = _joined_labels(results, kept.masks, stack_shape, spatial_shape)
        means = None
        if settings.means:
            means = np.stack([r.mean_image() for r in results]).reshape(image.shape)
        notes = notes_of([built + during for built, during in zip(kept.raised, raised)])
    finally:
        if not keep:
            keeper.close()
    return Outcome(labels, means, sum(r.n_regions for r in results), time.perf_counter() - start, notes,
                   [r.q for r in results])


def notes_of(raised: list[list[tuple[type[Warning], str]]]) -> list[Note]:
    """One note per category of warning, in the order first raised, from the
    warnings of each slice."""
    first: dict[type[Warning], str] = {}
    count: dict[type[Warning], int] = {}
    for of_slice in raised:
        for category in dict.fromkeys(category for category, _text in of_slice):
            count[category] = count.get(category, 0) + 1
        for category, text in of_slice:
            first.setdefault(category, text)
    return [Note(category, text, count[category], len(raised)) for category, text in first.items()]


# Warnings raised on a thread inside kept_warnings go to that thread's list
# instead of being shown. warnings.catch_warnings cannot do this: it swaps
# process-wide state, which the segmenting threads would restore in the
# wrong order. One hook serves every thread; it is installed while any
# thread keeps warnings, with a filter that lets every warning through
# (a warning the registry of "default" has seen once would be lost).
_hook_lock = threading.Lock()
_hook_users = 0
_shown_before: Any = warnings.showwarning
_ALWAYS = ("always", None, Warning, None, 0)
_thread = threading.local()


def _keep_or_show(message: Any, category: type[Warning], filename: str, lineno: int,
                  file: Any = None, line: Any = None) -> None:
    kept = getattr(_thread, "kept", None)
    if kept is None:
        _shown_before(message, category, filename, lineno, file, line)
    else:
        kept.append((category, str(message)))


@contextmanager
def kept_warnings(into: list[tuple[type[Warning], str]]) -> Iterator[None]:
    """Appends (category, text) of every warning raised on this thread in the block to `into`."""
    global _hook_users, _shown_before
    with _hook_lock:
        if _hook_users == 0:
            if warnings.showwarning is not _keep_or_show:
                _shown_before = warnings.showwarning
            warnings.filters.insert(0, _ALWAYS)  # type: ignore[attr-defined]
            warnings._filters_mutated()  # type: ignore[attr-defined]
            warnings.showwarning = _keep_or_show
        _hook_users += 1
    outer = getattr(_thread, "kept", None)
    _thread.kept = into
    try:
        yield
    finally:
        _thread.kept = outer
        with _hook_lock:
            _hook_users -= 1
            if _hook_users == 0:
                try:
                    warnings.filters.remove(_ALWAYS)  # type: ignore[attr-defined]
                except ValueError:  # resetwarnings() has removed it
                    pass
                warnings._filters_mutated()  # type: ignore[attr-defined]
                if warnings.showwarning is _keep_or_show:
                    warnings.showwarning = _shown_before


def _options(image: np.ndarray, settings: Settings) -> dict[str, Any]:
    """The keyword arguments of korvu.Segmenter; those left at their defaults are not passed."""
    options: dict[str, Any] = {}
    if settings.colour:
        options["channel_axis"] = -1
    if settings.levels is not None:
        options["levels"] = settings.levels
    if image.dtype.kind == "f" and image.size:
        # One mapping for every slice, from the layer's values (NaN left out;
        # the library refuses NaN and infinities with what to do).
        low, high = float(np.fmin.reduce(image, axis=None)), float(np.fmax.reduce(image, axis=None))
        extremes = (low, high) if math.isfinite(low) and math.isfinite(high) else None
        options["value_range"] = rules.layer_value_range(image.dtype, extremes)
    return options


def _masks(mask: Any, stack_shape: tuple[int, ...], spatial_shape: tuple[int, ...]) -> list[np.ndarray] | None:
    if mask is None:
        return None
    given = np.asarray(mask)
    if given.shape in (spatial_shape, stack_shape + spatial_shape):
        inside = rules.checked_mask(given, given.shape, hint="paint the mask with one label, or take a bool layer")
    else:
        inside = given
    if inside.shape == spatial_shape:
        return [inside] * int(np.prod(stack_shape, dtype=np.int64))
    if inside.shape == stack_shape + spatial_shape:
        return [inside[index] for index in np.ndindex(stack_shape)]
    raise ValueError(f"the mask has shape {inside.shape}; it needs the shape of the image, "
                     f"{stack_shape + spatial_shape}, or of one slice, {spatial_shape}")


def _joined_labels(results: list[korvu.Segmentation], masks: list[np.ndarray] | None,
                   stack_shape: tuple[int, ...], spatial_shape: tuple[int, ...]) -> np.ndarray:
    """The labels of every slice in one array, each slice's regions numbered
    after the previous slice's; 0 outside the mask. The array is writable, so
    that the Labels layer can be painted."""
    if len(results) == 1:
        labels = results[0].labels.reshape(stack_shape + spatial_shape)
        return labels if labels.flags.writeable else labels.copy()
    total = sum(r.n_regions for r in results)
    labels = np.empty(stack_shape + spatial_shape, rules.labels_dtype(total))
    offset = 0
    for k, (index, result) in enumerate(zip(np.ndindex(stack_shape), results)):
        labels[index] = result.labels
        labels[index] += offset
        if masks is not None:
            labels[index][~masks[k]] = 0
        offset += result.n_regions
    return labels
