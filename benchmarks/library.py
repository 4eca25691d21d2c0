"""korvu.segment against korvu_srm, side by side in one run.

    python benchmarks/library.py            # 16.8 MP photographs and a 256³ volume, a few minutes
    python benchmarks/library.py --quick    # 1 MP and 64³, well under a minute

For each input, rounds in which both take turns (A B, B A, ...): korvu_srm's
construct + segment() + get_result() against korvu.segment, which also
labels the regions and builds the region table. Each round gives the ratio
korvu / korvu_srm of the total time; the table shows the median. Then the
peak memory of each, in a fresh process: the rise of the peak resident set
over a baseline taken after the input exists, in bytes per pixel, against
korvu_srm's plus the budget of the library (4 bytes per pixel of labels, the
private copy of the input, 16 bytes per region). korvu's mean_image() must be
korvu_srm's result: a difference is reported and makes the exit status 1.

Writes library.md into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out. Run it with
the environment of `pip install ".[bench]"`.
"""

import argparse
import gc
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import korvu
import korvu_srm
from run import CLASSES, cpu_model, grey_photo, log, mirrored_tiles, read_status_kib, shifted_stack, widened

Q = 32.0


def inputs(quick):
    """(name, image) of every input."""
    side, cube = (1024, 64) if quick else (4096, 256)
    photo = mirrored_tiles(grey_photo("camera"), (side, side))
    volume = shifted_stack(cube)
    return [
        (f"camera {side}² uint8", photo),
        (f"camera {side}² uint16", widened(photo, np.uint16, 0)),
        (f"shifted stack {cube}³ uint8", volume),
        (f"shifted stack {cube}³ uint16", widened(volume, np.uint16, 1)),
    ]


def with_korvu_srm(image):
    s = CLASSES[(image.ndim, image.dtype.type)](image, Q)
    s.segment()
    return s.get_result()


def with_korvu(image):
    return korvu.segment(image, Q)


RUNNERS = {"korvu_srm": with_korvu_srm, "korvu": with_korvu}


def timed(run, image):
    gc.collect()
    t0 = time.perf_counter()
    result = run(image)
    return time.perf_counter() - t0, result


def compare_times(image, rounds):
    """Median korvu / korvu_srm time ratio, median seconds of each, and
    whether the mean images agree."""
    ratios, seconds = [], {name: [] for name in RUNNERS}
    same = True
    for k in range(rounds):
        order = ["korvu_srm", "korvu"] if k % 2 == 0 else ["korvu", "korvu_srm"]
        got = {}
        for name in order:
            t, got[name] = timed(RUNNERS[name], image)
            seconds[name].append(t)
        ratios.append(seconds["korvu"][-1] / seconds["korvu_srm"][-1])
        same = same and np.array_equal(got["korvu"].mean_image(), got["korvu_srm"])
        n_regions = got["korvu"].n_regions
        del got
    return float(np.median(ratios)), {n: float(np.median(v)) for n, v in seconds.items()}, same, n_regions


def memory_probe(which, index, quick):
    """Run in a fresh process: prints the rise of the peak resident set over
    the baseline after the input exists, in bytes per pixel."""
    _, image = inputs(quick)[index]
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = read_status_kib("VmRSS")
    result = RUNNERS[which](image)
    peak = read_status_kib("VmHWM")
    print((peak - base) * 1024 / image.size)
    del result


def peak_rise(which, index, quick):
    cmd = [sys.executable, __file__, "--memory-probe", which, str(index)] + (["--quick"] if quick else [])
    return float(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def run(quick, rounds):
    rows = []
    for index, (name, image) in enumerate(inputs(quick)):
        ratio, seconds, same, n_regions = compare_times(image, rounds)
        rise = {which: peak_rise(which, index, quick) for which in RUNNERS}
        budget = rise["korvu_srm"] + 4 + image.itemsize + 16 * n_regions / image.size
        rows.append(dict(name=name, pixels=image.size, ratio=ratio, seconds=seconds, same=same,
                         regions=n_regions, rise=rise, budget=budget))
        log(f"{name:28s} korvu / korvu_srm {ratio:.3f}  peak {rise['korvu']:.1f} B/px "
            f"(korvu_srm {rise['korvu_srm']:.1f}, budget {budget:.1f})" + ("" if same else "  MEAN IMAGES DIFFER"))
    return rows


def write_markdown(path, rows, quick, rounds):
    model, cores = cpu_model()
    lines = [
        "# korvu.segment against korvu_srm",
        "",
        f"Machine: {model}, {cores} cores; Python {sys.version.split()[0]}, NumPy {np.__version__}. "
        f"Mode: {'quick' if quick else 'full'}. Q = {Q}. {rounds} rounds per input, the two taking turns; "
        "one run, side by side. The machine was shared with other work, so single rounds vary; the "
        "ratios are medians.",
        "",
        "korvu: `korvu.segment(image, 32.0)` (private copy, segmentation, labels, region table). "
        "korvu_srm: construct + `segment()` + `get_result()`. Peak: rise of the peak resident set "
        "over the input, in a fresh process. Budget: korvu_srm's peak + 4 B/px of labels + the copy "
        "of the input + 16 B per region.",
        "",
        "| input | MP | regions | korvu_srm s | korvu s | time ratio (≤ 1.15) | korvu_srm peak B/px "
        "| korvu peak B/px | budget B/px | mean_image() = korvu_srm |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['pixels'] / 1e6:.1f} | {r['regions']} | {r['seconds']['korvu_srm']:.3f} "
            f"| {r['seconds']['korvu']:.3f} | {r['ratio']:.3f} | {r['rise']['korvu_srm']:.1f} "
            f"| {r['rise']['korvu']:.1f} | {r['budget']:.1f} | {'yes' if r['same'] else 'NO'} |")
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs, well under a minute")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per input (default 9, quick 3)")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    parser.add_argument("--memory-probe", nargs=2, metavar=("WHICH", "INDEX"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(args.memory_probe[0], int(args.memory_probe[1]), args.quick)
        return
    rounds = args.rounds or (3 if args.quick else 9)
    rows = run(args.quick, rounds)
    out = args.out or Path(__file__).resolve().parent / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(out / "library.md", rows, args.quick, rounds)
    log(f"wrote {out / 'library.md'}")
    if not all(r["same"] for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
