"""The korvu command: segment an image or volume, or every image of a stack.

Exit status: 0 on success, 1 on a failure (one line on standard error; the
traceback with --debug), 2 on a usage error, 128 + the signal's number when
stopped by SIGINT (Ctrl-C, 130), SIGTERM (143) or SIGHUP (129)."""

import argparse
import logging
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

from .. import _convert as rules
from .. import _phases as phases
from .._extras import require
from .._progressbar import ProgressBar
from ..io import outputs, readers, writers
from ..io.inputs import check_apart, check_input
from ..io.outputs import refuse_existing
from ..io.readers import format_shape

EXIT_FAILURE, EXIT_USAGE = 1, 2

DESCRIPTION = """\
Statistical Region Merging of grey-level and colour images and volumes.

  korvu segment  one 2D image or 3D volume, into a label or region-mean image
  korvu stack    every image of a stack, on threads or a dask cluster, into a zarr store

Run "korvu segment --help" or "korvu stack --help" for their options."""

SEGMENT_HELP = """\
Segment one 2D image or 3D volume and write its labels (every pixel the
number of its region, 1 to n in the order of each region's first pixel, 0
outside the --mask) or, with --means, its region means. The image is
segmented on threads, by default one per core this process may use.

INPUT is a PNG, a TIFF (a multi-page TIFF is a volume), a .npy file, a zarr
array or, with --volume, a folder of PNG or TIFF slices (sorted by name); to
segment each image of a folder on its own, run korvu stack. Colour PNG and TIFF
images are segmented in colour, at their full depth (alpha dropped; --grey
makes them grey first); an array's channels are given by --channel-axis.
Unsigned and signed integers are segmented exactly; floats in [0, 1] or
[-1, 1] take that range, as scikit-image holds them, and other floats need
--value-range, which maps that range onto the levels.

examples:
  korvu segment photo.png                         # writes photo_labels.tif
  korvu segment photo.png --q 8,32,128            # photo_q8_labels.tif, photo_q32_labels.tif, ...
  korvu segment photo.png --regions 500           # the Q that gives about 500 regions
  korvu segment ct.tif --q 64 --means -o ct_means.npy
  korvu segment frame.tif --levels 4096 --figure frame.png   # 12-bit data in uint16
  korvu segment ct.npy --levels range --mask body.png --min-size 20
  korvu segment slices/ --volume --threads 4      # the folder's images as one volume
  korvu segment scan.npy --value-range 0 4095     # floats from 0 to 4095"""

