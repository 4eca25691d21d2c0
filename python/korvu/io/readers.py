"""Reading images, volumes and stacks from PNG, TIFF, .npy, zarr and folders
of slices.

One reader layer serves ``korvu segment`` and ``korvu stack``. Every input
is first described from its headers alone (`layout`): its shape, dtype and
colour samples. That description is held against the memory available
(`check_size`) before a single pixel is decoded, so that a small file
declaring an enormous image is refused by name instead of exhausting the
memory. Decoding then gives the pixels at their full depth, colour samples
along the last axis."""

from __future__ import annotations

import logging
import math
import os
import re
import resource
import stat
import struct
import threading
from collections.abc import Callable
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._extras import require
from .outputs import system_error

SLICE_SUFFIXES = (".png", ".tif", ".tiff")
# The weights of ITU-R BT.709 luma.
GREY_WEIGHTS = np.array([0.2125, 0.7154, 0.0721])
# What one segmentation takes beyond the decoded pixels, per pixel: the engine's
# pairs and regions, the private copy and the labels (the largest figure of the
# size-limits guide, rounded up), and a further 8 bytes per added channel.
WORK_BYTES_PER_PIXEL = 64
WORK_BYTES_PER_CHANNEL = 8
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# PNG colour type: samples per pixel, and whether the last one is alpha.
PNG_COLOUR_TYPES = {0: (1, False), 2: (3, False), 3: (3, False), 4: (2, True), 6: (4, True)}


class InputTooLarge(ValueError):
    """An input whose declared size needs more memory than is available, or more pixels than allowed."""


@dataclass(frozen=True)
class Layout:
    """What an input declares before it is decoded.

    `shape` is the shape of its pixels without the colour samples;
    `samples` the values per pixel (1 for grey), along a last axis of the
    decoded array when more than one; `alpha` whether the last sample is
    transparency."""

    path: Path
    shape: tuple
    dtype: np.dtype
    samples: int = 1
    alpha: bool = False

    @property
    def pixels(self):
        return math.prod(self.shape)

    @property
    def decoded_shape(self):
        return self.shape + ((self.samples,) if self.samples > 1 else ())

    @property
    def nbytes(self):
        return self.pixels * self.samples * self.dtype.itemsize

    def describe(self):
        """``30 x 40 RGB uint16`` and the like."""
        kind = {1: "", 2: " grey and alpha", 3: " RGB", 4: " RGBA"}.get(self.samples, f" {self.samples}-channel")
        if self.samples == 4 and not self.alpha:
            kind = " 4-channel"
        return f"{format_shape(self.shape)}{kind} {self.dtype}"


def format_shape(shape):
    """``(3, 4)`` as ``3 x 4``."""
    return " x ".join(str(s) for s in shape)


def format_bytes(count):
    """A count of bytes as ``4.1 GB`` (powers of 1000)."""
    for unit in ("bytes", "kB", "MB", "GB", "TB"):
        if count < 1000 or unit == "TB":
            return f"{count:.0f} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1000


def is_zarr(path):
    """Whether `path` names a zarr store: by its suffix or by its metadata."""
    path = Path(path)
    return path.suffix.lower() == ".zarr" or (path / "zarr.json").exists() or (path / ".zarray").exists()


# What a path is when it is neither a regular file nor a folder.
SPECIAL_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
                 stat.S_IFSOCK: "a socket"}


def check_regular(path, mode=None):
    """ValueError unless `path` (whose ``st_mode`` is `mode`, if known) is a
    regular file or a folder: opening a FIFO or a device would block or
    read forever."""
    if mode is None:
        mode = os.stat(path).st_mode
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        kind = SPECIAL_KINDS.get(stat.S_IFMT(mode), "not a regular file")
        raise ValueError(f"{path}: {kind}, not a file or folder; korvu reads only regular files and folders")


# ---------------------------------------------------------------- memory


