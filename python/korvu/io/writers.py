"""Writing arrays as TIFF, .npy or zarr, each whole or not at all."""

from pathlib import Path

import numpy as np

from .. import _phases as phases
from .._extras import require
from .outputs import MARK, held_signals, refuse_existing, writing

ARRAY_SUFFIXES = (".tif", ".tiff", ".npy", ".zarr")


def store_in_rows(target, array):
    """Writes `array` into the zarr array `target` one row of chunks along
    its first axis at a time, each with the stopping signals held back: a
    signal takes effect between two rows, never while zarr's tasks still
    write, so that nothing writes into a partial store once it is removed."""
    step = target.chunks[0] if array.ndim else 1
    for start in range(0, max(array.shape[0] if array.ndim else 1, 1), step):
        if start:
            phases.reached("storing")
        with held_signals():
            target[start:start + step] = array[start:start + step]


def check_array_suffix(path, option="the output"):
    """ValueError unless `path` ends in a suffix that write_array knows."""
    if Path(path).suffix.lower() not in ARRAY_SUFFIXES:
        raise ValueError(f"{path}: {option} must end in {', '.join(ARRAY_SUFFIXES)}")


def write_array(path, array, overwrite=False, colour=False):
    """Writes `array` to `path` as TIFF, .npy or zarr by its suffix, whole or not at all.

    Parameters
    ----------
    path : str or os.PathLike
        Ending in ``.tif``, ``.tiff``, ``.npy`` or ``.zarr``.
    array : numpy.ndarray
    overwrite : bool
        Replace an existing output (and a ``.partial`` left beside it).
    colour : bool
        The last axis of `array` holds RGB values (marked so in a TIFF).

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
            target = zarr.create_array(store=str(partial), shape=array.shape, dtype=array.dtype,
                                       attributes=dict([MARK]))
            store_in_rows(target, array)
    else:
        tifffile = require("tifffile", "writing TIFF files")
        with writing(path, overwrite) as partial:
            tifffile.imwrite(partial, array, photometric="rgb" if colour else "minisblack")
