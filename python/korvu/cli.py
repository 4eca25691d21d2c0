"""The korvu command: segment an image or volume, or every image of a stack.

Exit status: 0 on success, 1 on a failure (one line on standard error; the
traceback with --debug), 2 on a usage error, 128 + the signal's number when
stopped by SIGINT (Ctrl-C, 130), SIGTERM (143) or SIGHUP (129)."""

import argparse
import logging
import math
import os
import re
import signal
import sys
import tempfile
import threading
import time
import traceback
import warnings
from contextlib import contextmanager, nullcontext
from importlib import metadata
from pathlib import Path

import numpy as np

from . import imageio, outputs, phases
from .extras import require
from .imageio import format_shape
from .inputs import check_apart, check_input
from .outputs import refuse_existing
from .progressbar import ProgressBar

EXIT_FAILURE, EXIT_USAGE = 1, 2

DESCRIPTION = """\
Statistical Region Merging of grey-level and colour images and volumes.

  korvu segment  one 2D image or 3D volume, into a label or region-mean image
  korvu stack    every image of a stack, on threads or a dask cluster, into a zarr store

Run "korvu segment --help" or "korvu stack --help" for their options."""

SEGMENT_HELP = """\
Segment one 2D image or 3D volume and write its labels (every pixel the
number of its region, 1 to n in the order of each region's first pixel, 0
outside the --mask) or its region means.

INPUT is a PNG, a TIFF (a multi-page TIFF is a volume), a .npy file, a zarr
array or a folder of PNG or TIFF slices (sorted by name). Colour PNG and TIFF
images are segmented in colour, at their full depth (alpha dropped; --grey
makes them grey first); an array's channels are given by --channel-axis.
Unsigned and signed integers are segmented exactly; floats need
--value-range, which maps that range onto the levels.

examples:
  korvu segment photo.png                         # writes photo_labels.tif
  korvu segment ct.tif --q 64 --means -o ct_means.npy
  korvu segment frame.tif --levels 4096 --figure frame.png   # 12-bit data in uint16
  korvu segment ct.npy --levels range --mask body.png --min-size 20
  korvu segment scan.npy --value-range 0 1        # floats from 0 to 1"""

STACK_HELP = """\
Segment every image of a stack into a zarr store of the stack's shape, one
image per chunk: region means of the stack's dtype (default) or labels. Each
result is exactly that of segmenting the image alone. The images are read,
segmented and written a few at a time on threads of this process, one per
core; with --workers or --scheduler, one dask task per image on a cluster.
A figure of a few images before and after is written beside the store.

INPUT is a zarr array, a multi-page TIFF, a folder of TIFF or PNG images
(sorted by name) or a .npy file, of shape (T, H, W) for T images or
(T, Z, Y, X) for T volumes. Colour images are segmented in colour (--grey:
made grey first) and their means keep the channels; an array's channels are
given by --channel-axis, an axis of the stack.

The store is written to a partial store of this run's own beside OUT and
put in place once complete; an earlier store at OUT stays until then. After
a failure, Ctrl-C, SIGTERM or SIGHUP the work is cancelled, the command
waits until nothing is still writing and removes its partial store. On a
cluster, the tasks of a worker that dies run again on another.

examples:
  korvu stack frames.zarr                         # writes frames_means.zarr and frames_means.png
  korvu stack frames/ --labels -o labels.zarr --workers 8
  korvu stack batch.npy --scheduler tcp://10.0.0.5:8786   # workers there need korvu_srm's stack extra"""


def main(argv=None):
    """Runs the korvu command with the arguments `argv` (default: the
    command line); returns its exit status."""
    guard_standard_streams()
    # The tasks that zarr's event loop still held when a read failed or a run
    # stopped are reported by asyncio as the interpreter ends: not the
    # command's to show, which reports the failure itself.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    parser = build_parser()
    try:
        args, unknown = parser.parse_known_args(argv)
        if unknown:  # said by the subcommand, with its own usage line
            args.command_parser.error(f"unrecognized arguments: {' '.join(unknown)}")
        check_arguments(args.command_parser, args)
    except SystemExit as exit:  # --help, --version and usage errors
        return exit.code
    try:
        with stopping_signals_raise(), (quiet_libraries() if args.quiet else nullcontext()):
            args.run(args)
    except KeyboardInterrupt as err:
        return stopped(err)
    except Exception as err:
        if args.debug:
            traceback.print_exc()
        stop = stop_behind(err)
        if stop is not None:
            return stopped(stop)
        print(f"korvu: error: {in_command_words(error_text(err))}", file=sys.stderr)
        return EXIT_FAILURE
    return 0


