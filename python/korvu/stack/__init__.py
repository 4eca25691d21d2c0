"""Segmenting every image of a stack, on threads of this process or with
dask one task per image, into a zarr store that appears whole or not at all.

A stack is an array of shape (T, H, W), T images, or (T, Z, Y, X), T
volumes. Each image is read, segmented and written on its own, a few at a
time, so the stack never has to fit in memory, and each result is exactly
that of segmenting the image alone. `segment_images` is the function the tasks run; it is
importable wherever korvu is installed, so workers on other machines need no
uploaded code."""

import asyncio
import contextlib
import fcntl
import logging
import math
import os
import signal
import sys
import threading
import time
from contextlib import ExitStack, contextmanager, redirect_stdout
from multiprocessing import resource_tracker
from pathlib import Path

import numpy as np

from .. import _phases as phases
from .._convert import (available_cores, checked_threads, labels_dtype, mean_dtype, stack_channel_axis,
                        stack_conversion, stack_needs_extremes)
from .._extras import require
from .._pool import Pool
from .._progressbar import DroppingStream
from ..io import readers
from ..io.outputs import MARK, STOPPING_SIGNALS, held_signals, writing
from ..io.readers import format_shape, is_zarr, open_zarr_array
from .imagestack import ImageStack

# Seconds between two looks at the workers while waiting for cancelled tasks to end.
POLL_INTERVAL = 0.05


# ---------------------------------------------------------------- the work of one task


def segment_images(block, q=32.0, *, labels=False, channel_axis=None, levels=None, value_range=None, mask=None,
                   min_size=None, regions=None, block_info=None, found=None):
    """The region means, or the labels, of every image along the first axis of `block`.

    Made for ``dask.array.map_blocks`` on a stack of shape (T, H, W) or
    (T, Z, Y, X), one or more whole images per block; each image is
    segmented by ``korvu.segment`` on its own.

    Parameters
    ----------
    block : numpy.ndarray
        Images of any dtype that ``korvu.segment`` takes, along the first axis.
    q : float
        The coarseness of the segmentation: smaller gives fewer, larger regions.
    regions : int, optional
        Instead of `q`: for each image, the Q whose segmentation has the
        number of regions closest to this, as ``korvu.segment`` chooses it.
    labels : bool
        Give each image's labels (``int32``, or ``int64`` for images of 2^31
        pixels or more) instead of its region means.
    channel_axis : int, optional
        The axis of each image (not of the block) that holds its channels:
        the images are segmented in colour, and their labels have no such axis.
    levels, value_range, mask, min_size
        As for ``korvu.segment``; `mask` of one image's shape, for every image.
    block_info : dict, optional
        Given by ``map_blocks``; used to refuse a block that holds only part
        of each image, since a part of an image segments differently.
    found : list, optional
        Given the Q and the region count of each image, in order.

    Returns
    -------
    numpy.ndarray
        Of the block's shape (labels without the channel axis): every pixel
        its region's number, or its region's mean in `result_dtype` (see there).

    Raises
    ------
    ValueError
        If the block holds only part of each image, and as ``korvu.segment``.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> from korvu.stack import segment_images
    >>> frames = da.from_array(np.arange(24, dtype=np.uint8).reshape(2, 3, 4), chunks=(1, 3, 4))
    >>> frames.map_blocks(segment_images, q=32.0, dtype=frames.dtype).compute().shape
    (2, 3, 4)
    """
    import korvu

    if block_info is not None:
        image_shape = tuple(block_info[0]["shape"][1:])
        if block.shape[1:] != image_shape:
            raise ValueError(
                f"a block of shape {block.shape} holds only part of each image of shape {image_shape}; "
                f"rechunk to whole images first: array.rechunk({whole_image_chunks(len(image_shape) + 1)})")
    shape = result_shape(block.shape, labels, channel_axis)
    results = np.empty(shape, result_dtype(block.dtype, shape[1:], labels))
    asked = {"q": q} if regions is None else {"regions": regions}
    for index, image in enumerate(block):
        segmentation = korvu.segment(image, channel_axis=channel_axis, levels=levels, value_range=value_range,
                                     mask=mask, min_size=min_size, **asked)
        results[index] = segmentation.labels if labels else segmentation.mean_image(results.dtype)
        if found is not None:
            found.append((segmentation.q, segmentation.n_regions))
    return results


