"""Segment every image of a stack on dask's distributed scheduler, one task per image.

    python examples/segment_stack.py [STACK] [--q Q] [--workers N | --scheduler ADDRESS]

STACK is a zarr array, a multi-page TIFF, a folder of TIFF or PNG images
(sorted by name), or a .npy file, of shape (T, H, W) for T images or
(T, Z, Y, X) for T volumes. Each image is read, segmented and written by one
task, so the stack never has to fit in memory, and each result is exactly
that of segmenting the image alone. The region means go into a zarr store of
the stack's shape and dtype, one image per chunk (<name>_srm.zarr next to the
input, or --out), with a figure of a few images before and after
(<name>_srm.png). Without STACK it writes a time series made from
scikit-image's camera photograph to segment_stack_input.zarr and segments
that into segment_stack.zarr and segment_stack.png.

uint8, uint16 and uint32 are segmented as they are. Other integer types
become the unsigned type of their width (int64 and uint64: uint32) when every
value fits; floats, and integers that do not fit, need --rescale, which
stretches the stack's range onto the full range of that type (floats:
uint16).

Workers are processes with one thread each: korvu_srm holds Python's global
interpreter lock for the whole of every call, so threads in one process would
segment one image at a time. By default a local cluster runs one worker
process per core (--workers N for another number); --scheduler ADDRESS sends
the tasks to a running dask cluster instead, whose workers need korvu_srm and
its stack extra and must see the input and output paths.
"""

import argparse
import logging
import os
import shutil
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import zarr

import korvu_srm
import common
from common import count_regions, read, step, to_grey

SEGMENTERS = {
    (2, np.dtype(np.uint8)): korvu_srm.SRM2D_u8,
    (2, np.dtype(np.uint16)): korvu_srm.SRM2D_u16,
    (2, np.dtype(np.uint32)): korvu_srm.SRM2D_u32,
    (3, np.dtype(np.uint8)): korvu_srm.SRM3D_u8,
    (3, np.dtype(np.uint16)): korvu_srm.SRM3D_u16,
    (3, np.dtype(np.uint32)): korvu_srm.SRM3D_u32,
}
SEGMENTED_DTYPES = {np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32)}
FOLDER_SUFFIXES = {".png", ".tif", ".tiff"}
FIGURE_IMAGES = 4


# ---------------------------------------------------------------- the work of one task


def segment_image(image, q):
    """The region means of one 2D image or 3D volume of uint8, uint16 or uint32."""
    try:
        segmenter_class = SEGMENTERS[image.ndim, image.dtype]
    except KeyError:
        raise ValueError(f"korvu_srm segments 2D and 3D arrays of uint8, uint16 or uint32, "
                         f"not a {image.ndim}D array of {image.dtype}") from None
    segmenter = segmenter_class(image, q)
    segmenter.segment()
    return segmenter.get_result()


def segment_images(block, q, block_info=None):
    """The region means of every image along the first axis of `block`.

    Made for dask.array.map_blocks on a stack of shape (T, H, W) or
    (T, Z, Y, X): each block must hold whole images, since segmenting a part
    of an image gives another result than segmenting all of it."""
    if block_info is not None:
        image_shape = tuple(block_info[0]["shape"][1:])
        if block.shape[1:] != image_shape:
            raise ValueError(
                f"a block of shape {block.shape} holds only part of each image of shape {image_shape}; "
                f"rechunk to whole images first: array.rechunk({whole_image_chunks(len(image_shape) + 1)})")
    means = np.empty_like(block)
    for index, image in enumerate(block):
        means[index] = segment_image(image, q)
    return means


def whole_image_chunks(ndim):
    """The rechunk argument for one whole image per chunk."""
    return {0: 1, **{axis: -1 for axis in range(1, ndim)}}


# ---------------------------------------------------------------- reading the stack


