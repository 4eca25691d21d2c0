"""The result of a segmentation: labels and a region table."""

from __future__ import annotations

import math
import threading
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt
from numpy.typing import DTypeLike

from . import _convert


class Segmentation:
    """The regions of one segmented image.

    Made by `korvu.segment`, or from labels a user has (edited ones, or
    those of another tool) by ``Segmentation(labels, image=image)``: the
    region table is then counted from the labels and the image, and the
    Segmentation keeps copies of the arrays it is given.

    `labels`, `sizes` and `means` are ordinary writable NumPy arrays owned
    by the result: edit them in place (``labels[labels == 5] = 0``), hand
    them to ``skimage.segmentation.relabel_sequential`` or paint them in
    napari. Each attribute gives the same array every time, so edits stay.
    The region table, `n_regions` and `mean_image()` describe the
    segmentation as computed: writing into these arrays changes none of
    them, and a `means` or `sizes` read after editing `labels` still holds
    the computed regions. The first read of each makes the caller's copy
    (for `labels` 4 or 8 bytes per pixel). The attributes themselves cannot
    be rebound.

    Parameters
    ----------
    labels : array_like of int
        The region of every pixel: 1 ... n, every one of them used, and 0
        for pixels outside any region. Held as ``int32`` while the labels
        fit it, else ``int64``.
    sizes : array_like of int, optional
        The pixel count of each label 0 ... n; counted from `labels` when
        not given, and refused when given otherwise.
    means : array_like of float, optional
        The mean of each region, rows 0 ... n (row 0 unused); with a channel
        axis one column per channel. By default the means of `image` over
        each region, or NaN without an image.
    image : array_like, optional
        The image the labels segment, of their shape (with `channel_axis`,
        one more axis of channels): it gives the means, the dtype of
        `mean_image` (the image's, ``uint8`` for bool, ``float64`` for
        floats), and the values `mean_image` keeps for the pixels of label 0.
        The means of an integer image round down in `mean_image`, as
        `korvu.segment`'s do.
    channel_axis : int, optional
        The axis of `image` that holds the channels, or without an image
        the axis `mean_image` puts the columns of `means` at.
    q : float, optional
        The Q the labels were made with, if any (NaN: unknown).
    levels : int, optional
        The levels they were made with, if any (0: unknown).

    Raises
    ------
    TypeError
        For labels that are not integers, or an image of a dtype korvu does
        not segment.
    ValueError
        For labels that are not 2D or 3D, negative, or leave one of 1 ... n
        unused (``skimage.segmentation.relabel_sequential`` numbers them
        afresh); `sizes` that do not count the labels; `means` without a row
        for each label (and a column for each channel); an image of another
        shape, or a channel axis it does not have.

    Attributes
    ----------
    labels : numpy.ndarray
        The region of every pixel, in the image's shape: ``int32`` while the
        labels fit it, else ``int64``. Regions are numbered 1 ... n_regions
        in ascending order of their first pixel in C order, so the numbering
        is the same on every machine; 0 marks the pixels outside the mask,
        and appears only with one. Ready for ``skimage.measure.regionprops``,
        ``skimage.color.label2rgb`` and napari's ``add_labels``, which take 0
        as background.
    n_regions : int
        The number of regions, not counting 0.
    sizes : numpy.ndarray
        ``int64``, n_regions + 1 rows: the number of pixels of every region,
        row 0 the number outside the mask. ``sizes[labels]`` gives every
        pixel its region's size.
    means : numpy.ndarray
        ``float64``, n_regions + 1 rows: the mean of every region in the
        input's values, row 0 NaN; with a channel axis one column per
        channel, shape (n_regions + 1, C). For integer input the double nearest to
        the region's sum of values divided by its size; for float input the
        mean of the values as the engine saw them (mapped onto the levels),
        mapped back.
    q : float
        The complexity parameter the image was segmented with.
    levels : int
        The number of pixel values the merge test assumed.
    channel_axis : int or None
        The axis of the input that held the channels (non-negative), or
        None for a grey image.

    Examples
    --------
    >>> import numpy as np
    >>> import korvu
    >>> image = np.array([[10, 10, 90], [10, 10, 90]], np.uint8)
    >>> result = korvu.segment(image)
    >>> result
    Segmentation(shape=(2, 3), n_regions=2, q=32.0, levels=256)
    >>> result.sizes[result.labels]
    array([[4, 4, 2],
           [4, 4, 2]])
    >>> result.mean_image()
    array([[10, 10, 90],
           [10, 10, 90]], dtype=uint8)

    From labels and the image they segment, as a user edits them:

    >>> labels = result.labels
    >>> labels[0, 2] = 1
    >>> edited = korvu.Segmentation(labels, image=image)
    >>> edited.sizes, edited.means
    (array([0, 5, 1]), array([nan, 26., 90.]))
    >>> edited.mean_image()
    array([[26, 26, 26],
           [26, 26, 90]], dtype=uint8)
    """

    __slots__ = ("_labels", "_sizes", "_means", "_engine_means", "_q", "_levels", "_offset", "_top", "_is_float",
                 "_mean_dtype", "_outside", "_channel_axis", "_handed")

    _labels: npt.NDArray[np.signedinteger[Any]]
    _sizes: npt.NDArray[np.int64]
    _means: npt.NDArray[np.float64]
    _engine_means: npt.NDArray[np.float64]
    _q: float
    _levels: int
    _offset: float
    _top: int
    _is_float: bool
    _mean_dtype: np.dtype[Any]
    _outside: npt.NDArray[Any] | None
    _channel_axis: int | None
    _handed: dict[str, npt.NDArray[Any]]  # the writable copies given out, by attribute name

    def __init__(self, labels: npt.ArrayLike, sizes: npt.ArrayLike | None = None,
                 means: npt.ArrayLike | None = None, *, image: npt.ArrayLike | None = None,
                 channel_axis: int | None = None, q: float = math.nan, levels: int = 0) -> None:
        owned, counts = _convert.checked_labels(labels)
        n = len(counts) - 1
        if sizes is not None:
            given = np.array(sizes, np.int64)
            if given.shape != counts.shape or not np.array_equal(given, counts):
                raise ValueError(f"sizes must count the pixels of each label 0 ... {n}: {counts.tolist()[:8]}"
                                 + (" ..." if n > 7 else "") + f", got {np.asarray(sizes).tolist()[:8]}"
                                 + (" ..." if given.size > 8 else ""))
        pixels, axis = (None, channel_axis) if image is None else _convert.labelled_image(image, owned.shape,
                                                                                          channel_axis)
        if means is None:
            table = _region_means(owned, counts, pixels)
        else:
            table = np.array(means, np.float64)
            columns = None if axis is None else table.shape[-1] if pixels is None else pixels.shape[-1]
            wanted = (n + 1,) if columns is None else (n + 1, columns)
            if table.shape != wanted:
                raise ValueError(f"means must hold a row for each label 0 ... {n}"
                                 + ("" if axis is None else " and a column for each channel")
                                 + f", got an array of shape {table.shape}")
        if pixels is None and axis is not None:  # the axis of mean_image() that holds the columns of means
            axis = _convert.checked_channel_axis(axis, owned.shape + (table.shape[1],))
        outside = None if pixels is None or counts[0] == 0 else pixels[owned == 0]
        mean_dtype = np.dtype(np.float64) if pixels is None else _convert.mean_dtype(pixels.dtype)
        # An integer image's means round down in mean_image(), as korvu.segment's do.
        integer = pixels is not None and pixels.dtype.kind != "f"
        self._set(owned, counts, table, np.floor(table) if integer else table, q=float(q), levels=int(levels),
                  offset=0.0, top=2**63 - 1, is_float=not integer, mean_dtype=mean_dtype, channel_axis=axis,
                  outside=None if outside is None else np.asarray(outside, mean_dtype))

    @classmethod
    def _of_engine(cls, arrays: tuple[Any, ...] | None, q: float, way: _convert.WayBack) -> Segmentation:
        """The Segmentation of the engine's `arrays` (labels, sizes, means and
        running means; None for an image with no pixels segmented) of an
        input converted as `way` says, at `q`."""
        if arrays is None:
            labels = np.zeros(way.spatial_shape, _convert.labels_dtype(0))
            sizes = np.array([math.prod(way.spatial_shape)], np.int64)
            means = np.full((1, way.channels) if way.channels else 1, np.nan)
            engine_means = means.copy()
        else:
            labels, sizes, means, engine_means = arrays
            if way.channels == 1:  # segmented as grey
                means, engine_means = means[:, None], engine_means[:, None]
            if way.is_float:
                means = way.origin + means * way.step
        return cls._adopt(labels, sizes, means, engine_means, q=q, levels=way.levels, offset=way.origin,
                          top=way.top, is_float=way.is_float, mean_dtype=way.mean_dtype, outside=way.outside,
                          channel_axis=way.channel_axis)

    @classmethod
    def _adopt(cls, labels: npt.NDArray[Any], sizes: npt.NDArray[np.int64], means: npt.NDArray[np.float64],
               engine_means: npt.NDArray[np.float64], **fields: Any) -> Segmentation:
        """A Segmentation that takes over arrays no one else holds, without copies."""
        self = cls.__new__(cls)
        self._set(labels, sizes, means, engine_means, **fields)
        return self

    def _set(self, labels: npt.NDArray[Any], sizes: npt.NDArray[np.int64], means: npt.NDArray[np.float64],
             engine_means: npt.NDArray[np.float64], *, q: float, levels: int, offset: float, top: int,
             is_float: bool, mean_dtype: DTypeLike | None, outside: npt.NDArray[Any] | None,
             channel_axis: int | None = None, handed: dict[str, npt.NDArray[Any]] | None = None) -> None:
        # The computed state stays read-only: mean_image() and the table are made from it.
        for array in (labels, sizes, means, engine_means, outside):
            if array is not None:
                array.flags.writeable = False
        fields = {"_labels": labels, "_sizes": sizes, "_means": means, "_engine_means": engine_means, "_q": q,
                  "_levels": levels, "_offset": offset, "_top": top, "_is_float": is_float,
                  "_mean_dtype": np.dtype(np.float64 if mean_dtype is None else mean_dtype), "_outside": outside,
                  "_channel_axis": channel_axis, "_handed": dict(handed or {})}
        for name, value in fields.items():
            object.__setattr__(self, name, value)

    def __reduce__(self) -> tuple[Any, ...]:
        # The default reduction restores the slots through __setattr__, which refuses.
        # The arrays given out go along, edits and all.
        return (_rebuild, (self._labels, self._sizes, self._means, self._engine_means, self._q, self._levels,
                           self._offset, self._top, self._is_float, self._mean_dtype, self._outside,
                           self._channel_axis, self._handed))

    def __setattr__(self, name: str, value: object) -> NoReturn:
        raise AttributeError(f"Segmentation is immutable; cannot set {name!r}")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError(f"Segmentation is immutable; cannot delete {name!r}")

    def _hand_out(self, name: str) -> npt.NDArray[Any]:
        """The caller's writable copy of the computed array `name`, made on
        first use (so a result whose labels are never read holds them once)
        and the same array on every later use, from any thread."""
        array = self._handed.get(name)
        if array is None:
            with _HANDING_OUT:
                array = self._handed.get(name)
                if array is None:
                    array = self._handed[name] = getattr(self, "_" + name).copy()
        return array

    @property
    def labels(self) -> npt.NDArray[np.signedinteger[Any]]:
        return self._hand_out("labels")

    @property
    def n_regions(self) -> int:
        return max(len(self._sizes) - 1, 0)

    @property
    def sizes(self) -> npt.NDArray[np.int64]:
        return self._hand_out("sizes")

    @property
    def means(self) -> npt.NDArray[np.float64]:
        return self._hand_out("means")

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
        """Every pixel its region's mean; the pixels outside the mask keep
        their input value (NaN and infinities too, with a float dtype).

        Parameters
        ----------
        dtype : data-type, optional
            The result's dtype. By default the input's dtype (``uint8`` for a
            bool image, ``float64`` for a float image). For a float dtype,
            `means`. For an integer dtype the engine's running means,
            truncated toward zero as the engine's pixel values (before the
            shift back of signed input or of `levels`) and capped at the
            largest of them (the running mean of a huge 32-bit region can
            drift past it): for ``uint8``, ``uint16`` and ``uint32`` input
            without mask, `min_size` or `levels` this is exactly what
            ``korvu_srm`` gives.

        Returns
        -------
        numpy.ndarray
            An array of the image's shape; with a channel axis, each channel
            as a grey image's mean_image() computes it, the channel axis
            where the input had it.

        Raises
        ------
        ValueError
            If the dtype cannot hold every mean (truncated, for an integer
            dtype) or every value kept outside the mask: ``float16`` cannot
            hold the means of most ``uint16`` images, nor an integer dtype
            NaN or infinities outside the mask.
        TypeError
            If dtype is neither an integer nor a float type.
        """
        target = self._mean_dtype if dtype is None else np.dtype(dtype)
        if target.kind not in "iubf":
            raise TypeError(f"mean_image() gives integer or float images, not {target}")
        table = self._means if target.kind == "f" else self._integer_means()
        self._check_fits(table[1:], target, "the region means")
        if self._outside is not None:
            self._check_fits(self._outside, target, "the values outside the mask")
        if self._channel_axis is not None:
            return self._channel_mean_image(table, target)
        out = table.astype(target).take(self._labels)
        if self._outside is not None:
            out[self._labels == 0] = self._outside.astype(target)
        return out

    def _channel_mean_image(self, table: npt.NDArray[Any], target: np.dtype[Any]) -> npt.NDArray[Any]:
        """mean_image() of a colour segmentation: one grey mean image per
        column of `table`, written into the input's shape channel by channel."""
        axis = self._channel_axis
        assert axis is not None
        channels = table.shape[1]
        out = np.empty(self._labels.shape[:axis] + (channels,) + self._labels.shape[axis:], target)
        kept = self._outside
        outside = None if kept is None else self._labels == 0
        for c in range(channels):
            plane = out[(slice(None),) * axis + (c,)]
            plane[...] = table[:, c].astype(target).take(self._labels)
            if kept is not None and outside is not None:
                plane[outside] = kept[:, c].astype(target)
        return out

    @staticmethod
    def _check_fits(values: npt.NDArray[Any], target: np.dtype[Any], what: str) -> None:
        if values.dtype.kind == "f" and not np.isfinite(values).all():
            if target.kind != "f":
                raise ValueError(f"{what} hold NaN or infinite values, which {target} cannot hold; pass a float "
                                 f"dtype")
            values = values[np.isfinite(values)]  # given back as they are
        if not values.size:
            return
        low, high = values.min(), values.max()
        if target.kind == "f":
            fits = -np.finfo(target).max <= low and high <= np.finfo(target).max
        else:
            bounds = (0, 1) if target.kind == "b" else (int(np.iinfo(target).min), int(np.iinfo(target).max))
            fits = bounds[0] <= low and high < bounds[1] + 1  # exact for floats: bounds + 1 is a power of two
        if not fits:
            raise ValueError(f"{what} range over {low} ... {high}, beyond {target}; pass a wider dtype")

    def _integer_means(self) -> npt.NDArray[Any]:
        """Row k: region k's mean truncated toward zero (row 0 unused). Float
        input: the float means truncated, as floats, so that mean_image can
        check them against the dtype before they are converted."""
        if self._is_float:
            return np.trunc(np.nan_to_num(self._means))
        # Exact: the engine's truncated means plus an integer offset.
        engine = np.nan_to_num(np.minimum(self._engine_means, float(self._top)))
        return np.trunc(engine).astype(np.int64) + np.int64(self._offset)

    def __repr__(self) -> str:
        channels = "" if self._channel_axis is None else f", channels={self._means.shape[1]}"
        return (f"Segmentation(shape={self._labels.shape}, n_regions={self.n_regions}{channels}, "
                f"q={self._q!r}, levels={self._levels})")