def _store_images(block, target, start, q=32.0, **options):
    """Segments the images of `block` as `segment_images` does and writes
    them into `target` from image `start` on; the Q and the region count of
    each. The task of a cluster that records the Q of every image."""
    found = []
    results = segment_images(block, q, found=found, **options)
    target[start:start + len(results)] = results
    return found


def result_shape(shape, labels=False, channel_axis=None):
    """The shape of the results of a stack of `shape`: of labels, without
    the images' `channel_axis`."""
    if not labels or channel_axis is None:
        return tuple(shape)
    return tuple(size for axis, size in enumerate(shape) if axis != channel_axis + 1)


def result_dtype(dtype, image_shape, labels=False):
    """The dtype of `segment_images`' results for images of `dtype` and
    `image_shape`, fixed before any image is segmented: for labels that of
    ``korvu.segment``'s labels for as many regions as an image can have, its
    pixel count (``int32``, or ``int64`` for images of 2^31 pixels or more);
    for means that of ``korvu.segment``'s ``mean_image()``: the input's
    dtype, ``float64`` for floats and ``uint8`` for bool."""
    if labels:
        return labels_dtype(math.prod(image_shape))
    return mean_dtype(dtype)


def whole_image_chunks(ndim):
    """The ``rechunk`` argument that makes each chunk one whole image of a stack of `ndim` axes."""
    return {0: 1, **{axis: -1 for axis in range(1, ndim)}}


# ---------------------------------------------------------------- reading a stack


def open_stack(path, say=None, *, max_pixels=None, colour=False, channel_axis=None):
    """The stack at `path` as a lazy dask array, one whole image per chunk.

    Every kind is read through `korvu.io.readers`, as ``korvu segment`` reads
    it: its headers first, each image decoded only when its task runs.

    Parameters
    ----------
    path : str or os.PathLike
        A zarr array, a TIFF (all its pages; several series of one shape are
        the images of the stack), a folder of PNG or TIFF images (sorted by
        name) or a .npy file, of shape (T, H, W) or (T, Z, Y, X). A single
        2D image (a PNG, a TIFF page, a colour TIFF) is a stack of one.
    say : callable, optional
        Told, as a sentence, when chunks of a zarr array that split images
        or hold several are rechunked to one whole image each, and when an
        alpha channel is dropped.
    max_pixels : int, optional
        Allow images of up to this many pixels, whatever the memory
        available (by default, one image must fit in it with its segmentation).
    colour : bool
        Keep the colour samples of colour images along a last axis; by
        default they are made grey.
    channel_axis : int, optional
        The axis of an array stack (.npy, zarr or grey TIFF), not its first,
        that holds the channels of its images: an array of one axis more.

    Returns
    -------
    dask.array.Array

    Raises
    ------
    FileNotFoundError
        If nothing is at `path`.
    ValueError
        If it cannot be read, is not a stack of 3 or 4 axes, holds no
        pixels, is a folder of images of different shapes, or one image is
        larger than allowed.

    Examples
    --------
    >>> import numpy as np, tempfile, os
    >>> from korvu.stack import open_stack
    >>> path = os.path.join(tempfile.mkdtemp(), "frames.npy")
    >>> np.save(path, np.zeros((4, 3, 5), np.uint8))
    >>> open_stack(path).chunksize
    (1, 3, 5)
    """
    found, image_shape = _stack_to_read(path, say, max_pixels, colour, channel_axis)
    dask = require("dask", "reading stacks")
    reads = [dask.delayed(read_image, pure=True)(found.path, index, found, colour)
             for index in range(found.shape[0])]
    return _lazy_stack(reads, image_shape, found.dtype)