def open_stack(path):
    """The stack at `path` as a lazy dask array, one image per chunk."""
    if not path.exists():
        raise SystemExit(f"{path}: no such file or folder")
    if path.suffix.lower() == ".zarr" or (path / "zarr.json").exists() or (path / ".zarray").exists():
        return open_zarr(path)
    if path.is_dir():
        return open_folder(path)
    suffix = path.suffix.lower()
    if suffix in (".tif", ".tiff"):
        return open_tiff(path)
    if suffix == ".npy":
        return open_npy(path)
    raise SystemExit(f"{path}: expected a zarr array, a multi-page TIFF, a folder of images or a .npy file")


def open_zarr(path):
    try:
        node = zarr.open(str(path), mode="r")
    except Exception as err:
        raise SystemExit(f"{path}: cannot open it as a zarr array ({err})") from None
    if not isinstance(node, zarr.Array):
        names = ", ".join(sorted(node.array_keys())) or "none"
        raise SystemExit(f"{path}: a zarr group, not an array; give the path of one of its arrays ({names})")
    stack = da.from_zarr(node)
    check_stack_shape(path, stack.shape)
    if stack.chunks[1:] != tuple((size,) for size in stack.shape[1:]) or max(stack.chunks[0]) > 1:
        print(f"{path}: chunks of {node.chunks} rechunked to one whole image per chunk")
        stack = stack.rechunk(whole_image_chunks(stack.ndim))
    return stack


def open_npy(path):
    try:
        array = np.load(path, mmap_mode="r")
    except Exception as err:
        raise SystemExit(f"{path}: cannot read it as a .npy file ({err})") from None
    check_stack_shape(path, array.shape)
    reads = [dask.delayed(read_npy_image, pure=True)(path, i) for i in range(array.shape[0])]
    return lazy_stack(reads, array.shape[1:], array.dtype)


def read_npy_image(path, index):
    return np.array(np.load(path, mmap_mode="r")[index])


def open_tiff(path):
    import tifffile
    try:
        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            shape, dtype, axes = series.shape, series.dtype, series.axes
    except Exception as err:
        raise SystemExit(f"{path}: cannot read it as a TIFF ({err})") from None
    if axes.endswith("S"):
        raise SystemExit(f"{path}: a colour TIFF (axes {axes}); the stack must be grey-level")
    if len(shape) == 2:
        shape = (1,) + shape  # a single page is a stack of one image
    check_stack_shape(path, shape)
    reads = [dask.delayed(read_tiff_image, pure=True)(path, i, shape[1:]) for i in range(shape[0])]
    return lazy_stack(reads, shape[1:], dtype)


def read_tiff_image(path, index, image_shape):
    """Image `index` of the TIFF's first series: one page, or the pages of one volume."""
    import tifffile
    pages = int(np.prod(image_shape[:-2]))
    key = index if pages == 1 else range(index * pages, (index + 1) * pages)
    return tifffile.imread(path, series=0, key=key).reshape(image_shape)


def open_folder(path):
    files = sorted(p for p in path.iterdir() if p.suffix.lower() in FOLDER_SUFFIXES)
    if not files:
        raise SystemExit(f"{path}: no PNG or TIFF images in this folder")
    shapes = [image_file_shape(f) for f in files]
    odd = [(f, shape) for f, shape in zip(files, shapes) if shape != shapes[0]]
    if odd:
        more = f" (and {len(odd) - 1} more)" if len(odd) > 1 else ""
        raise SystemExit(f"{path}: images of different shapes: {files[0].name} is {fmt_shape(shapes[0])}, "
                         f"{odd[0][0].name} is {fmt_shape(odd[0][1])}{more}")
    dtype = read_folder_image(files[0]).dtype
    reads = [dask.delayed(read_folder_image, pure=True)(f, shapes[0], dtype) for f in files]
    return lazy_stack(reads, shapes[0], dtype)