STACK_HELP = """\
Segment every image of a stack into a zarr store of the stack's shape, one
image per chunk: labels (default) or, with --means, region means of the
stack's dtype. Each result is exactly that of segmenting the image alone.
The images are read, segmented and written a few at a time on threads of
this process, by default one per core it may use; with --workers or
--scheduler, one dask task per image on a cluster.
A figure of a few images before and after is written beside the store.

INPUT is a zarr array, a multi-page TIFF, a folder of TIFF or PNG images
(sorted by name) or a .npy file, of shape (T, H, W) for T images or
(T, Z, Y, X) for T volumes. Colour images are segmented in colour (--grey:
made grey first) and their means keep the channels; an array's channels are
given by --channel-axis, an axis of the stack.

The store is written to a partial store of this run's own beside OUTPUT
and put in place once complete; an earlier store at OUTPUT stays until
then. After a failure, Ctrl-C, SIGTERM or SIGHUP the work is cancelled, the
command waits until nothing is still writing and removes its partial store.
On a cluster, the tasks of a worker that dies run again on another.

examples:
  korvu stack frames.zarr                         # writes frames_labels.zarr and frames_labels.png
  korvu stack frames/ --means -o means.zarr --workers 8
  korvu stack frames.zarr --regions 200           # each image's Q in frames_labels_q.csv
  korvu stack batch.npy --scheduler tcp://10.0.0.5:8786   # workers there need korvu's stack extra"""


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
    if not args.quiet:
        for sentence in getattr(args, "renamed", []):
            tell(f"note: {sentence}")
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
    common.add_argument("--q", type=q_values, metavar="Q",
                        help="coarseness: smaller gives fewer, larger regions (default: 32); korvu segment "
                             "takes several, such as 8,32,128, and writes one output for each")
    common.add_argument("--regions", type=int, metavar="N",
                        help="instead of --q: take the Q whose segmentation has the number of regions closest "
                             "to N (korvu stack: for each image, and writes each image's Q to <output>_q.csv)")
    common.add_argument("--levels", type=levels_argument, metavar="G",
                        help="grey levels the merge test assumes, such as 4096 for 12-bit data, or range "
                             "for the span of the data (integers: the image is shifted by its smallest "
                             "value; default: the pixel type's, 256, 65536 or 2^32; floats: 256)")
    common.add_argument("--mask", type=Path, metavar="FILE",
                        help="segment only the pixels where this PNG, TIFF or .npy image of the same shape "
                             "is nonzero (the others get label 0); it must hold two values, such as 0 and 255")
    common.add_argument("--min-size", type=int, metavar="N",
                        help="merge every region smaller than N pixels into a neighbour (default: none)")
    common.add_argument("--value-range", type=float, nargs=2, metavar=("LOW", "HIGH"),
                        help="for float input: the values mapped onto 0 ... G - 1 (values outside are refused; "
                             "default: 0 1, or -1 1 for values in [-1, 1])")
    common.add_argument("--channel-axis", type=int, metavar="N",
                        help="the axis of a .npy, zarr or grey TIFF array that holds the channels of a colour "
                             "or multichannel image (default: none, grey; colour PNG and TIFF files are "
                             "segmented in colour without it)")
    common.add_argument("--grey", action="store_true",
                        help="make colour grey before segmenting (RGB by BT.709 weights, other channels "
                             "averaged)")
    what = common.add_mutually_exclusive_group()
    what.add_argument("--labels", action="store_true",
                      help="write the labels (the default): int32, or int64 from 2^31 regions on (korvu stack: "
                           "for images of 2^31 pixels or more, which can have that many)")
    what.add_argument("--means", action="store_true",
                      help="write the region means instead, in the input's dtype (floats: float64, bool: uint8)")
    common.add_argument("--max-pixels", type=int, metavar="N",
                        help="read images of up to N pixels whatever the memory (default: as many as the "
                             "memory available holds with their segmentation)")
    common.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    common.add_argument("--quiet", action="store_true", help="print nothing but errors")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")

    parser = argparse.ArgumentParser(prog="korvu", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"korvu {metadata.version('korvu')}")
    commands = parser.add_subparsers(title="commands", required=True, metavar="{segment,stack}")

    cores = rules.available_cores()
    first = argparse.ArgumentParser(add_help=False)  # shown before the common options
    first.add_argument("-o", "--output", type=Path, metavar="OUTPUT",
                       help="a .tif, .npy or .zarr to write (default: <name>_labels.tif, "
                            "or <name>_means.tif, beside INPUT)")
    first.add_argument("--threads", type=int, metavar="N",
                       help=f"threads that segment the image (default: the cores this process may use, "
                            f"{cores} here)")
    segment = add_command(commands, "segment", [first, common], SEGMENT_HELP, run_segment,
                          help="segment one image or volume", input_help="the image or volume (see above)")
    segment.add_argument("--volume", action="store_true",
                         help="read a folder of images as the slices of one volume, in the order of their names")
    segment.add_argument("--figure", type=Path, metavar="PNG",
                         help="also write a before/after picture with the region boundaries drawn")

    first = argparse.ArgumentParser(add_help=False)
    first.add_argument("-o", "--output", type=Path, metavar="OUTPUT",
                       help="the zarr store to write (default: <name>_labels.zarr or <name>_means.zarr "
                            "beside INPUT)")
    first.add_argument("--out", type=Path, dest="output", action=Renamed, help=argparse.SUPPRESS)
    first.add_argument("--threads", type=int, metavar="N",
                       help=f"threads of this process that segment, one image each (default: the cores this "
                            f"process may use, {cores} here)")
    stack = add_command(commands, "stack", [first, common], STACK_HELP, run_stack,
                        help="segment every image of a stack", input_help="the stack (see above)")
    stack.add_argument("--rescale", action="store_true",
                       help="for floats, or 64-bit integers that do not fit 32 bits: map the stack's own "
                            "range onto the levels (default 256)")
    figure = stack.add_mutually_exclusive_group()
    figure.add_argument("--figure", type=Path, metavar="PNG",
                        help="where to write the figure (default: <output>.png)")
    figure.add_argument("--no-figure", action="store_true", help="write no figure")
    where = stack.add_argument_group("on a dask cluster instead of threads")
    where.add_argument("--workers", type=int, metavar="N",
                       help="segment on a local dask cluster of N worker processes, one task per image")
    where.add_argument("--threads-per-worker", type=int, metavar="M",
                       help="with --workers: threads of each worker process (default: 1)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running dask scheduler, such as tcp://10.0.0.5:8786, instead of a local cluster")
    return parser