def open_image_stack(path, say=None, *, max_pixels=None, colour=False, channel_axis=None):
    """The stack at `path`, as `open_stack` reads it, as an `ImageStack`
    that reads each image when asked for, in the calling thread: the stack
    that `segment_to_zarr` segments on threads without dask.

    Parameters and errors as for `open_stack`.

    Returns
    -------
    korvu.stack.ImageStack

    Examples
    --------
    >>> import numpy as np, tempfile, os
    >>> from korvu.stack import open_image_stack
    >>> path = os.path.join(tempfile.mkdtemp(), "frames.npy")
    >>> np.save(path, np.zeros((4, 3, 5), np.uint8))
    >>> open_image_stack(path)[0].shape
    (3, 5)
    """
    found, image_shape = _stack_to_read(path, say, max_pixels, colour, channel_axis)
    return ImageStack(_image_reader(found, colour), found.shape[0], image_shape, found.dtype)


def _image_reader(found, colour):
    """``read(index)``: image `index` of the stack whose layout is `found`,
    as `read_image` gives it; a zarr array (grey, one sample) is opened
    once for all its images."""
    if not is_zarr(found.path):
        return lambda index: read_image(found.path, index, found, colour)
    node = open_zarr_array(found.path)
    return lambda index: readers.read_zarr(found.path, index, node)


def _stack_to_read(path, say, max_pixels, colour, channel_axis):
    """The layout of the stack at `path` and the shape of each image as read,
    once its shape and size are checked; `say` told what reading does."""
    found = readers.stack_layout(path)
    spatial = list(found.shape)
    if channel_axis is not None:
        del spatial[image_channel_axis(found.path, found.shape, channel_axis) + 1]
    check_stack_shape(found.path, spatial)
    readers.check_size(found, max_pixels, pixels=math.prod(found.shape[1:]),
                       what="reading and segmenting one image of it")
    if is_zarr(found.path):
        chunks = open_zarr_array(found.path).chunks
        if say is not None and (chunks[0] > 1 or tuple(chunks[1:]) != found.shape[1:]):
            say(f"{found.path}: chunks of {chunks} rechunked to one whole image per chunk")
    kept = found.samples - found.alpha
    if found.alpha and say is not None:
        say(f"{found.path}: the alpha channel is dropped")
    if kept > 1 and not colour and say is not None:
        say(f"{found.path}: colour images made grey")
    samples = kept if colour else 1
    return found, found.shape[1:] + ((samples,) if samples > 1 else ())


def read_image(path, index, found, colour=False):
    """Image `index` of the stack at `path` whose layout is `found`: alpha
    dropped, and colour made grey unless `colour`. The task that reads it."""
    pixels, kept = readers.drop_alpha(readers.read_stack_image(path, index, found), found)
    return pixels if colour else readers.to_grey(pixels, kept.samples)


def _lazy_stack(reads, image_shape, dtype):
    da = require("dask.array", "reading stacks")
    return da.stack([da.from_delayed(r, tuple(image_shape), np.dtype(dtype)) for r in reads])


def image_channel_axis(path, shape, channel_axis):
    """The axis of each image of a stack of `shape` that `channel_axis`, an
    axis of the stack (negative from the end), names; ValueError, naming
    `path`, for the stack's first axis, one it does not have, or images
    that cannot have channels there."""
    try:
        return stack_channel_axis(channel_axis, tuple(shape))
    except (TypeError, ValueError) as err:
        raise ValueError(f"{path}: {err}") from None


def check_stack_shape(path, shape):
    """ValueError unless `shape` is that of a stack of 2D images or 3D volumes with pixels."""
    if len(shape) not in (3, 4):
        raise ValueError(f"{path}: shape {format_shape(shape)}; expected a stack of 2D images (T, H, W) "
                         f"or of 3D volumes (T, Z, Y, X)")
    if 0 in shape:
        raise ValueError(f"{path}: shape {format_shape(shape)} holds no pixels")


# ---------------------------------------------------------------- the dtype


