"""korvu.segment against scikit-image's felzenszwalb, slic and quickshift, and segment_many on threads.

    python benchmarks/peers.py            # 0.26 to 16.8 MP, about 20 minutes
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
max_dist 6, ratio 0.5 (grey: one channel, no Lab conversion). korvu runs
twice in each round: on one thread, as the peers do, and on all the cores
it may use (threads=None).

Memory: the rise of each method's peak resident set over the input, in a
fresh process per method, at the largest size that every method runs at.

Then segment_many: 16 different 2048² crops of the tiled photograph on 1,
2, 4 and 8 threads, images per second against a plain loop of korvu.segment.

Writes peers.md, peers.json and peers.png into benchmarks/results/ (the
quick run into benchmarks/results/quick/), dated.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import korvu

HERE = Path(__file__).resolve().parent
SIDES = [512, 1024, 2048, 4096]
THREADS = [1, 2, 4, 8]
ALL_CORES = "korvu.segment, all cores"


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
    if not colour or korvu_has_colour():
        options = {"channel_axis": -1} if colour else {}
        found.append(("korvu.segment", lambda im: korvu.segment(im, 32.0, **options)))
        found.append((ALL_CORES, lambda im: korvu.segment(im, 32.0, threads=None, **options)))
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
                if not name.startswith("korvu") and 4 * times[kind][name][side] > budget:
                    dropped.add(name)
    return times


def memory_probe(kind, name, side):
    """In a fresh process: prints the rise of the peak resident set over the
    input while `name` segments it, in bytes per pixel."""
    grey, rgb = photograph(side)
    image = grey if kind == "grey" else rgb
    function = dict(methods(kind))[name]
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = status_kib("VmRSS")
    result = function(image)
    print((status_kib("VmHWM") - base) * 1024 / (image.shape[0] * image.shape[1]))
    del result


def status_kib(field):
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(field + ":"))


def peak_memory(times):
    """{kind: {method: peak bytes per pixel}} at the largest size that every method ran at."""
    memory = {}
    for kind, by_method in times.items():
        side = max(set.intersection(*(set(by_side) for by_side in by_method.values())))
        memory[kind] = {"side": side}
        for name in by_method:
            probe = [sys.executable, __file__, "--memory-probe", kind, name, str(side)]
            memory[kind][name] = float(subprocess.run(probe, capture_output=True, text=True, check=True).stdout)
            print(f"{kind:6} {side:5}² {name:14} peak {memory[kind][name]:7.1f} B/px", flush=True)
    return memory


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
    colours = {"korvu.segment": "C3", ALL_CORES: "C1", "felzenszwalb": "C0", "slic": "C2", "quickshift": "C4"}
    for kind, style in [("grey", "-"), ("colour", "--")]:
        for name, by_side in times[kind].items():
            sides = sorted(by_side)
            ax.loglog([s * s / 1e6 for s in sides], [by_side[s] for s in sides], style, marker="o",
                      color=colours[name], label=f"{name}, {kind}")
    ax.set_xlabel("image size, megapixels")
    ax.set_ylabel("time, seconds")
    ax.set_title("Segmenting the astronaut photograph, tiled\n"
                 f"(scikit-image on one core; korvu on one and on all {os.cpu_count()})", fontsize=10)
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


def ratio_table(times, sides, reference):
    """Rows of time / time of `reference`, the reference's seconds in brackets."""
    lines = ["| input | method | " + " | ".join(f"{s * s / 1e6:.2f} MP" for s in sides) + " |",
             "|---|---|" + "---|" * len(sides)]
    for kind, by_method in times.items():
        base = by_method.get(reference)
        if base is None:
            lines.append(f"| {kind} | (korvu.segment without colour here) | " + " | ".join("" for _ in sides) + " |")
        for name, by_side in by_method.items():
            if name == reference:
                cells = [f"1 ({by_side[s]:.3f} s)" if s in by_side else "-" for s in sides]
            else:
                cells = [(f"{by_side[s] / base[s]:{'.2f' if name.startswith('korvu') else '.0f'}}" if base
                          else f"{by_side[s]:.2f} s") if s in by_side else "-" for s in sides]
            lines.append(f"| {kind} | {name} | " + " | ".join(cells) + " |")
    return lines