class Renamed(argparse.Action):
    """An option's former name, kept working: it sets the option of its
    `dest` and leaves a note saying the name to use."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.renamed = [*getattr(namespace, "renamed", []),
                             f"{option_string} is now -o/--{self.dest.replace('_', '-')}"]


def q_values(text):
    """--q: one number, or several separated by commas (8,32,128)."""
    try:
        return tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, or several separated by commas such as 8,32,128; "
                                         f"got {text!r}") from None


def levels_argument(text):
    """--levels: a whole number of at least 2, or range."""
    try:
        return rules.parse_levels(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(in_command_words(str(err))) from None


def add_command(commands, name, parents, description, run, *, help, input_help):
    """A subcommand with the options of `parents`, its INPUT argument, and `run` to call with the arguments."""
    command = commands.add_parser(name, parents=parents, description=description,
                                  formatter_class=argparse.RawDescriptionHelpFormatter, help=help)
    command.add_argument("input", type=Path, metavar="INPUT", help=input_help)
    command.set_defaults(run=run, command_parser=command)
    return command


def check_arguments(parser, args):
    """Usage errors that argparse cannot see: parser.error exits with status 2.
    The options korvu.segment takes are checked by the library's own rules."""
    if args.max_pixels is not None and args.max_pixels < 1:
        parser.error("--max-pixels must be at least 1")
    if args.value_range is not None:
        args.value_range = tuple(args.value_range)
    if args.run is run_stack:
        if (args.workers is not None and args.workers < 1) or (args.threads_per_worker or 1) < 1:
            parser.error("--workers and --threads-per-worker must be at least 1")
        if args.threads_per_worker is not None and args.workers is None:
            parser.error("--threads-per-worker is for a local cluster; give --workers N too")
        if args.threads is not None and (args.workers is not None or args.scheduler is not None):
            parser.error("--threads is for threads of this process; on a cluster, give --threads-per-worker")
        if args.rescale and args.value_range is not None:
            parser.error("--rescale finds the range itself; give it or --value-range, not both")
    if args.regions is not None and args.q is not None:
        parser.error("--regions N chooses Q itself; give --q or --regions, not both")
    args.q = args.q or (32.0,)
    try:
        rules.checked_min_size(args.min_size)
        if args.threads is not None:
            rules.checked_threads(args.threads)
        if args.value_range is not None:
            rules.checked_value_range(args.value_range, args.levels if isinstance(args.levels, int)
                                      else rules.DEFAULT_FLOAT_LEVELS)
        if args.regions is not None:
            rules.checked_regions(args.regions)
        for q in args.q:
            rules.checked_q(q)
    except (TypeError, ValueError) as err:
        parser.error(in_command_words(str(err)))
    if len(set(args.q)) < len(args.q):
        parser.error(f"--q {','.join(map(format_q, args.q))} gives a Q twice; give each once")
    if args.run is run_stack and len(args.q) > 1:
        parser.error("korvu stack takes one --q; run it once for each Q, or give --regions N")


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
    stem = source.name if os.path.isdir(source) and source.suffix.lower() != ".zarr" else source.stem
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
    message = message.replace("value_range=(low, high)", "--value-range LOW HIGH")
    message = re.sub(r"\bvalue_range=\(([^,()]+), ([^()]+)\)", r"--value-range \1 \2", message)
    message = re.sub(r"\b(value_range|min_size|channel_axis)\b(=?)",
                     lambda m: f"--{m[1].replace('_', '-')}{' ' if m[2] else ''}", message)
    message = re.sub(r"\blevels='range'", "--levels range", message)
    message = re.sub(r"\b(levels|mask|regions)=", r"--\1 ", message)
    message = re.sub(r"(?<![-\w])(levels|regions|q|threads) (must|needs)\b", r"--\1 \2", message)
    message = message.replace("a positive integer or None, got", "a positive integer, got")
    message = re.sub(r"\bpass a larger levels\b", "pass a larger --levels", message)
    message = re.sub(r"\boverwrite=True\b", "--overwrite", message)
    return re.sub(r"\ba (int\d)", r"an \1", message)


