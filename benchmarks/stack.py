"""Throughput of korvu.stack on one machine, against a plain loop.

    python benchmarks/stack.py            # 64 frames of 4 MP, uint8 and uint16; a few minutes
    python benchmarks/stack.py --quick    # 16 frames of 0.26 MP, 1 and 2 workers; under a minute

Each dtype's frames (the camera photograph tiled by mirroring to 2048 x 2048,
drifting from frame to frame, with noise; uint16 is each level times 257
plus noise) are written once to a zarr store, one frame per chunk. Then, in
one run, side by side:

- the plain loop: in this process, each frame read from the store, segmented
  and written to a new store, one after the other;
- korvu.stack.segment_to_zarr on a local dask cluster of 1, 2, 4 and 8
  single-threaded worker processes (a fresh cluster for each count, warmed
  up on a small stack first, so that imports and process start are not
  timed), from the same store into a new one.

Reported: images per second and the scaling efficiency, that is the
speed-up over the loop divided by the number of workers; and, to show where
the rest goes, from the scheduler's task stream:

- task / loop frame: the mean time a task ran on its worker (read, segment
  and write one frame) over the loop's time per frame;
- idle: the share of the workers' time outside their tasks (waiting for the
  first, between tasks, and after the last while others still run);
- the per-task overhead of the scheduler: on one worker, the run's time
  outside the tasks, per task, over the loop's segmentation time per frame
  (the task stream's start times carry the scheduler's estimate of each
  worker's clock offset, which jitters, so its durations are used, not its
  gaps);
- segmenting together: every worker at once, outside the scheduler,
  segments frames already in its memory; the time per frame over the
  loop's shows how much the processes slow each other down on this machine;
- copy bandwidth: every worker at once copies a 256 MiB array; the bytes
  read and written per second show the memory bandwidth each of N
  processes gets when all stream together.

Writes stack.md and stack.png into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out.
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

from korvu.stack import open_stack, segment_to_zarr
from run import cpu_model, grey_photo, log, mirrored_tiles, widened

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))  # the tests' table of classes
from srm_classes import srm_class  # noqa: E402

HERE = Path(__file__).resolve().parent

Q = 32.0
FRAMES, SIDE, WORKERS = 64, 2048, [1, 2, 4, 8]
QUICK_FRAMES, QUICK_SIDE, QUICK_WORKERS = 16, 512, [1, 2]
DTYPES = [np.uint8, np.uint16]
DRIFT = 64


# ---------------------------------------------------------------- inputs


def write_frames(path, dtype, count, side):
    """`count` frames of the camera photograph at side x side, the field of view
    drifting by a pixel or two from frame to frame, each with its own noise."""
    scene = mirrored_tiles(grey_photo("camera"), (side + DRIFT, side + DRIFT))
    rng = np.random.default_rng(0)
    frames = zarr.create_array(store=str(path), shape=(count, side, side), dtype=dtype, chunks=(1, side, side))
    for t in range(count):
        dy, dx = (t * DRIFT) // count, (t * DRIFT // 2) // count
        frame8 = scene[dy:dy + side, dx:dx + side].astype(np.float64) + rng.normal(0.0, 2.0, (side, side))
        frame8 = np.clip(np.rint(frame8), 0, 255).astype(np.uint8)
        frames[t] = frame8 if dtype == np.uint8 else widened(frame8, dtype, t)
    return path


# ---------------------------------------------------------------- timing


def segment_image(image, q):
    segmenter = srm_class(image.ndim, image.dtype)(image, q)
    segmenter.segment()
    return segmenter.get_result()


def time_loop(source, out):
    """Seconds of the plain loop, all told and in segmentation alone."""
    frames = zarr.open_array(str(source), mode="r")
    means = zarr.create_array(store=str(out), shape=frames.shape, dtype=frames.dtype, chunks=frames.chunks)
    segmenting = 0.0
    start = time.perf_counter()
    for t in range(frames.shape[0]):
        image = frames[t]
        began = time.perf_counter()
        result = segment_image(image, Q)
        segmenting += time.perf_counter() - began
        means[t] = result
    return time.perf_counter() - start, segmenting


def stream_bandwidth(repeats=8):
    """Bytes per second that this process reads and writes copying a 256 MiB array."""
    source = np.ones(1 << 25)
    target = np.empty_like(source)
    np.copyto(target, source)
    start = time.perf_counter()
    for _ in range(repeats):
        np.copyto(target, source)
    return 2 * source.nbytes * repeats / (time.perf_counter() - start)


def segmenting_time(source, frames=3):
    """Seconds per frame this process takes to segment the store's first frames, read beforehand."""
    stack = zarr.open_array(str(source), mode="r")
    images = [stack[t] for t in range(frames)]
    start = time.perf_counter()
    for image in images:
        segment_image(image, Q)
    return (time.perf_counter() - start) / frames


