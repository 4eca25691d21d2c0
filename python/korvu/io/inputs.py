"""Checks of the command's input path before anything is opened: only
regular files and folders are read (a FIFO, a device or a socket would block
or stream without end), and no output may be, hold or lie inside the input."""

import os
import stat
from pathlib import Path

from .readers import SLICE_SUFFIXES, check_regular, is_zarr


def check_input(path):
    """ValueError if the input at `path`, or a file of the input folder
    that would be read, is neither a regular file nor a folder; looked at
    without opening any of them. Nothing at `path` is left to the reader.

    For a zarr store, every entry below it is looked at; for a folder of
    slices, its PNG and TIFF files."""
    path = Path(path)
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    check_regular(path, mode)
    if not stat.S_ISDIR(mode):
        return
    if is_zarr(path):
        for folder, names, files in os.walk(path):
            for name in names + files:
                _check_entry(Path(folder) / name)
    else:
        for entry in os.scandir(path):
            if Path(entry.name).suffix.lower() in SLICE_SUFFIXES:
                _check_entry(Path(entry.path))


def _check_entry(path):
    try:
        mode = os.stat(path).st_mode
    except OSError:  # a dangling link: the reader says what is wrong with it
        return
    check_regular(path, mode)


def read_paths(source, mask=None):
    """What a run reads, as (what, path) pairs: the input, the mask, and for
    a folder of slices each of its slices (which may be links elsewhere)."""
    read = [("input", Path(source))]
    if mask is not None:
        read.append(("mask", Path(mask)))
    source = Path(source)
    if os.path.isdir(source) and not is_zarr(source):
        try:
            entries = sorted(os.scandir(source), key=lambda entry: entry.name)
        except OSError:
            entries = []
        read += [("slice", Path(entry.path)) for entry in entries
                 if Path(entry.name).suffix.lower() in SLICE_SUFFIXES]
    return read


def check_apart(outputs, source, mask=None):
    """ValueError if one of `outputs` is what the run reads (the input
    `source`, the `mask`, a slice of a folder), lies inside it (a folder)
    or holds it, or if two outputs are one: writing or replacing it would
    change or delete what is read. Paths are compared once resolved
    (links, "..")."""
    read = [(what, path, path.resolve()) for what, path in read_paths(source, mask)]
    written = []
    for output in outputs:
        output_path = Path(output).resolve()
        for what, path, resolved in read:
            # A slice is named by its folder, the input, unless it is a link elsewhere.
            named = f"the {what} {path}" if what != "input" else f"the input {path}"
            if output_path == resolved:
                raise ValueError(f"{output}: the output would replace {named}" if what != "input" else
                                 f"{output}: the output would replace the input")
            if output_path.is_relative_to(resolved):
                raise ValueError(f"{output}: the output would be written inside {named}")
            if resolved.is_relative_to(output_path):
                raise ValueError(f"{output}: the output holds {named}; replacing it would delete it")
        for other, other_path in written:
            if output_path == other_path or output_path.is_relative_to(other_path) \
                    or other_path.is_relative_to(output_path):
                raise ValueError(f"{output}: the same path as, or inside, the output {other}; give each "
                                 f"output a path of its own")
        written.append((output, output_path))
