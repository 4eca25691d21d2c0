"""Worker processes × threads for korvu stack's local cluster, side by side in one run.

    python benchmarks/stack_layout.py            # 64 frames of 2048², uint8 and uint16; about 5 minutes
    python benchmarks/stack_layout.py --quick    # 16 frames of 512²; under a minute

korvu.segment releases the interpreter lock for the whole of its work, so a
worker process can segment on several threads at once. For the same number
of threads in all (4 and 8), this runs korvu.stack.segment_to_zarr on a
fresh local cluster of each layout, from processes of one thread each to
one process of them all, on the frames of benchmarks/stack.py (written once
to a zarr store, one frame per chunk), after a warm-up on a small stack so
that imports and process start are not timed. Beside them, in the same run:
the plain loop, in this process, reading, segmenting with korvu.segment and
writing each frame in turn.

Reported: images per second, the speed-up over the loop and the efficiency
(speed-up over the threads in all), and the load average of the machine
before and after each dtype's runs, since it is shared. Writes
stack_layout.md into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

import korvu
from korvu.stack import dask_client, open_stack, segment_to_zarr
from run import cpu_model, log
from stack import write_frames

HERE = Path(__file__).resolve().parent
Q = 32.0
FRAMES, SIDE = 64, 2048
QUICK_FRAMES, QUICK_SIDE = 16, 512
LAYOUTS = [(4, 1), (2, 2), (1, 4), (8, 1), (4, 2), (2, 4), (1, 8)]  # (processes, threads each)
DTYPES = [np.uint8, np.uint16]


def time_loop(source, out):
    """Seconds of the plain loop: read, segment and write each frame in turn."""
    frames = zarr.open_array(str(source), mode="r")
    means = zarr.create_array(store=str(out), shape=frames.shape, dtype=frames.dtype, chunks=frames.chunks)
    start = time.perf_counter()
    for t in range(frames.shape[0]):
        means[t] = korvu.segment(frames[t], Q).mean_image()
    return time.perf_counter() - start


def time_layout(processes, threads, source, out, warmup):
    """Seconds of segment_to_zarr on a fresh local cluster of that layout."""
    with dask_client(workers=processes, threads_per_worker=threads) as client:
        segment_to_zarr(client, open_stack(warmup), out, Q)
        shutil.rmtree(out)
        elapsed = segment_to_zarr(client, open_stack(source), out, Q)
    shutil.rmtree(out)
    return elapsed


def run(frames, side, tmp):
    warmup = write_frames(tmp / "warmup.zarr", np.uint8, 16, 256)
    rows = []
    for dtype in DTYPES:
        name = np.dtype(dtype).name
        source = write_frames(tmp / f"{name}.zarr", dtype, frames, side)
        out = tmp / "means.zarr"
        load_before = os.getloadavg()[0]
        loop = time_loop(source, out)
        shutil.rmtree(out)
        log(f"{name}: loop {frames / loop:.2f} images/s")
        runs = {}
        for processes, threads in LAYOUTS:
            runs[processes, threads] = elapsed = time_layout(processes, threads, source, out, warmup)
            log(f"{name}: {processes} x {threads}: {frames / elapsed:.2f} images/s, "
                f"efficiency {loop / elapsed / (processes * threads):.2f}")
        rows.append({"dtype": name, "loop": loop, "runs": runs, "load": (load_before, os.getloadavg()[0])})
    return rows


def plural(count, noun, ending="s"):
    return f"{count} {noun}{ending if count != 1 else ''}"


def write_markdown(path, rows, frames, side, quick):
    model, cores = cpu_model()
    out = ["# korvu stack: worker processes × threads", "",
           f"Machine: {model}, {cores} cores, shared with other jobs; Python {sys.version.split()[0]}. "
           f"Mode: {'quick' if quick else 'full'}. {frames} frames of {side} x {side}, Q = {Q}, read from a zarr "
           "store and written to a new one, one frame per chunk; each layout on a fresh local cluster. "
           "One run, side by side. Efficiency: speed-up over the plain loop divided by the threads in all.", "",
           "| dtype | run | seconds | images/s | speed-up | efficiency |", "|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['dtype']} | loop, one thread | {r['loop']:.2f} | {frames / r['loop']:.2f} | 1.00 | |")
        for (processes, threads), elapsed in r["runs"].items():
            speed_up = r["loop"] / elapsed
            out.append(f"| {r['dtype']} | {plural(processes, 'process', 'es')} × {plural(threads, 'thread')} | "
                       f"{elapsed:.2f} | "
                       f"{frames / elapsed:.2f} | {speed_up:.2f} | {speed_up / (processes * threads):.2f} |")
    out += ["", "Load average (1 minute) before and after each dtype's runs: " + "; ".join(
        f"{r['dtype']} {r['load'][0]:.1f} → {r['load'][1]:.1f}" for r in rows) + "."]
    Path(path).write_text("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="16 frames of 512²")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    args = parser.parse_args()
    frames, side = (QUICK_FRAMES, QUICK_SIDE) if args.quick else (FRAMES, SIDE)
    with tempfile.TemporaryDirectory() as tmp:
        rows = run(frames, side, Path(tmp))
    if args.out is None:
        args.out = HERE / "results" / ("quick" if args.quick else "")
    args.out.mkdir(parents=True, exist_ok=True)
    write_markdown(args.out / "stack_layout.md", rows, frames, side, args.quick)
    log(f"wrote {args.out / 'stack_layout.md'}")


if __name__ == "__main__":
    main()
