"""Every rule for what korvu accepts and what it gives, in one place.

This module is korvu's internal rule book, shared on purpose by every front
end: the library (`korvu.segment`, `segment_many`, `Segmenter`,
`Segmentation`), the korvu command, the stack tool (`korvu.stack`) and the
napari plugin call these functions instead of checking anything
themselves, so that one input gives the same result, the same dtypes and
the same refusal everywhere. It is not a public API: its names may change.

Options, checked before any data is read:

- ``checked_q``, ``checked_min_size``, ``checked_threads`` (with
  ``available_cores``), ``checked_regions``, ``check_progress``,
  ``checked_levels`` and ``parse_levels`` (a command line's ``--levels``),
  ``checked_value_range``;
- ``check_options(dtype, levels=..., value_range=...)`` refuses, from the
  dtype alone, what `prepare` would refuse for any image of that dtype;
- ``checked_channel_axis(axis, shape)`` for an image, and
  ``stack_channel_axis(axis, shape)`` for an axis of a stack of images.

Images:

- ``prepare(image, ...)`` gives the `Prepared` pixels, the mask, the values
  outside it and the way back to the input's values, and
  ``prepare_warned(...)`` the same, giving the library's warnings;
- ``looks_like_colour(shape)`` and ``channel_warning_text(shape)``: when an
  array given as grey gets the ChannelWarning, and its text;
  ``levels_warning(prepared)`` the text of the LevelsWarning, or None;
- ``checked_mask(mask, shape)``: a mask as bool, refused unless it is bool
  or two-valued and of the image's spatial shape;
- ``default_value_range(dtype, extremes)``: the value range of a float image
  given without one: (0, 1), (-1, 1) or a refusal naming the range found;
  ``fits_32_bits(low, high)`` whether 64-bit integers from low to high are
  segmented without levels.

Many images converted alike (a stack, the slices of a napari layer):
``stack_conversion(dtype, extremes, ...)`` and ``layer_value_range``.

Results: ``mean_dtype(dtype)``, the dtype of mean_image() by default, and
``labels_dtype(regions)``, that of the labels.
"""

from __future__ import annotations

import dataclasses
import math
import operator
import os
import sys
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from types import FrameType
from typing import Any, Literal, Union

import numpy as np
import numpy.typing as npt

from . import _engine

# Floats take as many levels as 8-bit images, so that img_as_float(x) segments as x does.
DEFAULT_FLOAT_LEVELS = 256
MAX_CHANNELS: int = _engine.max_channels
_SHAPES = "a 2D image (height, width) or a 3D volume (depth, height, width)"

# levels: None (the dtype's range), a number of levels, or "range" (from the data).
Levels = Union[int, Literal["range"], None]


class LevelsWarning(UserWarning):
    """The merge test assumes far more grey levels than the image uses.

    Raised (as a warning) when an image is segmented with its dtype's levels,
    more than 256 of them, while its pixels span at most a sixteenth: the
    test then merges nearly everything. ``levels="range"`` takes the levels
    from the data instead.
    """


class ChannelWarning(UserWarning):
    """An array segmented as grey looks like a colour image.

    Raised (as a warning) when `channel_axis` is None and the array has three
    dimensions, the last of 3 or 4 and at most an eighth of each of the
    other two: a photograph of shape (height, width, 3) would otherwise be
    segmented as a volume of `height` slices. ``channel_axis=-1`` segments
    it in colour.
    """


@dataclass(frozen=True)
class WayBack:
    """From the engine's results back to the input's values (see `Prepared`)."""

    spatial_shape: tuple[int, ...]
    channels: int  # 0 for grey
    levels: int
    origin: float
    step: float
    top: int
    is_float: bool
    mean_dtype: np.dtype[Any]
    outside: npt.NDArray[Any] | None
    channel_axis: int | None


