"""Speed and memory of korvu_srm against its peer and the memory floor.

    python benchmarks/run.py            # full run, about 17 minutes
    python benchmarks/run.py --quick    # small sizes only, under a minute

Measures in one run, side by side:

- every korvu_srm class: construction, segment(), get_result() and their
  total, in nanoseconds per pixel, median of several repetitions, at growing
  sizes (2D 512², 1024², 2048², 4096²; 3D 64³, 128³, 256³);
- scikit-image's felzenszwalb on the same uint8 photographs (scale 100,
  min_size 20, sigma 0.8 and 0), as the ratio of its time to ours;
- the memory floor: a pass that reads the image and writes the bytes the
  engine must write (24 per pixel of region state plus 8 per pair id), into
  fresh pages and into pages already touched (a small C++ helper, compiled
  here with the system's C++ compiler and loaded through ctypes);
- the peak memory of construct + segment + get_result, per pixel, in a fresh
  process: the rise of the peak resident set over a baseline taken after the
  input exists, against the budget of 24 bytes per pixel plus 8 per pair id
  plus the output.

Writes results.md (tables) and results.png (ns per pixel against pixel
count) into benchmarks/results/ (a quick run into benchmarks/results/quick/),
or into the folder given with --out.
"""

import argparse
import ctypes
import gc
import hashlib
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Everything in the run is measured single-threaded, the peer and the input
# generation included.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import korvu_srm  # noqa: E402

Q = 32.0
SIDES_2D = [512, 1024, 2048, 4096]
SIDES_3D = [64, 128, 256]
QUICK_SIDES_2D = [512, 1024]
QUICK_SIDES_3D = [64]
PHOTOS = ["camera", "coins", "moon", "astronaut"]
PEER_SIGMAS = [0.8, 0.0]

CLASSES = {
    (2, np.uint8): korvu_srm.SRM2D_u8,
    (2, np.uint16): korvu_srm.SRM2D_u16,
    (2, np.uint32): korvu_srm.SRM2D_u32,
    (3, np.uint8): korvu_srm.SRM3D_u8,
    (3, np.uint16): korvu_srm.SRM3D_u16,
    (3, np.uint32): korvu_srm.SRM3D_u32,
}


# ---------------------------------------------------------------- inputs


def grey_photo(name):
    import skimage.color
    import skimage.data

    img = getattr(skimage.data, name)()
    if img.ndim == 3:
        img = (skimage.color.rgb2gray(img) * 255).astype(np.uint8)
    return img


def mirrored_tiles(img, shape):
    """The image tiled to `shape` by mirroring, so that no seams appear."""
    pad = [(0, max(0, s - e)) for s, e in zip(shape, img.shape)]
    return np.pad(img, pad, mode="symmetric")[tuple(slice(0, s) for s in shape)]


def widened(img8, dtype, seed):
    """A 16- or 32-bit version of an 8-bit image: each level spread over the
    wider range, plus mild Gaussian noise of a quarter level."""
    step = 257 if dtype == np.uint16 else 65537
    rng = np.random.default_rng(seed)
    noise = rng.normal(0.0, step / 4, size=img8.shape)
    top = np.iinfo(dtype).max
    return np.clip(img8.astype(np.float64) * step + noise, 0, top).astype(dtype)


def uniform_noise(shape, seed):
    return np.random.default_rng(seed).integers(0, 2**32, size=shape, dtype=np.uint32)


