"""korvu.Segmenter: many Q from one visiting order against as many
korvu.segment calls, the search for a region count against one call and
against scikit-image's slic(n_segments=), the Segmenter's memory, and how
the search behaves on the gallery's photographs, side by side in one run.

    python benchmarks/segmenter.py            # 4096² and 2048² photographs, a few minutes
    python benchmarks/segmenter.py --quick    # 1024² and 512², under a minute

Inputs: scikit-image's astronaut tiled by mirroring (no seams), in RGB and
in grey (rgb2gray, uint8), as benchmarks/colour.py makes them. Everything
runs on one thread unless a row says otherwise. Each comparison takes turns
in rounds (A B, B A, ...) and reports the median of the per-round ratios;
the Segmenter's side includes making it (the copy and the order). Memory is
measured in a fresh process: the resident set after a Segmenter of the grey
photograph has segmented once and korvu.release_memory() has given back the
engine's kept memory, less the resident set before it and the result's
arrays, in bytes per pixel; beside it the peak rise during that
segmentation.

Writes segmenter.md into benchmarks/results/ (a quick run into
benchmarks/results/quick/), or into the folder given with --out. Run it with
the environment of `pip install ".[bench]"`.
"""

import argparse
import gc
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import korvu
from korvu._segmenter import _REGIONS_PER_PIXEL_AT_32, search_q
from run import cpu_model, grey_photo, log, mirrored_tiles, read_status_kib

QS = (2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0)
REGIONS = 1000


def rgb_photo(side):
    import skimage.data

    return mirrored_tiles(skimage.data.astronaut(), (side, side, 3))


def grey_of(side):
    return mirrored_tiles(grey_photo("astronaut"), (side, side))


def options_of(image):
    return {"channel_axis": -1} if image.ndim == 3 else {}


# The threads of the comparisons of eight Q on more than one.
THREADS = 8


def through_segmenter(image, threads=1):
    """Eight Q in one call: one Segmenter, made and swept (several Q at
    once on more than one thread)."""
    return korvu.segment(image, list(QS), threads=threads, **options_of(image))


def as_calls(image, threads=1):
    return [korvu.segment(image, q, threads=threads, **options_of(image)) for q in QS]


def on_threads(run):
    return lambda image: run(image, THREADS)


def by_regions(image):
    return korvu.segment(image, regions=REGIONS, **options_of(image))


def one_call(image):
    return korvu.segment(image, 32.0, **options_of(image))


def slic(image):
    import skimage.segmentation

    return skimage.segmentation.slic(image, n_segments=REGIONS, channel_axis=-1)


def timed(run, image):
    gc.collect()
    t0 = time.perf_counter()
    result = run(image)
    return time.perf_counter() - t0, result


def turns(a, b, image, rounds):
    """Median of the per-round time ratios a / b and the median seconds of
    each, the two taking turns; the last results of each."""
    ratios, seconds, last = [], ([], []), [None, None]
    a(image), b(image)  # untimed: the kept arrays and the caches as in a run of many
    for k in range(rounds):
        order = [(0, a), (1, b)] if k % 2 == 0 else [(1, b), (0, a)]
        for which, run in order:
            t, last[which] = timed(run, image)
            seconds[which].append(t)
        ratios.append(seconds[0][-1] / seconds[1][-1])
    return float(np.median(ratios)), float(np.median(seconds[0])), float(np.median(seconds[1])), last


def memory_probe(side):
    """Run in a fresh process: prints the bytes per pixel a Segmenter of the
    grey photograph holds once it has segmented and the kept memory is given
    back (beyond the input and the result), and the peak rise."""
    image = grey_of(side)
    gc.collect()
    korvu.release_memory()  # also trims the heap of the input's temporaries
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = read_status_kib("VmRSS")
    segmenter = korvu.Segmenter(image, threads=1)
    result = segmenter.segment(32.0)
    peak = read_status_kib("VmHWM")
    korvu.release_memory()
    held = read_status_kib("VmRSS")
    arrays = sum(a.nbytes for a in (result._labels, result._sizes, result._means, result._engine_means))
    print((held - base) * 1024 / image.size - arrays / image.size, (peak - base) * 1024 / image.size,
          segmenter._sweeper.held_bytes() / image.size)
    segmenter.close()