@dataclass(frozen=True)
class Prepared:
    """Pixels for the engine and the way back to the input's values."""

    pixels: npt.NDArray[Any]  # 8-, 16- or 32-bit integers, any strides, machine byte order
    levels: int
    shift: int  # the engine segments pixels - shift, modulo 2^bits
    origin: float  # the input value of engine value 0 (integer input: an integer)
    step: float  # input units per engine value (1 for integer input)
    top: int  # the largest engine value of the engine's type
    is_float: bool  # whether the input held floats
    mean_dtype: np.dtype[Any]  # the default dtype of mean_image()
    mask: npt.NDArray[np.bool_] | None  # True where segmented; None: every pixel
    span: int  # engine values used by the segmented pixels (max - min + 1; 0 for none)
    default_levels: bool  # whether levels came from the dtype (no levels given)
    channel_axis: int | None = None  # the input's channel axis (non-negative); pixels hold it last
    # The input's values outside the mask, in C order, as mean_dtype; in colour a row of channels each.
    outside: npt.NDArray[Any] | None = None

    @property
    def spatial_shape(self) -> tuple[int, ...]:
        return self.pixels.shape if self.channel_axis is None else self.pixels.shape[:-1]

    @property
    def way_back(self) -> WayBack:
        """What turns the engine's results into a Segmentation of the input, without the pixels."""
        channels = 0 if self.channel_axis is None else self.pixels.shape[-1]
        return WayBack(self.spatial_shape, channels, self.levels, self.origin, self.step, self.top, self.is_float,
                       self.mean_dtype, self.outside, self.channel_axis)

    @property
    def inside(self) -> int:
        """The number of pixels segmented."""
        return int(math.prod(self.spatial_shape) if self.mask is None else np.count_nonzero(self.mask))


def check_options(dtype: npt.DTypeLike, *, levels: Any = None, value_range: Any = None) -> None:
    """Refuses, from the dtype alone, options that no image of it can take.

    Raises
    ------
    TypeError
        For a dtype that cannot be segmented, `levels` that is neither an
        integer nor ``"range"``, or a `value_range` that is not a pair of
        numbers.
    ValueError
        For `levels` below 2 or beyond the dtype's range, ``levels="range"``
        for floats, a `value_range` for an integer or bool dtype, or one
        that is not finite with low < high (or whose width or scale is not
        finite).
    """
    dtype = np.dtype(dtype)
    if dtype.kind not in "biuf":
        raise TypeError(
            f"korvu segments integer, bool and float images; got dtype {dtype} "
            "(convert it, for example with image.astype(numpy.float64) and value_range=...)")
    g = checked_levels(levels)
    if dtype.kind == "f":
        if g == "range":
            raise ValueError("levels='range' is for integer images; a float image takes "
                             "value_range=(low, high) and a number of levels")
        if isinstance(g, int) and g > 1 << 32:
            raise ValueError(f"levels must lie in 2 ... {1 << 32} for a float image, got {g}")
        if value_range is not None:
            checked_value_range(value_range, DEFAULT_FLOAT_LEVELS if g is None else g)
        return
    if value_range is not None:
        raise ValueError(
            f"value_range is for float images; a {dtype} image is segmented as it is "
            "(pass levels=... or levels='range' if its values use fewer levels than its type holds)")
    most = _type_levels(dtype)
    if isinstance(g, int) and g > most:
        raise ValueError(f"levels must lie in 2 ... {most} for a {dtype} image, got {g}")


def parse_levels(text: str) -> int | Literal["range"]:
    """``--levels`` of a command line: ``range`` or a whole number of at least 2."""
    if text == "range":
        return "range"
    if not text.isdigit() or not text.isascii():
        raise ValueError(f"levels must be 'range' or a whole number, got {text!r}")
    g = int(text)
    if g < 2:
        raise ValueError(f"levels must be at least 2, got {g}")
    return g


def checked_levels(levels: Any) -> int | Literal["range"] | None:
    """None, "range", or an integer of at least 2 (NumPy's too; not bool)."""
    if levels is None:
        return None
    if isinstance(levels, str) and levels == "range":
        return "range"
    if isinstance(levels, (bool, np.bool_, str)):
        raise TypeError(f"levels must be an integer, 'range' or None, got {levels!r}")
    try:
        g = operator.index(levels)
    except TypeError:
        raise TypeError(f"levels must be an integer, 'range' or None, got {levels!r}") from None
    if g < 2:
        raise ValueError(f"levels must be at least 2, got {g}")
    return g


def checked_q(q: Any) -> float:
    """Q as a float: a number (not bool, not a string), positive and finite."""
    if isinstance(q, (bool, np.bool_)) or not (hasattr(type(q), "__float__") or hasattr(type(q), "__index__")):
        raise TypeError(f"q must be a number, got {q!r}")
    value = float(q)
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"q must be a positive finite number, got {value:g}")
    return value


