"""One image on 1, 2, 4 and 8 threads: korvu.segment(threads=N).

    python benchmarks/parallel.py            # 4096² images and 256³ volumes, about a quarter of an hour
    python benchmarks/parallel.py --quick    # 1024² and 96³

Grey images and volumes, and colour photographs (channel_axis=-1). For
every input, after an untimed call on one thread, in --rounds rounds
(default 5): the engine on 2, 4 and 8 threads as korvu.segment runs it (the
copy, the pair order and the merge sweep on the threads), and with the
merge sweep on one thread (the copy and the order alone on the threads),
each of the two halves of a round beside a call on one thread of its own,
which leads the half in even rounds and closes it in odd ones. The
speed-up of a round = the time on one thread of its half / the time on N,
so that both come from the same stretch of the machine's load; the table
gives the median over the rounds, and the median time on one thread.
Every result is checked to be the one-thread result, bit for bit. For the
sweep on 8 threads, the table gives the shares of the order's pairs that
the helper threads found settled ahead (both pixels in one region already),
that the deciding thread swept itself (the helpers had not reached them)
and whose looked-up roots had been merged away by their turn. The load
average of the machine is recorded beside every input.

Writes parallel.md into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out.
"""

import argparse
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's BLAS threads would spin beside ours

import numpy as np

from korvu import _engine
from colour import rgb16_photo, rgb_photo
from run import cpu_model, grey_photo, log, mirrored_tiles, shifted_stack, widened

Q = 32.0
THREADS = [2, 4, 8]
HERE = Path(__file__).resolve().parent
LEVELS = {1: 256, 2: 65536, 4: 2**32}


def inputs(quick):
    side, cube = (1024, 96) if quick else (4096, 256)
    photo = np.ascontiguousarray(mirrored_tiles(grey_photo("camera"), (side, side)))
    volume = np.ascontiguousarray(shifted_stack(cube))
    yield f"{side}² uint8 photograph tiling", photo
    yield f"{side}² uint16 photograph with noise", widened(photo, np.uint16, 1)
    yield f"{side}² uint32 photograph with noise", widened(photo, np.uint32, 2)
    yield f"{cube}³ uint8 volume", volume
    yield f"{cube}³ uint16 volume with noise", widened(volume, np.uint16, 3)
    rgb = np.ascontiguousarray(rgb_photo(side))
    yield f"{side}² RGB uint8 photograph tiling", rgb
    yield f"{side}² RGB uint16 photograph with noise", rgb16_photo(side)


def run(image, threads, sweep):
    """The engine on `threads` threads; an array of three axes, the last of three, in colour."""
    levels = LEVELS[image.dtype.itemsize]
    segment = _engine.segment_channels if image.ndim == 3 and image.shape[-1] == 3 else _engine.segment
    t0 = time.perf_counter()
    result = segment(image, Q, levels, 0, 0, None, 0, None, threads, 0, sweep)
    return time.perf_counter() - t0, result, _engine.last_sweep()


def same(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


def measure(image, rounds):
    """The median time on one thread, the median per-round speed-up of every
    (threads, sweep on the threads) and the sweep's counts of the last round
    on each number of threads."""
    _, expected, _ = run(image, 1, True)
    ones, speedups, sweeps = [], {(n, sweep): [] for sweep in (True, False) for n in THREADS}, {}
    for k in range(rounds):
        for sweep in (True, False):
            half = [(1, True)] + [(n, sweep) for n in THREADS]
            times = {}
            for threads, on_team in half if k % 2 == 0 else half[::-1]:
                seconds, result, counts = run(image, threads, on_team)
                if not same(expected, result):
                    sys.exit(f"parallel.py: {threads} threads (sweep {on_team}) gave another result")
                del result
                times[threads] = seconds
                if on_team and threads > 1:
                    sweeps[threads] = counts
            ones.append(times[1])
            for n in THREADS:
                speedups[n, sweep].append(times[1] / times[n])
    return float(np.median(ones)), {c: float(np.median(v)) for c, v in speedups.items()}, sweeps


def table(rows, quick, rounds):
    model, cores = cpu_model()
    lines = [
        "# One image on several threads",
        "",
        f"`python benchmarks/parallel.py{' --quick' if quick else ''}` on {model}, "
        f"{cores} cores. Speed-ups are medians over {rounds} rounds of the time on one thread / the time on N, "
        "the two measured side by side in each round; \"1 thread\" is the median time on one thread. "
        "Every result equals the one-thread result bit for bit. \"threads\": what korvu.segment(threads=N) "
        "runs (copy, pair order and merge sweep on the threads); \"order only\": the merge sweep on one "
        "thread. Shares of the order's pairs on 8 threads: settled ahead by the helpers, swept by the "
        "deciding thread itself, with a looked-up root merged away by its turn.",
        "",
        "| input | 1 thread (s) | threads 2 | threads 4 | threads 8 | order only 2 | order only 4 "
        "| order only 8 | settled ahead (8) | swept alone (8) | roots moved (8) | load average |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, one, speedup, sweeps, load in rows:
        cells = [f"{speedup[n, True]:.2f}" for n in THREADS] + [f"{speedup[n, False]:.2f}" for n in THREADS]
        pairs, settled, alone, moved = sweeps[8]
        share = lambda k: f"{k / max(pairs, 1):.0%}"
        lines.append(
            f"| {name} | {one:.2f} | " + " | ".join(cells) +
            f" | {share(settled)} | {share(alone)} | {share(moved)} | {load[0]:.1f} → {load[1]:.1f} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per input (default 5)")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    out = args.out or (HERE / "results" / ("quick" if args.quick else ""))
    out.mkdir(parents=True, exist_ok=True)
    rows = []
    for name, image in inputs(args.quick):
        log(f"{name} ...")
        before = os.getloadavg()[0]
        one, speedup, sweeps = measure(image, args.rounds)
        rows.append((name, one, speedup, sweeps, (before, os.getloadavg()[0])))
        log(table(rows[-1:], args.quick, args.rounds).splitlines()[-1])
    (out / "parallel.md").write_text(table(rows, args.quick, args.rounds))
    log(f"wrote {out / 'parallel.md'}")


if __name__ == "__main__":
    main()
