"""Side-by-side timing of two korvu_srm builds, as ratios measured in one run.

    python benchmarks/compare.py                 # the work tree against 13c7a85
    python benchmarks/compare.py BASE            # the work tree against commit BASE
    python benchmarks/compare.py BASE NEW        # commit NEW against commit BASE
    python benchmarks/compare.py --quick         # small sizes only, a minute or two
    python benchmarks/compare.py BASE --wheel W  # the built wheel W against commit BASE
    python benchmarks/compare.py BASE --wheel W --python PY   # W run by another CPython of its version
    python benchmarks/compare.py --base-wheel V --base-python PY --wheel W --python PY2   # two wheels

Builds BASE (and NEW, if given) from git into a virtual environment of its
own, cached per commit, and the work tree, uncommitted changes included,
into another one that is rebuilt on every run. One worker process per build
(compare_worker.py, run by that build's Python) times run.py's inputs, read
from .npy files: for each input, rounds of one segmentation per build, the
builds taking turns (A B, B A, A B, ...), so that whatever else the machine
does hits both alike. Each round gives the ratio new / base of construct,
segment(), get_result() and their total; the table shows the median over the
rounds. A wheel as the new build (--wheel) is installed into an environment
of its own with the same NumPy, by default of this Python; with --python,
of that one (for a musl wheel, the musl CPython of tools/target_pythons.sh),
into a folder on its PYTHONPATH with NumPy's wheel for the wheel's platform.
With --base-wheel, the base build is a wheel as well (BASE is not built):
two wheels of one tag for two CPython versions, each run by its Python,
show what the interpreter version costs.
The two builds' results must be identical: a digest that differs is
reported and makes the exit status 1.

Prints the markdown table and writes it to benchmarks/results/ (a quick run
into benchmarks/results/quick/), or into the folder given with --out: one
current file per kind of comparison, compare.md for two builds of the
source, compare-<platform>.md for a wheel against a build and
compare-<cp tag>-<cp tag>-<platform>.md for two wheels. Run it with the environment of
`pip install ".[bench]"`, which has the input generators' packages.
"""

import argparse
import hashlib
import io
import json
import math
import os
import platform
import queue
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import tomllib
from pathlib import Path

import numpy as np

import run

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
DEFAULT_BASE = "13c7a85"
STEPS = ["construct", "segment", "get_result", "total"]
WORKER_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True, check=True).stdout.strip()


def describe(commit):
    return f"`{git('rev-parse', '--short', commit)}` {git('log', '-1', '--format=%s', commit)}"


def describe_work_tree():
    dirty = " with uncommitted changes" if git("status", "--porcelain") else ""
    return f"work tree at {describe('HEAD')}{dirty}"


# ---------------------------------------------------------------- builds


def numpy_pin(version=None):
    """The NumPy requirement of the bench extra for CPython `version` (default:
    this one), so that both builds run on the same NumPy."""
    from packaging.requirements import Requirement

    version = version or "%d.%d" % sys.version_info[:2]
    extras = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    for line in extras["bench"]:
        req = Requirement(line)
        if req.name == "numpy" and (req.marker is None or req.marker.evaluate({"python_version": version})):
            return f"{req.name}{req.specifier}"
    sys.exit(f"the bench extra pins no NumPy for CPython {version}")