def memory_limits():
    """What bounds the bytes this process can still take, as (bytes, words)
    pairs: the kernel's estimate of available memory, the limit of its
    control group, and its own address-space limit (``ulimit -v``) less
    what it already maps."""
    found = []
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    found.append((int(line.split()[1]) * 1024, ""))
    except OSError:
        pass
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        if limit != "max":
            used = int(Path("/sys/fs/cgroup/memory.current").read_text())
            found.append((max(int(limit) - used, 0), " within the memory limit of its control group"))
    except (OSError, ValueError):
        pass
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if soft != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/status") as status:
                mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        except (OSError, StopIteration, ValueError):
            mapped = 0
        found.append((max(soft - mapped, 0), f" within this process's memory limit (ulimit -v, "
                                             f"{format_bytes(soft)})"))
    return found


def available_memory():
    """The bytes this process can still take: the least of `memory_limits`;
    None where none is known."""
    found = memory_limits()
    return min(found)[0] if found else None


def _available_words(available=None):
    """The memory `available` (by default `available_memory`) as said in a
    message: ``2.0 GB available`` and, if it is a limit's, which."""
    available = available_memory() if available is None else available
    if available is None:
        return "an unknown amount available"
    where = min(((amount, words) for amount, words in memory_limits() if amount == available), default=(0, ""))[1]
    return f"{format_bytes(available)} available{where}"


def memory_needed(layout, channels=None):
    """The bytes that reading and segmenting `layout` takes, about: the
    decoded pixels and the segmentation's work per pixel."""
    channels = layout.samples if channels is None else channels
    work = WORK_BYTES_PER_PIXEL + WORK_BYTES_PER_CHANNEL * (channels - 1)
    return layout.nbytes + layout.pixels * work


def check_size(layout, max_pixels=None, *, pixels=None, what="reading and segmenting it"):
    """InputTooLarge unless `layout` (or `pixels` of it, for a stack read one
    image at a time) may be decoded: at most `max_pixels` pixels when given,
    else what fits in the memory available."""
    pixels = layout.pixels if pixels is None else pixels
    if max_pixels is not None:
        if pixels > max_pixels:
            raise InputTooLarge(f"{layout.path}: {layout.describe()} is {pixels:,} pixels, more than "
                                f"--max-pixels {max_pixels:,}")
        return
    part = Layout(layout.path, (pixels,), layout.dtype, layout.samples, layout.alpha)
    needed, available = memory_needed(part), available_memory()
    if available is not None and needed > available:
        raise InputTooLarge(f"{layout.path}: {layout.describe()} is {pixels:,} pixels; {what} needs about "
                            f"{format_bytes(needed)}, and {_available_words(available).replace(' available', ' is available', 1)}; "
                            f"pass --max-pixels {pixels} to try anyway")


@contextmanager
def memory_step(step, needed=None):
    """A MemoryError within the block raised again naming `step` and the memory asked for."""
    try:
        yield
    except MemoryError as err:
        asked = f"about {format_bytes(needed)}" if needed else (str(err) or "an unknown amount")
        raise MemoryError(f"out of memory while {step} ({asked} asked for; {_available_words()})") from None


# ---------------------------------------------------------------- describing an input


def layout(path):
    """What the input at `path` declares, from its headers alone.

    A PNG's header; a TIFF's series (all of them: several series of one
    shape are a stack along a new first axis, others are refused); a .npy
    header; a zarr array's metadata; a folder's slices (each file's header,
    all alike, stacked along a new first axis).

    Raises
    ------
    FileNotFoundError
        If nothing is at `path`.
    ValueError
        If it is not a regular file or folder, or not one of these kinds,
        or its headers are damaged, saying why.
    """
    path = Path(path)
    try:
        os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such file or folder") from None
    except OSError as err:  # a folder on the way that cannot be searched, a loop of links
        raise system_error(path, "read", err) from None
    check_regular(path)
    return _format_of(path).layout(path)


@dataclass(frozen=True)
class _Format:
    """How one kind of input is read: its layout from its headers, all its
    pixels at once, image `index` of it read as a stack, and for a kind of
    file that a folder of slices may hold, the pixels of one such file."""

    layout: Callable[[Path], Layout]
    decode: Callable[[Layout], np.ndarray]
    read_image: Callable[[Path, int, Layout], np.ndarray]
    # A 2D image of this kind is a stack of one (not so for an array
    # format, whose first axis is the stack's).
    single_image: bool = False
    file_pixels: Callable[[Path], np.ndarray] | None = None