def is_q_sequence(q: Any) -> bool:
    """Whether `q` is a sequence of Q rather than one."""
    if isinstance(q, np.ndarray):
        return q.ndim > 0
    return isinstance(q, Sequence) and not isinstance(q, (str, bytes))


def checked_min_size(min_size: Any) -> int:
    """The smallest region size for the engine: None and 0 mean none (0)."""
    if min_size is None:
        return 0
    size = _whole_number(min_size, "min_size")
    if size < 0:
        raise ValueError(f"min_size must not be negative, got {size}")
    return min(size, 2**63)  # beyond any pixel count


def available_cores() -> int:
    """The cores this process may run on."""
    return max(1, len(os.sched_getaffinity(0)))


def checked_threads(threads: Any) -> int:
    """The number of threads asked for: a positive integer, or None for the
    cores this process may run on."""
    if threads is None:
        return available_cores()
    try:
        count = operator.index(threads)  # any integer, NumPy's too; not floats or strings
    except TypeError:
        count = 0
    if isinstance(threads, (bool, np.bool_)) or count < 1:
        raise ValueError(f"threads must be a positive integer or None, got {threads!r}")
    return count


def checked_regions(regions: Any, inside: int | None = None) -> int:
    """A number of regions asked for: an integer from 1 to the number of
    pixels segmented, `inside` (None: not known yet, only from 1 on)."""
    count = _whole_number(regions, "regions", "")
    if inside is None:
        if count < 1:
            raise ValueError(f"regions must be at least 1, got {count}")
    elif not 1 <= count <= max(inside, 1):
        raise ValueError(f"regions must lie in 1 ... {max(inside, 1)} (the pixels segmented), got {count}")
    return count


def check_progress(progress: Any) -> None:
    """Refuses a progress that is neither None nor callable."""
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable progress(done, total) or None, got {progress!r}")


def _whole_number(value: Any, name: str, or_none: str = " or None") -> int:
    """`value` as an int: any integer, NumPy's too; not bool, floats or strings."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer{or_none}, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer{or_none}, got {value!r}") from None


def checked_value_range(value_range: Any, levels: int) -> tuple[float, float]:
    """(low, high) as floats: finite, low < high, with a finite width and
    scale (levels - 1) / (high - low) that is neither zero nor infinite."""
    if isinstance(value_range, (str, bytes)) or not hasattr(value_range, "__len__") or len(value_range) != 2:
        raise TypeError(f"value_range must be a pair of numbers (low, high), got {value_range!r}")
    pair = []
    for v in value_range:
        if isinstance(v, (str, bytes)) or not (hasattr(type(v), "__float__") or hasattr(type(v), "__index__")):
            raise TypeError(f"value_range must be a pair of numbers (low, high), got {value_range!r}")
        pair.append(float(v))
    low, high = pair
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"value_range must be finite with low < high, got ({low}, {high})")
    width = high - low
    scale = (levels - 1) / width if math.isfinite(width) else 0.0
    if not (math.isfinite(width) and math.isfinite(scale) and scale > 0 and math.isfinite(width / (levels - 1))):
        raise ValueError(
            f"value_range ({low}, {high}) is too wide or too narrow to map onto {levels} levels "
            "in double precision; pass a range of moderate width")
    return low, high


def mean_dtype(dtype: npt.DTypeLike) -> np.dtype[Any]:
    """The default dtype of mean_image() for images of `dtype`: the same,
    ``uint8`` for bool, ``float64`` for floats."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return np.dtype(np.uint8)
    return np.dtype(np.float64) if dtype.kind == "f" else dtype


def labels_dtype(regions: int) -> np.dtype[Any]:
    """The dtype of labels 0 ... `regions`: ``int32`` while every label fits
    it (fewer than 2^31 regions), else ``int64``. The engine labels a
    segmentation so; a stack, whose dtype is fixed before its images are
    segmented, passes the most regions an image can have, its pixel count."""
    return np.dtype(np.int32 if regions < 2**31 else np.int64)