def guard_standard_streams():
    """Opens /dev/null on each standard stream that was closed (as by
    ``2>&-``): the command then works as with an open one, what it says
    there is dropped, and no file it opens takes the stream's descriptor,
    where a message of any library would land in the file."""
    for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            devnull = os.open(os.devnull, os.O_RDWR)
            if devnull != fd:
                os.dup2(devnull, fd)
                os.close(devnull)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "r" if fd == 0 else "w", closefd=False))


@contextmanager
def quiet_libraries():
    """No warning or log message of any library for the block, in this
    process and in the worker processes it starts (--quiet: only errors,
    which the command reports itself)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        previous, environment = logging.root.manager.disable, os.environ.get("PYTHONWARNINGS")
        logging.disable(logging.WARNING)
        os.environ["PYTHONWARNINGS"] = "ignore"
        try:
            yield
        finally:
            logging.disable(previous)
            if environment is None:
                os.environ.pop("PYTHONWARNINGS", None)
            else:
                os.environ["PYTHONWARNINGS"] = environment


def stopped(err):
    """Reports the stop `err` (Ctrl-C, or Terminated); returns the exit status."""
    signum = getattr(err, "signum", signal.SIGINT)
    word = "interrupted" if signum == signal.SIGINT else "terminated"
    print(f"korvu: {word}{f'; {err}' if str(err) else ''}", file=sys.stderr)
    return 128 + signum


def error_text(err):
    """The words of the error `err`: an OSError of the system as the file
    and the system's cause (``in.npy: permission denied``), without its
    number; any other error's message, or its type's name."""
    if isinstance(err, OSError) and err.errno is not None and err.strerror and str(err).startswith("[Errno"):
        files = " and ".join(str(name) for name in (err.filename, err.filename2) if name is not None)
        cause = err.strerror[:1].lower() + err.strerror[1:]
        return f"{files}: {cause}" if files else cause
    return str(err) or type(err).__name__


def stop_behind(err):
    """The Ctrl-C or Terminated during whose handling `err` was raised, if
    any: closing a local cluster on a stop can itself fail (a busy machine
    lets its close time out), and the run still ends as the stop asked."""
    seen = set()
    while err is not None and id(err) not in seen:
        seen.add(id(err))
        if isinstance(err, KeyboardInterrupt):
            return err
        err = err.__context__
    return None


class Terminated(KeyboardInterrupt):
    """Raised in the main thread by SIGTERM or SIGHUP, which the command ends
    on as on Ctrl-C: the work is cancelled and its partial outputs removed."""

    def __init__(self, signum, *args):
        super().__init__(*args)
        self.signum = signum


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextmanager
def stopping_signals_raise():
    """SIGTERM and SIGHUP raise Terminated for the block, unless the process
    ignores them (started with nohup, say); in the main thread only."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, _raise_terminated)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


# ---------------------------------------------------------------- arguments