def _format_of(path):
    """The kind of the input at `path`: a zarr store (by its suffix or its
    metadata), a folder of slices, or a file by its suffix."""
    if is_zarr(path):
        return _ZARR
    if path.is_dir():
        return _FOLDER
    try:
        return _FILE_FORMATS[path.suffix.lower()]
    except KeyError:
        raise ValueError(f"{path}: expected a PNG, a TIFF, a .npy file, a zarr array or a folder of images") from None


def slice_files(folder):
    """The PNG and TIFF files of `folder`, sorted by name; ValueError if there are none."""
    files = sorted(p for p in Path(folder).iterdir() if p.suffix.lower() in SLICE_SUFFIXES)
    if not files:
        raise ValueError(f"{folder}: no PNG or TIFF images in this folder")
    for file in files:
        check_regular(file)
    return files


def _folder_layout(folder):
    files = slice_files(folder)
    first = _image_file_layout(files[0])
    for file in files[1:]:
        other = _image_file_layout(file)
        if other.shape != first.shape:
            raise ValueError(f"{folder}: images of different shapes: {files[0].name} is "
                             f"{format_shape(first.shape)}, {file.name} is {format_shape(other.shape)}")
        if (other.dtype, other.samples, other.alpha) != (first.dtype, first.samples, first.alpha):
            raise ValueError(f"{folder}: images of different types: {files[0].name} is {first.describe()}, "
                             f"{file.name} is {other.describe()}")
    return Layout(Path(folder), (len(files),) + first.shape, first.dtype, first.samples, first.alpha)


def _image_file_layout(path):
    """The layout of one image of a folder: a PNG or a TIFF of one 2D image."""
    found = _format_of(path).layout(path)
    if len(found.shape) != 2:
        raise ValueError(f"{path}: {found.describe()}; a folder of images holds one 2D image per file")
    return found


# tifffile's message for a compression it decodes only with imagecodecs.
_NEEDS_IMAGECODECS = re.compile(r"<COMPRESSION\.(\w+): \d+> requires the 'imagecodecs' package")


def _system_or_damaged(path, err, damaged):
    """What to raise for the OSError `err` of reading `path`: what the system
    refused (permission, an I/O error) said as such; one of no errno, which
    decoders raise for data they cannot read, as the ValueError `damaged`."""
    if err.errno is None:
        return ValueError(f"{path}: {damaged}")
    return system_error(path, "read", err)


@contextmanager
def _damaged(path, kind):
    """What a decoder raises for a file it cannot read raised as a ValueError
    naming the file; what the system refuses (permission, an I/O error)
    and a decoder that is not installed are said as such. MemoryError and
    interrupts pass."""
    try:
        yield
    except (MemoryError, InputTooLarge):
        raise
    except OSError as err:
        damaged = f"cannot read it as {kind}: the file is damaged or of another kind"
        raise _system_or_damaged(path, err, damaged) from err
    except Exception as err:  # decoders raise many kinds (struct.error, IndexError, zlib.error, ...)
        codec = _NEEDS_IMAGECODECS.search(str(err))
        if codec is not None:
            raise ValueError(f"{path}: its images are compressed as {codec[1]}, which tifffile decodes only with "
                             f"the imagecodecs package, not installed here (pip install imagecodecs)") from err
        raise ValueError(f"{path}: cannot read it as {kind}: the file is damaged or of another kind") from err


def _png_layout(path):
    """The layout of a PNG from its header, and its bit depth."""
    with _damaged(path, "a PNG"), open(path, "rb") as f:
        head = f.read(33)
        if len(head) < 33 or head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
            raise ValueError("no PNG header")
        width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
        if colour not in PNG_COLOUR_TYPES or depth not in (1, 2, 4, 8, 16) or not width or not height:
            raise ValueError("bad IHDR")
        samples, alpha = PNG_COLOUR_TYPES[colour]
        if colour == 3 and _png_has_transparency(f):  # a palette with transparency: RGBA
            samples, alpha = 4, True
    dtype = np.dtype(np.uint16 if depth == 16 else (bool if depth == 1 and samples == 1 else np.uint8))
    return Layout(Path(path), (height, width), dtype, samples, alpha), depth


