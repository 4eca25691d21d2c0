"""What the widget runs off the UI thread: a layer's array segmented by
korvu.segment, as one image or volume, or slice by slice on threads."""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np

import korvu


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


@dataclass
class Outcome:
    """The labels of the whole layer (every region its own label) and, on request, the region means."""

    labels: np.ndarray
    means: np.ndarray | None
    n_regions: int
    seconds: float


def segment_array(data: Any, mask: Any, settings: Settings, cancel: threading.Event,
                  report: Callable[[float], object]) -> Outcome:
    """Segments `data` (an array of the layer's shape) with `settings`.

    Axes before the last `settings.spatial_ndim` spatial ones (and the
    channel axis of a colour layer) are a stack: each slice is segmented
    alone, on up to as many threads as the process may use, and its labels
    are offset so that every region of the stack has its own label. `mask`
    (true where segmented) has the spatial shape of the layer or of one
    slice. `report(fraction)` is called from the segmenting threads; once
    `cancel` is set the next progress check raises `Cancelled`.
    """
    start = time.perf_counter()
    image = np.asarray(data)
    channels = 1 if settings.colour else 0
    n_stack = image.ndim - channels - settings.spatial_ndim
    if n_stack < 0:
        raise ValueError(f"a layer of shape {image.shape} has fewer than {settings.spatial_ndim} spatial axes"
                         + (" beside its colour axis" if channels else ""))
    stack_shape = image.shape[:n_stack]
    spatial_shape = image.shape[n_stack:image.ndim - channels]
    options = _options(image, settings)
    masks = _masks(mask, stack_shape, spatial_shape)
    slices = list(np.ndindex(stack_shape))
    fractions = [0.0] * len(slices)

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
        extra: dict[str, Any] = {} if masks is None else {"mask": masks[k]}
        return korvu.segment(image[slices[k]], settings.q, progress=watch(k), **options, **extra)

    if len(slices) == 1:
        results = [run(0)]
    else:
        workers = min(len(slices), max(1, len(os.sched_getaffinity(0))))
        with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="korvu-napari") as pool:
            futures = [pool.submit(run, k) for k in range(len(slices))]
            try:
                results = [future.result() for future in futures]
            except BaseException:
                cancel.set()  # the other slices stop at their next progress check
                raise
    if cancel.is_set():
        raise Cancelled
    labels = _joined_labels(results, masks, stack_shape, spatial_shape)
    means = None
    if settings.means:
        means = np.stack([r.mean_image() for r in results]).reshape(image.shape)
    return Outcome(labels, means, sum(r.n_regions for r in results), time.perf_counter() - start)


def _options(image: np.ndarray, settings: Settings) -> dict[str, Any]:
    """The keyword arguments of korvu.segment; those left at their defaults are not passed."""
    options: dict[str, Any] = {}
    if settings.colour:
        options["channel_axis"] = -1
    if settings.levels is not None:
        options["levels"] = settings.levels
    if settings.min_size:
        options["min_size"] = settings.min_size
    if image.dtype.kind == "f" and image.size:
        # One mapping for every slice: the layer's own range.
        low, high = float(np.nanmin(image)), float(np.nanmax(image))
        options["value_range"] = (low, high if high > low else low + 1.0)
    return options


def _masks(mask: Any, stack_shape: tuple[int, ...], spatial_shape: tuple[int, ...]) -> list[np.ndarray] | None:
    if mask is None:
        return None
    inside = np.asarray(mask) != 0
    if inside.shape == spatial_shape:
        return [inside] * int(np.prod(stack_shape, dtype=np.int64))
    if inside.shape == stack_shape + spatial_shape:
        return [inside[index] for index in np.ndindex(stack_shape)]
    raise ValueError(f"the mask has shape {inside.shape}; it needs the shape of the image, "
                     f"{stack_shape + spatial_shape}, or of one slice, {spatial_shape}")


def _joined_labels(results: list[korvu.Segmentation], masks: list[np.ndarray] | None,
                   stack_shape: tuple[int, ...], spatial_shape: tuple[int, ...]) -> np.ndarray:
    """The labels of every slice in one array, each slice's regions numbered
    after the previous slice's; 0 outside the mask."""
    if len(results) == 1:
        return results[0].labels.reshape(stack_shape + spatial_shape)
    total = sum(r.n_regions for r in results)
    labels = np.empty(stack_shape + spatial_shape, np.int32 if total <= np.iinfo(np.int32).max else np.int64)
    offset = 0
    for k, (index, result) in enumerate(zip(np.ndindex(stack_shape), results)):
        labels[index] = result.labels
        labels[index] += offset
        if masks is not None:
            labels[index][~masks[k]] = 0
        offset += result.n_regions
    return labels