def segmentable(stack, rescale=False, value_range=None, say=None, levels=None):
    """The stack and the options of ``korvu.segment`` that segment it.

    Integers and bool are segmented as they are (``int64`` and ``uint64``
    when every value fits 32 bits, which this looks at, or with `levels`,
    which shifts each image by its smallest value). Floats take
    `value_range`; without it, the range ``korvu.segment`` takes for the
    stack's values as one image: (0, 1) when they lie in [0, 1], else
    (-1, 1) when they lie in [-1, 1], so that every image is mapped alike.
    `rescale` takes the stack's own range instead; with it, 64-bit integers
    that do not fit are converted to float64 and take their range too.

    Parameters
    ----------
    stack : dask.array.Array or korvu.stack.ImageStack
    rescale : bool
    value_range : tuple of float, optional
    say : callable, optional
        Told, as a sentence, what is done with the stack's dtype.
    levels : int or "range", optional
        As for ``korvu.segment``, for every image.

    Returns
    -------
    stack : dask.array.Array or korvu.stack.ImageStack
        Of the kind given.
    value_range : tuple of float or None

    Raises
    ------
    ValueError
        For a dtype that cannot be segmented, options it cannot take, 64-bit
        values that do not fit 32 bits without `levels` or `rescale`, floats
        outside [-1, 1] without `value_range` or `rescale`, and NaN or
        infinite values.
    """
    dtype = stack.dtype
    try:
        extremes = _extremes(stack) if stack_needs_extremes(dtype, levels=levels, value_range=value_range) else None
        conversion = stack_conversion(dtype, extremes, levels=levels, value_range=value_range, rescale=rescale)
    except (TypeError, ValueError) as err:
        raise ValueError(f"{dtype} input: {err}") from None
    if conversion.sentence is not None and say is not None:
        say(f"{dtype} input: {conversion.sentence}")
    return (stack.astype(np.float64) if conversion.as_float64 else stack), conversion.value_range


def _extremes(stack):
    """The smallest and largest value of `stack`, read on one thread per core."""
    if isinstance(stack, ImageStack):
        return stack.extremes(threads=available_cores())
    dask = require("dask", "converting stacks")
    return dask.compute(stack.min(), stack.max())


# ---------------------------------------------------------------- segmenting into a store


def segment_to_zarr(client, stack, out, q=32.0, *, labels=False, channel_axis=None, levels=None, value_range=None,
                    mask=None, min_size=None, regions=None, overwrite=False, attributes=None, progress=False,
                    threads=None):
    """Segments every image of `stack` into a new zarr store at `out` of the
    stack's shape, one image per chunk: the region means or the labels, as
    `segment_images` gives them.

    With a dask `client`, each image is one task on its cluster. Without
    one, the images are read, segmented and written in this process on
    `threads` threads, a few images ahead of the one written last, so that
    only those are in memory.

    The store is written to a partial store of its own beside `out` and put
    in place once complete; an earlier store at `out` stays until then. If
    anything fails, or the call is interrupted, the work is cancelled, the
    call waits until no task of it can still write, and removes the partial
    store: nothing is left but the earlier store, untouched.

    Parameters
    ----------
    client : distributed.Client or None
    stack : dask.array.Array or korvu.stack.ImageStack
        Of shape (T, H, W) or (T, Z, Y, X), one whole image per chunk (see
        `open_stack` and `segmentable`); an `ImageStack` (see
        `open_image_stack`) only without a `client`.
    out : str or os.PathLike
    q, labels, channel_axis, levels, value_range, mask, min_size, regions
        As for `segment_images`. With `regions`, the store's attributes
        ``Q`` and ``n_regions`` list the Q each image took and the regions
        it gave, in the order of the images.
    overwrite : bool
        Replace an existing store at `out`.
    attributes : dict, optional
        Stored in the zarr array's attributes.
    progress : bool
        Show a progress bar, on a terminal only: on standard error, or
        dask's on standard output with a `client`.
    threads : int, optional
        Without a `client`: the threads that segment (default: one per core
        this process may use).

    Returns
    -------
    float
        The seconds the segmentation took.

    Raises
    ------
    FileExistsError
        If `out` exists and `overwrite` is false, or another run put a store
        there meanwhile.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> import dask.array as da, numpy as np, zarr
    >>> from korvu.stack import segment_to_zarr
    >>> frames = da.from_array(np.arange(24, dtype=np.uint8).reshape(2, 3, 4), chunks=(1, 3, 4))
    >>> out = pathlib.Path(tempfile.mkdtemp()) / "means.zarr"
    >>> _ = segment_to_zarr(None, frames, out, threads=2)
    >>> zarr.open_array(str(out), mode="r").shape
    (2, 3, 4)
    """
    zarr = require("zarr", "writing zarr stores")
    if client is not None and isinstance(stack, ImageStack):
        raise TypeError("an ImageStack is segmented on threads of this process; open the stack with open_stack "
                        "for a cluster")
    out = Path(out)
    shape = result_shape(stack.shape, labels, channel_axis)
    dtype = result_dtype(stack.dtype, shape[1:], labels)
    options = {"labels": labels, "channel_axis": channel_axis, "levels": levels, "value_range": value_range,
               "mask": mask, "min_size": min_size, "regions": regions}
    held = []  # the locks of a partial store given up, kept until it is removed
    with _closed_after(held), writing(out, overwrite, folder=True) as partial:
        # On threads, each writer leaves out the images that are all fill value itself, as zarr
        # would: zarr's own look at every chunk runs on its one event loop thread, one at a time.
        target = zarr.create_array(store=str(partial), shape=shape, dtype=dtype, overwrite=True,
                                   chunks=(1,) + shape[1:], attributes={**(attributes or {}), MARK[0]: MARK[1]},
                                   config={"write_empty_chunks": client is None})
        start = time.perf_counter()
        if client is None:
            found = _segment_on_threads(stack, target, q, threads, progress, **options)
        elif regions is None:
            _segment_on_cluster(client, stack, target, q, progress, partial, held, **options)
        else:
            found = _segment_on_cluster_recording(client, stack, target, q, progress, partial, held, **options)
        elapsed = time.perf_counter() - start
        if regions is not None:
            target.attrs.update({"Q": [q for q, _ in found], "n_regions": [n for _, n in found]})
        return elapsed