def time_cluster(workers, source, out, warmup):
    """On a fresh local cluster of `workers` processes: the seconds the
    segment_to_zarr takes, the (worker, start, stop) of each of its
    tasks, and, every worker at once, the copy bandwidth and the seconds per
    frame of segmenting alone."""
    from distributed import Client, LocalCluster, get_task_stream

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            segment_to_zarr(client, open_stack(warmup), out, Q)
            shutil.rmtree(out)
            bandwidth = list(client.run(stream_bandwidth).values())
            together = list(client.run(segmenting_time, source).values())
            with get_task_stream(client) as stream:
                elapsed = segment_to_zarr(client, open_stack(source), out, Q)
    tasks = [(task["worker"], s["start"], s["stop"]) for task in stream.data
             if task["key"][0].startswith("store-map") for s in task["startstops"] if s["action"] == "compute"]
    return {"elapsed": elapsed, "tasks": tasks, "bandwidth": bandwidth, "together": together}


def run(frames, side, worker_counts, tmp):
    warmup = write_frames(tmp / "warmup.zarr", np.uint8, max(worker_counts), 256)
    rows = []
    for dtype in DTYPES:
        name = np.dtype(dtype).name
        source = write_frames(tmp / f"{name}.zarr", dtype, frames, side)
        out = tmp / "means.zarr"
        loop, segmenting = time_loop(source, out)
        shutil.rmtree(out)
        log(f"{name}: loop {frames / loop:.2f} images/s ({segmenting / loop:.0%} of it segmenting)")
        row = {"dtype": name, "loop": loop, "segmenting": segmenting, "frames": frames, "side": side, "runs": {}}
        for workers in worker_counts:
            m = row["runs"][workers] = time_cluster(workers, source, out, warmup)
            shutil.rmtree(out)
            if len(m["tasks"]) != frames:
                raise RuntimeError(f"the task stream holds {len(m['tasks'])} segmentation tasks, not {frames}")
            log(f"{name}: {workers} workers {frames / m['elapsed']:.2f} images/s, "
                f"efficiency {efficiency(row, workers):.2f}, task / loop frame {task_ratio(row, workers):.2f}, "
                f"idle {idle(row, workers):.1%}, "
                f"segmenting together {together_ratio(row, workers):.2f}, "
                f"copy {np.mean(m['bandwidth']) / 1e9:.1f} GB/s per worker")
        rows.append(row)
    return rows


def efficiency(row, workers):
    return row["loop"] / row["runs"][workers]["elapsed"] / workers


def task_ratio(row, workers):
    """Mean time a task ran on its worker over the loop's time per frame."""
    runs = [stop - start for _, start, stop in row["runs"][workers]["tasks"]]
    return float(np.mean(runs)) / (row["loop"] / row["frames"])


def idle(row, workers):
    """The share of the workers' time outside their tasks."""
    m = row["runs"][workers]
    return 1 - sum(stop - start for _, start, stop in m["tasks"]) / (workers * m["elapsed"])


def scheduler_overhead(row):
    """On one worker, the run's time outside the tasks, per task, over the
    loop's segmentation time per frame."""
    return idle(row, 1) * row["runs"][1]["elapsed"] / row["segmenting"]


def together_ratio(row, workers):
    """Seconds per frame of segmenting, every worker at once, over the loop's."""
    return float(np.mean(row["runs"][workers]["together"])) / (row["segmenting"] / row["frames"])


# ---------------------------------------------------------------- report


