"""The conversion of a user's image into the pixels the engine segments."""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine

DEFAULT_FLOAT_LEVELS = 65536
MAX_CHANNELS: int = _engine.max_channels
_SHAPES = "a 2D image (height, width) or a 3D volume (depth, height, width)"


class ChannelWarning(UserWarning):
    """An array segmented as grey looks like a colour image: pass ``channel_axis``."""


@dataclass(frozen=True)
class Prepared:
    """Pixels for the engine and the way back to the input's values."""

    pixels: npt.NDArray[Any]  # 8-, 16- or 32-bit integers, any strides, machine byte order
    levels: int
    offset: float  # the input value of pixel value 0 (signed: the shift)
    top: int  # the largest pixel value of the engine's type
    step: float  # input units per pixel value (1 for integer input)
    is_float: bool  # whether the input held floats
    mean_dtype: np.dtype[Any]  # the default dtype of mean_image()
    channel_axis: int | None = None  # the input's channel axis (non-negative); pixels hold it last


def prepare(image: npt.ArrayLike, levels: int | None, value_range: tuple[float, float] | None,
            channel_axis: Any = None) -> Prepared:
    """Checks an image and gives its pixels as the engine takes them: with a
    channel axis, that axis moved last (a view)."""
    array = np.asarray(image)
    kind = array.dtype.kind
    if kind not in "biuf":
        raise TypeError(
            f"korvu segments integer, bool and float images; got dtype {array.dtype} "
            "(convert it, for example with image.astype(numpy.float64) and value_range=...)")
    axis = None
    if channel_axis is None:
        if array.ndim not in (2, 3):
            raise ValueError(f"expected {_SHAPES}, got an array of shape {array.shape}")
    else:
        axis = _checked_channel_axis(channel_axis, array.shape)
        array = np.moveaxis(array, axis, -1)
    prepared = _prepare_values(array, levels, value_range)
    if axis is None:
        return prepared
    return Prepared(prepared.pixels, prepared.levels, prepared.offset, prepared.top, prepared.step,
                    prepared.is_float, prepared.mean_dtype, axis)


def looks_like_colour(shape: tuple[int, ...]) -> bool:
    """Whether a 3D shape is more likely a colour image than a volume: its last
    axis of 3 or 4 and each of the other two at least 8 times as long."""
    return len(shape) == 3 and shape[2] in (3, 4) and min(shape[0], shape[1]) >= 8 * shape[2]


def channel_warning_text(shape: tuple[int, ...]) -> str:
    return (f"the array of shape {shape} is segmented as a grey volume of {shape[0]} slices, but it looks "
            f"like a colour image of {shape[2]} channels: pass channel_axis=-1 to segment it in colour")


def _checked_channel_axis(channel_axis: Any, shape: tuple[int, ...]) -> int:
    """The non-negative channel axis of an image of this shape."""
    try:
        axis = operator.index(channel_axis)
    except TypeError:
        raise TypeError(f"channel_axis must be an integer or None, got {channel_axis!r}") from None
    ndim = len(shape)
    if ndim not in (3, 4):
        raise ValueError(
            f"with channel_axis, expected 2 or 3 spatial axes and one of channels (3 or 4 dimensions), "
            f"got an array of shape {shape}")
    if not -ndim <= axis < ndim:
        raise ValueError(f"channel_axis={axis} is out of range for an array of shape {shape}")
    axis %= ndim
    channels = shape[axis]
    if channels == 0:
        raise ValueError(f"the array of shape {shape} has no channels on axis {axis}")
    if channels > MAX_CHANNELS:
        raise ValueError(
            f"the array of shape {shape} has {channels} channels on axis {axis}; korvu segments at most "
            f"{MAX_CHANNELS} (did you mean another channel_axis?)")
    return axis


def _prepare_values(array: npt.NDArray[Any], levels: int | None,
                    value_range: tuple[float, float] | None) -> Prepared:
    kind = array.dtype.kind
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    if kind == "f":
        return _prepare_float(array, levels, value_range)
    if value_range is not None:
        raise ValueError(
            f"value_range is for float images; a {array.dtype} image is segmented as it is "
            "(pass levels=... if its values use fewer levels than its type holds)")
    if kind == "b":
        pixels, offset, mean_dtype = array.view(np.uint8), 0, np.dtype(np.uint8)
    elif array.dtype.itemsize == 8:
        pixels, offset = _narrowed(array)
        mean_dtype = array.dtype
    else:
        bits = 8 * array.dtype.itemsize
        pixels, offset, mean_dtype = array, (-(1 << (bits - 1)) if kind == "i" else 0), array.dtype
    type_levels = 1 << (8 * pixels.dtype.itemsize)
    g = type_levels if levels is None else _checked_levels(levels, type_levels)
    if levels is not None and pixels.size:
        top = int(pixels.max()) - offset if pixels.dtype.kind == "i" else int(pixels.max())
        if top >= g:
            raise ValueError(
                f"levels={g} needs every pixel value below {g}, but the image holds {top + offset}"
                + (f" (shifted by {-offset} onto {top})" if offset else "")
                + "; pass a larger levels or leave it out")
    return Prepared(pixels, g, float(offset), type_levels - 1, 1.0, False, mean_dtype)


def _narrowed(array: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], int]:
    """A 64-bit integer image as 32-bit pixels, when every value fits."""
    if array.size == 0:
        return array.astype(np.uint32), 0
    low, high = int(array.min()), int(array.max())
    if low >= 0 and high <= 0xFFFFFFFF:
        return array.astype(np.uint32), 0
    if low >= -(1 << 31) and high < (1 << 31):
        return array.astype(np.int32), -(1 << 31)
    raise ValueError(
        f"the {array.dtype} image holds values from {low} to {high}, which fit neither 0 ... 4294967295 "
        "nor -2147483648 ... 2147483647; shift them (for example image - image.min()) or convert the "
        "image to float and pass value_range=(low, high)")


def _checked_levels(levels: Any, most: int) -> int:
    try:
        g = operator.index(levels)
    except TypeError:
        raise TypeError(f"levels must be an integer, got {levels!r}") from None
    if not 2 <= g <= most:
        raise ValueError(f"levels must lie in 2 ... {most} for this image, got {g}")
    return g


def _prepare_float(array: npt.NDArray[Any], levels: int | None, value_range: Any) -> Prepared:
    if value_range is None:
        raise TypeError(
            f"a {array.dtype} image needs value_range=(low, high): the values mapped linearly onto "
            f"levels (default {DEFAULT_FLOAT_LEVELS}) pixel values, for example "
            "value_range=(image.min(), image.max())")
    try:
        low, high = (float(v) for v in value_range)
    except (TypeError, ValueError):
        raise TypeError(f"value_range must be a pair of numbers (low, high), got {value_range!r}") from None
    if not (np.isfinite(low) and np.isfinite(high) and low < high):
        raise ValueError(f"value_range must be finite with low < high, got ({low}, {high})")
    g = DEFAULT_FLOAT_LEVELS if levels is None else _checked_levels(levels, 1 << 32)
    if array.size and not np.isfinite(array).all():
        raise ValueError("the image holds NaN or infinite values; replace them (numpy.nan_to_num) first")
    dtype = np.uint16 if g <= 65536 else np.uint32
    scaled = (array.astype(np.float64) - low) * ((g - 1) / (high - low))
    pixels = np.clip(np.rint(scaled), 0, g - 1).astype(dtype)
    return Prepared(pixels, g, low, int(np.iinfo(dtype).max), (high - low) / (g - 1), True, np.dtype(np.float64))
