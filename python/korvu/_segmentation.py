"""The result of a segmentation: labels and a region table."""

from __future__ import annotations

import threading
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt
from numpy.typing import DTypeLike


class Segmentation:
    """The regions of one segmented image.

    Made by `korvu.segment`. Constructed directly, it keeps copies of the
    arrays it is given.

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

    def __init__(self, labels: npt.ArrayLike, sizes: npt.ArrayLike, means: npt.ArrayLike, *, q: float,
                 levels: int, offset: float = 0.0, top: int = 2**32 - 1, is_float: bool = False,
                 mean_dtype: DTypeLike | None = None, engine_means: npt.ArrayLike | None = None,
                 outside: npt.ArrayLike | None = None, channel_axis: int | None = None) -> None:
        """`engine_means`: the engine's running means in its own values (the
        means minus `offset` by default), which mean_image() truncates;
        `outside`: the input values of the pixels labelled 0, in C order (a
        row of channels each with `channel_axis`, the input's channel axis)."""
        owned_means = np.array(means, np.float64)
        self._set(np.array(labels), np.array(sizes, np.int64), owned_means,
                  owned_means - offset if engine_means is None else np.array(engine_means, np.float64),
                  q=q, levels=levels, offset=offset, top=top, is_float=is_float, mean_dtype=mean_dtype,
                  outside=None if outside is None else np.array(outside), channel_axis=channel_axis)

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


def _rebuild(labels: npt.NDArray[Any], sizes: npt.NDArray[np.int64], means: npt.NDArray[np.float64],
             engine_means: npt.NDArray[np.float64], q: float, levels: int, offset: float, top: int,
             is_float: bool, mean_dtype: np.dtype[Any], outside: npt.NDArray[Any] | None,
             channel_axis: int | None = None, handed: dict[str, npt.NDArray[Any]] | None = None) -> Segmentation:
    """A Segmentation from the fields that Segmentation.__reduce__ gives, for pickle and copy."""
    return Segmentation._adopt(labels, sizes, means, engine_means, q=q, levels=levels, offset=offset, top=top,
                               is_float=is_float, mean_dtype=mean_dtype, outside=outside,
                               channel_axis=channel_axis, handed=handed)