def check_options_fit(args, image):
    """The options of the run held against the image's dtype before
    segmenting; its values (a float image's range) korvu.segment checks."""
    check_dtype_options(args.input, image.dtype, args.levels, args.value_range)


def check_volume(args):
    """A folder of images is segmented as one volume only with --volume:
    its images may as well be unrelated frames, each to segment alone. An
    input that cannot be looked at is left to the reader, which names the
    file and the cause."""
    try:
        folder = args.input.is_dir() and not readers.is_zarr(args.input)
    except OSError:
        folder = False
    if folder and not args.volume:
        count = len(readers.slice_files(args.input))
        raise ValueError(f"{args.input}: a folder of {plural(count, 'image')}; to segment each on its own, run "
                         f"korvu stack {args.input}; to segment them as the slices of one volume, pass --volume")
    if args.volume and not folder:
        raise ValueError(f"{args.input}: --volume reads a folder of images as one volume; this is not a folder "
                         f"of images, leave --volume out")


def read_mask(args, shape):
    """The --mask image as bool, True where nonzero, of the image's `shape`;
    None without --mask. It must be two-valued (0 and one other value) and
    grey: a colour file only when its channels are equal everywhere."""
    if args.mask is None:
        return None
    pixels, layout = readers.read_array(args.mask, max_pixels=args.max_pixels)
    if layout.samples > 1:
        if not (pixels == pixels[..., :1]).all():
            raise ValueError(f"{args.mask}: a colour image ({layout.describe()}) whose channels differ; a mask is "
                             "one grey channel of two values, 0 outside and one other value inside")
        pixels = pixels[..., 0]
    try:
        return rules.checked_mask(pixels, tuple(shape), hint="save one of two values, 0 outside and one other inside")
    except (TypeError, ValueError) as err:
        raise ValueError(f"{args.mask}: {err}") from None


def check_dtype_options(source, dtype, levels, value_range):
    """The library's own rules for a dtype and the options (value range for
    floats only, levels within the type's): the command and the stack tool
    follow the conversions of korvu.segment, in the command's words, before
    any work."""
    try:
        rules.check_options(dtype, levels=levels, value_range=value_range)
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
    if axis is not None:
        try:
            axis = rules.checked_channel_axis(axis, image.shape)
        except ValueError as err:
            raise ValueError(f"{args.input}: {in_command_words(str(err))}") from None
    if axis is None or not args.grey:
        return image, axis
    return readers.to_grey(np.moveaxis(image, axis, -1), image.shape[axis]), None


def segmenting(args, image, layout, options, q=None, progress=None, noted=None, segmenter=None):
    """korvu.segment of `image` at `q`, or with --regions, with the run's
    `options`; or, given a korvu.Segmenter of the image, its segmentation at
    `q`. See `in_command` for the errors and warnings."""
    import korvu

    if segmenter is not None:
        return in_command(args, layout, lambda: segmenter.segment(q, min_size=options["min_size"],
                                                                  progress=progress), noted)
    asked = {"regions": args.regions} if args.regions is not None else {"q": q}
    return in_command(args, layout, lambda: korvu.segment(image, progress=progress, **asked, **options), noted)


def in_command(args, layout, call, noted=None):
    """call(), a call of the library on the input of `layout`: its errors in
    the command's words, and its warnings printed as notes, each once (those
    in the set `noted` already are not)."""
    needed = readers.memory_needed(layout)
    try:
        with readers.memory_step(f"segmenting {args.input}", needed), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = call()
    except (TypeError, ValueError) as err:
        raise ValueError(f"{args.input}: {in_command_words(str(err))}") from err
    noted = set() if noted is None else noted
    for text in (in_command_words(str(warning.message)) for warning in caught):
        if not args.quiet and text not in noted:
            tell(f"note: {args.input}: {text}")
        noted.add(text)
    return result


