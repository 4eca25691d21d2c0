"""Colour segmentation: korvu.segment(..., channel_axis=-1) against the grey
path, scikit-image's felzenszwalb, slic and quickshift, and its growth with
the number of channels, side by side in one run.

    python benchmarks/colour.py            # 4096² and 2048² photographs, several minutes
    python benchmarks/colour.py --quick    # 1024² and 512², under a minute

Inputs: scikit-image's astronaut, tiled by mirroring (no seams), in RGB uint8
and as RGB uint16 with noise (run.widened, as benchmarks/parallel.py builds
it), each beside its grey version (rgb2gray scaled to the type's range).
Each comparison takes turns in rounds (A B, B A, ...) and reports the
median of the per-round ratios (scikit-image's methods, being slow, get a
third of the rounds); the channel counts take turns in the same way, all
four in a round, each timed after an untimed call of its own image. Peak
memory is measured in a fresh process: the rise of the peak resident set
over a baseline taken after the input exists, in bytes per pixel, labels
and region table included.

Writes colour.md into benchmarks/results/ (a quick run into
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
from peers import methods as peer_methods
from run import cpu_model, log, mirrored_tiles, read_status_kib, widened

Q = 32.0
CHANNEL_COUNTS = (1, 3, 4, 8)


def rgb_photo(side):
    import skimage.data

    return mirrored_tiles(skimage.data.astronaut(), (side, side, 3))


def rgb16_photo(side):
    """The RGB photograph at 16 bits: each level spread over the range, plus noise."""
    return widened(np.ascontiguousarray(rgb_photo(side)), np.uint16, 4)


def grey_version(rgb):
    """The grey version of an RGB image of unsigned integers: rgb2gray scaled to
    the type's range and truncated to it."""
    import skimage.color

    return (skimage.color.rgb2gray(rgb) * np.iinfo(rgb.dtype).max).astype(rgb.dtype)


def grey_of(side):
    return grey_version(rgb_photo(side))