def _png_has_transparency(f):
    """Whether a tRNS chunk comes before the image data (`f` just after IHDR)."""
    while True:
        header = f.read(8)
        if len(header) < 8:
            return False
        length, kind = struct.unpack(">I4s", header)
        if kind == b"tRNS":
            return True
        if kind in (b"IDAT", b"IEND"):
            return False
        f.seek(length + 4, os.SEEK_CUR)


def _tiff_layout(path):
    tifffile = _tifffile()
    with _damaged(path, "a TIFF"), tifffile.TiffFile(path) as tif:
        found = [_series_layout(path, series) for series in tif.series]
    if not found:
        raise ValueError(f"{path}: a TIFF file without images")
    if len(found) == 1:
        return found[0]
    if any((f.shape, f.dtype, f.samples) != (found[0].shape, found[0].dtype, found[0].samples) for f in found):
        listed = ", ".join(f"series {i}: {f.describe()}" for i, f in enumerate(found[:4]))
        raise ValueError(f"{path}: {len(found)} series of different shapes or types ({listed}"
                         f"{', ...' if len(found) > 4 else ''}); korvu reads all the series of a TIFF "
                         f"as one stack, so they must agree")
    first = found[0]
    return Layout(Path(path), (len(found),) + first.shape, first.dtype, first.samples, first.alpha)


def _tifffile():
    tifffile = require("tifffile", "reading TIFF files")
    logging.getLogger("tifffile").setLevel(logging.CRITICAL)  # what it logs of a damaged file is raised here
    return tifffile


def _series_layout(path, series):
    shape, axes = tuple(series.shape), series.axes
    if len(shape) - ("S" in axes) < 2:
        raise ValueError(f"{path}: its TIFF header declares shape {shape}, no image; the file is damaged")
    if "S" not in axes:
        return Layout(Path(path), shape, np.dtype(series.dtype))
    samples = shape[axes.index("S")]
    extra = series.keyframe.extrasamples if hasattr(series, "keyframe") else ()
    alpha = any(int(e) in (1, 2) for e in extra[-1:]) if extra else False
    return Layout(Path(path), shape[:axes.index("S")] + shape[axes.index("S") + 1:], np.dtype(series.dtype),
                  samples, alpha)


def _npy_layout(path):
    """The layout of a .npy file from its header, where its data starts and
    whether it is in Fortran order; refuses a truncated file and one of
    Python objects."""
    with _damaged(path, "a .npy file"), open(path, "rb") as f:
        version = np.lib.format.read_magic(f)
        shape, fortran, dtype = (np.lib.format.read_array_header_1_0(f) if version == (1, 0)
                                 else np.lib.format.read_array_header_2_0(f))
        offset = f.tell()
    found = Layout(Path(path), tuple(shape), np.dtype(dtype))
    if dtype.hasobject:
        raise ValueError(f"{path}: a .npy file of Python objects; korvu reads arrays of numbers")
    held = os.path.getsize(path) - offset
    if held < found.nbytes:
        raise ValueError(f"{path}: the .npy file is cut short: its header declares {format_shape(shape)} "
                         f"{dtype} ({found.nbytes:,} bytes of data), and it holds {held:,}")
    return found, offset, bool(fortran)


def read_zarr(path, index=Ellipsis, node=None):
    """The pixels of the zarr array at `path`, or of its image `index` along
    the first axis; `node`: that array, already opened by `open_zarr_array`."""
    node = open_zarr_array(path) if node is None else node
    try:
        return node[index]
    except (MemoryError, KeyboardInterrupt):
        raise
    except OSError as err:
        raise _system_or_damaged(path, err, f"cannot read the zarr array's data: {err}") from err
    except Exception as err:  # the codecs' errors, and reshapes of a chunk of another size
        raise ValueError(f"{path}: cannot read the zarr array's data: a chunk is damaged, or does not hold "
                         f"{format_shape(node.chunks)} {node.dtype} values as the metadata declares") from err