def memory(side):
    cmd = [sys.executable, __file__, "--memory-probe", str(side)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
    return tuple(float(v) for v in out)


def gallery():
    import skimage.data

    return {"camera (512², grey)": skimage.data.camera(), "coins (303 × 384, grey)": skimage.data.coins(),
            "astronaut (512², RGB)": skimage.data.astronaut()}


def search_rows(images, wanted_counts):
    """For each image and count: the sweeps the search takes, the count it
    gets (the closest of those tried), and its time."""
    rows = []
    for name, image in images.items():
        with korvu.Segmenter(image, threads=1, **options_of(image)) as segmenter:
            sweeper = segmenter._sweeper
            most = 4.0 * float(segmenter._levels) ** 2
            for wanted in wanted_counts:
                if wanted > image.shape[0] * image.shape[1] // 4:
                    continue
                t0 = time.perf_counter()
                first = 32.0 * wanted / (_REGIONS_PER_PIXEL_AT_32 * segmenter._inside)
                tried = search_q(lambda q: sweeper.count(q, 0, None), wanted, first, 2.0**-40, most)
                seconds = time.perf_counter() - t0
                got = min((c for _, c in tried), key=lambda c: abs(c - wanted))
                rows.append((name, wanted, len(tried), got, seconds))
                log(f"{name} {wanted}: {len(tried)} sweeps, {got}")
    return rows


def run(quick, rounds):
    big, small = (1024, 512) if quick else (4096, 2048)
    rows = {}
    photo = grey_of(big)
    rows["grey"] = turns(through_segmenter, as_calls, photo, rounds)
    log(f"grey {big}²: Segmenter / calls {rows['grey'][0]:.3f}")
    rows["grey threads"] = turns(on_threads(through_segmenter), on_threads(as_calls), photo, rounds)
    log(f"grey {big}², {THREADS} threads: Segmenter / calls {rows['grey threads'][0]:.3f}")
    del photo
    rgb = rgb_photo(big)
    rows["rgb"] = turns(through_segmenter, as_calls, rgb, rounds)
    log(f"RGB {big}²: Segmenter / calls {rows['rgb'][0]:.3f}")
    rows["rgb threads"] = turns(on_threads(through_segmenter), on_threads(as_calls), rgb, rounds)
    log(f"RGB {big}², {THREADS} threads: Segmenter / calls {rows['rgb threads'][0]:.3f}")
    del rgb
    rgb = rgb_photo(small)
    rows["regions"] = turns(by_regions, one_call, rgb, max(rounds, 5))
    log(f"RGB {small}² regions={REGIONS} / one call {rows['regions'][0]:.2f}")
    rows["slic"] = turns(slic, by_regions, rgb, max(1, rounds // 2))
    log(f"slic / regions {rows['slic'][0]:.2f}")
    rows["memory"] = memory(big)
    log(f"memory {rows['memory'][0]:.1f} B/px held, peak {rows['memory'][1]:.1f}")
    images = {f"astronaut ({small}², RGB)": rgb, **gallery()}
    rows["search"] = search_rows(images, (10, 100, 1000, 10000))
    return big, small, rows


def write_markdown(path, big, small, rows, quick, rounds):
    model, cores = cpu_model()
    load = os.getloadavg()[0]
    grey, rgb, regions, sl = rows["grey"], rows["rgb"], rows["regions"], rows["slic"]
    gt, ct = rows["grey threads"], rows["rgb threads"]
    held, peak, order = rows["memory"]
    got = regions[3][0].n_regions
    slic_count = int(sl[3][0].max())
    qs = ", ".join(f"{q:g}" for q in QS)
    lines = [
        "# Many Q from one visiting order",
        "",
        f"Machine: {model}, {cores} cores, load average {load:.1f} at the end; Python "
        f"{sys.version.split()[0]}, NumPy {np.__version__}. Mode: {'quick' if quick else 'full'}. One thread "
        "unless a row says otherwise. "
        "Inputs: scikit-image's astronaut tiled by mirroring, RGB uint8, and its grey version (rgb2gray as "
        "uint8). Ratios are medians of rounds in which the two take turns, in one run.",
        "",
        "| comparison | input | A s | B s | A / B | target |",
        "|---|---|---|---|---|---|",
        f"| eight Q, grey | {big}² | {grey[1]:.3f} | {grey[2]:.3f} | {grey[0]:.3f} | ≤ 0.45 |",
        f"| eight Q, colour | RGB {big}² | {rgb[1]:.3f} | {rgb[2]:.3f} | {rgb[0]:.3f} | ≤ 0.45 |",
        f"| eight Q, grey, {THREADS} threads | {big}² | {gt[1]:.3f} | {gt[2]:.3f} | {gt[0]:.3f} | — |",
        f"| eight Q, colour, {THREADS} threads | RGB {big}² | {ct[1]:.3f} | {ct[2]:.3f} | {ct[0]:.3f} | — |",
        f"| regions / one call | RGB {small}² | {regions[1]:.3f} | {regions[2]:.3f} | {regions[0]:.2f} | ≤ 4 |",
        f"| slic / regions | RGB {small}² | {sl[1]:.3f} | {sl[2]:.3f} | {sl[0]:.2f} | ≥ 3 |",
        "",
        f"- eight Q: A `korvu.segment(image, [{qs}])` (one `Segmenter`, made and swept), B eight "
        "`korvu.segment` calls; in colour with `channel_axis=-1`. On one thread, or both on "
        f"{THREADS} (A sweeps {THREADS} Q at once, each on a thread; B each call on the {THREADS}).",
        f"- regions / one call: A `korvu.segment(regions={REGIONS})`, B one `korvu.segment` call (Q = 32).",
        f"- slic / regions: A `skimage.segmentation.slic(n_segments={REGIONS})`, B "
        f"`korvu.segment(regions={REGIONS})`.",
        "",
        f"Regions asked {REGIONS}: korvu got {got} (Q = {regions[3][0].q:.4g}), slic {slic_count}.",
        "",
        f"Memory of a `Segmenter` of the grey {big}² photograph once it has segmented and "
        "`korvu.release_memory()` has given back the engine's kept memory (a fresh process), in bytes "
        "per pixel:",
        "",
        "| memory | bytes per pixel | target |",
        "|---|---|---|",
        f"| held, beyond the input and the result | {held:.1f} | ≤ 16 |",
        f"| the copy and the order, as the Segmenter counts them | {order:.1f} | — |",
        f"| the peak rise during the segmentation | {peak:.1f} | — |",
        "",
        "## The search for a region count",
        "",
        "Sweeps the search takes and the count it gets (the closest of those it tried), one thread.",
        "",
        "| image | asked | sweeps | got | off by | search s |",
        "|---|---|---|---|---|---|",
    ]
    for name, wanted, sweeps, count, seconds in rows["search"]:
        lines.append(f"| {name} | {wanted} | {sweeps} | {count} | {100 * abs(count - wanted) / wanted:.1f} % "
                     f"| {seconds:.3f} |")
    lines += ["", f"{rounds} rounds per comparison ({max(rounds, 5)} for regions, {max(1, rounds // 2)} "
              "for slic)."]
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs, under a minute")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per comparison (default 5, quick 3)")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    parser.add_argument("--memory-probe", type=int, metavar="SIDE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(args.memory_probe)
        return
    rounds = args.rounds or (3 if args.quick else 5)
    big, small, rows = run(args.quick, rounds)
    out = args.out or Path(__file__).resolve().parent / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(out / "segmenter.md", big, small, rows, args.quick, rounds)
    log(f"wrote {out / 'segmenter.md'}")


if __name__ == "__main__":
    main()
