"""Where the time of a segmentation goes, step by step, for every class.

    python benchmarks/steps.py            # 0.26 and 16.8 megapixels, about 7 minutes
    python benchmarks/steps.py --quick    # 0.26 megapixels only, under a minute

Compiles steps.cpp (a subclass of each front end whose engine steps run under
a clock) with the wheel's compiler flags against the headers in src/, then
times, in ns per pixel, several lives of a segmenter on each input in a row,
each segmenter made after the previous one was destroyed, as in a sequence
of images. A life is: construction; the first segment(), split into its steps
(initializeRegions, initializeNeighbors: the pair ordering,
mergeAllNeighbors: the sweep, updateAverages: the final means); a second
segment() on the same segmenter; the export (get_result) and the
destruction. The difference between the first and the second segment(), and
between construction + segment() of a new segmenter and segment() on a
reused one, is what fresh memory costs. Each figure is the mean over the
middle half of the lives, ranked by total.

Inputs are those of run.py: the camera photograph in every 2D class (32 bit
also uniform noise, 8 bit also the moon), the stack of shifted photographs in
every 3D class (32 bit also uniform noise). Writes steps.md into
benchmarks/results/ (a quick run into benchmarks/results/quick/), or into the
folder given with --out.
"""

import argparse
import hashlib
import importlib.util
import os
import platform
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np

import run

HERE = Path(__file__).resolve().parent
SRC = HERE.parent / "src"

# The wheel's flags (CMakeLists.txt, Release build).
CXXFLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra",
            "-ffp-contract=off", "-fno-fast-math"]

SIDES_2D = [512, 4096]
SIDES_3D = [64, 256]
QUICK_SIDES_2D = [512]
QUICK_SIDES_3D = [64]

# (input name, dtype) measured, of run.py's inputs.
SELECTED_2D = {("camera", np.uint8), ("moon", np.uint8), ("camera", np.uint16), ("camera", np.uint32),
               ("uniform noise", np.uint32)}
SELECTED_3D = {("shifted stack", np.uint8), ("shifted stack", np.uint16), ("shifted stack", np.uint32),
               ("uniform noise", np.uint32)}

CLASS_NAMES = {key: cls.__name__ for key, cls in run.CLASSES.items()}

STEPS = ["regions", "ordering", "sweep", "means"]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def pybind11_include(workdir):
    """The headers of pybind11 at the version of pyproject.toml's build
    requirements (the wheel's), installed into workdir."""
    pin = subprocess.run([sys.executable, str(HERE.parent / "tools" / "build_requirement.py"), "pybind11"],
                         check=True, capture_output=True, text=True).stdout.strip()
    folder = Path(workdir) / "pybind11"
    log(f"installing {pin}")
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-compile", "--target", str(folder), pin],
                   check=True)
    return str(folder / "pybind11" / "include")