def build_parser():
    """The parser of the korvu command and its two subcommands."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--q", type=float, default=32.0, metavar="Q",
                        help="coarseness: smaller gives fewer, larger regions (default: 32)")
    common.add_argument("--levels", type=levels_argument, metavar="G",
                        help="grey levels the merge test assumes, such as 4096 for 12-bit data, or range "
                             "for the span of the data (integers: the image is shifted by its smallest "
                             "value; default: the pixel type's, 256, 65536 or 2^32; floats: 65536)")
    common.add_argument("--mask", type=Path, metavar="FILE",
                        help="segment only the pixels where this PNG, TIFF or .npy image of the same shape "
                             "is nonzero (the others get label 0)")
    common.add_argument("--min-size", type=int, metavar="N",
                        help="merge every region smaller than N pixels into a neighbour (default: none)")
    common.add_argument("--value-range", type=float, nargs=2, metavar=("LOW", "HIGH"),
                        help="for float input: the values mapped onto 0 ... G - 1 (outside: clipped)")
    common.add_argument("--channel-axis", type=int, metavar="N",
                        help="the axis of a .npy, zarr or grey TIFF array that holds the channels of a colour "
                             "or multichannel image (default: none, grey; colour PNG and TIFF files are "
                             "segmented in colour without it)")
    common.add_argument("--grey", action="store_true",
                        help="make colour grey before segmenting (RGB by BT.709 weights, other channels "
                             "averaged)")
    common.add_argument("--max-pixels", type=int, metavar="N",
                        help="read images of up to N pixels whatever the memory (default: as many as the "
                             "memory available holds with their segmentation)")
    common.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    common.add_argument("--quiet", action="store_true", help="print nothing but errors")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")

    parser = argparse.ArgumentParser(prog="korvu", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"korvu {metadata.version('korvu_srm')}")
    commands = parser.add_subparsers(title="commands", required=True, metavar="{segment,stack}")

    segment = add_command(commands, "segment", common, SEGMENT_HELP, run_segment,
                          help="segment one image or volume", input_help="the image or volume (see above)")
    segment.add_argument("-o", "--output", type=Path, metavar="OUTPUT",
                         help="a .tif, .npy or .zarr to write (default: <name>_labels.tif, "
                              "or <name>_means.tif, beside INPUT)")
    what = segment.add_mutually_exclusive_group()
    what.add_argument("--labels", action="store_true",
                      help="write the labels, int32 (int64 from 2^31 pixels on; the default)")
    what.add_argument("--means", action="store_true",
                      help="write the region means, in the input's dtype (floats: float64)")
    segment.add_argument("--figure", type=Path, metavar="PNG",
                         help="also write a before/after picture with the region boundaries drawn")

    cores = len(os.sched_getaffinity(0))
    stack = add_command(commands, "stack", common, STACK_HELP, run_stack,
                        help="segment every image of a stack", input_help="the stack (see above)")
    stack.add_argument("-o", "--out", type=Path, metavar="OUT",
                       help="the zarr store to write (default: <name>_means.zarr or <name>_labels.zarr "
                            "beside INPUT)")
    stack.add_argument("--labels", action="store_true",
                       help="write labels (int32; int64 for images of 2^31 pixels or more) instead of region means")
    stack.add_argument("--rescale", action="store_true",
                       help="for floats, or 64-bit integers that do not fit 32 bits: map the stack's own "
                            "range onto the levels (default 65536)")
    figure = stack.add_mutually_exclusive_group()
    figure.add_argument("--figure", type=Path, metavar="PNG", help="where to write the figure (default: <out>.png)")
    figure.add_argument("--no-figure", action="store_true", help="write no figure")
    where = stack.add_argument_group("where the tasks run")
    where.add_argument("--workers", type=int, metavar="N",
                       help=f"segment on a local dask cluster of N worker processes (default: no cluster; "
                            f"threads of this process, one per core, {cores} here)")
    where.add_argument("--threads-per-worker", type=int, metavar="M",
                       help="with --workers: threads of each worker process (default: 1, as measured for "
                            "the same threads in all: single-threaded processes were as fast or faster, 8 of "
                            "them 1.12 to 1.27 times one process of 8 threads)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running dask scheduler, such as tcp://10.0.0.5:8786, instead of a local cluster")
    return parser


def levels_argument(text):
    """--levels: a whole number of at least 2, or range."""
    from ._convert import parse_levels

    try:
        return parse_levels(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(in_command_words(str(err))) from None


def add_command(commands, name, common, description, run, *, help, input_help):
    """A subcommand with the common options, its INPUT argument, and `run` to call with the arguments."""
    command = commands.add_parser(name, parents=[common], description=description,
                                  formatter_class=argparse.RawDescriptionHelpFormatter, help=help)
    command.add_argument("input", type=Path, metavar="INPUT", help=input_help)
    command.set_defaults(run=run, command_parser=command)
    return command


def check_arguments(parser, args):
    """Usage errors that argparse cannot see: parser.error exits with status 2."""
    if args.min_size is not None and args.min_size < 1:
        parser.error("--min-size must be at least 1")
    if args.max_pixels is not None and args.max_pixels < 1:
        parser.error("--max-pixels must be at least 1")
    if args.value_range is not None:
        if not args.value_range[0] < args.value_range[1]:
            parser.error("--value-range LOW HIGH needs LOW < HIGH")
        args.value_range = tuple(args.value_range)
    if args.run is run_stack:
        if (args.workers is not None and args.workers < 1) or (args.threads_per_worker or 1) < 1:
            parser.error("--workers and --threads-per-worker must be at least 1")
        if args.threads_per_worker is not None and args.workers is None:
            parser.error("--threads-per-worker is for a local cluster; give --workers N too")
        if args.rescale and args.value_range is not None:
            parser.error("--rescale finds the range itself; give it or --value-range, not both")
    if not (args.q > 0 and math.isfinite(args.q)):
        parser.error(f"--q must be a positive number, got {args.q:g}")


def say_for(args):
    """print, or with --quiet nothing."""
    return (lambda sentence: None) if args.quiet else say


def say(sentence):
    """Prints `sentence` on standard output. Once that is closed (as by
    ``korvu ... | head -1``), standard output is sent to /dev/null from then
    on: the work goes on and the exit status stays that of the work."""
    try:
        print(sentence, flush=True)
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def tell(sentence):
    """A remark on standard error, such as what was done with a killed run's leftovers."""
    print(f"korvu: {sentence}", file=sys.stderr)