def prepare(image: npt.ArrayLike, levels: Any = None, value_range: Any = None, mask: Any = None,
            channel_axis: Any = None) -> Prepared:
    """Checks an image (and its mask) and gives its pixels as the engine takes them.

    A NumPy masked array's masked pixels are left out, as are those where
    `mask` is false; in colour a pixel with any channel masked. With a
    channel axis the pixels hold it last (a view: the engine copies them).
    """
    masked_out = np.ma.getmaskarray(image) if isinstance(image, np.ma.MaskedArray) else None
    array = np.asarray(np.ma.getdata(image) if masked_out is not None else image)
    check_options(array.dtype, levels=levels, value_range=value_range)
    axis = None
    if channel_axis is None:
        if array.ndim not in (2, 3):
            raise ValueError(f"expected {_SHAPES}, got an array of shape {array.shape}")
    else:
        axis = checked_channel_axis(channel_axis, array.shape)
        array = np.moveaxis(array, axis, -1)
        if masked_out is not None:
            masked_out = np.asarray(np.moveaxis(masked_out, axis, -1).any(axis=-1))
    inside = _inside(mask, masked_out, array.shape if axis is None else array.shape[:-1])
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    g = checked_levels(levels)
    if array.dtype.kind == "f":
        assert g != "range"  # refused by check_options
        prepared = _prepare_float(array, g, value_range, inside)
    else:
        prepared = _prepare_integers(array, g, inside)
    # Read now, as the engine copies the pixels before it starts: a progress callback may change the image.
    outside = None if inside is None else np.asarray(array[~inside], prepared.mean_dtype)
    return dataclasses.replace(prepared, channel_axis=axis, outside=outside)


def prepare_warned(image: npt.ArrayLike, levels: Any = None, value_range: Any = None, mask: Any = None,
                   channel_axis: Any = None) -> Prepared:
    """`prepare`, giving the library's warnings (ChannelWarning first, then
    LevelsWarning) at the first caller outside korvu."""
    if channel_axis is None and looks_like_colour(np.shape(image)):
        warnings.warn(channel_warning_text(np.shape(image)), ChannelWarning, stacklevel=caller_level())
    prepared = prepare(image, levels, value_range, mask, channel_axis)
    note = levels_warning(prepared)
    if note is not None:
        warnings.warn(note, LevelsWarning, stacklevel=caller_level())
    return prepared


def caller_level() -> int:
    """The stacklevel of a warning, raised by the caller of this, that names
    the first frame outside the korvu package."""
    level = 1
    frame: FrameType | None = sys._getframe(1)
    package = __name__.rpartition(".")[0] + "."
    while frame is not None and frame.f_globals.get("__name__", "").startswith(package):
        level, frame = level + 1, frame.f_back
    return level


def checked_labels(labels: Any) -> tuple[npt.NDArray[np.signedinteger[Any]], npt.NDArray[np.int64]]:
    """Labels a user gives a Segmentation, as a copy of the dtype of
    korvu's labels, and the pixel count of each label: 2D or 3D, integers
    0 ... n with every one of 1 ... n used."""
    given = np.asarray(labels)
    if given.dtype.kind not in "iu":
        raise TypeError(f"labels must be integers, got dtype {given.dtype}")
    if given.ndim not in (2, 3):
        raise ValueError(f"labels must be {_SHAPES}, got an array of shape {given.shape}")
    if given.size and given.min() < 0:
        raise ValueError(f"labels must not be negative (0 marks the pixels outside any region), got {given.min()}")
    n = int(given.max(initial=0))
    counts = np.bincount(given.reshape(-1), minlength=n + 1).astype(np.int64)
    unused = np.flatnonzero(counts[1:] == 0)
    if unused.size:
        raise ValueError(f"labels must number the regions 1 ... n, each used, but {unused.size} of 1 ... {n} are "
                         f"not, such as {unused[0] + 1}; number them afresh first, for example with "
                         "skimage.segmentation.relabel_sequential")
    return np.array(given, labels_dtype(n)), counts


def labelled_image(image: Any, shape: tuple[int, ...],
                   channel_axis: Any = None) -> tuple[npt.NDArray[Any], int | None]:
    """The image that labels of `shape` segment, its channels last, and its
    channel axis (non-negative, or None): of a dtype korvu segments, and of
    the labels' shape."""
    array = np.asarray(np.ma.getdata(image))
    check_options(array.dtype)
    axis = None if channel_axis is None else checked_channel_axis(channel_axis, array.shape)
    pixels = array if axis is None else np.moveaxis(array, axis, -1)
    spatial = pixels.shape if axis is None else pixels.shape[:-1]
    if spatial != shape:
        raise ValueError(f"the image's shape {array.shape} is not that of the labels, {shape}"
                         + ("" if axis is not None or array.ndim != len(shape) + 1 else
                            "; pass channel_axis for a colour image"))
    return pixels, axis