def write_markdown(path, rows, quick):
    model, cores = cpu_model()
    first = rows[0]
    counts = sorted(first["runs"])
    megapixels = first["side"] ** 2 / 1e6
    out = ["# korvu_srm on dask's distributed scheduler", "",
           f"Machine: {model}, {cores} cores; Python {sys.version.split()[0]}. Mode: {'quick' if quick else 'full'}. "
           f"{first['frames']} frames of {first['side']} x {first['side']} ({megapixels:.1f} MP), Q = {Q}, "
           "read from a zarr store and written to a new one, one frame per chunk. One run, side by side.", "",
           "## Targets", "", "| target | bound | measured |", "|---|---|---|"]
    for workers, bound in [(4, 0.8), (8, 0.65)]:
        if workers in counts:
            out.append(f"| scaling efficiency, {workers} workers | ≥ {bound} | "
                       + ", ".join(f"{r['dtype']} {efficiency(r, workers):.2f}" for r in rows) + " |")
    out.append("| per-task overhead of the scheduler (one worker) / segmentation time per frame | < 10 % | "
               + ", ".join(f"{r['dtype']} {scheduler_overhead(r):.1%}" for r in rows) + " |")
    out += ["", "## Throughput", "",
            "Speed-up: over the loop; efficiency: speed-up divided by the number of workers. Task / loop frame: mean "
            "time a task ran on its worker (read, segment and write one frame) over the loop's time per frame. "
            "Idle: share of the workers' time outside their tasks (waiting for the first, between tasks, and "
            "after the last while others still run). Segmenting "
            "together: seconds per frame of segmenting in memory, every worker at once and outside the scheduler, "
            "over the loop's. Copy: bytes read and written per second by each worker copying a 256 MiB array, "
            "every worker at once.", "",
            "| dtype | run | seconds | images/s | MP/s | speed-up | efficiency | task / loop frame | idle | "
            "segmenting together | copy GB/s per worker | copy GB/s, all |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        frames, loop = r["frames"], r["loop"]
        out.append(f"| {r['dtype']} | loop, one process | {loop:.2f} | {frames / loop:.2f} | "
                   f"{frames * megapixels / loop:.1f} | 1.00 | | 1.00 | | 1.00 | | |")
        for workers in counts:
            m = r["runs"][workers]
            out.append(f"| {r['dtype']} | {workers} worker{'s' if workers > 1 else ''} | {m['elapsed']:.2f} | "
                       f"{frames / m['elapsed']:.2f} | {frames * megapixels / m['elapsed']:.1f} | "
                       f"{loop / m['elapsed']:.2f} | {efficiency(r, workers):.2f} | {task_ratio(r, workers):.2f} | "
                       f"{idle(r, workers):.1%} | "
                       f"{together_ratio(r, workers):.2f} | {np.mean(m['bandwidth']) / 1e9:.1f} | "
                       f"{np.sum(m['bandwidth']) / 1e9:.1f} |")
    out += ["", "Segmentation alone was " + ", ".join(
        f"{r['segmenting'] / r['loop']:.0%} of the loop's time ({r['dtype']}, "
        f"{r['segmenting'] / r['frames'] * 1e3:.0f} ms per frame)" for r in rows) + "."]
    Path(path).write_text("\n".join(out) + "\n")


def write_plot(path, rows):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (rate, eff) = plt.subplots(1, 2, figsize=(10, 4.2))
    colours = {"uint8": "tab:blue", "uint16": "tab:orange"}
    counts = sorted(rows[0]["runs"])
    for r in rows:
        loop_rate = r["frames"] / r["loop"]
        colour = colours[r["dtype"]]
        rate.plot(counts, [r["frames"] / r["runs"][n]["elapsed"] for n in counts], "-o", color=colour,
                  label=f"{r['dtype']}, dask workers")
        rate.plot(counts, [loop_rate * n for n in counts], ":", color=colour, label=f"{r['dtype']}, linear")
        rate.axhline(loop_rate, color=colour, linestyle="--", linewidth=0.8, label=f"{r['dtype']}, plain loop")
        eff.plot(counts, [efficiency(r, n) for n in counts], "-o", color=colour, label=r["dtype"])
    for ax in (rate, eff):
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts, [str(n) for n in counts])
        ax.set_xlabel("worker processes")
        ax.grid(True, alpha=0.3)
    rate.set_ylabel("images per second")
    rate.set_title(f"{rows[0]['frames']} frames of {rows[0]['side']}²")
    rate.legend(fontsize=8)
    eff.set_ylim(0, 1.1)
    eff.set_ylabel("speed-up over the loop / workers")
    eff.set_title("scaling efficiency")
    targets = [(workers, bound) for workers, bound in [(4, 0.8), (8, 0.65)] if workers in counts]
    if targets:
        eff.plot(*zip(*targets), "kv", markersize=6, linestyle="none", label="targets")
    eff.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="16 frames of 512², 1 and 2 workers")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    args = parser.parse_args()
    frames, side, workers = (QUICK_FRAMES, QUICK_SIDE, QUICK_WORKERS) if args.quick else (FRAMES, SIDE, WORKERS)
    with tempfile.TemporaryDirectory() as tmp:
        rows = run(frames, side, workers, Path(tmp))
    if args.out is None:
        args.out = HERE / "results" / ("quick" if args.quick else "")
    args.out.mkdir(parents=True, exist_ok=True)
    write_markdown(args.out / "stack.md", rows, args.quick)
    write_plot(args.out / "stack.png", rows)
    log(f"wrote {args.out / 'stack.md'} and {args.out / 'stack.png'}")


if __name__ == "__main__":
    main()