def recover_outputs(paths):
    """Cleans up what killed runs left beside each of `paths`, saying what was done."""
    for path in paths:
        for sentence in outputs.recover(path):
            tell(sentence)


def segmenting_progress(bar):
    """The progress callback of a segmentation: the bar (or None), and the
    mark of the segmenting phase when a test holds the run there."""
    if not phases.holding("segmenting"):
        return bar

    def progress(done, total):
        phases.reached("segmenting")
        if bar is not None:
            bar(done, total)
    return progress


def plural(count, noun):
    """``1 region``, ``2 regions``."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def beside(source, suffix):
    """<name><suffix> beside `source`."""
    if source.name in ("", ".."):  # "." or "..": the folder's own name, beside it
        source = Path(os.path.abspath(source))
    stem = source.name if source.is_dir() and source.suffix.lower() != ".zarr" else source.stem
    return source.with_name(stem + suffix)


def check_figure(figure):
    """ValueError unless the figure's name ends in .png, the one format it is written in."""
    if figure is not None and figure.suffix.lower() != ".png":
        raise ValueError(f"{figure}: figures are written as PNG; give a name ending in .png")


def check_folders(outputs):
    """An error for an output whose folder does not exist or cannot be
    written in, before any work: found only when writing, it would fail
    after the segmentation, or after the first outputs are written. The
    folder is tried by creating a file in it (permissions alone do not tell:
    a read-only file system, root)."""
    for output in outputs:
        folder = output.parent
        if not folder.is_dir():
            raise FileNotFoundError(f"{output}: no folder {folder} to write it in")
        try:
            probe, name = tempfile.mkstemp(dir=folder, prefix=".korvu-write-check-")
        except OSError as err:
            raise PermissionError(f"{output}: cannot write in {folder} ({err.strerror.lower()})") from None
        os.close(probe)
        os.unlink(name)


def check_outputs(args, written):
    """Every check of the outputs, and of the input's path, that can come
    before the input is read; what killed runs left beside the outputs is
    cleaned up first."""
    check_apart(written, args.input, args.mask)
    recover_outputs(written)
    refuse_existing(written, args.overwrite, hint="pass --overwrite to replace")
    if args.overwrite:
        for path in written:
            try:
                outputs.check_replaceable(path)
            except FileExistsError as err:
                raise FileExistsError(in_command_words(str(err))) from None
    check_folders(written)
    check_input(args.input)