def image_file_shape(path):
    """(height, width) of a PNG or TIFF image, from its header alone."""
    try:
        if path.suffix.lower() == ".png":
            from PIL import Image
            with Image.open(path) as image:
                return image.height, image.width
        import tifffile
        with tifffile.TiffFile(path) as tif:
            shape, axes = tif.series[0].shape, tif.series[0].axes
    except Exception as err:
        raise SystemExit(f"{path}: cannot read it as an image ({err})") from None
    if axes.endswith("S"):
        shape = shape[:-1]
    if len(shape) != 2:
        raise SystemExit(f"{path}: shape {fmt_shape(shape)}; a folder of images holds one 2D image per file")
    return tuple(shape)


def read_folder_image(path, shape=None, dtype=None):
    """One image of a folder, colour made grey. Refuses a shape or dtype other
    than that of the folder's first image, which sets the stack's."""
    image = to_grey(read(path))
    if shape is not None and (image.shape != shape or image.dtype != dtype):
        raise ValueError(f"{path}: {fmt_shape(image.shape)} {image.dtype} once read, "
                         f"while the folder's first image is {fmt_shape(shape)} {dtype}")
    return image


def lazy_stack(reads, image_shape, dtype):
    """The images that the delayed `reads` give, stacked into one dask array, one image per chunk."""
    return da.stack([da.from_delayed(r, tuple(image_shape), np.dtype(dtype)) for r in reads])


def check_stack_shape(path, shape):
    if len(shape) not in (3, 4):
        raise SystemExit(f"{path}: shape {fmt_shape(shape)}; expected a stack of 2D images (T, H, W) "
                         f"or of 3D volumes (T, Z, Y, X)")
    if 0 in shape:
        raise SystemExit(f"{path}: shape {fmt_shape(shape)} holds no pixels")


def fmt_shape(shape):
    return " x ".join(str(s) for s in shape)


# ---------------------------------------------------------------- the dtype


def segmentable(stack, rescale):
    """The stack in a dtype that korvu_srm segments, converted lazily, saying how."""
    dtype = stack.dtype
    if dtype in SEGMENTED_DTYPES:
        return stack
    if dtype.kind == "b":
        print("bool input: segmenting it as uint8 (0 and 1)")
        return stack.astype(np.uint8)
    if dtype.kind in "iu":
        target = np.dtype(f"uint{8 * min(dtype.itemsize, 4)}")
    elif dtype.kind == "f":
        target = np.dtype(np.uint16)
        if not rescale:
            raise SystemExit(f"{dtype} input: korvu_srm segments uint8, uint16 and uint32; "
                             f"pass --rescale to stretch the stack's range onto {target} (0 to 65535)")
    else:
        raise SystemExit(f"{dtype} input: korvu_srm segments grey levels of uint8, uint16 and uint32")
    with step(f"finding the range of the {dtype} values"):
        low, high = (v.item() for v in dask.compute(stack.min(), stack.max()))
    if not (np.isfinite(low) and np.isfinite(high)):
        raise SystemExit(f"{dtype} input: the stack holds NaN or infinite values")
    top = np.iinfo(target).max
    if dtype.kind in "iu" and 0 <= low and high <= top:
        print(f"{dtype} input: every value fits {target} ({low} to {high}), segmenting it as {target}")
        return stack.astype(target)
    if not rescale:
        raise SystemExit(f"{dtype} input: values from {low} to {high} do not fit {target}; "
                         f"pass --rescale to stretch them onto {target} (0 to {top})")
    print(f"{dtype} input: values from {low} to {high} stretched onto {target} (0 to {top})")
    scale = top / (high - low) if high > low else 0.0
    return da.rint((stack.astype(np.float64) - low) * scale).astype(target)


# ---------------------------------------------------------------- segmenting into a store


