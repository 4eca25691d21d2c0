"""napari's live Q: the time from the last move of the widget's Q slider to
the new labels in the plugin's Labels layer, beyond the widget's rest delay.

    xvfb-run -a -s "-screen 0 1600x1000x24" python benchmarks/napari_live.py --label NAME
    ... --label NAME --beside COMMIT=NAME2   # and the plugin of COMMIT, taking turns
    ... --quick        # 512² and 1024² only, a few rounds

The widget is driven as a user drives it, in a shown napari window: a click
on Run, a click on "live", then in every round a few presses of an arrow key
on the Q slider, 50 ms apart (a short drag, which the widget takes as one
request once the slider rests), alternately right and left. The time of a
round runs from the last key press until the Labels layer holds new labels;
the widget's rest delay is subtracted. The "run" column is the time the
widget's status line gives for the segmentation itself (on the widget's
threads).

Inputs: scikit-image's astronaut tiled by mirroring to 1024² and 4096², RGB
uint8 (the layer is an RGB layer, so it is segmented in colour).

With --beside, the plugin's code (python/korvu/napari) at COMMIT runs
against the same installed library: the two take turns, each in a process
of its own, A B A B, half the rounds each time. Each run is kept under its
label in benchmarks/results/napari_live.json and all runs are written side
by side into benchmarks/results/napari_live.md.
Needs the napari extra: pip install ".[napari]".
"""

import argparse
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from run import cpu_model, log, mirrored_tiles

RESULTS = Path(__file__).resolve().parent / "results"
KEY_GAP_S = 0.05
PRESSES = 3


def rgb_photo(side):
    import skimage.data

    return np.ascontiguousarray(mirrored_tiles(skimage.data.astronaut(), (side, side, 3)))


def wait_until(app, condition, timeout=600.0):
    """Runs the Qt event loop until `condition()` holds; the time it first held."""
    deadline = time.perf_counter() + timeout
    while True:
        app.processEvents()
        if condition():
            return time.perf_counter()
        if time.perf_counter() > deadline:
            raise TimeoutError("the widget did not finish in time")
        time.sleep(0.0005)


