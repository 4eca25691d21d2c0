"""korvu stack without a cluster: the images segmented on threads of the
command's own process, against korvu.segment_many and a plain loop.

    python benchmarks/stack_threads.py            # about two minutes on 15 cores
    python benchmarks/stack_threads.py --rounds 1 --large-frames 16   # a quick look

Frames as in benchmarks/stack.py (the camera photograph tiled by mirroring,
drifting from frame to frame, with noise), uint8, written once to a zarr
store, one frame per chunk. Then, in rounds taken in turn so that the
machine's load falls alike on each:

- small: 12 frames of 512 x 512. The whole command as a user runs it, a new
  process from start to end: ``korvu stack frames.zarr -o out.zarr
  --no-figure`` (threads; no cluster), the same with ``--workers 2`` (a
  local dask cluster), with ``--workers`` one per core (the local cluster
  every run started before) and without ``--no-figure``; beside them, a process that only imports what the
  command imports, and a plain loop in this process reading, segmenting and
  writing each frame.
- large: 64 frames of 2048 x 2048. korvu.stack.segment_to_zarr without a
  client (read from the store, segmented on threads, written frame by frame)
  against korvu.segment_many on the same frames already in memory, which
  neither reads nor writes nor makes the region-mean images (and, beside it,
  the same followed by the mean images): the ratio is what reading, the
  mean images and writing chunk by chunk cost on top of segmenting.

Reported: the median of the rounds for each, and the ratios. Writes
stack_threads.md into benchmarks/results/, or into the folder given with
--out.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

import korvu
from korvu.stack import open_image_stack, segment_to_zarr
from run import cpu_model, log
from stack import write_frames

HERE = Path(__file__).resolve().parent
Q = 32.0
SMALL, LARGE = (12, 512), (64, 2048)
CORES = len(os.sched_getaffinity(0))
SMALL_RUNS = ("command, threads", "command, --workers 2", f"command, --workers {CORES} (the default before)",
              "command, threads, with the figure", "imports alone", "loop")


def time_command(source, out, *options):
    """Seconds of a whole run of the korvu command, process start to end."""
    shutil.rmtree(out, ignore_errors=True)
    out.with_suffix(".png").unlink(missing_ok=True)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "korvu", "stack", str(source), "-o", str(out), "--quiet", *options],
                   check=True)
    return time.perf_counter() - start


def time_imports():
    """Seconds of a process that only imports what the command imports for a
    stack on threads, from zarr to zarr (dask is the clusters' alone)."""
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import korvu.cli, korvu.stack, zarr"], check=True)
    return time.perf_counter() - start


def time_loop(source, out):
    """Seconds of a plain loop in this process: read, segment, write each frame."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    frames = zarr.open_array(str(source), mode="r")
    target = zarr.create_array(store=str(out), shape=frames.shape, dtype=frames.dtype, chunks=frames.chunks)
    for index in range(frames.shape[0]):
        target[index] = korvu.segment(frames[index], Q).mean_image()
    return time.perf_counter() - start


def time_threads(source, out):
    """Seconds of segment_to_zarr on threads, of the stack as the command opens it for them."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    segment_to_zarr(None, open_image_stack(source), out, Q)
    return time.perf_counter() - start


def time_segment_many(frames):
    """Seconds of korvu.segment_many on frames in memory: the segmentations
    alone, and with the region-mean images that the store receives made
    after them in this thread."""
    start = time.perf_counter()
    results = korvu.segment_many(list(frames), Q)
    alone = time.perf_counter() - start
    for result in results:
        result.mean_image()
    with_means = time.perf_counter() - start
    del results
    return alone, with_means


def check_identical(source, out):
    """The threads' store equals each frame segmented alone."""
    frames = zarr.open_array(str(source), mode="r")[...]
    stored = zarr.open_array(str(out), mode="r")[...]
    assert all(np.array_equal(stored[i], korvu.segment(frames[i], Q).mean_image()) for i in range(len(frames)))


def run(rounds, large_frames, tmp):
    small_source = write_frames(tmp / "small.zarr", np.uint8, *SMALL)
    large_source = write_frames(tmp / "large.zarr", np.uint8, large_frames, LARGE[1])
    large_in_memory = zarr.open_array(str(large_source), mode="r")[...]
    times = {name: [] for name in SMALL_RUNS + ("threads", "segment_many", "segment_many and the means")}
    for round_ in range(rounds):
        log(f"round {round_ + 1} of {rounds}")
        times["command, threads"].append(time_command(small_source, tmp / "out.zarr", "--no-figure"))
        times["command, --workers 2"].append(time_command(small_source, tmp / "out.zarr", "--no-figure",
                                                          "--workers", "2"))
        times[SMALL_RUNS[2]].append(time_command(small_source, tmp / "out.zarr", "--no-figure",
                                                 "--workers", str(CORES)))
        times["command, threads, with the figure"].append(time_command(small_source, tmp / "out.zarr"))
        times["imports alone"].append(time_imports())
        times["loop"].append(time_loop(small_source, tmp / "out.zarr"))
        times["threads"].append(time_threads(large_source, tmp / "large_out.zarr"))
        alone, with_means = time_segment_many(large_in_memory)
        times["segment_many"].append(alone)
        times["segment_many and the means"].append(with_means)
    check_identical(small_source, tmp / "out.zarr")
    time_command(small_source, tmp / "out.zarr", "--no-figure", "--workers", "2")
    check_identical(small_source, tmp / "out.zarr")
    return {name: statistics.median(values) for name, values in times.items()}, large_frames


def write_markdown(path, medians, rounds, large_frames):
    small = medians["command, threads"]
    large = medians["threads"] / medians["segment_many"]
    lines = [
        "# korvu stack on threads, without a cluster",
        "",
        f"Machine: {cpu_model()[0]}, {CORES} cores; load average {os.getloadavg()[0]:.1f} at the end; "
        f"Python {sys.version.split()[0]}. "
        f"Q = {Q}, uint8 frames read from a zarr store and written to a new one, one frame per chunk. "
        f"Median of {rounds} rounds, taken in turn.",
        "",
        "## Targets",
        "",
        "| target | bound | measured |",
        "|---|---|---|",
        f"| whole command, {SMALL[0]} x {SMALL[1]}², no cluster | < 2 s | {small:.2f} s |",
        f"| {large_frames} x {LARGE[1]}²: segment_to_zarr on threads / segment_many in memory | ≤ 1.3 "
        f"| {large:.2f} |",
        "",
        f"## {SMALL[0]} frames of {SMALL[1]} x {SMALL[1]}: the whole command",
        "",
        "| run | seconds | / loop |",
        "|---|---|---|",
    ]
    for name in SMALL_RUNS:
        lines.append(f"| {name} | {medians[name]:.2f} | {medians[name] / medians['loop']:.2f} |")
    lines += [
        "",
        "The commands are whole processes (start, imports, reading, segmenting, writing), with `--no-figure` but "
        "where said; imports alone: a process that only imports what the command imports for a stack; the loop "
        "runs in this process, already started and with everything imported.",
        "",
        f"## {large_frames} frames of {LARGE[1]} x {LARGE[1]}",
        "",
        "| run | seconds | / segment_many |",
        "|---|---|---|",
        f"| segment_many, frames in memory | {medians['segment_many']:.2f} | 1.00 |",
        f"| segment_many, then the mean images in one thread | {medians['segment_many and the means']:.2f} | "
        f"{medians['segment_many and the means'] / medians['segment_many']:.2f} |",
        f"| segment_to_zarr on threads, store to store | {medians['threads']:.2f} | {large:.2f} |",
        "",
    ]
    path.write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large-frames", type=int, default=LARGE[0])
    parser.add_argument("--out", type=Path, default=HERE / "results")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        medians, large_frames = run(args.rounds, args.large_frames, Path(tmp))
    args.out.mkdir(parents=True, exist_ok=True)
    write_markdown(args.out / "stack_threads.md", medians, args.rounds, large_frames)
    print((args.out / "stack_threads.md").read_text())


if __name__ == "__main__":
    main()