@contextmanager
def _closed_after(descriptors):
    """Closes the descriptors in the list `descriptors` when the block ends."""
    try:
        yield
    finally:
        for fd in descriptors:
            os.close(fd)


def _segment_on_threads(stack, target, q, threads, progress, *, labels, **options):
    """Reads, segments and writes each block of `stack` into `target` on a
    pool of threads (the segmentation releases the interpreter lock), at
    most twice as many blocks under way as threads. On a failure or an
    interruption, the blocks not started are dropped, the images being
    segmented stop at their next progress report, and the call returns only
    when no thread can still write. Returns the Q and region count of each image."""
    import korvu

    from .._progressbar import ProgressBar

    threads = checked_threads(threads)
    read, starts = _block_reader(stack)
    pool = Pool(threads, "korvu-stack", waiting=held_signals)
    bar = ProgressBar("segmenting") if progress else None

    def watch(done, total):
        pool.check()

    regions = options.pop("regions")
    asked = {"q": q} if regions is None else {"regions": regions}
    found = [None] * stack.shape[0]

    def one(block):
        images = read(block)
        results = []
        for index, image in enumerate(images, starts[block]):
            segmentation = korvu.segment(image, progress=watch, **asked, **options)
            results.append(np.asarray(segmentation.labels if labels else segmentation.mean_image(target.dtype),
                                      target.dtype))
            found[index] = (segmentation.q, segmentation.n_regions)
        phases.reached("computing")
        for index, result in enumerate(results, starts[block]):
            if not _all_fill_value(result, target.fill_value):
                target[index:index + 1] = result[np.newaxis]  # the whole chunk: zarr takes it without a copy
        return len(images)

    done = 0

    def taken(count):
        nonlocal done
        done += count
        if bar is not None:
            bar(done, stack.shape[0])

    try:
        pool.run(one, range(len(starts)), taken)
    finally:
        if bar is not None:
            bar.close()
    return found


def _all_fill_value(values, fill_value):
    """Whether every one of `values` is `fill_value`, bit for bit (-0.0 is
    not 0.0): a chunk that zarr need not store, as it reads back the same."""
    bits = np.dtype(f"u{values.dtype.itemsize}")
    fill = np.asarray(fill_value, values.dtype).view(bits)
    return not np.any(values.view(bits) != fill) if fill else not values.view(bits).any()


