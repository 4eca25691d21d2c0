"""korvu.segment_many on 1, 2, 4, 8 and 16 threads against a plain loop.

    python benchmarks/threads.py            # 32 images of 2048², uint8 and uint16, a few minutes
    python benchmarks/threads.py --quick    # 16 images of 512²

For each dtype: a plain loop of korvu.segment over the images, then
segment_many on each number of threads, in rounds that repeat the whole
sequence; each figure is the median over the rounds. Speed-up: the loop's
time over segment_many's; efficiency: speed-up divided by the threads. In the
same rounds, the same images on as many forked processes, each segmenting its
share in a loop: what the machine allows for independent segmentations that
share no address space. Each process starts its share once cold, its kept
arrays given back first, as the loop and every new thread of segment_many
start (the memory kept is given back after each measurement), and once warm,
with the arrays kept from its previous share. Beside them, the efficiency of
dask worker processes over the same kind of frames, as benchmarks/stack.py
measured it (benchmarks/results/stack.md).

Writes threads.md into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out. Run it with
the environment of `pip install ".[bench]"`.
"""

import argparse
import gc
import multiprocessing
import os
import re
import sys
import time
from pathlib import Path

import numpy as np

import korvu
from run import PHOTOS, cpu_model, grey_photo, log, mirrored_tiles, widened

Q = 32.0
THREADS = [1, 2, 4, 8, 16]
HERE = Path(__file__).resolve().parent
# The images of the dtype being measured, inherited by the forked processes.
IMAGES = []


def frames(count, side, dtype):
    """`count` different frames: windows of the photographs at shifting offsets."""
    photos = [mirrored_tiles(grey_photo(name), (side + 64, side + 64)) for name in PHOTOS]
    out = []
    for k in range(count):
        dy, dx = (7 * k) % 64, (13 * k) % 64
        img8 = np.ascontiguousarray(photos[k % len(photos)][dy:dy + side, dx:dx + side])
        out.append(img8 if dtype == np.uint8 else widened(img8, dtype, k))
    return out


def seconds(run):
    gc.collect()
    t0 = time.perf_counter()
    results = run()
    elapsed = time.perf_counter() - t0
    del results
    korvu.release_memory()
    return elapsed


def segment_share(share):
    """One forked process's part: every `step`-th image from `start`, results kept until the end;
    `cold`: with none of the arrays kept from the previous share."""
    start, step, cold = share
    if cold:
        korvu.release_memory()
    return len([korvu.segment(image, Q) for image in IMAGES[start::step]])


def measure(images, rounds, threads):
    IMAGES[:] = images
    korvu.segment(images[0], Q)  # first use: NumPy's interface, the pool
    # The processes are forked before they are timed, while no thread of segment_many runs.
    pools = {n: multiprocessing.get_context("fork").Pool(n) for n in threads}
    try:
        times = {"loop": []} | {key: [] for n in threads for key in (n, ("cold", n), ("warm", n))}
        for _ in range(rounds):
            times["loop"].append(seconds(lambda: [korvu.segment(image, Q) for image in images]))
            for n in threads:
                times[n].append(seconds(lambda: korvu.segment_many(images, Q, threads=n)))
                for start in ("cold", "warm"):
                    shares = [(k, n, start == "cold") for k in range(n)]
                    times[(start, n)].append(seconds(lambda: pools[n].map(segment_share, shares, chunksize=1)))
    finally:
        for pool in pools.values():
            pool.terminate()
    return {key: float(np.median(values)) for key, values in times.items()}


def dask_efficiency():
    """{(dtype, workers): efficiency} from stack.py's recorded results."""
    path = HERE / "results" / "stack.md"
    found = {}
    if path.exists():
        for m in re.finditer(r"^\| (uint8|uint16) \| (\d+) workers? \|(?:[^|]*\|){4} ([0-9.]+) \|",
                             path.read_text(), re.M):
            found[(m[1], int(m[2]))] = float(m[3])
    return found


def write_markdown(path, results, loads, count, side, rounds, threads):
    model, cores = cpu_model()
    dask = dask_efficiency()
    lines = [
        "# korvu.segment_many: threads against a plain loop",
        "",
        f"Machine: {model}, {cores} cores ({len(os.sched_getaffinity(0))} usable); Python "
        f"{sys.version.split()[0]}, NumPy {np.__version__}. {count} images of {side} x {side}, Q = {Q}; "
        f"median of {rounds} rounds, one run. Load average (1 minute) before and after each dtype's "
        "runs: " + "; ".join(f"{dtype} {before:.1f} → {after:.1f}" for dtype, (before, after) in loads.items())
        + "; other work on the same cores slows the runs of many threads most.",
        "",
        "Speed-up: the loop's time over segment_many's; efficiency: speed-up divided by the number of "
        "threads. Forked processes: the same images in the same rounds on as many processes, each "
        "segmenting its share in a loop, their efficiency against the same loop; cold: each process "
        "first gives back the arrays it kept, as the loop and every new thread of segment_many start "
        "with none; warm: it reuses those of its previous share. dask: efficiency of "
        "the same number of dask worker processes on 2048² frames read from and written to zarr "
        "(benchmarks/results/stack.md, measured earlier, 8 workers at most).",
        "",
        "| dtype | run | seconds | images/s | speed-up | efficiency | forked processes, cold "
        "| forked processes, warm | dask processes |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for dtype, times in results.items():
        loop = times["loop"]
        lines.append(f"| {dtype} | loop | {loop:.2f} | {count / loop:.2f} | 1.00 | | | | |")
        for n in threads:
            speedup = loop / times[n]
            cold, warm = (loop / times[(start, n)] / n for start in ("cold", "warm"))
            other = dask.get((dtype, n))
            lines.append(f"| {dtype} | {n} thread{'s' if n > 1 else ''} | {times[n]:.2f} | {count / times[n]:.2f} "
                         f"| {speedup:.2f} | {speedup / n:.2f} | {cold:.2f} | {warm:.2f} "
                         f"| {'' if other is None else f'{other:.2f}'} |")
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="16 images of 512²")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    args = parser.parse_args()
    count, side = (16, 512) if args.quick else (32, 2048)
    threads = [n for n in THREADS if n <= max(THREADS[0], len(os.sched_getaffinity(0)))]
    results, loads = {}, {}
    for dtype in (np.uint8, np.uint16):
        images = frames(count, side, dtype)
        load_before = os.getloadavg()[0]
        results[np.dtype(dtype).name] = times = measure(images, args.rounds, threads)
        loads[np.dtype(dtype).name] = (load_before, os.getloadavg()[0])
        log(f"{np.dtype(dtype).name}: loop {times['loop']:.2f} s; "
            + ", ".join(f"{n}: {times['loop'] / times[n] / n:.2f} (processes cold "
                        f"{times['loop'] / times[('cold', n)] / n:.2f}, warm "
                        f"{times['loop'] / times[('warm', n)] / n:.2f})" for n in threads))
    out = args.out or HERE / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(out / "threads.md", results, loads, count, side, args.rounds, threads)
    log(f"wrote {out / 'threads.md'}")


if __name__ == "__main__":
    main()