def build_harness(workdir):
    """Compiles steps.cpp into workdir and imports it."""
    target = Path(workdir) / ("_korvu_steps" + sysconfig.get_config_var("EXT_SUFFIX"))
    cxx = os.environ.get("CXX", "c++")
    cmd = [cxx, *CXXFLAGS, "-isystem", sysconfig.get_paths()["include"], "-isystem", pybind11_include(workdir),
           "-I", str(SRC), "-shared", str(HERE / "steps.cpp"), "-o", str(target)]
    log("compiling steps.cpp")
    subprocess.run(cmd, check=True)
    spec = importlib.util.spec_from_file_location("_korvu_steps", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def reps_for(pixels, quick):
    if quick:
        return 3
    return 15 if pixels <= 1 << 20 else 5


def with_derived(life):
    """Adds to one life of a segmenter: the rest of segment() besides its four
    steps, the total of a whole call and the costs of fresh memory."""
    new = life["construct"] + life["segment1"]
    life.update(other=life["segment1"] - sum(life[s + "1"] for s in STEPS), new=new,
                total=new + life["export"], fresh_segment=life["segment1"] - life["segment2"],
                new_vs_reused=new - life["segment2"])
    return life


def middle_mean(lives):
    """The mean of every figure over the middle half of the lives, ranked by
    their total: robust against the other jobs on the machine, and additive,
    so that the steps add up to the total."""
    ranked = sorted(lives, key=lambda life: life["total"])
    cut = len(ranked) // 4
    middle = ranked[cut:len(ranked) - cut]
    return {key: float(np.mean([life[key] for life in middle])) for key in middle[0]}


def selected_inputs(quick):
    sides2, sides3 = (QUICK_SIDES_2D, QUICK_SIDES_3D) if quick else (SIDES_2D, SIDES_3D)
    for dims, sides, make, selected in [(2, sides2, run.inputs_2d, SELECTED_2D),
                                        (3, sides3, run.inputs_3d, SELECTED_3D)]:
        for side in sides:
            for name, dtype, image in make(side):
                if (name, dtype) in selected:
                    yield CLASS_NAMES[(dims, dtype)], name, image


def measure(profile, image, reps):
    """`reps` lives of a segmenter in a row, after one unmeasured life, so
    that each new segmenter follows one of the same class and size, as in a
    sequence of images."""
    profile(image, run.Q)
    lives = [with_derived(profile(image, run.Q)) for _ in range(reps)]
    digests = {hashlib.sha1(life.pop("result").tobytes()).hexdigest()[:10] for life in lives}
    if len(digests) != 1:
        raise RuntimeError(f"results differ from one segmenter to the next: {sorted(digests)}")
    row = middle_mean(lives)
    row["digest"] = digests.pop()
    return row


def measure_all(harness, quick):
    rows = []
    for cls, name, image in selected_inputs(quick):
        r = measure(getattr(harness, cls), image, reps_for(image.size, quick))
        r.update(cls=cls, input=name, pixels=image.size, shape=image.shape)
        rows.append(r)
        log(f"{cls:10s} {name:14s} {image.size:>9d} px  segment {r['segment1']:6.1f}  ordering "
            f"{r['ordering1']:6.1f}  sweep {r['sweep1']:6.1f} ns/px")
    order = list(CLASS_NAMES.values())
    rows.sort(key=lambda r: (order.index(r["cls"]), r["input"], r["pixels"]))
    return rows


# ---------------------------------------------------------------- report


def write_markdown(path, rows, quick):
    model, cores = run.cpu_model()
    out = ["# korvu_srm: where the time goes, per step", "",
           f"Machine: {model}, {cores} cores; Linux {platform.release()}; Python {platform.python_version()}, "
           f"NumPy {np.__version__}. Single-threaded. Q = {run.Q}. Mode: {'quick' if quick else 'full'}. "
           "Each figure is the mean over the middle half (by total) of several lives of a segmenter in a row "
           "on the same input, each segmenter made after the previous one was destroyed.", "",
           "Steps of `segment()`: **regions** `initializeRegions`, **ordering** `initializeNeighbors` "
           "(the pair order), **sweep** `mergeAllNeighbors`, **means** `updateAverages`; **other**: the rest "
           "of `segment()`. **export**: `getSegmentation` (`get_result`). **total**: construct + first "
           "`segment()` + export. Fresh memory: **1st − 2nd**: the first `segment()` of a new segmenter minus "
           "a second one on the same segmenter; **new − reused**: construct + first `segment()` minus a "
           "second `segment()`.", "",
           "## A new segmenter, ns per pixel", "",
           "| class | input | MP | construct | regions | ordering | sweep | means | other | export | total "
           "| 1st − 2nd | new − reused | destroy | result digest |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        cells = [r["construct"], *(r[s + "1"] for s in STEPS), r["other"], r["export"]]
        out.append(f"| {r['cls']} | {r['input']} | {run.megapixels(r['pixels'])} | "
                   + " | ".join(f"{c:.1f}" for c in cells)
                   + f" | **{r['total']:.1f}** | {r['fresh_segment']:.1f} | {r['new_vs_reused']:.1f} "
                   f"| {r['destroy']:.1f} | `{r['digest']}` |")
    out += ["", "## Shares", "",
            "Steps in % of the total; fresh memory in % of construct + first `segment()`.", "",
            "| class | input | MP | construct | regions | ordering | sweep | means | export "
            "| 1st − 2nd | new − reused |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        shares = [r["construct"], *(r[s + "1"] for s in STEPS), r["export"]]
        out.append(f"| {r['cls']} | {r['input']} | {run.megapixels(r['pixels'])} | "
                   + " | ".join(f"{100 * c / r['total']:.0f}" for c in shares)
                   + f" | {100 * r['fresh_segment'] / r['new']:.0f} | {100 * r['new_vs_reused'] / r['new']:.0f} |")
    out += ["", "## The second segment() on the same segmenter, ns per pixel", "",
            "| class | input | MP | regions | ordering | sweep | means | segment |", "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        cells = [*(r[s + "2"] for s in STEPS), r["segment2"]]
        out.append(f"| {r['cls']} | {r['input']} | {run.megapixels(r['pixels'])} | "
                   + " | ".join(f"{c:.1f}" for c in cells) + " |")
    Path(path).write_text("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="0.26 megapixels only, under a minute")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        rows = measure_all(build_harness(tmp), args.quick)
    if args.out is None:
        args.out = HERE / "results" / ("quick" if args.quick else "")
    args.out.mkdir(parents=True, exist_ok=True)
    write_markdown(args.out / "steps.md", rows, args.quick)
    log(f"wrote {args.out / 'steps.md'}")


if __name__ == "__main__":
    main()