def in_command_words(message):
    """A message of the library in the command's words: its argument names
    (``value_range=(0, 1)``, ``levels must``) as the command's options."""
    message = re.sub(r"\b(value_range|min_size|channel_axis)\b(=?)",
                     lambda m: f"--{m[1].replace('_', '-')}{' ' if m[2] else ''}", message)
    message = re.sub(r"\blevels='range'", "--levels range", message)
    message = re.sub(r"\b(levels|mask)=", r"--\1 ", message)
    message = re.sub(r"\blevels (must|needs)\b", r"--levels \1", message)
    message = re.sub(r"\bpass a larger levels\b", "pass a larger --levels", message)
    message = re.sub(r"\boverwrite=True\b", "--overwrite", message)
    return re.sub(r"\ba (int\d)", r"an \1", message)


def check_options_fit(args, image):
    """The options of the run held against the image's dtype before
    segmenting: a float image without --value-range told the range it holds."""
    if image.dtype.kind == "f" and args.value_range is None:
        finite = image[np.isfinite(image)]  # nanmin would warn on NaN alone and fail on no pixels
        held = f" (this image holds {finite.min():g} to {finite.max():g})" if finite.size else ""
        raise ValueError(f"{args.input}: {image.dtype} input: pass --value-range LOW HIGH, the values to map "
                         f"onto the levels{held}")
    check_dtype_options(args.input, image.dtype, args.levels, args.value_range)


def read_mask(args, shape):
    """The --mask image as bool, True where nonzero (in any colour channel),
    of the image's `shape`; None without --mask."""
    if args.mask is None:
        return None
    pixels, layout = imageio.read_array(args.mask, max_pixels=args.max_pixels)
    inside = pixels != 0
    if layout.samples > 1:
        inside = inside.any(axis=-1)
    if inside.shape != tuple(shape):
        raise ValueError(f"{args.mask}: a mask of {format_shape(inside.shape)} for an image of "
                         f"{format_shape(shape)}; give one of the image's shape")
    return inside


def check_dtype_options(source, dtype, levels, value_range):
    """The library's own rules for a dtype and the options (value range for
    floats only, levels within the type's): the command and the stack tool
    follow the conversions of korvu.segment, in the command's words, before
    any work."""
    from ._convert import check_options

    try:
        check_options(dtype, levels=levels, value_range=value_range)
    except (TypeError, ValueError) as err:
        raise ValueError(f"{source}: {in_command_words(str(err))}") from None


def channels_of(args, image, layout):
    """The image to segment and its channel axis (or None): the colour of a
    PNG or TIFF along its last axis, an array's at --channel-axis; with
    --grey, made grey."""
    if layout.samples > 1:
        if args.channel_axis is not None:
            raise ValueError(f"{args.input}: {layout.describe()}, whose colour samples are its channels; "
                             f"--channel-axis is for arrays (.npy, zarr, grey TIFF); leave it out")
        axis = -1
    else:
        axis = args.channel_axis
    if axis is not None and not -image.ndim <= axis < image.ndim:
        raise ValueError(f"{args.input}: --channel-axis {axis} is out of range for its shape "
                         f"{format_shape(image.shape)}")
    if axis is None or not args.grey:
        return image, axis
    return imageio.to_grey(np.moveaxis(image, axis, -1), image.shape[axis]), None


def segmenting(args, image, layout, options, progress=None):
    """korvu.segment of `image` with the run's `options`; the library's errors
    in the command's words, and its warnings printed as notes."""
    import korvu

    needed = imageio.memory_needed(layout)
    try:
        with imageio.memory_step(f"segmenting {args.input}", needed), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            segmentation = korvu.segment(image, args.q, progress=progress, **options)
    except (TypeError, ValueError) as err:
        raise ValueError(f"{args.input}: {in_command_words(str(err))}") from err
    if not args.quiet:
        for warning in caught:
            tell(f"note: {args.input}: {in_command_words(str(warning.message))}")
    return segmentation


# ---------------------------------------------------------------- korvu segment