def looks_like_colour(shape: tuple[int, ...]) -> bool:
    """Whether an array of this shape, given as grey, looks like a colour
    image: three dimensions, the last of 3 or 4 and at most an eighth of
    each of the other two. A volume of a few slices has them first."""
    return len(shape) == 3 and shape[2] in (3, 4) and min(shape[0], shape[1]) >= 8 * shape[2]


def channel_warning_text(shape: tuple[int, ...]) -> str:
    """The text of the ChannelWarning for an array of this shape."""
    return (f"the array of shape {shape} is segmented as a grey volume of {shape[0]} slices, but it looks "
            f"like a colour image of {shape[2]} channels: pass channel_axis=-1 to segment it in colour")


def checked_channel_axis(channel_axis: Any, shape: tuple[int, ...]) -> int:
    """The non-negative channel axis of an image of this shape."""
    axis = _whole_number(channel_axis, "channel_axis")
    ndim = len(shape)
    if ndim not in (3, 4):
        raise ValueError(
            "with channel_axis, expected 2 or 3 spatial axes and one of channels (an array of 3 or 4 "
            f"dimensions), got an array of shape {shape}")
    if not -ndim <= axis < ndim:
        raise ValueError(f"channel_axis={axis} is out of range for an array of shape {shape}")
    axis %= ndim
    channels = shape[axis]
    if channels == 0:
        raise ValueError(f"the array of shape {shape} has no channels on axis {axis}")
    if channels > MAX_CHANNELS:
        raise ValueError(
            f"the array of shape {shape} has {channels} channels on axis {axis}; korvu segments at most "
            f"{MAX_CHANNELS} (is channel_axis the right axis?)")
    return axis


def stack_channel_axis(channel_axis: Any, shape: tuple[int, ...]) -> int:
    """The axis of each image of a stack of `shape` that `channel_axis`, an
    axis of the stack (negative from the end), names; the stack's first axis
    holds the images. The images' own shape is checked as `prepare` checks it."""
    axis = _whole_number(channel_axis, "channel_axis")
    if not -len(shape) <= axis < len(shape) or axis % len(shape) == 0:
        raise ValueError(f"channel_axis={axis} for a stack of shape {shape}: give one of its axes "
                         f"1 ... {len(shape) - 1} (its first holds the images)")
    return checked_channel_axis(axis % len(shape) - 1, shape[1:])