def write_table(times, memory, rates, side, load, note, date, path):
    lines = ["# korvu.segment against scikit-image", "",
             f"Measured on {date}. Machine: {machine()}. Load average (1 min) {load[0]:.1f} before the run, "
             f"{load[1]:.1f} after." + (f" {note}" if note else ""), "",
             "Time of each method / time of korvu.segment on one thread on the same image, measured in turns "
             "in one run (median seconds of korvu.segment in brackets; - : not run at this size; "
             f"all cores: korvu.segment(threads=None) on {os.cpu_count()} cores).", ""]
    sides = sorted({s for kind in times.values() for by_side in kind.values() for s in by_side})
    lines += ratio_table(times, sides, "korvu.segment")
    if any(ALL_CORES in by_method for by_method in times.values()):
        lines += ["", "The same times / time of korvu.segment on all cores:", ""]
        lines += ratio_table(times, sides, ALL_CORES)
    lines += ["", f"How time grows with size: time at each size / time at {sides[0] ** 2 / 1e6:.2f} MP "
              f"({(sides[-1] / sides[0]) ** 2:.0f} times the pixels at the largest):", "",
              "| input | method | " + " | ".join(f"{s * s / 1e6:.2f} MP" for s in sides) + " |",
              "|---|---|" + "---|" * len(sides)]
    for kind, by_method in times.items():
        for name, by_side in by_method.items():
            cells = [f"{by_side[s] / by_side[sides[0]]:.1f}" if s in by_side else "-" for s in sides]
            lines.append(f"| {kind} | {name} | " + " | ".join(cells) + " |")
    names = [name for name in next(iter(memory.values())) if name != "side"]
    lines += ["", "Peak memory: rise of the peak resident set over the input while the method segments it, "
              "bytes per pixel, in a fresh process:", "",
              "| input | size | " + " | ".join(names) + " |", "|---|---|" + "---|" * len(names)]
    for kind, by_method in memory.items():
        lines.append(f"| {kind} | {by_method['side'] ** 2 / 1e6:.2f} MP | "
                     + " | ".join(f"{by_method[name]:.1f}" if name in by_method else "" for name in names) + " |")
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
    parser.add_argument("--from-json", action="store_true",
                        help="measure nothing: write peers.md and peers.png again from peers.json")
    parser.add_argument("--memory-probe", nargs=3, metavar=("KIND", "METHOD", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        kind, name, side = args.memory_probe
        memory_probe(kind, name, int(side))
        return
    out = HERE / "results" / ("quick" if args.quick else "")
    if args.from_json:
        found = json.loads((out / "peers.json").read_text())
        times = {kind: {name: {int(side): t for side, t in by_side.items()} for name, by_side in by_method.items()}
                 for kind, by_method in found["times"].items()}
        rates = {kind: {(t if t == "loop" else int(t)): v for t, v in rate.items()} for kind, rate in found["rates"].items()}
        write_table(times, found["memory"], rates, 512 if args.quick else 2048, found["load"], args.note,
                    found["date"], out / "peers.md")
        write_figure(times, out / "peers.png")
        return
    out.mkdir(parents=True, exist_ok=True)
    load_before = os.getloadavg()[0]
    date = time.strftime("%Y-%m-%d")
    times = compare_peers(SIDES[:2] if args.quick else SIDES, args.budget)
    memory = peak_memory(times)
    kinds = ["grey", "colour"] if korvu_has_colour() else ["grey"]
    side = 512 if args.quick else 2048
    rates = {kind: throughput(side, 16, kind) for kind in kinds}
    load = (load_before, os.getloadavg()[0])
    (out / "peers.json").write_text(json.dumps({"date": date, "cores": os.cpu_count(), "times": times,
                                                "memory": memory,
                                                "rates": {k: {str(t): v for t, v in r.items()} for k, r in rates.items()},
                                                "load": load}, indent=1) + "\n")
    write_table(times, memory, rates, side, load, args.note, date, out / "peers.md")
    write_figure(times, out / "peers.png")
    print(f"wrote {out / 'peers.md'}, peers.json, peers.png")


if __name__ == "__main__":
    main()