# ---------------------------------------------------------------- korvu segment


def run_segment(args):
    """korvu segment: reads the input, segments it and writes the labels or
    means (and the figure); raises on any failure, for main to report."""
    say = say_for(args)
    kind = "means" if args.means else "labels"
    runs = segment_outputs(args, kind)
    for _, output, _ in runs:
        writers.check_array_suffix(output)
    if any(output.suffix.lower() == ".zarr" for _, output, _ in runs):
        require("zarr", "writing zarr stores")
    check_figure(args.figure)
    check_outputs(args, [output for _, output, _ in runs] + [figure for _, _, figure in runs if figure])
    check_volume(args)

    start = time.perf_counter()
    phases.reached("reading")
    image, layout = readers.read_array(args.input, max_pixels=args.max_pixels, say=say)
    image, channel_axis = channels_of(args, image, layout)
    how = "" if channel_axis is None else f", {image.shape[channel_axis]} channels, segmented in colour"
    say(f"read {args.input}: {format_shape(image.shape)}, {image.dtype}{how} "
        f"({time.perf_counter() - start:.2f} s)")
    check_options_fit(args, image)
    if args.figure and image.size == 0:
        raise ValueError(f"{args.input}: the image has no pixels to draw; leave out --figure")

    spatial = image.shape if channel_axis is None else np.delete(image.shape, channel_axis)
    options = {"levels": args.levels, "value_range": args.value_range, "min_size": args.min_size,
               "mask": read_mask(args, tuple(spatial)), "channel_axis": channel_axis, "threads": args.threads}
    noted = set()
    with several_q(args, image, layout, options, runs, noted) as segmenter:
        write_segmentations(args, image, layout, options, runs, kind, channel_axis, noted, segmenter)


@contextmanager
def several_q(args, image, layout, options, runs, noted):
    """With several Q, a korvu.Segmenter of the image, which converts it and
    orders its pairs once for all of them, closed at the end; else None."""
    if len(runs) == 1:
        yield None
        return
    import korvu

    built = {name: options[name] for name in ("channel_axis", "mask", "levels", "value_range", "threads")}
    start = time.perf_counter()
    segmenter = in_command(args, layout, lambda: korvu.Segmenter(image, **built), noted)
    say_for(args)(f"prepared {args.input} once for {len(runs)} values of Q ({time.perf_counter() - start:.2f} s)")
    with segmenter:
        yield segmenter


def write_segmentations(args, image, layout, options, runs, kind, channel_axis, noted, segmenter):
    """Segments `image` for each of `runs` in turn and writes its output and figure."""
    say = say_for(args)
    for q, output, figure in runs:
        what = "segmenting" if len(runs) == 1 else f"segmenting at Q = {format_q(q)}"
        bar = None if args.quiet else ProgressBar(what)
        start = time.perf_counter()
        try:
            segmentation = segmenting(args, image, layout, options, q, progress=segmenting_progress(bar),
                                      noted=noted, segmenter=segmenter)
        finally:
            if bar is not None:
                bar.close()
        elapsed = time.perf_counter() - start
        with readers.memory_step(f"writing {output}"):
            result = segmentation.labels if kind == "labels" else segmentation.mean_image()
            rgb = kind == "means" and channel_axis == -1 and image.shape[-1] == 3 and image.dtype.kind == "u"
            writers.write_array(output, result, overwrite=args.overwrite, colour=rgb)
        found = plural(segmentation.n_regions, "region")
        if args.regions is None:
            say(f"Q = {format_q(q)}: {found} in {elapsed:.2f} s; wrote the {kind} to {output}")
        else:
            say(f"{args.regions} regions asked for: Q = {format_q(segmentation.q)} gives {found}, "
                f"in {elapsed:.2f} s; wrote the {kind} to {output}")
        if figure:
            from .figures import write_segmentation_figure
            with readers.memory_step(f"drawing {figure}"):
                shown = image if channel_axis is None else np.moveaxis(image, channel_axis, -1)
                write_segmentation_figure(figure, shown, segmentation, overwrite=args.overwrite)
            say(f"wrote {figure}")
        del segmentation, result  # the next Q's segmentation takes their memory


