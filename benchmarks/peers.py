"""korvu.segment against scikit-image's felzenszwalb, slic and quickshift, and segment_many on threads.

    python benchmarks/peers.py            # 0.26 to 16.8 MP, about 15 minutes
    python benchmarks/peers.py --quick    # 0.26 and 1 MP, about a minute

All methods segment the same photograph, scikit-image's astronaut, tiled by
mirroring to 512², 1024², 2048² and 4096² pixels, in grey (rgb2gray, rounded
to uint8) and in colour (RGB uint8; korvu with channel_axis=-1 where the
installed korvu has it). At each size the methods take turns in rounds
(korvu, then every peer, then korvu again ...), so the ratios come from
the same stretch of the machine's load; the time of a method is its median
over the rounds. A peer whose time at one size, times four, would pass
--budget seconds is not run at the larger sizes. Settings: korvu Q = 32;
felzenszwalb scale 100, sigma 0.8, min_size 20; slic one segment per 400
pixels, compactness 10 (colour) or 0.1 (grey); quickshift kernel_size 3,
max_dist 6, ratio 0.5 (grey: one channel, no Lab conversion).

Then segment_many: 16 different 2048² crops of the tiled photograph on 1,
2, 4 and 8 threads, images per second against a plain loop of korvu.segment.

Writes peers.md, peers.json and peers.png into benchmarks/results/ (the
quick run into benchmarks/results/quick/).
"""

import argparse
import json
import os
import platform
import statistics
import time
from pathlib import Path

import numpy as np

import korvu

HERE = Path(__file__).resolve().parent
SIDES = [512, 1024, 2048, 4096]
THREADS = [1, 2, 4, 8]


