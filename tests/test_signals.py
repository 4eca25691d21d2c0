"""SIGINT, SIGTERM and SIGHUP at every phase of a run of korvu segment and
while korvu stack computes: the run ends with status 128 + the signal's
number and one line, leaves no partial output, and the output path holds
the earlier output (or, once the new one was being put in place, the new
one) whole. Each run is held at its phase by korvu._phases, so the signal
arrives there on any machine, however loaded."""

import os
import signal

import numpy as np
import pytest

from command_runs import STOPPING, finish, held, names_in, start, wait_until

zarr = pytest.importorskip("zarr")

import korvu  # noqa: E402
from korvu.io import outputs  # noqa: E402

SIGNAL_IDS = [signal.Signals(s).name for s in STOPPING]
RNG = np.random.default_rng(3)
IMAGE = (np.kron(RNG.integers(0, 4, (16, 16)), np.ones((16, 16))) * 50 + RNG.integers(0, 30, (256, 256))).astype(
    np.uint8)
OLD = np.full((4, 4), 7, np.int32)


def last_line(signum):
    return "korvu: interrupted" if signum == signal.SIGINT else "korvu: terminated"


def write(path, array):
    if path.suffix == ".npy":
        np.save(path, array)
    else:
        zarr.create_array(store=str(path), data=array, attributes=dict([outputs.MARK]))  # an earlier run's


def read(path):
    return np.load(path) if path.suffix == ".npy" else zarr.open_array(str(path), mode="r")[...]


@pytest.fixture
def run_folder(tmp_path):
    """The folder a run writes in, apart from the marker that holds it."""
    folder = tmp_path / "run"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("suffix, phase", [(suffix, phase) for suffix in (".npy", ".zarr")
                                            for phase in ("reading", "segmenting", "writing", "renaming")]
                         + [(".zarr", "storing")])  # between two rows of chunks of a zarr store
@pytest.mark.parametrize("signum", STOPPING, ids=SIGNAL_IDS)
def test_a_signal_at_each_phase_of_segment(tmp_path, run_folder, signum, phase, suffix):
    np.save(run_folder / "in.npy", IMAGE)
    out = run_folder / f"out{suffix}"
    write(out, OLD)
    marker = tmp_path / "held"
    command = start(["segment", run_folder / "in.npy", "-o", out, "--overwrite"], hold=phase, marker=marker)
    held(command, marker)
    os.kill(command.pid, signum)
    marker.unlink()
    status, err = finish(command)
    assert status == 128 + signum, err
    assert err.splitlines() == [last_line(signum)]
    assert names_in(run_folder) == ["in.npy", out.name]
    # Once being put in place, the new output is completed: the path never holds neither.
    expected = korvu.segment(IMAGE).labels if phase == "renaming" else OLD
    assert np.array_equal(read(out), expected)


def test_signals_are_held_back_while_an_output_is_put_in_place():
    caught = []
    previous = {s: signal.signal(s, lambda number, frame: caught.append(number)) for s in STOPPING[1:]}
    previous[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        done = []
        with outputs.held_signals():
            for signum in STOPPING:
                os.kill(os.getpid(), signum)
            done.append("renamed")
            assert caught == []
        assert done == ["renamed"]
        assert caught[:1] in ([signal.SIGTERM], [signal.SIGHUP])  # delivered after; an ignored one stays ignored
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def stack_partials(out):
    return list(out.parent.glob(out.name + outputs.PARTIAL + "*"))


@pytest.mark.parametrize("where", ["threads", "cluster"])
@pytest.mark.parametrize("signum", STOPPING, ids=SIGNAL_IDS)
def test_a_signal_while_stack_computes(tmp_path, run_folder, signum, where):
    """On threads the run is held in a thread that has segmented an image
    and is about to write it: the run must wait for it before removing its
    partial store. On a cluster the signal goes to every process of the
    command, as a terminal's Ctrl-C or `timeout` send it."""
    pytest.importorskip("distributed")
    frames = np.stack([np.roll(IMAGE, 9 * i, axis=1) for i in range(12)])
    np.save(run_folder / "in.npy", frames)
    out = run_folder / "out.zarr"
    write(out, OLD)
    marker = tmp_path / "held"
    cluster = ["--workers", "2"] if where == "cluster" else []
    command = start(["stack", run_folder / "in.npy", "-o", out, "--overwrite", "--no-figure", *cluster],
                    hold="computing", marker=marker)
    held(command, marker)
    if where == "cluster":
        wait_until(lambda: any(p.glob("c/*") for p in stack_partials(out)), command, "a chunk was written")
        os.killpg(command.pid, signum)
    else:
        os.kill(command.pid, signum)
    marker.unlink()
    status, err = finish(command)
    assert status == 128 + signum, err
    assert err.splitlines()[-1] == last_line(signum) and "Traceback" not in err
    assert names_in(run_folder) == ["in.npy", "out.zarr"]
    assert np.array_equal(read(out), OLD)
