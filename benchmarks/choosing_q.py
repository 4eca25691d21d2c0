"""The numbers and the figure of the guide page "Choosing Q", on one
photograph: its regions at a range of Q (and at regions=1000), and a region count asked of
korvu.segment(regions=n) against scikit-image's slic(n_segments=n).

    python benchmarks/choosing_q.py

Input: scikit-image's astronaut, 512 x 512 RGB uint8, segmented in colour
(channel_axis=-1). The range of Q runs through one korvu.Segmenter. Each
count is asked of both on one thread; times are the median of five calls,
the two taking turns. Writes docs/images/choosing_q.png and
benchmarks/results/choosing_q.md (which the page includes). Run it with the
environment of `pip install ".[examples]"`.
"""

import time
from pathlib import Path

import numpy as np

import korvu
from run import cpu_model, log

ROOT = Path(__file__).resolve().parent.parent
QS = (1, 4, 16, 64, 256, 1024)
ASKED = (100, 300, 1000, 3000)
CALLS = 7


def photograph():
    import skimage.data

    return skimage.data.astronaut()


def by_regions(image, n):
    return korvu.segment(image, regions=n, channel_axis=-1, threads=1)


def slic(image, n):
    import skimage.segmentation

    return skimage.segmentation.slic(image, n_segments=n, channel_axis=-1, start_label=1)


def median_seconds(calls):
    """The median time of each of `calls` (functions of no argument), taking turns, and their last results."""
    times = [[] for _ in calls]
    results = [None] * len(calls)
    for k in range(CALLS):
        order = range(len(calls)) if k % 2 == 0 else reversed(range(len(calls)))
        for i in order:
            start = time.perf_counter()
            results[i] = calls[i]()
            times[i].append(time.perf_counter() - start)
    return [float(np.median(t)) for t in times], results


def figure(image, path):
    """The photograph at each Q of QS and at regions=1000, each region in its mean colour."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    results = korvu.segment(image, list(QS), channel_axis=-1)
    asked = korvu.segment(image, regions=1000, channel_axis=-1)
    panels = [("input", image)] + [(f"Q = {r.q:g}: {r.n_regions} regions", r.mean_image()) for r in results]
    panels.append((f"regions=1000: {asked.n_regions} at Q = {asked.q:.3g}", asked.mean_image()))
    fig, axes = plt.subplots(2, len(panels) // 2, figsize=(2.6 * len(panels) // 2, 5.6), layout="constrained")
    for ax, (title, picture) in zip(axes.flat, panels):
        ax.imshow(picture)
        ax.set_title(title, fontsize=9)
        ax.axis("off")
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return [(r.q, r.n_regions) for r in results]


def main():
    image = photograph()
    counts = figure(image, ROOT / "docs" / "images" / "choosing_q.png")
    log("Q and regions: " + ", ".join(f"{q:g}: {n}" for q, n in counts))
    rows = []
    for n in ASKED:
        (ours, theirs), (result, labels) = median_seconds([lambda: by_regions(image, n), lambda: slic(image, n)])
        got = len(np.unique(labels))
        rows.append((n, result.n_regions, result.q, ours, got, theirs))
        log(f"asked {n}: korvu {result.n_regions} at Q = {result.q:.4g} in {ours:.3f} s, "
            f"slic {got} in {theirs:.3f} s")
    model, cores = cpu_model()
    lines = [
        "| regions asked | korvu: regions got | Q found | korvu s | slic: regions got | slic s | slic / korvu |",
        "|---|---|---|---|---|---|---|",
    ]
    for n, ours_got, q, ours, slic_got, theirs in rows:
        lines.append(f"| {n} | {ours_got} | {q:.3g} | {ours:.3f} | {slic_got} | {theirs:.3f} | {theirs / ours:.1f} |")
    lines += [
        "",
        f"scikit-image's astronaut, 512 × 512 RGB, in colour; `korvu.segment(image, regions=n, "
        f"channel_axis=-1, threads=1)` against `skimage.segmentation.slic(image, n_segments=n, "
        f"channel_axis=-1)` (its defaults otherwise), both on one thread, the median of {CALLS} calls "
        f"each. Made by benchmarks/choosing_q.py on {model} ({cores} cores), {time.strftime('%Y-%m-%d')}.",
        "",
    ]
    (ROOT / "benchmarks" / "results" / "choosing_q.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