def segment_to_zarr(client, stack, q, out, attributes):
    """Segments every image of `stack`, one task each, into a new zarr store
    at `out` of the stack's shape and dtype, one image per chunk, with a
    progress bar; returns the seconds the segmentation took. The store is
    written beside `out` and moved there once complete: a failure leaves
    nothing behind."""
    from distributed import progress
    partial = out.with_name(out.name + ".partial")
    remove(partial)
    target = zarr.create_array(store=str(partial), shape=stack.shape, dtype=stack.dtype,
                               chunks=(1,) + stack.shape[1:], attributes=attributes)
    means = stack.map_blocks(segment_images, q=q, dtype=stack.dtype)
    start = time.perf_counter()
    try:
        future = client.compute(da.store(means, target, lock=False, compute=False))
        progress(future)
        future.result()
    except BaseException as err:
        remove(partial)
        if isinstance(err, Exception):
            raise SystemExit(f"segmentation failed, nothing written to {out}: {err}") from err
        raise
    elapsed = time.perf_counter() - start
    remove(out)
    partial.rename(out)
    return elapsed


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()


# ---------------------------------------------------------------- the bundled time series


def camera_time_series(frames=36, side=384):
    """Frames of scikit-image's camera photograph: the field of view drifts
    across the scene, the illumination brightens, dims and sweeps from side
    to side, and every frame has its own sensor noise."""
    from skimage import data
    scene = data.camera().astype(np.float64)  # 512 x 512
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:side, 0:side] / side - 0.5
    series = np.empty((frames, side, side), np.uint8)
    for t in range(frames):
        phase = 2 * np.pi * t / frames
        dy = round(64 + 48 * np.sin(phase))
        dx = round((scene.shape[1] - side) * t / (frames - 1))
        gain = (0.85 + 0.2 * np.cos(phase)) * (1 + 0.4 * (x * np.cos(phase) + y * np.sin(phase)))
        frame = scene[dy:dy + side, dx:dx + side] * gain + rng.normal(0.0, 6.0, (side, side))
        series[t] = np.clip(np.rint(frame), 0, 255)
    return series


# ---------------------------------------------------------------- the figure