def pip_install(python, args, logfile):
    with open(logfile, "a") as out:
        done = subprocess.run([str(python), "-m", "pip", "install", *args], stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        tail = Path(logfile).read_text().splitlines()[-30:]
        sys.exit("pip install failed, the end of " + str(logfile) + ":\n" + "\n".join(tail))


def new_venv(path, logfile):
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
    python = path / "bin" / "python"
    pip_install(python, ["--quiet", "--upgrade", "pip"], logfile)
    pip_install(python, ["--quiet", numpy_pin()], logfile)
    return python


def venv_name(build):
    """Environments are kept per build and NumPy version."""
    return f"venv-{build}-{numpy_pin().replace('==', '')}"


def commit_build(commit, cache, rebuild):
    """The Python of a virtual environment holding the build of `commit`
    (a full hash), made once and kept in the cache."""
    venv = cache / venv_name(commit[:12])
    done = venv / "korvu-built"
    if done.exists() and not rebuild:
        log(f"build of {commit[:12]}: cached in {venv}")
        return venv / "bin" / "python"
    logfile = cache / f"build-{commit[:12]}.log"
    log(f"building {commit[:12]} into {venv} (log: {logfile})")
    logfile.write_text("")
    python = new_venv(venv, logfile)
    with tempfile.TemporaryDirectory() as src:
        archive = subprocess.run(["git", "-C", str(REPO), "archive", "--format=tar", commit],
                                 capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(src, filter="data")
        pip_install(python, ["--quiet", src], logfile)
    done.write_text(commit + "\n")
    return python


def work_tree_build(cache):
    """The Python of a virtual environment holding a fresh build of the work
    tree; the environment is kept, the build is redone on every run."""
    tree = "worktree-" + hashlib.sha1(str(REPO).encode()).hexdigest()[:10]
    venv = cache / venv_name(tree)
    logfile = cache / f"build-{tree}.log"
    logfile.write_text("")
    python = venv / "bin" / "python"
    if not python.exists():
        python = new_venv(venv, logfile)
    log(f"building the work tree into {venv} (log: {logfile})")
    pip_install(python, ["--quiet", "--no-deps", "--force-reinstall", str(REPO)], logfile)
    return python


def wheel_build(wheel, python, cache):
    """(Python, environment variables) running `wheel`, installed with the
    bench extra's NumPy: into a virtual environment of this Python, or, given
    `python`, into a folder on that Python's PYTHONPATH with the wheels of the
    wheel's platform."""
    logfile = cache / f"build-{wheel.stem}.log"
    logfile.write_text("")
    log(f"installing {wheel.name} (log: {logfile})")
    if python is None:
        venv = cache / venv_name(f"wheel-{hashlib.sha1(wheel.name.encode()).hexdigest()[:10]}")
        py = venv / "bin" / "python"
        if not py.exists():
            py = new_venv(venv, logfile)
        pip_install(py, ["--quiet", "--no-deps", "--force-reinstall", str(wheel)], logfile)
        return py, {}
    site = cache / f"site-{wheel.stem}" / "site-packages"
    shutil.rmtree(site, ignore_errors=True)
    tags = wheel.stem.split("-")[-1].split(".")
    # NumPy's manylinux wheels ask for glibc 2.28 (and 2.27 on x86_64): the
    # machine running the worker has a newer one.
    arch = "x86_64" if tags[0].endswith("x86_64") else "aarch64"
    tags += [f"manylinux_2_28_{arch}"] if tags[0].startswith("manylinux") else []
    platforms = [a for p in tags for a in ("--platform", p)]
    abi = wheel.stem.split("-")[3]  # cp312
    version = f"3.{abi.removeprefix('cp3')}"
    pip_install(sys.executable, ["--quiet", "--target", str(site), "--only-binary=:all:", "--implementation", "cp",
                                 "--python-version", version, "--abi", abi, *platforms, str(wheel),
                                 numpy_pin(version)], logfile)
    return python, {"PYTHONPATH": str(site)}


# ---------------------------------------------------------------- workers


class Worker:
    """compare_worker.py run by one build's Python; restarted if it dies or
    gives no answer within `timeout` seconds."""

    def __init__(self, label, python, workdir, timeout, env=None):
        self.label, self.python, self.workdir, self.timeout = label, python, workdir, timeout
        self.env = env or {}
        self.proc = self.lines = None
        self.module = self.start()

    def start(self):
        # Without PYTHONPATH, which would put one module before each build's own.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        self.proc = subprocess.Popen([str(self.python), str(HERE / "compare_worker.py")], cwd=self.workdir,
                                     env={**env, **WORKER_ENV, **self.env}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        # Its lines arrive through a queue, so that waiting for one can time out.
        self.lines = queue.Queue()
        threading.Thread(target=self.read, args=(self.proc.stdout, self.lines), daemon=True).start()
        hello = self.next_line()
        if not hello:
            sys.exit(f"the {self.label} worker did not start within {self.timeout} s "
                     f"(exit status {self.proc.poll()})")
        return json.loads(hello)["module"]

    @staticmethod
    def read(stream, lines):
        for line in stream:
            lines.put(line)
        lines.put("")

    def next_line(self):
        """The worker's next line; "" if it ended or the time ran out, when
        it is killed."""
        try:
            line = self.lines.get(timeout=self.timeout)
        except queue.Empty:
            line = ""
        if not line:
            self.proc.kill()
        return line

    def ask(self, task):
        self.proc.stdin.write(json.dumps(task) + "\n")
        self.proc.stdin.flush()
        line = self.next_line()
        if line:
            return json.loads(line)
        status = self.proc.wait()
        self.start()
        return {"error": f"the worker died or gave no answer within {self.timeout} s (exit status {status})"}

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---------------------------------------------------------------- measurement


def rounds_for(pixels, rounds):
    """`rounds` at four megapixels and more, proportionally more below (up to
    16 times as many), so that every input gets about as much time."""
    return rounds * max(1, min(16, math.ceil((1 << 22) / pixels)))


def wanted(value, patterns):
    return patterns is None or any(p in value for p in patterns)


def selected_inputs(args):
    for dims, sides, make in [(2, args.sides_2d, run.inputs_2d), (3, args.sides_3d, run.inputs_3d)]:
        for side in sides:
            for name, dtype, image in make(side):
                cls = run.CLASSES[(dims, dtype)].__name__
                if wanted(cls, args.classes) and wanted(name, args.inputs):
                    yield cls, name, image


def compare_input(workers, cls, name, image, rounds, path):
    """Rounds of both builds on one input, one segmentation each, the two
    builds taking turns: A B, B A, A B, ..."""
    np.save(path, image)
    task = {"path": str(path), "cls": cls}
    runs = {w.label: [] for w in workers}
    for r in range(rounds_for(image.size, rounds)):
        for w in workers if r % 2 == 0 else workers[::-1]:
            runs[w.label].append(w.ask(task))
    path.unlink()
    return summarise(cls, name, image.size, runs)


def summarise(cls, name, pixels, runs):
    row = {"cls": cls, "input": name, "pixels": pixels, "errors": [], "mismatch": False}
    for label, results in runs.items():
        row["errors"] += [f"{label}: {res['error']}" for res in results if "error" in res]
    if row["errors"]:
        return row
    base, new = runs["base"], runs["new"]
    for step in STEPS:
        ratios = [n[step] / b[step] for b, n in zip(base, new)]
        row[step] = float(np.median(ratios))
        if step == "total":
            row["quartiles"] = tuple(np.percentile(ratios, [25, 75]))
    row["base_total"] = float(np.median([b["total"] for b in base]))
    row["new_total"] = float(np.median([n["total"] for n in new]))
    row["fastest"] = min(n["total"] for n in new) / min(b["total"] for b in base)
    row["digests"] = {label: sorted({res["digest"] for res in results}) for label, results in runs.items()}
    row["mismatch"] = row["digests"]["base"] != row["digests"]["new"] or len(row["digests"]["base"]) != 1
    return row


# ---------------------------------------------------------------- report


def digest_cell(row):
    if not row["mismatch"]:
        return f"`{row['digests']['base'][0]}`"
    return ("**MISMATCH** base " + ", ".join(f"`{d}`" for d in row["digests"]["base"])
            + " new " + ", ".join(f"`{d}`" for d in row["digests"]["new"]))


def summary_lines(rows):
    out = ["| class | MP | inputs | total, geometric mean | lowest | highest |", "|---|---|---|---|---|---|"]
    groups = {}
    for r in rows:
        if not r["errors"]:
            groups.setdefault((r["cls"], r["pixels"]), []).append(r["total"])
    for (cls, pixels), ratios in groups.items():
        mean = math.exp(sum(map(math.log, ratios)) / len(ratios))
        out.append(f"| {cls} | {run.megapixels(pixels)} | {len(ratios)} | **{mean:.3f}** | {min(ratios):.3f} "
                   f"| {max(ratios):.3f} |")
    return out


def markdown(rows, args, base_desc, new_desc, modules):
    model, cores = run.cpu_model()
    out = [f"# korvu_srm: {new_desc} against {base_desc}", "",
           f"Machine: {model}, {cores} cores; Linux {platform.release()}; Python {platform.python_version()}, "
           f"NumPy {np.__version__}. Single-threaded. Q = {run.Q}. Mode: {'quick' if args.quick else 'full'}; "
           f"{args.rounds} rounds per input of 4 MP or more, proportionally more for smaller ones "
           "(up to 16 times as many), the builds taking turns.", "",
           f"- base: {base_desc} ({modules['base']})", f"- new: {new_desc} ({modules['new']})", "",
           "Ratios new / base of the time per pixel, median over the rounds of each round's ratio "
           "(lower is faster); beside the total, the middle half of the rounds' ratios and the ratio of the "
           "two builds' fastest rounds, which the other jobs on the machine touch least.", "",
           "## By class and size", ""]
    out += summary_lines(rows)
    out += ["", "## Every input", "",
            "| class | input | MP | construct | segment | get_result | total | total, middle half of the rounds "
            "| total, fastest / fastest | base total ns/px | new total ns/px | result digest |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lead = f"| {r['cls']} | {r['input']} | {run.megapixels(r['pixels'])} |"
        if r["errors"]:
            out.append(lead + " **ERROR** " + "; ".join(r["errors"]) + " |" + " |" * 8)
            continue
        lo, hi = r["quartiles"]
        out.append(lead + f" {r['construct']:.3f} | {r['segment']:.3f} | {r['get_result']:.3f} "
                   f"| **{r['total']:.3f}** | {lo:.3f}–{hi:.3f} | {r['fastest']:.3f} | {r['base_total']:.1f} "
                   f"| {r['new_total']:.1f} "
                   f"| {digest_cell(r)} |")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- main


def sides(text):
    return [int(s) for s in text.split(",")]


def names(text):
    return [s.strip() for s in text.split(",")]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", nargs="?", default=DEFAULT_BASE, help=f"commit to compare against ({DEFAULT_BASE})")
    parser.add_argument("new", nargs="?", help="commit to compare (default: the work tree)")
    parser.add_argument("--wheel", type=Path, help="a built wheel as the new build (instead of NEW)")
    parser.add_argument("--python", type=Path, help="with --wheel: the CPython that runs it (default: this one)")
    parser.add_argument("--base-wheel", type=Path, help="a built wheel as the base build (instead of BASE)")
    parser.add_argument("--base-python", type=Path,
                        help="with --base-wheel: the CPython that runs it (default: this one)")
    parser.add_argument("--quick", action="store_true", help="small sizes only (run.py --quick's), a minute or two")
    parser.add_argument("--rounds", type=int,
                        help="rounds per input of four megapixels or more; smaller ones get more (5, quick: 3)")
    parser.add_argument("--classes", type=names, help="comma-separated parts of class names, e.g. SRM2D_u8,3D")
    parser.add_argument("--inputs", type=names, help="comma-separated parts of input names, e.g. camera,deep")
    parser.add_argument("--sides-2d", type=sides, help="comma-separated image sides (default: run.py's)")
    parser.add_argument("--sides-3d", type=sides, help="comma-separated volume sides (default: run.py's)")
    parser.add_argument("--out", type=Path, help="output folder (default: results/, quick runs: results/quick/)")
    parser.add_argument("--cache", type=Path, help="where the built environments are kept "
                        "(default: $XDG_CACHE_HOME/korvu_srm-compare or ~/.cache/korvu_srm-compare)")
    parser.add_argument("--rebuild", action="store_true", help="rebuild the commits' environments")
    parser.add_argument("--timeout", type=float, default=600.0,
                        help="seconds a worker may take for one segmentation before it counts as hung (600)")
    args = parser.parse_args()
    if args.rounds is None:
        args.rounds = 3 if args.quick else 5
    if args.wheel and args.new:
        parser.error("--wheel is the new build: give no NEW commit with it")
    if args.python and not args.wheel:
        parser.error("--python needs --wheel")
    if args.base_wheel and not args.wheel:
        parser.error("--base-wheel needs --wheel")
    if args.base_python and not args.base_wheel:
        parser.error("--base-python needs --base-wheel")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.sides_2d is None:
        args.sides_2d = run.QUICK_SIDES_2D if args.quick else run.SIDES_2D
    if args.sides_3d is None:
        args.sides_3d = run.QUICK_SIDES_3D if args.quick else run.SIDES_3D
    if args.cache is None:
        args.cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "korvu_srm-compare"
    if args.out is None:
        args.out = HERE / "results" / ("quick" if args.quick else "")
    return args


def wheel_description(wheel, python):
    return f"wheel `{wheel.name}`" + (f" run by {python}" if python else "")


def main():
    args = parse_args()
    args.cache.mkdir(parents=True, exist_ok=True)
    envs = {}
    if args.base_wheel:
        pythons = {}
        pythons["base"], envs["base"] = wheel_build(args.base_wheel.resolve(), args.base_python, args.cache)
        base_desc = wheel_description(args.base_wheel, args.base_python)
        name = f"compare-{args.base_wheel.stem.split('-')[2]}"
    else:
        base = git("rev-parse", "--verify", args.base + "^{commit}")
        pythons = {"base": commit_build(base, args.cache, args.rebuild)}
        base_desc = describe(base)
        name = "compare"
    if args.wheel:
        pythons["new"], envs["new"] = wheel_build(args.wheel.resolve(), args.python, args.cache)
        new_desc = wheel_description(args.wheel, args.python)
        if args.base_wheel:
            name += "-" + args.wheel.stem.split("-")[2]
        name += "-" + args.wheel.stem.split("-")[-1].split(".")[-1]
    elif args.new is None:
        pythons["new"] = work_tree_build(args.cache)
        base_desc, new_desc = describe(base), describe_work_tree()
    else:
        new = git("rev-parse", "--verify", args.new + "^{commit}")
        pythons["new"] = commit_build(new, args.cache, args.rebuild)
        base_desc, new_desc = describe(base), describe(new)
    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        workers = [Worker(label, pythons[label], workdir, args.timeout, envs.get(label))
                   for label in ("base", "new")]
        modules = {w.label: w.module for w in workers}
        if modules["base"] == modules["new"]:
            sys.exit(f"both workers loaded {modules['base']}")
        for i, (cls, input_name, image) in enumerate(selected_inputs(args)):
            row = compare_input(workers, cls, input_name, image, args.rounds, Path(workdir) / f"input{i}.npy")
            rows.append(row)
            if row["errors"]:
                log(f"{cls:10s} {input_name:14s} {image.size:>9d} px  ERROR: " + "; ".join(row["errors"]))
            else:
                flag = "  RESULTS DIFFER: " + str(row["digests"]) if row["mismatch"] else ""
                log(f"{cls:10s} {input_name:14s} {image.size:>9d} px  total {row['total']:.3f}{flag}")
        for w in workers:
            w.close()
    if not rows:
        sys.exit("no input matches the filters")
    text = markdown(rows, args, base_desc, new_desc, modules)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / f"{name}.md").write_text(text)
    print(text)
    log(f"wrote {args.out / (name + '.md')}")
    failed = [r for r in rows if r["errors"] or r["mismatch"]]
    if failed:
        log(f"FAILED: {len(failed)} of {len(rows)} inputs gave differing results or errors:")
        for r in failed:
            log(f"  {r['cls']} {r['input']} {r['pixels']} px: " + ("; ".join(r["errors"]) or str(r["digests"])))
        sys.exit(1)


if __name__ == "__main__":
    main()