def run_segment(args):
    """korvu segment: reads the input, segments it and writes the labels or
    means (and the figure); raises on any failure, for main to report."""
    say = say_for(args)
    kind = "means" if args.means else "labels"
    output = args.output or beside(args.input, f"_{kind}.tif")
    imageio.check_array_suffix(output)
    if output.suffix.lower() == ".zarr":
        require("zarr", "writing zarr stores")
    check_figure(args.figure)
    check_outputs(args, [output] + ([args.figure] if args.figure else []))

    start = time.perf_counter()
    phases.reached("reading")
    image, layout = imageio.read_array(args.input, max_pixels=args.max_pixels, say=say)
    image, channel_axis = channels_of(args, image, layout)
    how = "" if channel_axis is None else f", {image.shape[channel_axis]} channels, segmented in colour"
    say(f"read {args.input}: {format_shape(image.shape)}, {image.dtype}{how} "
        f"({time.perf_counter() - start:.2f} s)")
    check_options_fit(args, image)
    if args.figure and image.size == 0:
        raise ValueError(f"{args.input}: the image has no pixels to draw; leave out --figure")

    bar = None if args.quiet else ProgressBar("segmenting")
    start = time.perf_counter()
    try:
        spatial = image.shape if channel_axis is None else np.delete(image.shape, channel_axis)
        options = {"levels": args.levels, "value_range": args.value_range, "min_size": args.min_size,
                   "mask": read_mask(args, tuple(spatial)), "channel_axis": channel_axis}
        segmentation = segmenting(args, image, layout, options, progress=segmenting_progress(bar))
    finally:
        if bar is not None:
            bar.close()
    elapsed = time.perf_counter() - start
    with imageio.memory_step(f"writing {output}"):
        result = segmentation.labels if kind == "labels" else segmentation.mean_image()
        rgb = kind == "means" and channel_axis == -1 and image.shape[-1] == 3 and image.dtype.kind == "u"
        imageio.write_array(output, result, overwrite=args.overwrite, colour=rgb)
    say(f"Q = {args.q:g}: {plural(segmentation.n_regions, 'region')} in {elapsed:.2f} s; "
        f"wrote the {kind} to {output}")
    if args.figure:
        from .figures import write_segmentation_figure
        with imageio.memory_step(f"drawing {args.figure}"):
            shown = image if channel_axis is None else np.moveaxis(image, channel_axis, -1)
            write_segmentation_figure(args.figure, shown, segmentation, overwrite=args.overwrite)
        say(f"wrote {args.figure}")


# ---------------------------------------------------------------- korvu stack


def open_stack_channels(args, say, on_cluster=False):
    """The stack to segment and the channel axis of its images (or None):
    colour files in colour unless --grey, arrays by --channel-axis (an axis
    of the stack); an array whose images look like colour without it gets a
    note. A dask array for a cluster, else an ImageStack, read on threads."""
    from . import stack as stacks
    from ._convert import ChannelWarning, channel_warning_text, looks_like_colour

    found = imageio.stack_layout(args.input)
    file_colour = found.samples - found.alpha > 1
    if file_colour and args.channel_axis is not None:
        raise ValueError(f"{args.input}: {found.describe()}, whose colour samples are its channels; "
                         f"--channel-axis is for arrays (.npy, zarr, grey TIFF); leave it out")
    colour = file_colour and not args.grey
    opener = stacks.open_stack if on_cluster else stacks.open_image_stack
    stack = opener(args.input, say=say, max_pixels=args.max_pixels, colour=colour, channel_axis=args.channel_axis)
    if colour:
        return stack, stack.ndim - 2
    if args.channel_axis is None:
        warnings.filterwarnings("ignore", category=ChannelWarning)  # noted once here, not for every image
        if looks_like_colour(tuple(stack.shape[1:])) and not args.quiet:
            text = in_command_words(channel_warning_text(tuple(stack.shape[1:])))
            tell(f"note: {args.input}: each image: {text}")
        return stack, None
    axis = stacks.image_channel_axis(args.input, stack.shape, args.channel_axis)
    if not args.grey:
        return stack, axis
    channels = stack.shape[axis + 1]
    if not on_cluster:
        grey_shape = stack.shape[1:axis + 1] + stack.shape[axis + 2:]
        return stack.map_images(lambda image: imageio.to_grey(np.moveaxis(image, axis, -1), channels), grey_shape,
                                stack.dtype), None
    import dask.array as da

    grey = da.moveaxis(stack, axis + 1, -1).map_blocks(imageio.to_grey, channels, drop_axis=-1, dtype=stack.dtype)
    return grey, None