_HANDING_OUT = threading.Lock()


def _region_means(labels: npt.NDArray[Any], sizes: npt.NDArray[np.int64],
                  pixels: npt.NDArray[Any] | None) -> npt.NDArray[np.float64]:
    """The mean of `pixels` over each label (NaN for label 0 and without
    pixels); one column per channel when they hold channels last."""
    rows = len(sizes)
    if pixels is None:
        return np.full(rows, np.nan)
    flat = labels.reshape(-1)
    columns = [pixels.reshape(-1)] if pixels.ndim == labels.ndim else \
        [pixels[..., c].reshape(-1) for c in range(pixels.shape[-1])]
    with np.errstate(invalid="ignore", divide="ignore"):
        table = np.stack([np.bincount(flat, weights=np.asarray(column, np.float64), minlength=rows) / sizes
                          for column in columns], axis=-1)
    table[0] = np.nan
    return table[:, 0] if pixels.ndim == labels.ndim else table


def _rebuild(labels: npt.NDArray[Any], sizes: npt.NDArray[np.int64], means: npt.NDArray[np.float64],
             engine_means: npt.NDArray[np.float64], q: float, levels: int, offset: float, top: int,
             is_float: bool, mean_dtype: np.dtype[Any], outside: npt.NDArray[Any] | None,
             channel_axis: int | None = None, handed: dict[str, npt.NDArray[Any]] | None = None) -> Segmentation:
    """A Segmentation from the fields that Segmentation.__reduce__ gives, for pickle and copy."""
    return Segmentation._adopt(labels, sizes, means, engine_means, q=q, levels=levels, offset=offset, top=top,
                               is_float=is_float, mean_dtype=mean_dtype, outside=outside,
                               channel_axis=channel_axis, handed=handed)