def write_figure(path, stack, out, q):
    """A few images, evenly spread over the stack, before and after; the middle slice of volumes."""
    import matplotlib
    matplotlib.use("Agg")  # writes files, opens no window
    import matplotlib.pyplot as plt

    count = stack.shape[0]
    picks = sorted({int(i) for i in np.linspace(0, count - 1, min(FIGURE_IMAGES, count)).round()})
    before = dask.compute(*[stack[i] for i in picks])
    means = zarr.open_array(str(out), mode="r")
    after = [means[i] for i in picks]
    volumes = stack.ndim == 4
    cut = (lambda v: v[v.shape[0] // 2]) if volumes else (lambda v: v)
    low, high = np.percentile(np.stack([cut(b) for b in before]), [1, 99])
    fig, axes = plt.subplots(2, len(picks), figsize=(3.2 * len(picks), 7.0), squeeze=False, layout="constrained")
    for column, (index, image, result) in enumerate(zip(picks, before, after)):
        name = f"volume {index}, middle slice" if volumes else f"image {index}"
        panels = [(image, name), (result, f"{name}: {count_regions(result)} regions")]
        for row, (picture, title) in enumerate(panels):
            axes[row][column].imshow(cut(picture), cmap="gray", vmin=low, vmax=high)
            axes[row][column].set_title(title)
            axes[row][column].axis("off")
    fig.suptitle(f"{count} {'volumes' if volumes else 'images'} of {fmt_shape(stack.shape[1:])}, "
                 f"{stack.dtype}: input (top) and region means at Q = {q:g} (bottom)")
    fig.savefig(path, dpi=80)
    plt.close(fig)


# ---------------------------------------------------------------- the cluster


@contextmanager
def dask_client(workers, scheduler):
    """A client of the cluster at `scheduler`, or of a new local cluster of
    `workers` single-threaded worker processes."""
    from distributed import Client, LocalCluster
    if scheduler:
        with step(f"connecting to the scheduler at {scheduler}"):
            try:
                client = Client(scheduler, timeout=10)
            except OSError as err:
                raise SystemExit(f"cannot reach a dask scheduler at {scheduler}: {err}") from None
        # The tasks call functions of these two files, which the workers of
        # another machine do not have.
        for module in (common, sys.modules[__name__]):
            client.upload_file(module.__file__)
        with client:
            yield client
        return
    with step(f"starting {workers} worker processes"):
        # Errors of the work itself reach the client; what the cluster's own
        # processes log at error level is, in a run on one machine, their
        # heartbeats meeting a scheduler that is already closing at the end.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                               silence_logs=logging.CRITICAL)
        client = Client(cluster)
    with cluster, client:
        yield client


# ---------------------------------------------------------------- main


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("stack", nargs="?", type=Path,
                        help="zarr array, multi-page TIFF, folder of images or .npy file "
                             "(default: a time series made from scikit-image's camera photograph)")
    parser.add_argument("--q", type=float, default=32.0,
                        help="Q (default: 32; 16-bit images need far larger values, such as 2048 to 32768)")
    parser.add_argument("--out", type=Path, help="the zarr store to write (default: <name>_srm.zarr next to the input)")
    where = parser.add_mutually_exclusive_group()
    cores = len(os.sched_getaffinity(0))
    where.add_argument("--workers", type=int, default=cores, metavar="N",
                       help="worker processes of the local cluster, one thread each, since korvu_srm holds the "
                            f"interpreter lock (default: one per core, {cores} here)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running dask scheduler, such as tcp://10.0.0.5:8786, to use instead")
    parser.add_argument("--rescale", action="store_true",
                        help="stretch floats, or integers that do not fit, onto the range of the segmented type")
    parser.add_argument("--overwrite", action="store_true", help="replace existing output stores")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def outputs_for(source, out):
    """The zarr store and the figure to write."""
    if out is None:
        out = Path("segment_stack.zarr") if source is None else source.with_name(source.stem + "_srm.zarr")
    return out, out.with_suffix(".png")


def refuse_existing(paths, overwrite):
    existing = [str(p) for p in paths if p.exists() or p.is_symlink()]
    if existing and not overwrite:
        raise SystemExit(f"{' and '.join(existing)} already exist{'s' if len(existing) == 1 else ''}; "
                         f"pass --overwrite to replace {'it' if len(existing) == 1 else 'them'}")


def main(argv=None):
    args = parse_args(argv)
    out, figure_path = outputs_for(args.stack, args.out)
    source = args.stack
    if source is None:
        source = Path("segment_stack_input.zarr")
        refuse_existing([out, source], args.overwrite)
        with step(f"writing a time series made from the camera photograph to {source}"):
            series = camera_time_series()
            remove(source)
            zarr.create_array(store=str(source), data=series, chunks=(1,) + series.shape[1:])
    else:
        refuse_existing([out], args.overwrite)
        if out.resolve() == source.resolve():
            raise SystemExit(f"{out}: the output would replace the input")
    stack = open_stack(source)

    with dask_client(args.workers, args.scheduler) as client:
        stack = segmentable(stack, args.rescale)
        count, image_shape = stack.shape[0], stack.shape[1:]
        kind = "volumes" if stack.ndim == 4 else "images"
        workers = len(client.scheduler_info()["workers"])
        print(f"{count} {kind} of {fmt_shape(image_shape)}, {stack.dtype}, on {workers} workers")
        elapsed = segment_to_zarr(client, stack, args.q, out, {"Q": args.q, "source": str(source)})
        megapixels = count * int(np.prod(image_shape)) / 1e6
        print(f"segmented {count} {kind} in {elapsed:.2f} s: {count / elapsed:.1f} {kind}/s, "
              f"{megapixels / elapsed:.1f} megapixels/s; wrote {out}")
        with step(f"writing {figure_path}"):
            write_figure(figure_path, stack, out, args.q)


if __name__ == "__main__":
    main()