def pause(app, seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        app.processEvents()
        time.sleep(0.0005)


def run_seconds(widget):
    found = re.search(r"in ([0-9.]+) s", str(widget.status.value))
    return float(found.group(1)) if found else float("nan")


def use_plugin(folder):
    """Imports korvu.napari from `folder` instead of the installed package."""
    import korvu

    spec = importlib.util.spec_from_file_location("korvu.napari", Path(folder) / "__init__.py",
                                                  submodule_search_locations=[str(folder)])
    module = importlib.util.module_from_spec(spec)
    sys.modules["korvu.napari"] = module
    spec.loader.exec_module(module)
    korvu.napari = module


def plugin_at(commit, folder):
    """Writes the plugin's files of `commit` into `folder`."""
    root = Path(__file__).resolve().parent.parent
    names = subprocess.run(["git", "ls-tree", "--name-only", commit, "python/korvu/napari/"], cwd=root,
                           capture_output=True, text=True, check=True).stdout.split()
    for name in names:
        text = subprocess.run(["git", "show", f"{commit}:{name}"], cwd=root, capture_output=True, text=True,
                              check=True).stdout
        (Path(folder) / Path(name).name).write_text(text)


def measure(side, rounds):
    """Per round: seconds from the last key press to the new labels, less the
    rest delay, and the widget's own time of the run."""
    import napari
    from qtpy.QtCore import Qt
    from qtpy.QtTest import QTest
    from qtpy.QtWidgets import QApplication, QSlider

    from korvu.napari import _widget

    viewer = napari.Viewer(show=True)
    app = QApplication.instance()
    log(f"plugin: {_widget.__file__}")
    try:
        widget = _widget.SegmentWidget(viewer)
        viewer.window.add_dock_widget(widget)
        viewer.add_image(rgb_photo(side), name="photo", rgb=True)
        pause(app, 0.5)
        widget.run_button.native.click()
        wait_until(app, lambda: "photo labels" in viewer.layers and not widget.busy)
        widget.live.native.click()
        wait_until(app, lambda: not widget.busy)
        layer = viewer.layers["photo labels"]
        slider = widget.q_slider.native
        slider = slider if isinstance(slider, QSlider) else slider.findChild(QSlider)
        slider.setFocus()
        rest = _widget.LIVE_DELAY_MS / 1000
        latencies, runs = [], []
        for k in range(rounds):
            key = Qt.Key.Key_Right if k % 2 == 0 else Qt.Key.Key_Left
            before = layer.data
            for press in range(PRESSES):
                if press:
                    pause(app, KEY_GAP_S)
                QTest.keyClick(slider, key)
                last = time.perf_counter()
            shown = wait_until(app, lambda: layer.data is not before)
            wait_until(app, lambda: not widget.busy)
            latencies.append(shown - last - rest)
            runs.append(run_seconds(widget))
            log(f"{side}²  round {k + 1}: {latencies[-1]:.3f} s beyond the rest, run {runs[-1]:.2f} s, "
                f"Q {widget.q.value}")
            pause(app, 0.3)
        return latencies, runs, rest
    finally:
        viewer.close()


def write_markdown(runs):
    lines = [
        "# napari: live Q",
        "",
        "The time from the last move of the widget's Q slider (arrow keys on the slider, three presses "
        f"{int(KEY_GAP_S * 1000)} ms apart, as a short drag) to new labels in the plugin's Labels layer, "
        "beyond the widget's rest delay; medians over the rounds (min and max beside), and the "
        "widget's own time for the segmentation. Inputs: scikit-image's astronaut tiled by mirroring, "
        "RGB uint8, an RGB layer (segmented in colour). Run under Xvfb (Mesa's software GL) by "
        "benchmarks/napari_live.py. Target: at most 0.6 s beyond the rest on 4096², and on 1024² no "
        "slower than the widget that ran a whole segmentation for every move.",
        "",
        "| run | image | rest delay s | last move to labels, beyond the rest s (min–max) | run s | rounds |",
        "|---|---|---|---|---|---|",
    ]
    for label, run in runs.items():
        for side, row in run["sizes"].items():
            lat = np.array(row["latency"])
            lines.append(f"| {label} | {side}² | {row['rest']:.2f} | **{np.median(lat):.3f}** "
                         f"({lat.min():.3f}–{lat.max():.3f}) | {np.median(row['run']):.2f} | {len(lat)} |")
    lines.append("")
    for label, run in runs.items():
        note = f" {run['note']}" if run.get("note") else ""
        lines.append(f"- {label}: {run['machine']}; {run['date']}.{note}")
    lines.append("")
    (RESULTS / "napari_live.md").write_text("\n".join(lines))


def measure_sizes(sides, rounds):
    sizes = {}
    for side in sides:
        latencies, seconds, rest = measure(side, rounds)
        sizes[str(side)] = {"latency": latencies, "run": seconds, "rest": rest}
        log(f"{side}²: median {np.median(latencies):.3f} s beyond the rest")
    return sizes


def in_process(sides, rounds, plugin=None):
    """measure_sizes in a fresh process (with the plugin in `plugin`, if given)."""
    command = [sys.executable, __file__, "--child", ",".join(map(str, sides)), str(rounds)]
    if plugin is not None:
        command += ["--plugin", str(plugin)]
    out = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def pooled(parts):
    sizes = {}
    for part in parts:
        for side, row in part.items():
            into = sizes.setdefault(side, {"latency": [], "run": [], "rest": row["rest"]})
            into["latency"] += row["latency"]
            into["run"] += row["run"]
    return sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--label", help="the name of this run in the results")
    parser.add_argument("--beside", metavar="COMMIT=LABEL", help="also the plugin of COMMIT, taking turns")
    parser.add_argument("--note", default="", help="what the results should say of this run's setting")
    parser.add_argument("--quick", action="store_true", help="512² and 1024², three rounds each")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--plugin", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.plugin:
        use_plugin(args.plugin)
    if args.child:
        sides, rounds = [int(n) for n in args.child[0].split(",")], int(args.child[1])
        print(json.dumps(measure_sizes(sides, rounds)))
        return
    sides, rounds = ((512, 1024), 3) if args.quick else ((1024, 4096), args.rounds)
    if args.label is None:
        parser.error("--label is needed")
    runs_now = {}
    if args.beside is None:
        runs_now[args.label] = in_process(sides, rounds)
    else:
        commit, _, other = args.beside.partition("=")
        with tempfile.TemporaryDirectory() as folder:
            plugin_at(commit, folder)
            parts = {args.label: [], other: []}
            for _turn in range(2):
                parts[other].append(in_process(sides, rounds // 2, folder))
                parts[args.label].append(in_process(sides, rounds - rounds // 2))
        runs_now = {label: pooled(p) for label, p in parts.items()}
    if args.quick:
        return
    model, cores = cpu_model()
    path = RESULTS / "napari_live.json"
    runs = json.loads(path.read_text()) if path.exists() else {}
    together = " (side by side, taking turns)" if len(runs_now) > 1 else ""
    for label, sizes in runs_now.items():
        runs[label] = {
            "sizes": sizes,
            "machine": f"{model}, {cores} cores, load average {os.getloadavg()[0]:.1f} at the end; "
                       f"Python {sys.version.split()[0]}{together}",
            "date": time.strftime("%Y-%m-%d %H:%M"),
            "note": args.note,
        }
    path.write_text(json.dumps(runs, indent=1) + "\n")
    write_markdown(runs)


if __name__ == "__main__":
    main()
