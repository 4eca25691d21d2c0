"""The result of a segmentation: labels and a region table."""

from __future__ import annotations

from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt
from numpy.typing import DTypeLike


class Segmentation:
    """The regions of one segmented image; immutable.

    Attributes
    ----------
    labels : numpy.ndarray
        The region of every pixel, in the image's shape: ``int32`` while the
        region count fits it, else ``int64``. Regions are numbered
        0 ... n_regions - 1 in ascending order of their first pixel in C
        order, so the numbering is the same on every machine.
    n_regions : int
        The number of regions.
    sizes : numpy.ndarray
        ``int64``, the number of pixels of every region.
    means : numpy.ndarray
        ``float64``, the exact mean of every region, in the input's values
        (shifted back for signed input, mapped back for float input): one
        per region, or with a channel axis one row per region and one column
        per channel, shape (n_regions + 1, C), row 0 for label 0.
    q : float
        The complexity parameter the image was segmented with.
    levels : int
        The number of pixel values the merge test assumed.
    channel_axis : int or None
        The axis of the input that held the channels (non-negative), or
        None for a grey image.
    """

    __slots__ = ("_labels", "_sizes", "_means", "_q", "_levels", "_offset", "_top", "_is_float", "_mean_dtype",
                 "_channel_axis")

    _labels: npt.NDArray[np.signedinteger[Any]]
    _sizes: npt.NDArray[np.int64]
    _means: npt.NDArray[np.float64]
    _q: float
    _levels: int
    _offset: float
    _top: int
    _is_float: bool
    _mean_dtype: np.dtype[Any]
    _channel_axis: int | None

    def __init__(self, labels: npt.NDArray[np.signedinteger[Any]], sizes: npt.NDArray[np.int64],
                 means: npt.NDArray[np.float64], *, q: float, levels: int, offset: float = 0.0,
                 top: int = 2**32 - 1, is_float: bool = False, mean_dtype: DTypeLike | None = None,
                 channel_axis: int | None = None) -> None:
        for array in (labels, sizes, means):
            array.flags.writeable = False
        fields = {"_labels": labels, "_sizes": sizes, "_means": means, "_q": q, "_levels": levels,
                  "_offset": offset, "_top": top, "_is_float": is_float,
                  "_mean_dtype": np.dtype(np.float64 if mean_dtype is None else mean_dtype),
                  "_channel_axis": channel_axis}
        for name, value in fields.items():
            object.__setattr__(self, name, value)

    def __reduce__(self) -> tuple[Any, ...]:
        # The default reduction restores the slots through __setattr__, which refuses:
        # rebuild through the constructor, which also makes the arrays read-only again.
        return (_rebuild, (self._labels, self._sizes, self._means, self._q, self._levels, self._offset,
                           self._top, self._is_float, self._mean_dtype, self._channel_axis))

    def __setattr__(self, name: str, value: object) -> NoReturn:
        raise AttributeError(f"Segmentation is immutable; cannot set {name!r}")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError(f"Segmentation is immutable; cannot delete {name!r}")

    @property
    def labels(self) -> npt.NDArray[np.signedinteger[Any]]:
        return self._labels

    @property
    def n_regions(self) -> int:
        return len(self._sizes) - (self._channel_axis is not None)

    @property
    def sizes(self) -> npt.NDArray[np.int64]:
        return self._sizes

    @property
    def means(self) -> npt.NDArray[np.float64]:
        return self._means

    @property
    def q(self) -> float:
        return self._q

    @property
    def levels(self) -> int:
        return self._levels

    @property
    def channel_axis(self) -> int | None:
        return self._channel_axis

    def mean_image(self, dtype: DTypeLike | None = None) -> npt.NDArray[Any]:
        """Every pixel its region's mean.

        Parameters
        ----------
        dtype : data-type, optional
            The result's dtype. By default the input's dtype (``uint8`` for a
            bool image, ``float64`` for a float image). For an integer dtype
            the means are truncated toward zero, as the input's unsigned
            pixel values (before the shift back of signed input) and capped
            at the largest of them (the running mean of a huge 32-bit region
            can drift past it): for ``uint8``, ``uint16`` and ``uint32`` input
            with the default levels this is exactly what ``korvu_srm`` gives.

        Returns
        -------
        numpy.ndarray
            An array of the image's shape, C-contiguous; with a channel axis
            each channel of every pixel its region's mean of that channel,
            the channel axis where the input had it.

        Raises
        ------
        ValueError
            If the dtype cannot hold every mean (truncated, for an integer
            dtype): ``float16`` cannot hold the means of most ``uint16`` images.
        TypeError
            If dtype is neither an integer nor a float type.
        """
        target = self._mean_dtype if dtype is None else np.dtype(dtype)
        if target.kind not in "iubf":
            raise TypeError(f"mean_image() gives integer or float images, not {target}")
        table: npt.NDArray[Any]
        low: Any
        high: Any
        if target.kind == "f":
            table = self._region_means()
            low, high = -np.finfo(target).max, np.finfo(target).max
        else:
            table = self._integer_means()
            low, high = (0, 1) if target.kind == "b" else (np.iinfo(target).min, np.iinfo(target).max)
        if table.size and (table.min() < low or table.max() > high):
            raise ValueError(
                f"the region means range over {table.min()} ... {table.max()}, beyond {target}; "
                "pass a wider dtype")
        if self._channel_axis is None:
            return table.astype(target).take(self._labels)
        return self._channel_mean_image(table.astype(target))

    def _channel_mean_image(self, table: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The mean image of a table of regions 1 ... n, one column per channel;
        label 0 (no pixels without a mask) NaN, or 0 for an integer dtype."""
        channels = table.shape[1]
        first_row = np.full((1, channels), np.nan if table.dtype.kind == "f" else 0, table.dtype)
        table = np.concatenate([first_row, table])
        axis = self._channel_axis
        shape = self._labels.shape[:axis] + (channels,) + self._labels.shape[axis:]
        out = np.empty(shape, table.dtype)
        for c in range(channels):
            out[(slice(None),) * axis + (c,)] = table[:, c].take(self._labels)
        return out

    def _region_means(self) -> npt.NDArray[np.float64]:
        """The means of the regions, without the row of label 0 of a channel table."""
        return self._means if self._channel_axis is None else self._means[1:]

    def _integer_means(self) -> npt.NDArray[np.int64]:
        means = self._region_means()
        if self._is_float:
            return np.trunc(means).astype(np.int64)
        # Exact: the means of integer input are the engine's means plus an integer offset.
        engine_means = np.minimum(means - self._offset, float(self._top))
        return np.trunc(engine_means).astype(np.int64) + np.int64(self._offset)

    def __repr__(self) -> str:
        channels = "" if self._channel_axis is None else f", channels={self._means.shape[1]}"
        return (f"Segmentation(shape={self._labels.shape}, n_regions={self.n_regions}{channels}, "
                f"q={self._q!r}, levels={self._levels})")


def _rebuild(labels: npt.NDArray[np.signedinteger[Any]], sizes: npt.NDArray[np.int64],
             means: npt.NDArray[np.float64], q: float, levels: int, offset: float, top: int, is_float: bool,
             mean_dtype: np.dtype[Any], channel_axis: int | None = None) -> Segmentation:
    """A Segmentation from the fields that Segmentation.__reduce__ gives, for pickle and copy."""
    return Segmentation(labels, sizes, means, q=q, levels=levels, offset=offset, top=top, is_float=is_float,
                        mean_dtype=mean_dtype, channel_axis=channel_axis)