def open_zarr_array(path):
    """The zarr array at `path`, opened for reading, with metadata that
    describes pixels; ValueError for a group or anything else."""
    zarr = require("zarr", "reading zarr stores")
    try:
        node = zarr.open(str(path), mode="r")
    except OSError as err:
        if err.errno is None:
            raise ValueError(f"{path}: cannot open it as a zarr array: {err}") from err
        raise system_error(path, "read", err) from err
    except Exception as err:  # zarr raises many kinds for a store it cannot read
        if type(err).__name__ == "UnknownCodecError":
            raise ValueError(f"{path}: its metadata names a codec that zarr does not know here ({err}); install "
                             f"the package that provides it") from err
        raise ValueError(f"{path}: cannot open it as a zarr array: its metadata is missing or damaged") from err
    if not isinstance(node, zarr.Array):
        names = ", ".join(sorted(node.array_keys())) or "none"
        raise ValueError(f"{path}: a zarr group, not an array; give the path of one of its arrays ({names})")
    chunks = getattr(node, "chunks", None)
    if chunks is None or len(chunks) != len(node.shape) or any(c < 1 for c in chunks):
        raise ValueError(f"{path}: the zarr array's metadata declares chunks of {chunks} for shape "
                         f"{format_shape(node.shape)}; every chunk needs at least one pixel along every axis")
    return node


# ---------------------------------------------------------------- decoding


def read_array(path, *, max_pixels=None, say=None):
    """One image or volume from a PNG, a (multi-page, multi-series) TIFF, a
    .npy file, a zarr array or a folder of PNG or TIFF slices, at full depth.

    The declared size is checked first (see `check_size`). Colour samples
    come along the last axis; alpha is dropped (and `say` told so).

    Parameters
    ----------
    path : str or os.PathLike
    max_pixels : int, optional
        Allow up to this many pixels, whatever the memory available.
    say : callable, optional
        Told, as a sentence, that an alpha channel was dropped.

    Returns
    -------
    pixels : numpy.ndarray
    layout : Layout
        What the input declared; ``layout.samples`` > 1 for colour, whose
        samples are the last axis of `pixels` (after alpha is dropped).

    Raises
    ------
    FileNotFoundError
        If nothing is at `path`.
    ValueError
        If it cannot be read as one of these kinds, saying why, or is larger
        than allowed (`InputTooLarge`).
    MemoryError
        If decoding runs out of memory, naming the file and the amount.
    korvu._extras.MissingDependency
        If reading this kind needs a package that is not installed.

    Examples
    --------
    >>> import numpy as np, tempfile, os
    >>> path = os.path.join(tempfile.mkdtemp(), "image.npy")
    >>> np.save(path, np.zeros((3, 4), np.uint8))
    >>> pixels, found = read_array(path)
    >>> pixels.shape, found.samples
    ((3, 4), 1)
    """
    found = layout(path)
    check_size(found, max_pixels)
    with memory_step(f"reading {found.path}", found.nbytes):
        pixels = _decode(found)
    return drop_alpha(pixels, found, say)


def _decode(found):
    return _format_of(found.path).decode(found)


def _decode_image_file(path, expected):
    """The pixels of a PNG or TIFF file, samples last; ValueError unless they
    are what `expected` (a Layout of this file, or of the folder that holds
    it) declared: the file changed since its header was read."""
    pixels = _format_of(path).file_pixels(path)
    shape = expected.decoded_shape[1:] if expected.path != path else expected.decoded_shape
    if pixels.shape != shape or pixels.dtype != expected.dtype:
        raise ValueError(f"{path}: {format_shape(pixels.shape)} {pixels.dtype} once read, which its header "
                         f"did not declare ({format_shape(shape)} {expected.dtype})")
    return pixels


def _decode_png(path):
    """The pixels of a PNG at the depth of the file. Pillow gives 16-bit colour
    as its high bytes only: its decoder is run twice, once taking each byte
    of every sample, and grey with alpha as one 32-bit value per pixel."""
    found, depth = _png_layout(path)
    with _damaged(path, "a PNG"):
        if depth == 16 and found.samples > 1:
            return _decode_png_16bit_colour(path, found)
        with _open_png(path) as image:
            if image.mode == "P":
                image = image.convert("RGBA" if found.alpha else "RGB")
            return np.asarray(image)