def _of_values(inside: npt.NDArray[np.bool_], array: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """The mask broadcast to the values of `array` (one more axis in colour)."""
    if inside.ndim == array.ndim:
        return inside
    return inside[..., None]


def levels_warning(prepared: Prepared) -> str | None:
    """The text of the LevelsWarning for these pixels, or None: for the
    dtype's levels, more than 256, when the pixels span at most a sixteenth."""
    if not prepared.default_levels or prepared.is_float or prepared.levels <= 256 or prepared.span <= 1:
        return None  # a constant image has nothing the levels could merge wrongly
    if prepared.span > prepared.levels // 16:
        return None
    return (f"the pixels span {prepared.span} values, but the merge test assumes {prepared.levels} levels "
            "(the range of the dtype) and merges nearly everything; pass levels='range' to take the "
            "levels from the data")


def fits_32_bits(low: int, high: int) -> bool:
    """Whether integers from `low` to `high` fit 32 bits, unsigned or signed:
    a 64-bit image of them is segmented as 32-bit pixels."""
    return (0 <= low and high <= 0xFFFFFFFF) or (-(1 << 31) <= low and high < (1 << 31))


def _type_levels(dtype: np.dtype[Any]) -> int:
    """The levels the engine's type holds for an integer or bool dtype."""
    if dtype.kind == "b":
        return 256
    return 1 << (8 * min(dtype.itemsize, 4))


MASK_HINT = "make it bool first, such as mask == 255 for the pixels of value 255"


def checked_mask(mask: Any, shape: tuple[int, ...], hint: str = MASK_HINT) -> npt.NDArray[np.bool_]:
    """A mask as bool, True where segmented: of the image's (spatial) `shape`,
    bool or two-valued, 0 where left out and one other value where
    segmented (such as 0 and 255); anything else is refused, naming what
    was found and ending in `hint`, since a third value, NaN or a colour
    image has no one meaning."""
    given = np.asarray(np.ma.filled(mask, False) if isinstance(mask, np.ma.MaskedArray) else mask)
    if given.dtype.kind not in "biuf":
        raise TypeError(f"mask must hold bool, integer or float values (0: left out), got dtype {given.dtype}")
    if given.shape != shape:
        looks_colour = given.shape[:-1] == shape and given.shape[-1] in (3, 4)
        raise ValueError(f"the mask's shape {given.shape} is not the image's {shape}"
                         + (f" (it looks like a colour image of {given.shape[-1]} channels: a mask is one channel)"
                            if looks_colour else ""))
    if given.dtype.kind == "b":
        return given.copy()  # korvu's own: the caller may change theirs while the engine runs
    inside: npt.NDArray[np.bool_] = np.not_equal(given, 0)
    if inside.any():
        first = given.reshape(-1)[int(np.argmax(inside.reshape(-1)))]
        if np.count_nonzero(given == first) != np.count_nonzero(inside):
            values = np.unique(given)  # NaN compares unequal to every value, itself too: refused here
            if given.dtype.kind == "f" and np.isnan(values).any():
                found = "holds NaN, which is neither 0 nor the value of the pixels segmented"
            else:
                shown = ", ".join(f"{v:g}" for v in values[:6]) + (", ..." if len(values) > 6 else "")
                found = f"holds {len(values)} values: {shown}"
            raise ValueError(f"a mask must be bool, or hold 0 (left out) and one other value (segmented), "
                             f"but this {given.dtype} mask {found}; {hint}")
    return inside


def _inside(mask: Any, masked_out: npt.NDArray[np.bool_] | None,
            shape: tuple[int, ...]) -> npt.NDArray[np.bool_] | None:
    """True where segmented, or None when that is every pixel."""
    inside = None if mask is None else checked_mask(mask, shape)
    if masked_out is not None and masked_out.any():
        inside = ~masked_out if inside is None else inside & ~masked_out
    if inside is not None and inside.all():
        return None
    return inside


def _extremes(array: npt.NDArray[Any], inside: npt.NDArray[np.bool_] | None) -> tuple[int, int] | None:
    """The smallest and largest value of the segmented pixels, None for none."""
    if array.size == 0 or (inside is not None and not inside.any()):
        return None
    if inside is None:
        return int(array.min()), int(array.max())
    info = np.iinfo(array.dtype) if array.dtype.kind != "b" else None
    where = _of_values(inside, array)
    low = array.min(where=where, initial=info.max if info else True)
    high = array.max(where=where, initial=info.min if info else False)
    return int(low), int(high)


def _prepare_integers(array: npt.NDArray[Any], g: int | Literal["range"] | None,
                      inside: npt.NDArray[np.bool_] | None) -> Prepared:
    if array.dtype.kind == "b":
        array = array.view(np.uint8)
    extremes = _extremes(array, inside)
    span = 0 if extremes is None else extremes[1] - extremes[0] + 1
    dtype = mean_dtype(array.dtype) if array.dtype.itemsize < 8 else array.dtype
    if g is None:
        pixels, shift = _as_engine_type(array, extremes)
        type_levels = 1 << (8 * pixels.dtype.itemsize)
        return Prepared(pixels, type_levels, shift, float(shift), 1.0, type_levels - 1, False, dtype, inside,
                        span, True)
    low = 0 if extremes is None else extremes[0]
    most = _type_levels(array.dtype)
    if g == "range":
        levels = max(2, span)
    else:
        levels = g
        if extremes is not None and span > levels:
            raise ValueError(
                f"levels={levels} needs the pixels to span fewer than {levels} values (max - min < levels), "
                f"but they run from {extremes[0]} to {extremes[1]}" + ("" if inside is None else " inside the mask")
                + "; pass a larger levels, levels='range', or leave it out")
    if levels > most:
        raise ValueError(
            f"the pixels span {span} values, more than a {array.dtype} image can be segmented with "
            f"(at most {most} levels)")
    if array.dtype.itemsize == 8:
        if span > 1 << 32:
            raise ValueError(f"the {array.dtype} image's values span {span}, more than 2^32")
        pixels = (array - np.asarray(low, array.dtype)).astype(np.uint32) if extremes else array.astype(np.uint32)
        return Prepared(pixels, levels, 0, float(low), 1.0, 2**32 - 1, False, dtype, inside, span, False)
    top = (1 << (8 * array.dtype.itemsize)) - 1
    return Prepared(array, levels, low, float(low), 1.0, top, False, dtype, inside, span, False)


def _as_engine_type(array: npt.NDArray[Any], extremes: tuple[int, int] | None) -> tuple[npt.NDArray[Any], int]:
    """The pixels of an integer image in an 8-, 16- or 32-bit type and the
    shift onto unsigned values: -2^(bits-1) for signed types, 0 else.
    64-bit images are narrowed to 32 bits when every segmented value fits."""
    if array.dtype.itemsize < 8:
        bits = 8 * array.dtype.itemsize
        return array, (-(1 << (bits - 1)) if array.dtype.kind == "i" else 0)
    if extremes is None:
        return array.astype(np.uint32), 0
    low, high = extremes
    if fits_32_bits(low, high):
        return (array.astype(np.uint32), 0) if low >= 0 else (array.astype(np.int32), -(1 << 31))
    raise ValueError(
        f"the {array.dtype} image holds values from {low} to {high}, which fit neither 0 ... 4294967295 "
        "nor -2147483648 ... 2147483647; pass levels='range' (or shift them, for example image - image.min()), "
        "or convert the image to float and pass value_range=(low, high)")


def default_value_range(dtype: npt.DTypeLike, extremes: tuple[float, float] | None,
                        what: str = "image") -> tuple[float, float]:
    """The value range of a float image given without one, from the smallest
    and largest of its finite segmented values (None for none): (0, 1) when
    they lie in [0, 1], (-1, 1) when in [-1, 1], as scikit-image holds float
    images; any other range is refused, naming it."""
    if extremes is None:
        return (0.0, 1.0)
    low, high = extremes
    if 0.0 <= low and high <= 1.0:
        return (0.0, 1.0)
    if -1.0 <= low and high <= 1.0:
        return (-1.0, 1.0)
    raise ValueError(
        f"a {np.dtype(dtype)} {what} without value_range must hold values in [0, 1] or [-1, 1], as scikit-image's "
        f"float images do, but this one holds {low:g} to {high:g}; pass value_range=(low, high), the values "
        f"mapped onto the levels, for example value_range=({low:g}, {high:g})")


@dataclass(frozen=True)
class StackConversion:
    """How every image of a stack is converted alike: the `value_range`
    each takes, whether the stack is first converted to float64, and a
    sentence saying what is done (None when nothing needs saying)."""

    value_range: tuple[float, float] | None
    as_float64: bool = False
    sentence: str | None = None


def stack_needs_extremes(dtype: npt.DTypeLike, *, levels: Any = None, value_range: Any = None) -> bool:
    """Whether `stack_conversion` needs the smallest and largest value of a
    stack of `dtype` with these options (reading them reads every image)."""
    dtype = np.dtype(dtype)
    if value_range is not None or dtype.kind == "b" or dtype.itemsize < 8 and dtype.kind in "iu":
        return False
    return dtype.kind == "f" or levels is None


def stack_conversion(dtype: npt.DTypeLike, extremes: tuple[Any, Any] | None, *, levels: Any = None,
                     value_range: Any = None, rescale: bool = False) -> StackConversion:
    """The conversion of the images of a stack of `dtype`, whose values run
    over `extremes` (as `stack_needs_extremes` says; None when not needed).

    Every image is segmented as `prepare` converts it alone, but a float
    stack takes one value range for all, so that every image is mapped
    alike: `value_range`, or without it the range a float image of the
    stack's extremes takes (see `default_value_range`). `rescale` takes the
    stack's own range instead; with it, 64-bit integers that fit no 32 bits
    (and no `levels` shifts image by image) are converted to float64 and
    take their range too."""
    dtype = np.dtype(dtype)
    check_options(dtype, levels=levels, value_range=value_range)
    if not stack_needs_extremes(dtype, levels=levels, value_range=value_range):
        return StackConversion(None if value_range is None else checked_value_range(
            value_range, DEFAULT_FLOAT_LEVELS if levels is None else int(levels)))
    assert extremes is not None
    low, high = (v.item() if hasattr(v, "item") else v for v in extremes)
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError("the stack holds NaN or infinite values; replace them (numpy.nan_to_num) first")
    if dtype.kind == "f" and not rescale:
        try:
            chosen = default_value_range(dtype, (low, high), "stack")
        except ValueError as err:
            raise ValueError(f"{err}, or rescale to take the stack's own range") from None
        return StackConversion(chosen, sentence=f"values from {low:g} to {high:g}, segmented as the range "
                                                f"{chosen[0]:g} to {chosen[1]:g}")
    if dtype.kind in "iu" and fits_32_bits(low, high):
        return StackConversion(None, sentence=f"every value fits 32 bits ({low} to {high})")
    if not rescale:
        raise ValueError(f"values from {low} to {high} do not fit 32 bits; rescale to map their range onto "
                         "the levels, or pass levels, which shifts each image by its smallest value")
    return StackConversion(own_value_range(low, high), as_float64=dtype.kind != "f",
                           sentence=f"values from {low:g} to {high:g} mapped onto the levels")


def own_value_range(low: float, high: float) -> tuple[float, float]:
    """Values from `low` to `high` as a value range: a constant's range one wide."""
    return float(low), float(high) if high > low else float(low) + 1.0


def layer_value_range(dtype: npt.DTypeLike, extremes: tuple[float, float] | None) -> tuple[float, float] | None:
    """The value range of the slices of a float napari layer whose finite
    values run over `extremes` (None: it has none): that of a float image of
    these values (see `default_value_range`) where they lie in [-1, 1], else
    the layer's own range, since the widget takes no value range. None for
    other dtypes."""
    if np.dtype(dtype).kind != "f":
        return None
    if extremes is None or -1.0 <= extremes[0] and extremes[1] <= 1.0:
        return default_value_range(dtype, extremes)
    return own_value_range(*extremes)


def _float_extremes(array: npt.NDArray[Any], inside: npt.NDArray[np.bool_] | None) -> tuple[float, float] | None:
    """The smallest and largest segmented value of a float image, None for
    none; NaN and infinities among them are refused."""
    if array.size == 0 or (inside is not None and not inside.any()):
        return None
    where = True if inside is None else _of_values(inside, array)
    low = float(array.min(where=where, initial=np.inf))
    high = float(array.max(where=where, initial=-np.inf))
    if not (math.isfinite(low) and math.isfinite(high)):  # min and max are NaN if any value is
        raise ValueError("the image holds NaN or infinite values; replace them (numpy.nan_to_num) first"
                         + ("" if inside is None else ", or leave them outside the mask"))
    return low, high


def _check_within(array: npt.NDArray[Any], inside: npt.NDArray[np.bool_] | None, extremes: tuple[float, float],
                  value_range: tuple[float, float]) -> None:
    """Refuses segmented values outside `value_range`, with their count and
    the range the values run over: they are never clipped."""
    low, high = value_range
    if low <= extremes[0] and extremes[1] <= high:
        return
    beyond = (array < low) | (array > high)
    if inside is not None:
        beyond &= _of_values(inside, array)
    count = int(np.count_nonzero(beyond))
    raise ValueError(
        f"{count} of the image's values lie outside value_range=({low:g}, {high:g}): its values run from "
        f"{extremes[0]:g} to {extremes[1]:g}" + ("" if inside is None else " inside the mask")
        + "; pass a value_range that holds them, or clip the image first (numpy.clip)")


def _prepare_float(array: npt.NDArray[Any], g: int | None, value_range: Any,
                   inside: npt.NDArray[np.bool_] | None) -> Prepared:
    levels = DEFAULT_FLOAT_LEVELS if g is None else g
    extremes = _float_extremes(array, inside)
    if value_range is None:
        low, high = default_value_range(array.dtype, extremes)
        checked_value_range((low, high), levels)
    else:
        low, high = checked_value_range(value_range, levels)
    if extremes is not None:
        _check_within(array, inside, extremes, (low, high))
    values = array if inside is None else np.where(_of_values(inside, array), array, low)
    dtype = np.uint8 if levels <= 256 else np.uint16 if levels <= 65536 else np.uint32
    scaled = (values.astype(np.float64) - low) * ((levels - 1) / (high - low))
    # Every value lies in the range: the clip only catches the scale's rounding at the top.
    pixels = np.clip(np.rint(scaled), 0, levels - 1).astype(dtype)
    return Prepared(pixels, levels, 0, low, (high - low) / (levels - 1), int(np.iinfo(dtype).max), True,
                    np.dtype(np.float64), inside, 0, g is None)