def shifted_stack(side):
    """A volume of the camera photograph, each slice shifted by one pixel."""
    base = mirrored_tiles(grey_photo("camera"), (side + side // 2, side + side))
    return np.stack([base[z // 2 : z // 2 + side, z : z + side] for z in range(side)])


def blobs_volume(side, seed):
    """Smoothed 3D noise with a few bright and dark balls in it."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    vol = ndimage.gaussian_filter(rng.normal(size=(side,) * 3), sigma=2.0)
    vol = (vol - vol.min()) / (vol.max() - vol.min()) * 120 + 60
    z, y, x = np.ogrid[:side, :side, :side]
    for _ in range(12):
        c = rng.uniform(0, side, size=3)
        r = rng.uniform(side / 16, side / 5)
        inside = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 < r * r
        vol[inside] += rng.choice([-50.0, 70.0])
    return np.clip(vol, 0, 255).astype(np.uint8)


def deep_chain_row(width, dtype):
    """A row whose neighbour differences shrink strictly from left to right,
    zigzagging so that the values stay within the pixel range; a row wider
    than the range allows repeats the pattern. The sweep absorbs each run
    right to left, one pixel at a time, so the chain of links from the run's
    right end grows by one per merge."""
    run = min(width, int(np.iinfo(dtype).max) + 1)
    steps = np.arange(run - 1, 0, -1, dtype=np.int64)
    signs = np.where(np.arange(run - 1) % 2 == 0, 1, -1)
    one = np.concatenate([[0], np.cumsum(steps * signs)])
    return np.resize(one, width).astype(dtype)


def inputs_2d(side):
    """(name, dtype, image) of every 2D input at side x side."""
    for i, name in enumerate(PHOTOS):
        img8 = mirrored_tiles(grey_photo(name), (side, side))
        yield name, np.uint8, img8
        yield name, np.uint16, widened(img8, np.uint16, i)
        yield name, np.uint32, widened(img8, np.uint32, i)
    yield "uniform noise", np.uint32, uniform_noise((side, side), 1)
    for dtype in (np.uint8, np.uint16, np.uint32):
        yield "deep chain", dtype, np.tile(deep_chain_row(side, dtype), (side, 1))


def inputs_3d(side):
    """(name, dtype, volume) of every 3D input at side³."""
    for i, (name, vol8) in enumerate([("shifted stack", shifted_stack(side)), ("blobs", blobs_volume(side, 3))]):
        yield name, np.uint8, vol8
        yield name, np.uint16, widened(vol8, np.uint16, i)
        yield name, np.uint32, widened(vol8, np.uint32, i)
    yield "uniform noise", np.uint32, uniform_noise((side,) * 3, 2)
    for dtype in (np.uint8, np.uint16, np.uint32):
        row = deep_chain_row(side, dtype)
        yield "deep chain", dtype, np.broadcast_to(row, (side, side, side)).copy()


CRAFTED = {"deep chain"}
SYNTHETIC = {"uniform noise"}


# ---------------------------------------------------------------- timing


def time_ours(cls, image, reps):
    """Median ns per pixel of construction, segment, get_result and total,
    and a digest of the result."""
    rows = []
    digest = None
    for _ in range(reps):
        gc.collect()
        t0 = time.perf_counter_ns()
        s = cls(image, Q)
        t1 = time.perf_counter_ns()
        s.segment()
        t2 = time.perf_counter_ns()
        out = s.get_result()
        t3 = time.perf_counter_ns()
        digest = hashlib.sha1(out.tobytes()).hexdigest()[:10]
        del s, out
        rows.append([t1 - t0, t2 - t1, t3 - t2, t3 - t0])
    med = np.median(np.array(rows, dtype=np.float64), axis=0) / image.size
    return {"construct": med[0], "segment": med[1], "get_result": med[2], "total": med[3], "digest": digest}


def time_peer(image, sigma, reps):
    from skimage.segmentation import felzenszwalb

    times = []
    for _ in range(reps):
        gc.collect()
        t0 = time.perf_counter_ns()
        felzenszwalb(image, scale=100, sigma=sigma, min_size=20)
        times.append(time.perf_counter_ns() - t0)
    return float(np.median(times)) / image.size


def reps_for(pixels, quick):
    if quick:
        return 3
    return 7 if pixels <= 1 << 20 else 5 if pixels <= 1 << 22 else 3


def peer_reps_for(pixels, quick):
    return 1 if quick or pixels > 1 << 20 else 3


# ---------------------------------------------------------------- floor

FLOOR_SOURCE = r"""
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

struct Record { double mean; uint64_t size; int64_t parent; };

template <class T>
static void fill(const T* img, int64_t n, int dims, Record* rec, uint64_t* ids) {
    for (int64_t p = 0; p < n; ++p)
        rec[p] = Record{double(img[p]), 1, p};
    const int64_t m = n * dims;
    for (int64_t i = 0; i < m; ++i)
        ids[i] = uint64_t(i);
}

static void pass(const void* img, int itemsize, int64_t n, int dims, void* rec, void* ids) {
    Record* r = static_cast<Record*>(rec);
    uint64_t* q = static_cast<uint64_t*>(ids);
    if (itemsize == 1) fill(static_cast<const uint8_t*>(img), n, dims, r, q);
    else if (itemsize == 2) fill(static_cast<const uint16_t*>(img), n, dims, r, q);
    else fill(static_cast<const uint32_t*>(img), n, dims, r, q);
}

extern "C" {
// Writes into the given (already touched) buffers.
void floor_touched(const void* img, int itemsize, int64_t n, int dims, void* rec, void* ids) {
    pass(img, itemsize, n, dims, rec, ids);
}

// Writes into fresh anonymous pages, mapped and unmapped here.
int floor_fresh(const void* img, int itemsize, int64_t n, int dims) {
    const size_t recBytes = size_t(n) * sizeof(Record), idBytes = size_t(n) * dims * 8;
    void* rec = mmap(nullptr, recBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* ids = mmap(nullptr, idBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (rec == MAP_FAILED || ids == MAP_FAILED) return 1;
    pass(img, itemsize, n, dims, rec, ids);
    munmap(rec, recBytes);
    munmap(ids, idBytes);
    return 0;
}
}
"""


def load_floor_helper(workdir):
    src = Path(workdir) / "floor.cpp"
    lib = Path(workdir) / "floor.so"
    src.write_text(FLOOR_SOURCE)
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O2", "-std=c++17", "-shared", "-fPIC", str(src), "-o", str(lib)], check=True)
    helper = ctypes.CDLL(str(lib))
    helper.floor_touched.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64, ctypes.c_int,
                                     ctypes.c_void_p, ctypes.c_void_p]
    helper.floor_fresh.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64, ctypes.c_int]
    helper.floor_fresh.restype = ctypes.c_int
    return helper


def time_floor(helper, image, reps):
    """Median ns per pixel of the floor pass into fresh and into touched memory."""
    n, dims, item = image.size, image.ndim, image.itemsize
    img = image.ctypes.data
    rec = np.empty(n * 3, dtype=np.uint64)
    ids = np.empty(n * dims, dtype=np.uint64)
    helper.floor_touched(img, item, n, dims, rec.ctypes.data, ids.ctypes.data)
    fresh, touched = [], []
    for _ in range(reps):
        t0 = time.perf_counter_ns()
        if helper.floor_fresh(img, item, n, dims) != 0:
            raise MemoryError("floor pass could not map its memory")
        t1 = time.perf_counter_ns()
        helper.floor_touched(img, item, n, dims, rec.ctypes.data, ids.ctypes.data)
        t2 = time.perf_counter_ns()
        fresh.append(t1 - t0)
        touched.append(t2 - t1)
    return float(np.median(fresh)) / n, float(np.median(touched)) / n


# ---------------------------------------------------------------- memory


def probe_input(dims, dtype, side):
    if dims == 2:
        img8 = mirrored_tiles(grey_photo("camera"), (side, side))
    else:
        img8 = shifted_stack(side)
    return img8 if dtype == np.uint8 else widened(img8, dtype, 0)


def read_status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def memory_probe(dims, dtype_name, side):
    """Run in a fresh process: prints the rise of the peak resident set over
    the baseline after the input exists, in bytes per pixel."""
    dtype = np.dtype(dtype_name).type
    image = probe_input(dims, dtype, side)
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current resident set
    base = read_status_kib("VmRSS")
    s = CLASSES[(dims, dtype)](image, Q)
    s.segment()
    out = s.get_result()
    peak = read_status_kib("VmHWM")
    print((peak - base) * 1024 / image.size)
    del out, s


def measure_memory(dims, dtype, side):
    cmd = [sys.executable, __file__, "--memory-probe", str(dims), np.dtype(dtype).name, str(side)]
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return float(res.stdout.strip())


# ---------------------------------------------------------------- run


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
        return fields.get("Model name", "?").strip(), os.cpu_count()
    except (OSError, subprocess.CalledProcessError):
        return platform.processor() or "?", os.cpu_count()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(quick):
    sides2, sides3 = (QUICK_SIDES_2D, QUICK_SIDES_3D) if quick else (SIDES_2D, SIDES_3D)
    ours, peer, floor, memory = [], [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        helper = load_floor_helper(tmp)
        for dims, sides, make in [(2, sides2, inputs_2d), (3, sides3, inputs_3d)]:
            for side in sides:
                pixels = side**dims
                reps = reps_for(pixels, quick)
                for name, dtype, image in make(side):
                    cls = CLASSES[(dims, dtype)]
                    r = time_ours(cls, image, reps)
                    r.update(cls=cls.__name__, input=name, pixels=pixels, shape=image.shape)
                    ours.append(r)
                    log(f"{cls.__name__:10s} {name:14s} {pixels:>9d} px  {r['total']:7.1f} ns/px")
                    if dims == 2 and dtype == np.uint8 and name in PHOTOS:
                        for sigma in PEER_SIGMAS:
                            t = time_peer(image, sigma, peer_reps_for(pixels, quick))
                            peer.append({"input": name, "sigma": sigma, "pixels": pixels, "ns": t,
                                         "ratio": t / r["total"]})
                            log(f"  felzenszwalb sigma {sigma}: {t:7.1f} ns/px, {t / r['total']:.1f}x ours")
                    if dtype == np.uint8 and name in ("camera", "shifted stack"):
                        fresh, touched = time_floor(helper, image, reps)
                        floor.append({"dims": dims, "pixels": pixels, "fresh": fresh, "touched": touched})
    for dims, side in [(2, sides2[-1]), (3, sides3[-1])]:
        for dtype in (np.uint8, np.uint16, np.uint32):
            rise = measure_memory(dims, dtype, side)
            budget = 24 + 8 * dims + np.dtype(dtype).itemsize
            memory.append({"cls": CLASSES[(dims, dtype)].__name__, "pixels": side**dims, "rise": rise,
                           "budget": budget})
            log(f"{CLASSES[(dims, dtype)].__name__}: peak rise {rise:.1f} B/px (budget {budget})")
    return ours, peer, floor, memory


# ---------------------------------------------------------------- report


def megapixels(pixels):
    return f"{pixels / 1e6:.2f}"


def typical(ours, cls, pixels):
    """Median total of a class over its photographs or structured volumes."""
    vals = [r["total"] for r in ours
            if r["cls"] == cls and r["pixels"] == pixels and r["input"] not in CRAFTED | SYNTHETIC]
    return float(np.median(vals)) if vals else float("nan")


def target_lines(ours, peer):
    lines = []
    top2 = max(r["pixels"] for r in ours if r["cls"].startswith("SRM2D"))
    cams = {r["input"]: r for r in ours if r["cls"] == "SRM2D_u8" and r["pixels"] == top2 and r["input"] in PHOTOS}
    worst = max(cams.values(), key=lambda r: r["total"])
    lines.append(f"| uint8 2D photographs at {megapixels(top2)} MP, total | ≤ 60 ns/px | "
                 + ", ".join(f"{n} {r['total']:.1f}" for n, r in cams.items()) + f" (worst {worst['total']:.1f}) |")
    ratios = [p["ratio"] for p in peer if p["pixels"] == top2]
    lines.append(f"| felzenszwalb time / ours, same image, {megapixels(top2)} MP | ≥ 30 | "
                 f"min {min(ratios):.1f}, median {np.median(ratios):.1f} |")
    for wide in ("u16", "u32"):
        rs = [next(r["total"] for r in ours if r["cls"] == f"SRM2D_{wide}" and r["pixels"] == top2 and r["input"] == n)
              / cams[n]["total"] for n in cams]
        lines.append(f"| SRM2D_{wide} / SRM2D_u8, same photograph, {megapixels(top2)} MP | ≤ 2 | "
                     f"max {max(rs):.2f}, median {np.median(rs):.2f} |")
    common = sorted({r["pixels"] for r in ours if r["cls"].startswith("SRM3D")}
                    & {r["pixels"] for r in ours if r["cls"].startswith("SRM2D")})
    for pixels in common:
        rs = [typical(ours, f"SRM3D_{t}", pixels) / typical(ours, f"SRM2D_{t}", pixels) for t in ("u8", "u16", "u32")]
        lines.append(f"| 3D / 2D per pixel at {megapixels(pixels)} MP (u8, u16, u32) | ≤ 1.5 | "
                     + ", ".join(f"{x:.2f}" for x in rs) + " |")
    worst_crafted = 0.0
    for r in ours:
        if r["input"] in CRAFTED:
            worst_crafted = max(worst_crafted, r["total"] / typical(ours, r["cls"], r["pixels"]))
    lines.append(f"| deep chain / photograph, same class and size | ≤ 2 | max {worst_crafted:.2f} |")
    return lines


def write_markdown(path, ours, peer, floor, memory, quick):
    model, cores = cpu_model()
    out = ["# korvu_srm benchmark", "",
           f"Machine: {model}, {cores} cores; Linux {platform.release()}; Python {platform.python_version()}, "
           f"NumPy {np.__version__}. Single-threaded. Q = {Q}. Mode: {'quick' if quick else 'full'}.", "",
           "## Targets", "", "| target | bound | measured |", "|---|---|---|"]
    out += target_lines(ours, peer)
    out += ["", "## korvu_srm, ns per pixel (median)", "",
            "| class | input | shape | MP | construct | segment | get_result | total | result digest |",
            "|---|---|---|---|---|---|---|---|---|"]
    for r in ours:
        shape = "×".join(str(s) for s in r["shape"])
        out.append(f"| {r['cls']} | {r['input']} | {shape} | {megapixels(r['pixels'])} | {r['construct']:.1f} | "
                   f"{r['segment']:.1f} | {r['get_result']:.1f} | **{r['total']:.1f}** | `{r['digest']}` |")
    out += ["", "## Peer: skimage.segmentation.felzenszwalb on the uint8 photographs", "",
            "scale 100, min_size 20. Ratio: its time over SRM2D_u8's total on the same image in this run.", "",
            "| input | MP | sigma | ns/px | ratio |", "|---|---|---|---|---|"]
    for p in peer:
        out.append(f"| {p['input']} | {megapixels(p['pixels'])} | {p['sigma']} | {p['ns']:.0f} | {p['ratio']:.1f} |")
    out += ["", "## Floor: read the image, write 24 B/px of region state and 8 B per pair id", "",
            "| dims | MP | fresh pages ns/px | touched pages ns/px |", "|---|---|---|---|"]
    for f in floor:
        out.append(f"| {f['dims']}D | {megapixels(f['pixels'])} | {f['fresh']:.1f} | {f['touched']:.1f} |")
    out += ["", "## Peak memory of construct + segment + get_result, fresh process", "",
            "Rise of the peak resident set over the baseline taken once the input exists. "
            "Budget: 24 B/px + 8 B per pair id + the output.", "",
            "| class | MP | rise B/px | budget B/px |", "|---|---|---|---|"]
    for m in memory:
        out.append(f"| {m['cls']} | {megapixels(m['pixels'])} | {m['rise']:.1f} | {m['budget']} |")
    Path(path).write_text("\n".join(out) + "\n")


def write_plot(path, ours, peer, floor):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 5.5))
    colours = {"u8": "tab:blue", "u16": "tab:orange", "u32": "tab:green"}
    for cls in sorted({r["cls"] for r in ours}):
        sizes = sorted({r["pixels"] for r in ours if r["cls"] == cls})
        style = "-" if cls.startswith("SRM2D") else "--"
        ax.plot(sizes, [typical(ours, cls, s) for s in sizes], style, marker="o",
                color=colours[cls.split("_")[1]], label=cls)
    sizes = sorted({p["pixels"] for p in peer})
    ax.plot(sizes, [np.median([p["ns"] for p in peer if p["pixels"] == s]) for s in sizes],
            "k-", marker="s", label="felzenszwalb (peer)")
    for kind, colour in [("fresh", "dimgrey"), ("touched", "silver")]:
        for dims, style in [(2, "-"), (3, "--")]:
            pts = sorted((f["pixels"], f[kind]) for f in floor if f["dims"] == dims)
            ax.plot(*zip(*pts), color=colour, linestyle=style, marker=".", label=f"floor {dims}D, {kind} pages")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("pixels")
    ax.set_ylabel("ns per pixel (median; photographs and structured volumes)")
    ax.set_title("korvu_srm: construct + segment + get_result")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="center left", bbox_to_anchor=(1.01, 0.5))
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repetitions, under a minute")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    parser.add_argument("--memory-probe", nargs=3, metavar=("DIMS", "DTYPE", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        dims, dtype, side = args.memory_probe
        memory_probe(int(dims), dtype, int(side))
        return
    ours, peer, floor, memory = run(args.quick)
    if args.out is None:
        args.out = Path(__file__).resolve().parent / "results" / ("quick" if args.quick else "")
    args.out.mkdir(parents=True, exist_ok=True)
    write_markdown(args.out / "results.md", ours, peer, floor, memory, args.quick)
    write_plot(args.out / "results.png", ours, peer, floor)
    log(f"wrote {args.out / 'results.md'} and {args.out / 'results.png'}")


if __name__ == "__main__":
    main()
