"""Memory and time of the engine's three code paths on the same images.

    python benchmarks/paths.py                # 4096² images and 256³ volumes, about 10 minutes
    python benchmarks/paths.py --side-2d 1024 --side-3d 64   # a quick look

The path is chosen by the pixel count: 32-bit pair ids and 16-byte region
records, compact 5-byte pair ids with the same records, 64-bit ids and
24-byte records. The last two need billions of pixels in the normal build;
the test-only builds with KORVU_SRM_LIMIT_BITS = 25 and 24 (a build option
of cmake/options.cmake) move the switches so that a 4096² image or a 256³
volume (2^24 pixels) takes the compact path (B = 25) or the 64-bit path
(B = 24). This script builds the work tree three
times (normal, B = 25, B = 24) into environments of their own, then runs each
class on the same inputs in fresh processes, the three builds taking turns,
and reports per build: the peak memory in bytes per pixel (the rise of the
peak resident set over the resident set once the input exists, as run.py
measures it), the time of construct + segment() + get_result() and its ratio
to the normal build's, and whether the results are identical.

Writes paths.md into benchmarks/results/ (or the folder given with --out).
"""

import argparse
import hashlib
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))  # the tests' table of classes
from srm_classes import CLASSES as SRM_CLASSES  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
BUILDS = [("32-bit ids", 32), ("compact ids", 25), ("64-bit ids", 24)]
# 2D before 3D, each from the narrowest pixel type
CLASSES = sorted(SRM_CLASSES, key=lambda name: (SRM_CLASSES[name][0], np.dtype(SRM_CLASSES[name][1]).itemsize))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def numpy_pin():
    """The bench extra's NumPy for this Python."""
    import tomllib

    from packaging.requirements import Requirement

    extras = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    (pin,) = [f"{r.name}{r.specifier}" for r in map(Requirement, extras["bench"])
              if r.name == "numpy" and (r.marker is None or r.marker.evaluate())]
    return pin


def build(bits, cache):
    """A venv with the work tree built with KORVU_SRM_LIMIT_BITS = bits."""
    venv = cache / f"limit-{bits}"
    python = venv / "bin" / "python"
    log(f"building the work tree with KORVU_SRM_LIMIT_BITS={bits} into {venv}")
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", numpy_pin()], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-deps", "--force-reinstall",
                    f"-Ccmake.define.KORVU_SRM_LIMIT_BITS={bits}", str(REPO)], check=True)
    return python


def make_inputs(folder, side_2d, side_3d):
    """The camera photograph tiled to side_2d² and the shifted stack at
    side_3d³, in each dtype (run.py's inputs), saved as .npy files."""
    sys.path.insert(0, str(HERE))
    import numpy as np
    import run

    paths = {}
    for cls in CLASSES:
        dims, bits = int(cls[3]), int(cls.split("_u")[1])
        dtype = np.dtype(f"uint{bits}").type
        image = run.probe_input(dims, dtype, side_2d if dims == 2 else side_3d)
        paths[cls] = folder / f"{cls}.npy"
        np.save(paths[cls], image)
    return paths


def probe(cls_name, path):
    """Run in a fresh process: one segmentation's peak memory and time."""
    import gc

    import numpy as np

    import korvu_srm

    image = np.load(path)
    gc.collect()
    status = lambda field: next(int(line.split()[1]) for line in Path("/proc/self/status").read_text().splitlines()
                                if line.startswith(field + ":"))
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = status("VmRSS")
    start = time.perf_counter()
    segmenter = getattr(korvu_srm, cls_name)(image, 32.0)
    segmenter.segment()
    result = segmenter.get_result()
    seconds = time.perf_counter() - start
    peak = status("VmHWM")
    print(json.dumps({"bytes": (peak - base) * 1024 / image.size, "ns": seconds * 1e9 / image.size,
                      "digest": hashlib.sha1(result.tobytes()).hexdigest()[:10]}))


def measure(pythons, paths, rounds):
    runs = {(cls, bits): [] for cls in CLASSES for _, bits in BUILDS}
    for r in range(rounds):
        for cls in CLASSES:
            order = BUILDS if r % 2 == 0 else BUILDS[::-1]
            for _, bits in order:
                out = subprocess.run([str(pythons[bits]), __file__, "--probe", cls, str(paths[cls])],
                                     capture_output=True, text=True, check=True)
                runs[cls, bits].append(json.loads(out.stdout))
        log(f"round {r + 1} of {rounds} done")
    return runs


def markdown(runs, side_2d, side_3d, rounds):
    lines = ["# korvu_srm: the three code paths on the same images", "",
             f"Camera photograph tiled to {side_2d}² (2D) and the shifted stack at {side_3d}³ (3D), "
             f"as run.py makes them; Q = 32. Each build in fresh processes, the builds taking turns, "
             f"{rounds} rounds: peak memory is the largest of the rounds, time the median.", "",
             "| class | path | build | peak bytes per pixel | ns per pixel | time / 32-bit path | result |",
             "|---|---|---|---|---|---|---|"]
    for cls in CLASSES:
        base_ns = statistics.median(x["ns"] for x in runs[cls, 32])
        base_digest = runs[cls, 32][0]["digest"]
        for name, bits in BUILDS:
            rs = runs[cls, bits]
            ns = statistics.median(x["ns"] for x in rs)
            same = all(x["digest"] == base_digest for x in rs)
            build_name = "normal" if bits == 32 else f"KORVU_SRM_LIMIT_BITS={bits}"
            lines.append(f"| {cls} | {name} | {build_name} | {max(x['bytes'] for x in rs):.1f} | {ns:.1f} | "
                         f"{ns / base_ns:.2f} | {'identical' if same else '**DIFFERENT**'} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side-2d", type=int, default=4096)
    parser.add_argument("--side-3d", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "korvu-srm-paths")
    parser.add_argument("--probe", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        probe(*args.probe)
        return
    args.cache.mkdir(parents=True, exist_ok=True)
    pythons = {bits: build(bits, args.cache) for _, bits in BUILDS}
    with tempfile.TemporaryDirectory() as folder:
        paths = make_inputs(Path(folder), args.side_2d, args.side_3d)
        runs = measure(pythons, paths, args.rounds)
    text = markdown(runs, args.side_2d, args.side_3d, args.rounds)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "paths.md").write_text(text)
    print(text)
    if any(x["digest"] != runs[cls, 32][0]["digest"] for (cls, _), rs in runs.items() for x in rs):
        sys.exit("results differ between the builds")


if __name__ == "__main__":
    main()