def _decode_png_16bit_colour(path, found):
    if found.samples == 2:
        with _open_png(path) as image:
            image._mode = "I"  # each pixel's grey and alpha as one big-endian 32-bit value
            image.tile = [image.tile[0]._replace(args="I;32B")]
            values = np.asarray(image).view(np.uint32)
        return np.stack([values >> 16, values & 0xFFFF], axis=-1).astype(np.uint16)
    halves = []
    for order in ("B", "L"):  # read as big-endian: the high bytes; as little-endian: the low ones
        with _open_png(path) as image:
            tile = image.tile[0]
            image.tile = [tile._replace(args=tile.args.replace(";16B", f";16{order}"))]
            halves.append(np.asarray(image).astype(np.uint16))
    return (halves[0] << 8) | halves[1]


def _open_png(path):
    """Pillow's reader of the PNG at `path`, without its decompression-bomb
    limit: the declared size was checked against the memory before this."""
    Image = require("PIL.Image", "reading PNG files")
    limit, Image.MAX_IMAGE_PIXELS = Image.MAX_IMAGE_PIXELS, None
    try:
        return Image.open(path)
    finally:
        Image.MAX_IMAGE_PIXELS = limit


def read_tiff(path, series=None, key=None):
    """The pixels of a TIFF, samples last: all its series (stacked when
    several), or of series `series` the pages `key`."""
    tifffile = _tifffile()
    with _damaged(path, "a TIFF"), tifffile.TiffFile(path) as tif:
        chosen = tif.series if series is None else [tif.series[series]]
        parts = [_samples_last(s.asarray(key=key), s.axes if key is None else _page_axes(s, key)) for s in chosen]
    return parts[0] if len(parts) == 1 else np.stack(parts)


def _page_axes(series, key):
    """The axes of the pages `key` of `series` as tifffile stacks them."""
    page_axes = series.keyframe.axes
    return page_axes if isinstance(key, int) else "I" + page_axes


def _samples_last(pixels, axes):
    return np.moveaxis(pixels, axes.index("S"), -1) if "S" in axes else pixels


def drop_alpha(pixels, found, say=None):
    """`pixels` without their alpha sample, and their layout without it."""
    if not found.alpha:
        return pixels, found
    if say is not None:
        say(f"{found.path}: the alpha channel is dropped; the colour is segmented")
    kept = found.samples - 1
    pixels = pixels[..., 0] if kept == 1 else pixels[..., :kept]
    return pixels, Layout(found.path, found.shape, found.dtype, kept, False)


def to_grey(pixels, samples):
    """Colour `pixels` (`samples` along the last axis, alpha already dropped)
    as grey levels of the same dtype and range: RGB weighted by BT.709, any
    other number of samples averaged."""
    if samples == 1:
        return pixels
    values = pixels.astype(np.float64)
    grey = values @ GREY_WEIGHTS if samples == 3 else values.mean(axis=-1)
    if np.issubdtype(pixels.dtype, np.integer):
        return np.rint(grey).astype(pixels.dtype)
    return grey.astype(pixels.dtype)


# ---------------------------------------------------------------- stacks, one image at a time


def stack_layout(path):
    """The layout of the input at `path` as a stack, its first axis the images:
    a single 2D image (a PNG, a TIFF page or a colour TIFF) is a stack of one."""
    found = layout(path)
    if len(found.shape) == 2 and _format_of(found.path).single_image:
        return Layout(found.path, (1,) + found.shape, found.dtype, found.samples, found.alpha)
    return found


def read_stack_image(path, index, found):
    """Image `index` of the stack at `path`, whose `stack_layout` is `found`:
    samples last, alpha kept (see `drop_alpha`)."""
    path = Path(path)
    return _format_of(path).read_image(path, index, found)