def note_levels(args, stack, options, channel_axis=None):
    """The note of korvu.LevelsWarning for the stack's first image, printed
    once; the same warning of every image's segmentation is then not shown."""
    import korvu
    from ._convert import levels_warning, prepare

    warnings.filterwarnings("ignore", category=korvu.LevelsWarning)
    if args.quiet or args.levels is not None or stack.dtype.kind == "f":
        return
    text = levels_warning(prepare(np.asarray(stack[0]), options["levels"], options["value_range"], options["mask"],
                                  channel_axis=channel_axis))
    if text is not None:
        tell(f"note: {args.input}: the first image: {in_command_words(text)}")


def run_stack(args):
    """korvu stack: segments every image of the input stack into a zarr store
    (and writes the figure), on threads of this process or, with --workers or
    --scheduler, on dask; raises on any failure, for main to report."""
    from . import stack as stacks

    say = say_for(args)
    kind = "labels" if args.labels else "means"
    out = args.out or beside(args.input, f"_{kind}.zarr")
    figure = None if args.no_figure else (args.figure or out.with_suffix(".png"))
    check_apart([out], args.input, args.mask)
    if out.suffix.lower() != ".zarr":
        raise ValueError(f"{out}: korvu stack writes a zarr store; give a name ending in .zarr")
    check_figure(figure)
    check_outputs(args, [out] + ([figure] if figure else []))

    phases.reached("reading")
    on_cluster = args.workers is not None or args.scheduler is not None
    stack, channel_axis = open_stack_channels(args, say, on_cluster)
    with (stacks.dask_client(workers=args.workers, threads_per_worker=args.threads_per_worker or 1,
                             scheduler=args.scheduler) if on_cluster else nullcontext()) as client:
        stack, value_range = stacks.segmentable(stack, args.rescale, args.value_range, say=say)
        check_dtype_options(args.input, stack.dtype, args.levels, value_range)
        spatial = stack.shape[1:] if channel_axis is None else np.delete(stack.shape[1:], channel_axis)
        options = {"levels": args.levels, "value_range": value_range, "min_size": args.min_size,
                   "mask": read_mask(args, tuple(spatial))}
        note_levels(args, stack, options, channel_axis)
        count, image_shape = stack.shape[0], stack.shape[1:]
        kind_of_image = "volume" if stack.ndim - (channel_axis is not None) == 4 else "image"
        if client is None:
            where = f"on {plural(len(os.sched_getaffinity(0)), 'thread')}"
        else:
            workers = client.scheduler_info()["workers"].values()
            where = (f"on {plural(len(workers), 'worker')} "
                     f"({plural(sum(w['nthreads'] for w in workers), 'thread')})")
        say(f"{plural(count, kind_of_image)} of {format_shape(image_shape)}, {stack.dtype}, {where}")
        attributes = {"Q": args.q, "source": str(args.input), "kind": kind,
                      **{name: value for name, value in options.items() if value is not None and name != "mask"},
                      **({"mask": str(args.mask)} if args.mask else {})}
        elapsed = stacks.segment_to_zarr(client, stack, out, args.q, labels=args.labels, channel_axis=channel_axis,
                                         overwrite=args.overwrite, attributes=attributes, progress=not args.quiet,
                                         **options)
        megapixels = count * int(np.prod(image_shape)) / 1e6
        say(f"segmented {plural(count, kind_of_image)} in {elapsed:.2f} s: {count / elapsed:.1f} "
            f"{kind_of_image}s/s, {megapixels / elapsed:.1f} megapixels/s; wrote {out}")
        if figure:
            from .figures import write_stack_figure
            write_stack_figure(figure, stack, args.q, overwrite=args.overwrite, channel_axis=channel_axis, **options)
            say(f"wrote {figure}")
