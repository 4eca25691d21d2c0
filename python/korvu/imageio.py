"""Reading images, volumes and stacks from PNG, TIFF, .npy, zarr and folders
of slices, and writing arrays as TIFF, .npy or zarr."""

from contextlib import contextmanager
from pathlib import Path

import numpy as np

from .extras import require
from .outputs import refuse_existing, writing

SLICE_SUFFIXES = (".png", ".tif", ".tiff")
ARRAY_SUFFIXES = (".tif", ".tiff", ".npy", ".zarr")
# The weights of ITU-R BT.709 luma, applied to linear channel values.
GREY_WEIGHTS = np.array([0.2125, 0.7154, 0.0721])


def format_shape(shape):
    """``(3, 4)`` as ``3 x 4``."""
    return " x ".join(str(s) for s in shape)


def is_zarr(path):
    """Whether `path` names a zarr store: by its suffix or by its metadata."""
    path = Path(path)
    return path.suffix.lower() == ".zarr" or (path / "zarr.json").exists() or (path / ".zarray").exists()


def to_grey(image):
    """A colour image, its channels along the last axis (grey and alpha,
    RGB or RGBA), as grey levels of the same dtype and range; alpha is dropped."""
    if image.shape[-1] == 2:
        return image[..., 0]
    grey = image[..., :3].astype(np.float64) @ GREY_WEIGHTS
    if np.issubdtype(image.dtype, np.integer):
        return np.rint(grey).astype(image.dtype)
    return grey.astype(image.dtype)


def slice_files(folder):
    """The PNG and TIFF files of `folder`, sorted by name; ValueError if there are none."""
    files = sorted(p for p in Path(folder).iterdir() if p.suffix.lower() in SLICE_SUFFIXES)
    if not files:
        raise ValueError(f"{folder}: no PNG or TIFF images in this folder")
    return files


def image_file_shape(path):
    """(height, width) of a grey or colour PNG or TIFF image, from its header alone."""
    path = Path(path)
    with _read_errors_named(path):
        if path.suffix.lower() == ".png":
            with _open_png(path) as image:
                return image.height, image.width
        with _open_tiff(path) as tif:
            shape, axes = tif.series[0].shape, tif.series[0].axes
    if axes.endswith("S"):
        shape = shape[:-1]
    if len(shape) != 2:
        raise ValueError(f"{path}: shape {format_shape(shape)}; a folder of images holds one 2D image per file")
    return tuple(shape)


def read_image_file(path):
    """The pixels of a PNG or TIFF file (every page of a multi-page TIFF), colour made grey."""
    path = Path(path)
    with _read_errors_named(path):
        if path.suffix.lower() == ".png":
            with _open_png(path) as image:
                if image.mode == "P":
                    image = image.convert("RGBA" if "transparency" in image.info else "RGB")
                pixels = np.asarray(image)
            colour = pixels.ndim == 3
        else:
            with _open_tiff(path) as tif:
                series = tif.series[0]
                pixels = series.asarray()
                colour = "S" in series.axes
                if colour:  # the samples of each pixel, wherever the file keeps them: last
                    pixels = np.moveaxis(pixels, series.axes.index("S"), -1)
    return to_grey(pixels) if colour else pixels


@contextmanager
def _read_errors_named(path):
    """What Pillow and tifffile raise for a file they cannot decode (OSError,
    ValueError, SyntaxError), raised as a ValueError that names the file."""
    try:
        yield
    except (OSError, ValueError, SyntaxError) as err:
        raise ValueError(f"{path}: cannot read it as an image ({err})") from None


def _open_png(path):
    require("PIL", "reading PNG files")
    from PIL import Image
    return Image.open(path)


def _open_tiff(path):
    return require("tifffile", "reading TIFF files").TiffFile(path)


def read_npy(path, mmap_mode=None):
    """The array of a .npy file; ValueError naming the file if it is not one."""
    try:
        return np.load(path, mmap_mode=mmap_mode, allow_pickle=False)
    except (OSError, ValueError, EOFError) as err:
        raise ValueError(f"{path}: cannot read it as a .npy file ({err})") from None


def open_zarr_array(path):
    """The zarr array at `path`, opened for reading; ValueError for a group or anything else."""
    zarr = require("zarr", "reading zarr stores")
    try:
        node = zarr.open(str(path), mode="r")
    except Exception as err:  # zarr raises many kinds for a store it cannot read
        raise ValueError(f"{path}: cannot open it as a zarr array ({err})") from None
    if not isinstance(node, zarr.Array):
        names = ", ".join(sorted(node.array_keys())) or "none"
        raise ValueError(f"{path}: a zarr group, not an array; give the path of one of its arrays ({names})")
    return node


def read_slices(folder):
    """The images of a folder, sorted by name, stacked into a volume; they
    must all have the same shape and dtype."""
    files = slice_files(folder)
    slices = [read_image_file(f) for f in files]
    for f, image in zip(files[1:], slices[1:]):
        if image.shape != slices[0].shape or image.dtype != slices[0].dtype:
            raise ValueError(f"{folder}: images of different shapes or types: {files[0].name} is "
                             f"{format_shape(slices[0].shape)} {slices[0].dtype}, "
                             f"{f.name} is {format_shape(image.shape)} {image.dtype}")
    return np.stack(slices)


def read_array(path):
    """One image or volume from a PNG, a (multi-page) TIFF, a .npy file, a
    zarr array or a folder of PNG or TIFF slices; colour made grey.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    numpy.ndarray

    Raises
    ------
    FileNotFoundError
        If nothing is at `path`.
    ValueError
        If it cannot be read as one of these kinds, saying why.
    korvu.extras.MissingDependency
        If reading this kind needs a package that is not installed.
    """
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file or folder")
    if is_zarr(path):
        return open_zarr_array(path)[...]
    if path.is_dir():
        return read_slices(path)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        return read_npy(path)
    if suffix in SLICE_SUFFIXES:
        return read_image_file(path)
    raise ValueError(f"{path}: expected a PNG, a TIFF, a .npy file, a zarr array or a folder of images")


def check_array_suffix(path):
    """ValueError unless `path` ends in a suffix that write_array knows."""
    if Path(path).suffix.lower() not in ARRAY_SUFFIXES:
        raise ValueError(f"{path}: the output must end in {', '.join(ARRAY_SUFFIXES)}")


def write_array(path, array, overwrite=False):
    """Writes `array` to `path` as TIFF, .npy or zarr by its suffix, whole or not at all.

    Parameters
    ----------
    path : str or os.PathLike
        Ending in ``.tif``, ``.tiff``, ``.npy`` or ``.zarr``.
    array : numpy.ndarray
    overwrite : bool
        Replace an existing output (and a ``.partial`` left beside it).

    Raises
    ------
    FileExistsError
        If the output exists and `overwrite` is false.
    ValueError
        For any other suffix.
    """
    path = Path(path)
    check_array_suffix(path)
    refuse_existing([path], overwrite)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        with writing(path, overwrite) as partial, open(partial, "wb") as f:
            np.save(f, array)
    elif suffix == ".zarr":
        zarr = require("zarr", "writing zarr stores")
        with writing(path, overwrite) as partial:
            zarr.create_array(store=str(partial), data=array)
    else:
        tifffile = require("tifffile", "writing TIFF files")
        with writing(path, overwrite) as partial:
            tifffile.imwrite(partial, array, photometric="minisblack")