def _read_npy_image(path, index, found):
    """Image `index` of the .npy stack at `path`, read from the file (never
    memory-mapped: a file cut short underneath a mapping kills the process
    with SIGBUS); ValueError if the file no longer holds what `found`
    declared. An array in Fortran order, whose images are not contiguous,
    is read whole."""
    now, offset, fortran = _npy_layout(path)
    if (now.shape, now.dtype) != (found.shape, found.dtype):
        raise ValueError(f"{path}: the .npy file changed while it was read: it now declares "
                         f"{format_shape(now.shape)} {now.dtype}, not {format_shape(found.shape)} {found.dtype}")
    if fortran:
        with _damaged(path, "a .npy file"):
            return np.array(np.load(path, allow_pickle=False)[index])
    size = math.prod(found.shape[1:]) * found.dtype.itemsize
    data = bytearray(size)
    with _damaged(path, "a .npy file"), open(path, "rb") as f:
        f.seek(offset + index * size)
        got = f.readinto(data)
    if got != size:
        raise ValueError(f"{path}: the .npy file was cut short while it was read: image {index} ends past its end")
    return np.frombuffer(data, found.dtype).reshape(found.shape[1:])


def _read_tiff_image(path, index, found):
    """Image `index` of a TIFF: one series of several, or the pages of one
    image of its only series. The file is opened once per thread and its
    series worked out once (a TIFF without shape metadata has every page
    looked at for that), so reading all its images takes time linear in
    its pages."""
    tifffile = _tifffile()
    with _damaged(path, "a TIFF"):
        tif = _open_tiff(tifffile, path)
        series = tif.series
        if len(series) > 1:
            chosen = series[index]
            return _samples_last(chosen.asarray(), chosen.axes)
        pages = len(series[0].pages)
        if pages <= 1:
            whole = _samples_last(series[0].asarray(), series[0].axes)
            return whole if whole.ndim == len(found.decoded_shape) - 1 else whole[index]
        per_image = pages // found.shape[0]
        key = index if per_image == 1 else range(index * per_image, (index + 1) * per_image)
        pixels = _samples_last(series[0].asarray(key=key), _page_axes(series[0], key))
    return pixels.reshape(found.decoded_shape[1:])


_OPEN_TIFFS = threading.local()


def _open_tiff(tifffile, path):
    """This thread's open TiffFile of `path`, opened anew when the file changed
    (its size, time or inode); the one before it is closed."""
    info = os.stat(path)
    key = (os.path.abspath(path), info.st_ino, info.st_size, info.st_mtime_ns)
    held = getattr(_OPEN_TIFFS, "held", None)
    if held is not None and held[0] == key:
        return held[1]
    if held is not None:
        _OPEN_TIFFS.held = None
        held[1].close()
    tif = tifffile.TiffFile(path)
    _OPEN_TIFFS.held = (key, tif)
    return tif


# ---------------------------------------------------------------- the kinds of input


def _zarr_layout(path):
    node = open_zarr_array(path)
    return Layout(path, tuple(node.shape), np.dtype(node.dtype))


def _decode_folder(found):
    pixels = np.empty(found.decoded_shape, found.dtype)
    for index, file in enumerate(slice_files(found.path)):
        pixels[index] = _decode_image_file(file, found)
    return pixels


def _decode_npy(found):
    with _damaged(found.path, "a .npy file"):
        return np.load(found.path, allow_pickle=False)


def _decode_file(found):
    return _decode_image_file(found.path, found)


_ZARR = _Format(_zarr_layout, lambda found: read_zarr(found.path), lambda path, index, found: read_zarr(path, index))
_FOLDER = _Format(_folder_layout, _decode_folder,
                  lambda path, index, found: _decode_image_file(slice_files(path)[index], found))
_TIFF = _Format(_tiff_layout, _decode_file, _read_tiff_image, single_image=True, file_pixels=read_tiff)
_FILE_FORMATS = {
    ".npy": _Format(lambda path: _npy_layout(path)[0], _decode_npy, _read_npy_image),
    ".png": _Format(lambda path: _png_layout(path)[0], _decode_file, lambda path, index, found: _decode_png(path),
                    single_image=True, file_pixels=_decode_png),
    ".tif": _TIFF,
    ".tiff": _TIFF,
}