def photograph(side):
    """The astronaut tiled by mirroring to side x side, in colour and in grey (uint8)."""
    from skimage import color, data
    rgb = data.astronaut()
    reps = -(-side // rgb.shape[0])
    tiled = np.pad(rgb, ((0, (reps - 1) * rgb.shape[0]), (0, (reps - 1) * rgb.shape[1]), (0, 0)), mode="symmetric")
    rgb = np.ascontiguousarray(tiled[:side, :side])
    grey = np.rint(color.rgb2gray(rgb) * 255).astype(np.uint8)
    return grey, rgb


def korvu_has_colour():
    import inspect
    return "channel_axis" in inspect.signature(korvu.segment).parameters


def methods(kind):
    """(name, function of the image) for one kind of input, korvu first."""
    from skimage import segmentation as seg
    colour = kind == "colour"
    axis = -1 if colour else None
    found = []
    if not colour:
        found.append(("korvu.segment", lambda im: korvu.segment(im, 32.0)))
    elif korvu_has_colour():
        found.append(("korvu.segment", lambda im: korvu.segment(im, 32.0, channel_axis=-1)))
    found += [
        ("felzenszwalb", lambda im: seg.felzenszwalb(im, scale=100, sigma=0.8, min_size=20, channel_axis=axis)),
        ("slic", lambda im: seg.slic(im, n_segments=max(1, im.shape[0] * im.shape[1] // 400),
                                     compactness=10.0 if colour else 0.1, start_label=1, channel_axis=axis)),
        ("quickshift", lambda im: seg.quickshift(im if colour else im[..., np.newaxis], kernel_size=3, max_dist=6,
                                                 ratio=0.5, convert2lab=colour)),
    ]
    return found


def seconds(function, image):
    start = time.perf_counter()
    function(image)
    return time.perf_counter() - start


def compare_peers(sides, budget):
    """{kind: {method: {side: median seconds}}}, the methods in turns at every size."""
    times = {}
    for kind in ["grey", "colour"]:
        times[kind] = {name: {} for name, _ in methods(kind)}
        dropped = set()
        for side in sides:
            grey, rgb = photograph(side)
            image = grey if kind == "grey" else rgb
            rounds = 3 if side <= 1024 else 2 if side <= 2048 else 1
            running = [(name, f) for name, f in methods(kind) if name not in dropped]
            samples = {name: [] for name, _ in running}
            for _ in range(rounds):
                for name, function in running:
                    samples[name].append(seconds(function, image))
            for name, values in samples.items():
                times[kind][name][side] = statistics.median(values)
                print(f"{kind:6} {side:5}² {name:14} {times[kind][name][side]:9.3f} s", flush=True)
                if name != "korvu.segment" and 4 * times[kind][name][side] > budget:
                    dropped.add(name)
    return times


def throughput(side, count, kind):
    """Images per second of a plain loop and of segment_many on each thread count."""
    grey, rgb = photograph(2 * side)
    source = grey if kind == "grey" else rgb
    step = side // count
    images = [np.ascontiguousarray(source[i * step:i * step + side, i * step:i * step + side]) for i in range(count)]
    options = {"channel_axis": -1} if kind == "colour" else {}
    rates = {}
    for _ in range(2):  # two rounds in turns; the better of each kept
        start = time.perf_counter()
        for image in images:
            korvu.segment(image, 32.0, **options)
        rates["loop"] = max(rates.get("loop", 0.0), count / (time.perf_counter() - start))
        for threads in THREADS:
            start = time.perf_counter()
            korvu.segment_many(images, 32.0, threads=threads, **options)
            rates[threads] = max(rates.get(threads, 0.0), count / (time.perf_counter() - start))
    print(f"segment_many {kind}: " + ", ".join(f"{k}: {v:.2f}/s" for k, v in rates.items()), flush=True)
    return rates


def write_figure(times, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7.0, 4.6), layout="constrained")
    colours = {"korvu.segment": "C3", "felzenszwalb": "C0", "slic": "C2", "quickshift": "C4"}
    for kind, style in [("grey", "-"), ("colour", "--")]:
        for name, by_side in times[kind].items():
            sides = sorted(by_side)
            ax.loglog([s * s / 1e6 for s in sides], [by_side[s] for s in sides], style, marker="o",
                      color=colours[name], label=f"{name}, {kind}")
    ax.set_xlabel("image size, megapixels")
    ax.set_ylabel("time, seconds")
    ax.set_title("Segmenting the astronaut photograph, tiled (one thread each)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, ncols=2)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    import skimage
    return (f"{model}, {os.cpu_count()} cores (shared with other jobs), Python {platform.python_version()}, "
            f"NumPy {np.__version__}, scikit-image {skimage.__version__}")


def write_table(times, rates, side, load, note, path):
    lines = ["# korvu.segment against scikit-image", "",
             f"Machine: {machine()}. Load average (1 min) {load[0]:.1f} before the run, {load[1]:.1f} after."
             + (f" {note}" if note else ""), "",
             "Time of each method / time of korvu.segment on the same image, measured in turns in one run "
             "(median seconds of korvu.segment in brackets; - : not run at this size).", ""]
    sides = sorted({s for kind in times.values() for by_side in kind.values() for s in by_side})
    header = "| input | method | " + " | ".join(f"{s * s / 1e6:.2f} MP" for s in sides) + " |"
    lines += [header, "|---|---|" + "---|" * len(sides)]
    for kind, by_method in times.items():
        base = by_method.get("korvu.segment")
        if base is None:
            lines.append(f"| {kind} | (korvu.segment without colour here) | " + " | ".join("" for _ in sides) + " |")
        for name, by_side in by_method.items():
            if name == "korvu.segment":
                cells = [f"1 ({by_side[s]:.3f} s)" if s in by_side else "-" for s in sides]
            else:
                cells = [(f"{by_side[s] / base[s]:.0f}" if base else f"{by_side[s]:.2f} s") if s in by_side else "-"
                         for s in sides]
            lines.append(f"| {kind} | {name} | " + " | ".join(cells) + " |")
    lines += ["", f"segment_many, 16 images of {side}², images per second (efficiency: speed-up over the loop / threads):",
              "", "| input | plain loop | " + " | ".join(f"{t} thread{'s' * (t > 1)}" for t in THREADS) + " |",
              "|---|---|" + "---|" * len(THREADS)]
    for kind, rate in rates.items():
        cells = [f"{rate[t]:.2f} ({rate[t] / rate['loop'] / t:.2f})" for t in THREADS]
        lines.append(f"| {kind} | {rate['loop']:.2f} | " + " | ".join(cells) + " |")
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="0.26 and 1 MP, throughput on 512² images")
    parser.add_argument("--budget", type=float, default=150.0, help="seconds a peer may take at one size (150)")
    parser.add_argument("--note", default="", help="a sentence for the results, such as the build measured")
    args = parser.parse_args()
    out = HERE / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    load_before = os.getloadavg()[0]
    times = compare_peers(SIDES[:2] if args.quick else SIDES, args.budget)
    kinds = ["grey", "colour"] if korvu_has_colour() else ["grey"]
    side = 512 if args.quick else 2048
    rates = {kind: throughput(side, 16, kind) for kind in kinds}
    load = (load_before, os.getloadavg()[0])
    (out / "peers.json").write_text(json.dumps({"times": times, "rates": {k: {str(t): v for t, v in r.items()}
                                                                         for k, r in rates.items()},
                                                "load": load}, indent=1) + "\n")
    write_table(times, rates, side, load, args.note, out / "peers.md")
    write_figure(times, out / "peers.png")
    print(f"wrote {out / 'peers.md'}, peers.json, peers.png")


if __name__ == "__main__":
    main()