def channels_of(side, count):
    """An image of `count` channels from the photograph: R, G, B, grey, then
    the inverted R, G, B and the mean of R and G."""
    rgb = rgb_photo(side)
    grey = grey_of(side)
    planes = [rgb[..., 0], rgb[..., 1], rgb[..., 2], grey, 255 - rgb[..., 0], 255 - rgb[..., 1],
              255 - rgb[..., 2], ((rgb[..., 0].astype(np.uint16) + rgb[..., 1]) // 2).astype(np.uint8)]
    return np.ascontiguousarray(np.stack(planes[:count], axis=-1))


def felzenszwalb(rgb):
    import skimage.segmentation

    return skimage.segmentation.felzenszwalb(rgb, scale=100, sigma=0.8, min_size=20, channel_axis=-1)


def slic(rgb):
    import skimage.segmentation

    return skimage.segmentation.slic(rgb, channel_axis=-1)


def quickshift(rgb):
    """quickshift with the settings of benchmarks/peers.py (kernel_size 3,
    max_dist 6, ratio 0.5, in Lab)."""
    return dict(peer_methods("colour"))["quickshift"](rgb)


def timed(run, image):
    gc.collect()
    t0 = time.perf_counter()
    result = run(image)
    return time.perf_counter() - t0, result


def turns(a, b, rounds):
    """Median of the per-round time ratios a / b and the median seconds of each,
    the two taking turns."""
    ratios, seconds = [], ([], [])
    for k in range(rounds):
        order = [(0, a), (1, b)] if k % 2 == 0 else [(1, b), (0, a)]
        for which, (run, image) in order:
            t, result = timed(run, image)
            seconds[which].append(t)
            del result
        ratios.append(seconds[0][-1] / seconds[1][-1])
    return float(np.median(ratios)), float(np.median(seconds[0])), float(np.median(seconds[1]))


def channel_turns(images, rounds):
    """The median seconds of each channel count's image and the median of the
    per-round ratios to the first, every count once a round, in a rotating
    order. Each timed call follows an untimed one of the same image, so that
    it finds the arrays of its own size kept, as in a run of many images of
    one kind, not those of another count's."""
    counts = list(images)
    times = {c: [] for c in counts}
    for k in range(rounds):
        for c in counts[k % len(counts):] + counts[:k % len(counts)]:
            colour(images[c])
            times[c].append(timed(colour, images[c])[0])
    first = np.array(times[counts[0]])
    seconds = {c: float(np.median(times[c])) for c in counts}
    ratios = {c: float(np.median(np.array(times[c]) / first)) for c in counts}
    return seconds, ratios


def colour(image):
    return korvu.segment(image, Q, channel_axis=-1)


def grey(image):
    return korvu.segment(image, Q)


PROBES = {
    "rgb": lambda side: (colour, rgb_photo(side)),
    "grey": lambda side: (grey, grey_of(side)),
    **{f"c{c}": (lambda side, c=c: (colour, channels_of(side, c))) for c in CHANNEL_COUNTS},
}


def memory_probe(name, side):
    """Run in a fresh process: prints the rise of the peak resident set over
    the baseline after the input exists, in bytes per pixel."""
    run, image = PROBES[name](side)
    pixels = image.shape[0] * image.shape[1]
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = read_status_kib("VmRSS")
    result = run(image)
    peak = read_status_kib("VmHWM")
    print((peak - base) * 1024 / pixels)
    del result


def peak_rise(name, side):
    cmd = [sys.executable, __file__, "--memory-probe", name, str(side)]
    return float(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def run(quick, rounds):
    big, peer_side = (1024, 512) if quick else (4096, 2048)
    rows = {}
    rgb, photo = rgb_photo(big), grey_of(big)
    regions = colour(rgb).n_regions, grey(photo).n_regions
    rows["colour_vs_grey"] = turns((colour, rgb), (grey, photo), rounds) + regions
    log(f"RGB {big}² colour / grey {rows['colour_vs_grey'][0]:.3f}")
    one = photo[..., None]
    rows["one_vs_grey"] = turns((colour, one), (grey, photo), rounds)
    log(f"one channel / grey {rows['one_vs_grey'][0]:.3f}")
    del rgb, photo, one
    rgb = rgb16_photo(big)
    photo = grey_version(rgb)
    regions = colour(rgb).n_regions, grey(photo).n_regions
    rows["colour16_vs_grey16"] = turns((colour, rgb), (grey, photo), rounds) + regions
    log(f"RGB uint16 {big}² colour / grey {rows['colour16_vs_grey16'][0]:.3f}")
    del rgb, photo

    small = rgb_photo(peer_side)
    peer_rounds = max(1, rounds // 3)
    rows["felzenszwalb"] = turns((felzenszwalb, small), (colour, small), peer_rounds) + (
        int(felzenszwalb(small).max()) + 1, colour(small).n_regions)
    log(f"felzenszwalb / korvu {rows['felzenszwalb'][0]:.1f}")
    rows["slic"] = turns((slic, small), (colour, small), peer_rounds) + (int(slic(small).max()),)
    log(f"slic / korvu {rows['slic'][0]:.1f}")
    rows["quickshift"] = turns((quickshift, small), (colour, small), peer_rounds) + (
        int(quickshift(small).max()) + 1,)
    log(f"quickshift / korvu {rows['quickshift'][0]:.1f}")

    rows["rgb_peak"] = peak_rise("rgb", big), peak_rise("grey", big)
    log(f"peak RGB {big}² {rows['rgb_peak'][0]:.1f} B/px, grey {rows['rgb_peak'][1]:.1f} B/px")

    images = {c: channels_of(peer_side, c) for c in CHANNEL_COUNTS}
    seconds, ratios = channel_turns(images, rounds)
    growth = []
    for c, image in images.items():
        growth.append((c, seconds[c], ratios[c], peak_rise(f"c{c}", peer_side), colour(image).n_regions))
        log(f"C = {c}: {seconds[c]:.3f} s, x{ratios[c]:.2f}, peak {growth[-1][3]:.1f} B/px")
    rows["growth"] = growth
    return big, peer_side, rows


def write_markdown(path, big, peer_side, rows, quick, rounds):
    model, cores = cpu_model()
    load = os.getloadavg()[0]
    cg = rows["colour_vs_grey"]
    og = rows["one_vs_grey"]
    wg = rows["colour16_vs_grey16"]
    fz = rows["felzenszwalb"]
    sl = rows["slic"]
    qs = rows["quickshift"]
    rgb_peak, grey_peak = rows["rgb_peak"]
    lines = [
        "# Colour segmentation",
        "",
        f"Machine: {model}, {cores} cores, load average {load:.1f} at the end; Python "
        f"{sys.version.split()[0]}, NumPy {np.__version__}. Mode: {'quick' if quick else 'full'}. Q = {Q}, "
        f"one thread. Inputs: scikit-image's astronaut tiled by mirroring, RGB uint8, and a uint16 version "
        "of it with noise (each level × 257 plus Gaussian noise of a quarter level), each beside its grey "
        "version (rgb2gray scaled to the type's range). Ratios are medians of the per-round ratios over "
        f"{rounds} rounds ({max(1, rounds // 3)} for scikit-image's methods) in which the two take turns, "
        "in one run.",
        "",
        "| comparison | input | A s | B s | A / B | target |",
        "|---|---|---|---|---|---|",
        f"| A colour (`channel_axis=-1`), B grey of the same photograph | RGB uint8 {big}² | {cg[1]:.3f} "
        f"| {cg[2]:.3f} | {cg[0]:.3f} | ≤ 1.40 |",
        f"| A colour of the photograph with noise, B its grey version | RGB uint16 {big}² | {wg[1]:.3f} "
        f"| {wg[2]:.3f} | {wg[0]:.3f} | — |",
        f"| A one channel through `channel_axis`, B the grey path | uint8 {big}² | {og[1]:.3f} | {og[2]:.3f} "
        f"| {og[0]:.3f} | ≤ 1.05 |",
        f"| A `felzenszwalb(scale=100, sigma=0.8, min_size=20)`, B korvu colour | RGB uint8 {peer_side}² "
        f"| {fz[1]:.3f} | {fz[2]:.3f} | {fz[0]:.1f} | — |",
        f"| A `slic()` (defaults), B korvu colour | RGB uint8 {peer_side}² | {sl[1]:.3f} | {sl[2]:.3f} "
        f"| {sl[0]:.1f} | — |",
        f"| A `quickshift(kernel_size=3, max_dist=6, ratio=0.5)`, B korvu colour | RGB uint8 {peer_side}² "
        f"| {qs[1]:.3f} | {qs[2]:.3f} | {qs[0]:.1f} | — |",
        "",
        f"Regions: korvu colour {cg[3]}, grey {cg[4]} at {big}² (uint16 with noise: colour {wg[3]}, grey "
        f"{wg[4]}); felzenszwalb {fz[3]}, korvu {fz[4]}, slic {sl[3]}, quickshift {qs[3]} at {peer_side}².",
        "",
        f"Peak memory of the RGB uint8 {big}² call (a fresh process, rise over the input, labels and "
        f"region table included): **{rgb_peak:.1f} bytes per pixel** (target ≤ 46); the grey call "
        f"{grey_peak:.1f}.",
        "",
        f"## Growth with the number of channels (RGB {peer_side}² photograph and planes made from it)",
        "",
        "| channels C | s | time / C = 1 | peak B/px | regions |",
        "|---|---|---|---|---|",
    ]
    for c, seconds, ratio, peak, n in rows["growth"]:
        lines.append(f"| {c} | {seconds:.3f} | {ratio:.2f} | {peak:.1f} | {n} |")
    lines += ["", "Time / C = 1 is the median of the per-round ratios, the four channel counts taking turns "
              f"in every round ({rounds} rounds); each timed call follows an untimed one of the same image."]
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs, under a minute")
    parser.add_argument("--rounds", type=int, default=None,
                        help="rounds per comparison (default 7, quick 3; the colour / grey target asks for at least 7)")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    parser.add_argument("--memory-probe", nargs=2, metavar=("NAME", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(args.memory_probe[0], int(args.memory_probe[1]))
        return
    rounds = args.rounds or (3 if args.quick else 7)
    big, peer_side, rows = run(args.quick, rounds)
    out = args.out or Path(__file__).resolve().parent / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(out / "colour.md", big, peer_side, rows, args.quick, rounds)
    log(f"wrote {out / 'colour.md'}")


if __name__ == "__main__":
    main()