def _block_reader(stack):
    """A function giving block i of `stack` along its first axis as a NumPy
    array, each block whole images, and the index of each block's first
    image. An `ImageStack`'s blocks are its images, read in the calling
    thread. Of a dask array, the graph is optimized once and each block
    computed alone, in the calling thread, with none of dask's schedulers."""
    if isinstance(stack, ImageStack):
        return (lambda block: stack[block][np.newaxis]), list(range(len(stack)))
    dask = require("dask", "segmenting stacks")
    if stack.chunks[1:] != tuple((size,) for size in stack.shape[1:]):
        stack = stack.rechunk(whole_image_chunks(stack.ndim))
    (stack,) = dask.optimize(stack)
    graph = dict(stack.__dask_graph__())
    keys = [key for key in dask.core.flatten(stack.__dask_keys__())]
    starts = np.concatenate([[0], np.cumsum(stack.chunks[0])[:-1]]).astype(int).tolist()
    return (lambda block: np.asarray(dask.get(graph, keys[block]))), starts


# The file in a partial store through which the cluster's tasks and the
# command agree on writes (see GuardedStore).
WRITES_LOCK = ".korvu-writes"


class GuardedStore:
    """The zarr array `target` of a partial store at `folder` as the tasks
    on a cluster write into it.

    Each write takes a shared lock on the store's lock file and is made only
    while the store stands and has not been given up. `give_up` marks the
    store as given up and takes the lock exclusively: once it returns, no
    write is under way and none can start, even from a worker that the
    command can no longer reach (a lost scheduler), so the store can be
    removed and nothing is written into its place afterwards."""

    def __init__(self, target, folder):
        self.target = target
        self.lock_path = os.path.join(os.fspath(folder), WRITES_LOCK)
        self.shape, self.dtype, self.ndim = target.shape, target.dtype, target.ndim

    @staticmethod
    def create(target, folder):
        """The guard of the new partial store at `folder`, its lock file made."""
        guard = GuardedStore(target, folder)
        os.close(os.open(guard.lock_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        return guard

    def __setitem__(self, key, value):
        phases.reached("storing")
        try:
            fd = os.open(self.lock_path, os.O_RDONLY)
        except FileNotFoundError:
            return  # the store was removed: the run has ended
        try:
            fcntl.flock(fd, fcntl.LOCK_SH)
            if self._given_up(fd):
                return
            self.target[key] = value
        finally:
            os.close(fd)

    def _given_up(self, fd):
        try:
            now = os.stat(self.lock_path)
        except FileNotFoundError:
            return True
        held = os.fstat(fd)
        return (now.st_ino, now.st_dev) != (held.st_ino, held.st_dev) or now.st_size > 0

    def give_up(self):
        """Marks the store as given up and waits until no write is under way;
        returns the descriptor that holds the lock (close it once the store
        is removed), or None if the lock file is gone."""
        try:
            fd = os.open(self.lock_path, os.O_WRONLY)
        except FileNotFoundError:
            return None
        os.write(fd, b"x")  # writes that start from now on see the mark and skip
        fcntl.flock(fd, fcntl.LOCK_EX)  # those under way end first
        return fd

    def seal(self):
        """Removes the lock file from the complete store (no task is left)."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.lock_path)


def _segment_on_cluster(client, stack, target, q, progress, partial, held, *, labels, **options):
    """Segments the images of `stack` into `target`, one task each, on the
    cluster of `client`; on a failure or an interruption, cancels the tasks
    and waits until none runs on any worker, and in every case gives up the
    partial store (see GuardedStore) so that no task writes into it later.
    A scheduler lost meanwhile is said in one line."""
    dask = require("dask", "segmenting stacks")
    da = require("dask.array", "segmenting stacks")
    axis = options["channel_axis"]
    dropped = [axis + 1] if labels and axis is not None else []
    results = stack.map_blocks(segment_images, q=q, labels=labels, dtype=target.dtype, drop_axis=dropped, **options)
    guard = GuardedStore.create(target, partial)
    (store,) = dask.optimize(da.store(results, guard, lock=False, compute=False))
    names = {_key_name(key) for key in store.__dask_graph__()}
    future = client.compute(store, optimize_graph=False)
    try:
        phases.reached("computing")
        if progress and sys.stdout.isatty():  # dask's bar, drawn on standard output, is for a terminal only
            with redirect_stdout(DroppingStream(sys.stdout)):  # which may be closed meanwhile
                require("distributed", "segmenting stacks").progress(future)
        future.result()
    except BaseException as err:
        _end_after_failure(client, future, names, guard, held, err)
        raise
    guard.seal()


def _end_after_failure(client, futures, names, guard, held, err):
    """After `err` in a computation on a cluster: cancels its tasks and waits
    until none runs, where the scheduler still answers, and gives up the
    partial store of `guard` (its lock added to `held`, to be kept until the
    store is removed), so that no task writes into it; a lost scheduler
    raises the one line that says so."""
    with held_signals():  # a task still running could write into the partial store
        lost = _scheduler_lost(client)
        if not lost:
            with contextlib.suppress(Exception):
                cancel_and_wait(client, futures, names)
        fd = guard.give_up()
        if fd is not None:
            held.append(fd)
    if lost and not isinstance(err, KeyboardInterrupt):
        raise OSError(f"lost the dask scheduler at {client.scheduler.address} during the run; the partial "
                      f"store was removed and no worker can write into it") from None


def _scheduler_lost(client):
    """Whether `client` no longer reaches its scheduler."""
    try:
        return client.status not in ("running", "connecting", "newly-created") or \
            client.scheduler_comm is None or client.scheduler_comm.comm is None or \
            client.scheduler_comm.comm.closed()
    except Exception:
        return True


def _segment_on_cluster_recording(client, stack, target, q, progress, partial, held, **options):
    """`_segment_on_cluster` for a choice of Q per image: one task per block
    that segments, writes and returns what each image took; the Q and region
    count of each image."""
    dask = require("dask", "segmenting stacks")
    guard = GuardedStore.create(target, partial)
    if stack.chunks[1:] != tuple((size,) for size in stack.shape[1:]):
        stack = stack.rechunk(whole_image_chunks(stack.ndim))
    starts = np.concatenate([[0], np.cumsum(stack.chunks[0])[:-1]]).astype(int).tolist()
    blocks = stack.to_delayed().ravel()
    store = dask.delayed(_store_images, pure=False)
    tasks = [store(block, guard, start, q, **options) for block, start in zip(blocks, starts)]
    names = {_key_name(key) for task in tasks for key in task.__dask_graph__()}
    futures = client.compute(tasks)
    try:
        phases.reached("computing")
        if progress and sys.stdout.isatty():
            with redirect_stdout(DroppingStream(sys.stdout)):
                require("distributed", "segmenting stacks").progress(futures)
        found = [image for block in client.gather(futures) for image in block]
    except BaseException as err:
        _end_after_failure(client, futures, names, guard, held, err)
        raise
    guard.seal()
    return found


def _key_name(key):
    """The name of a task's key: its first element for the keys of an array's chunks."""
    return key[0] if isinstance(key, tuple) else key


def _running_tasks(names, dask_worker):
    """Run on each worker: the count of its tasks named in `names` that are still running."""
    running = dask_worker.state.executing | dask_worker.state.long_running
    return sum(1 for task in running if _key_name(task.key) in names)


def _scheduled_tasks(names, dask_scheduler):
    """Run on the scheduler: the count of its tasks named in `names`."""
    return sum(1 for key in dask_scheduler.tasks if _key_name(key) in names)


def cancel_and_wait(client, future, names):
    """Cancels `future` and waits until no task of the computation is known
    to the scheduler, and then until none runs on any worker, twice in a row
    (a running task cannot be stopped, only waited for, and one that was
    already on its way to a worker starts after the first look)."""
    client.cancel(future, force=True)
    while client.run_on_scheduler(_scheduled_tasks, names):
        time.sleep(POLL_INTERVAL)
    quiet = 0
    while quiet < 2:
        running = client.run(_running_tasks, names, on_error="ignore")
        quiet = quiet + 1 if not any(running.values()) else 0
        time.sleep(POLL_INTERVAL)


# ---------------------------------------------------------------- the cluster

# Seconds a scheduler has to answer, from connecting to its first reply.
CONNECT_TIMEOUT = 10.0


def dask_setup(worker):
    """The set-up of the local cluster's worker processes, which dask runs
    in each when it starts: they ignore Ctrl-C (SIGINT), which is the
    calling process's to handle."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextmanager
def _stopping_signals_blocked():
    """SIGINT, SIGTERM and SIGHUP blocked in the calling thread for the
    block, and so in every thread started within it and in every process
    those threads start: a signal mask is inherited by threads and across
    fork and exec. The local cluster's threads, and the worker processes
    they start whenever one is needed, thus never see these signals, even
    while a worker is still importing; the calling process gets them (in
    its main thread, where Python handles them) and closes the cluster in
    order. A signal that arrives within the block is delivered after it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    # multiprocessing's resource tracker, a process of the command too, is
    # started here, with the signals blocked: started later from another
    # thread, it would die of SIGHUP, and starting it unblocks SIGINT and
    # SIGTERM in the thread that does, hence blocking them again.
    resource_tracker.ensure_running()
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


async def _identity(distributed, address):
    comm = await distributed.comm.connect(address, timeout=CONNECT_TIMEOUT)
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()


def check_scheduler(address):
    """OSError unless a dask scheduler at `address` answers within
    CONNECT_TIMEOUT seconds. distributed.Client's own timeout does not hold
    for a peer that accepts the connection and never answers."""
    distributed = require("distributed", "segmenting stacks")
    try:
        reply = asyncio.run(asyncio.wait_for(_identity(distributed, address), CONNECT_TIMEOUT))
    except (asyncio.TimeoutError, TimeoutError):
        raise OSError(f"cannot reach a dask scheduler at {address}: no answer within "
                      f"{CONNECT_TIMEOUT:g} s") from None
    except (OSError, ValueError, TypeError) as err:
        raise OSError(f"cannot reach a dask scheduler at {address}: {err}") from None
    if not isinstance(reply, dict) or reply.get("type") != "Scheduler":
        raise OSError(f"cannot reach a dask scheduler at {address}: something else answers there")


@contextmanager
def dask_client(*, workers=None, threads_per_worker=1, scheduler=None):
    """A client of the dask scheduler at `scheduler`, or of a new local
    cluster of `workers` processes with `threads_per_worker` threads each.

    The local cluster has no dashboard, and its own processes log only
    critical messages: in a run on one machine, their errors are heartbeats
    meeting a scheduler that is already closing at the end. The cluster is
    closed even if its client cannot be made. Ctrl-C, which a terminal sends
    to every process of the command, and SIGTERM or SIGHUP sent to all of
    them reach only the calling process: the cluster's threads and worker
    processes block them from the start, so that the caller can cancel the
    work and close the cluster in order.

    Parameters
    ----------
    workers : int, optional
        The local cluster's worker processes (by default dask's choice for
        this machine); not used with `scheduler`.
    threads_per_worker : int
        The threads of each local worker process; not used with `scheduler`.
    scheduler : str, optional
        The address of a running scheduler, such as ``tcp://10.0.0.5:8786``.

    Yields
    ------
    distributed.Client
        Closed, with the local cluster, when the block ends.

    Raises
    ------
    OSError
        If no scheduler answers at `scheduler` within CONNECT_TIMEOUT seconds.
    """
    distributed = require("distributed", "segmenting stacks")
    with ExitStack() as stack:
        if scheduler:
            # What distributed logs of a scheduler that goes away is said by the command in one line.
            for name in ["distributed", *logging.root.manager.loggerDict]:
                if name.startswith("distributed"):
                    logging.getLogger(name).setLevel(logging.CRITICAL)
            check_scheduler(scheduler)
            try:
                with _stopping_signals_blocked():
                    client = distributed.Client(scheduler, timeout=CONNECT_TIMEOUT)
            except OSError as err:
                raise OSError(f"cannot reach a dask scheduler at {scheduler}: {err}") from None
        else:
            with _stopping_signals_blocked():
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
                    dashboard_address=":0", scheduler_kwargs={"dashboard": False},
                    silence_logs=logging.CRITICAL, preload=[__name__]))
                client = distributed.Client(cluster)
        stack.enter_context(client)
        yield client