def segment_outputs(args, kind):
    """(Q, output, figure or None) of each segmentation the run writes: one
    per --q, or one with --regions (Q None). With several Q, every name says
    its Q: photo_q8_labels.tif, or -o seg.npy as seg_q8.npy."""
    qs = [None] if args.regions is not None else list(args.q)
    runs = []
    for q in qs:
        mark = "" if len(qs) == 1 else f"_q{format_q(q)}"
        output = with_mark(args.output, mark) if args.output else beside(args.input, f"{mark}_{kind}.tif")
        runs.append((q, output, with_mark(args.figure, mark) if args.figure else None))
    return runs


def with_mark(path, mark):
    """`path` with `mark` before its suffix: seg.npy, _q8: seg_q8.npy."""
    return path.with_name(path.stem + mark + path.suffix) if mark else path


def format_q(q):
    """Q as the shortest text that reads back as it: 8, 0.5, 1e+16; one name per Q."""
    text = repr(float(q))
    return text[:-2] if text.endswith(".0") else text


# ---------------------------------------------------------------- korvu stack


def open_stack_channels(args, say, on_cluster=False):
    """The stack to segment and the channel axis of its images (or None):
    colour files in colour unless --grey, arrays by --channel-axis (an axis
    of the stack); an array whose images look like colour without it gets a
    note. A dask array for a cluster, else an ImageStack, read on threads."""
    from .. import stack as stacks

    found = readers.stack_layout(args.input)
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
        warnings.filterwarnings("ignore", category=rules.ChannelWarning)  # noted once here, not for every image
        if rules.looks_like_colour(tuple(stack.shape[1:])) and not args.quiet:
            text = in_command_words(rules.channel_warning_text(tuple(stack.shape[1:])))
            tell(f"note: {args.input}: each image: {text}")
        return stack, None
    axis = stacks.image_channel_axis(args.input, stack.shape, args.channel_axis)
    if not args.grey:
        return stack, axis
    channels = stack.shape[axis + 1]
    if not on_cluster:
        grey_shape = stack.shape[1:axis + 1] + stack.shape[axis + 2:]
        return stack.map_images(lambda image: readers.to_grey(np.moveaxis(image, axis, -1), channels), grey_shape,
                                stack.dtype), None
    import dask.array as da

    grey = da.moveaxis(stack, axis + 1, -1).map_blocks(readers.to_grey, channels, drop_axis=-1, dtype=stack.dtype)
    return grey, None


def note_levels(args, stack, options, channel_axis=None):
    """The note of korvu.LevelsWarning for the stack's first image, printed
    once; the same warning of every image's segmentation is then not shown."""
    warnings.filterwarnings("ignore", category=rules.LevelsWarning)
    if args.quiet or args.levels is not None or stack.dtype.kind == "f":
        return
    text = rules.levels_warning(rules.prepare(np.asarray(stack[0]), options["levels"], options["value_range"], options["mask"],
                                  channel_axis=channel_axis))
    if text is not None:
        tell(f"note: {args.input}: the first image: {in_command_words(text)}")


def run_stack(args):
    """korvu stack: segments every image of the input stack into a zarr store
    (and writes the figure), on threads of this process or, with --workers or
    --scheduler, on dask; raises on any failure, for main to report."""
    from .. import stack as stacks

    say = say_for(args)
    kind = "means" if args.means else "labels"
    out = args.output or beside(args.input, f"_{kind}.zarr")
    figure = None if args.no_figure else (args.figure or out.with_suffix(".png"))
    table = None if args.regions is None else q_table_beside(out)
    check_apart([out], args.input, args.mask)
    if out.suffix.lower() != ".zarr":
        raise ValueError(f"{out}: korvu stack writes a zarr store; give a name ending in .zarr")
    require("zarr", "writing zarr stores")
    check_figure(figure)
    check_outputs(args, [out] + [path for path in (figure, table) if path])

    phases.reached("reading")
    on_cluster = args.workers is not None or args.scheduler is not None
    stack, channel_axis = open_stack_channels(args, say, on_cluster)
    with (stacks.dask_client(workers=args.workers, threads_per_worker=args.threads_per_worker or 1,
                             scheduler=args.scheduler) if on_cluster else nullcontext()) as client:
        check_dtype_options(args.input, stack.dtype, args.levels, args.value_range)
        stack, value_range = stacks.segmentable(stack, args.rescale, args.value_range, say=say, levels=args.levels)
        spatial = stack.shape[1:] if channel_axis is None else np.delete(stack.shape[1:], channel_axis)
        options = {"levels": args.levels, "value_range": value_range, "min_size": args.min_size,
                   "mask": read_mask(args, tuple(spatial))}
        note_levels(args, stack, options, channel_axis)
        check_regions(args, spatial, options["mask"])
        count, image_shape = stack.shape[0], stack.shape[1:]
        kind_of_image = "volume" if stack.ndim - (channel_axis is not None) == 4 else "image"
        if client is None:
            where = f"on {plural(rules.checked_threads(args.threads), 'thread')}"
        else:
            workers = client.scheduler_info()["workers"].values()
            where = (f"on {plural(len(workers), 'worker')} "
                     f"({plural(sum(w['nthreads'] for w in workers), 'thread')})")
        say(f"{plural(count, kind_of_image)} of {format_shape(image_shape)}, {stack.dtype}, {where}")
        asked = {"Q": args.q[0]} if args.regions is None else {"regions": args.regions}
        attributes = {**asked, "source": str(args.input), "kind": kind,
                      **{name: value for name, value in options.items() if value is not None and name != "mask"},
                      **({"mask": str(args.mask)} if args.mask else {})}
        elapsed = stacks.segment_to_zarr(client, stack, out, args.q[0], labels=kind == "labels",
                                         channel_axis=channel_axis, regions=args.regions, overwrite=args.overwrite,
                                         attributes=attributes, progress=not args.quiet, threads=args.threads,
                                         **options)
        megapixels = count * int(np.prod(image_shape)) / 1e6
        say(f"segmented {plural(count, kind_of_image)} in {elapsed:.2f} s: {count / elapsed:.1f} "
            f"{kind_of_image}s/s, {megapixels / elapsed:.1f} megapixels/s; wrote {out}")
        q = args.q[0]
        if table:
            zarr = require("zarr", "reading zarr stores")
            stored = zarr.open_array(str(out), mode="r").attrs
            q, counts = list(stored["Q"]), list(stored["n_regions"])
            write_q_table(table, q, counts, overwrite=args.overwrite)
            say(f"{args.regions} regions asked for: Q from {min(q):.4g} to {max(q):.4g}, "
                f"{min(counts)} to {max(counts)} regions; wrote the Q of each {kind_of_image} to {table}")
        if figure:
            from .figures import write_stack_figure
            write_stack_figure(figure, stack, q, overwrite=args.overwrite, channel_axis=channel_axis, **options)
            say(f"wrote {figure}")


def check_regions(args, spatial, mask):
    """--regions held against the pixels each image of the stack segments,
    before any work: found in an image's task, it would fail the run there."""
    if args.regions is None:
        return
    segmented = int(np.prod(spatial)) if mask is None else int(np.count_nonzero(mask))
    try:
        rules.checked_regions(args.regions, segmented)
    except ValueError as err:
        raise ValueError(f"{args.input}: each image: {in_command_words(str(err))}") from None


def q_table_beside(out):
    """The table of each image's Q beside the store `out`: frames_labels.zarr, frames_labels_q.csv."""
    return out.with_name(out.stem + "_q.csv")


def write_q_table(path, qs, counts, overwrite=False):
    """Writes the CSV of each image's index, the Q it took and its region
    count, whole or not at all; each Q as the text that reads back as it."""
    lines = ["image,q,regions"] + [f"{index},{q!r},{count}" for index, (q, count) in enumerate(zip(qs, counts))]
    with outputs.writing(path, overwrite, folder=False) as partial:
        partial.write_text("\n".join(lines) + "\n")
