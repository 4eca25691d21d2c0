"""The outputs of the korvu command under faults: concurrent runs at one
output, what killed runs left behind, outputs that are or hold or lie in the
input, inputs that are not files or folders, a scheduler that never answers
and a closed standard output."""

import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from command_runs import PATIENCE, finish, held, names_in, start

zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")

import korvu  # noqa: E402
from korvu import cli, outputs  # noqa: E402

RNG = np.random.default_rng(5)
IMAGE = (np.kron(RNG.integers(0, 4, (8, 8)), np.ones((16, 16))) * 50 + RNG.integers(0, 30, (128, 128))).astype(
    np.uint8)
FRAMES = np.stack([np.roll(IMAGE, 5 * i, axis=0) for i in range(6)])


def read(path):
    return np.load(path) if path.suffix == ".npy" else zarr.open_array(str(path), mode="r")[...]


def expected(command, q):
    if command == "segment":
        return korvu.segment(IMAGE, q).labels
    return np.stack([korvu.segment(frame, q).labels for frame in FRAMES])


def argv(command, folder, out, q, *options):
    if command == "stack":
        pytest.importorskip("dask.array")
    source = folder / ("image.npy" if command == "segment" else "frames.npy")
    extra = ["--no-figure"] if command == "stack" else []
    return [command, source, "-o", out, "--q", str(q), *extra, *options]


@pytest.fixture
def folder(tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    np.save(folder / "image.npy", IMAGE)
    np.save(folder / "frames.npy", FRAMES)
    return folder


RUNS = [("segment", ".npy"), ("segment", ".zarr"), ("stack", ".zarr")]


@pytest.mark.parametrize("command, suffix", RUNS)
def test_a_run_with_overwrite_leaves_the_partial_output_of_another_alone(tmp_path, folder, command, suffix):
    """A is held with its partial output made; B replaces the output meanwhile;
    A then completes and replaces B's: both tell the truth with status 0."""
    out = folder / f"out{suffix}"
    marker = tmp_path / "held"
    first = start(argv(command, folder, out, 8, "--overwrite"), hold="writing", marker=marker)
    held(first, marker)
    second = start(argv(command, folder, out, 64, "--overwrite"))
    assert finish(second)[0] == 0
    assert np.array_equal(read(out), expected(command, 64))
    marker.unlink()
    assert finish(first)[0] == 0
    assert np.array_equal(read(out), expected(command, 8))
    assert names_in(folder) == ["frames.npy", "image.npy", out.name]


@pytest.mark.parametrize("command, suffix", RUNS)
def test_without_overwrite_the_later_of_two_runs_fails_and_keeps_the_first_output(tmp_path, folder, command, suffix):
    out = folder / f"out{suffix}"
    marker = tmp_path / "held"
    first = start(argv(command, folder, out, 8), hold="renaming", marker=marker)
    held(first, marker)
    assert finish(start(argv(command, folder, out, 64)))[0] == 0
    marker.unlink()
    status, err = finish(first)
    assert status == 1 and f"{out} was written meanwhile by another run" in err
    assert np.array_equal(read(out), expected(command, 64))
    assert names_in(folder) == ["frames.npy", "image.npy", out.name]


def test_two_runs_at_once_end_with_one_complete_output(folder):
    out = folder / "cs.zarr"
    for _ in range(3):
        runs = [start(argv("stack", folder, out, q, "--overwrite")) for q in (8, 64)]
        assert [finish(run)[0] for run in runs] == [0, 0]
        assert any(np.array_equal(read(out), expected("stack", q)) for q in (8, 64))
        assert names_in(folder) == ["cs.zarr", "frames.npy", "image.npy"]


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("leftover, output_there, said, left", [
    (outputs.PARTIAL, True, "removed {leftover}, the partial output of a run that was stopped", "new"),
    (outputs.ASIDE, False, "restored {out} from {leftover}", "old"),
    (outputs.ASIDE, True, "removed {leftover}, an earlier out.zarr", "new"),
], ids=["partial", "aside, no output", "aside and an output"])
def test_what_a_killed_run_left_is_restored_or_removed_and_said(folder, capsys, leftover, output_there, said, left):
    out = folder / "out.zarr"
    aside = folder / f"out.zarr{leftover}{dead_pid()}-0badf00d"
    zarr.create_array(store=str(aside), data=np.zeros((2, 2), np.int32))
    if output_there:
        zarr.create_array(store=str(out), data=np.ones((2, 2), np.int32))
    live = folder / f"out.zarr{outputs.PARTIAL}{os.getpid()}-0000beef"
    live.mkdir()  # this process lives: its partial output stays
    status = cli.main(["segment", str(folder / "image.npy"), "-o", str(out), "--quiet"]
                      + ["--overwrite"] * (left == "new"))
    err = capsys.readouterr().err
    assert said.format(leftover=aside, out=out) in err
    if left == "old":  # restored, so refused without --overwrite
        assert status == 1 and "already exists; pass --overwrite" in err
        assert np.array_equal(read(out), np.zeros((2, 2)))
    else:
        assert status == 0 and np.array_equal(read(out), korvu.segment(IMAGE).labels)
    assert names_in(folder) == ["frames.npy", "image.npy", "out.zarr", live.name]


def nested_store(folder):
    project = folder / "proj.zarr"
    group = zarr.open_group(str(project), mode="w")
    group.create_array("raw", data=FRAMES)
    group.create_array("other", data=IMAGE)
    return project / "raw", project


def slices(folder):
    (folder / "slices").mkdir()
    for index, frame in enumerate(FRAMES[:3]):
        tifffile.imwrite(folder / "slices" / f"s{index}.tif", frame)
    return folder / "slices", folder / "slices" / "labels.tif"


def linked(folder):
    zarr.create_array(store=str(folder / "frames.zarr"), data=FRAMES)
    os.symlink(folder / "frames.zarr", folder / "link.zarr")
    return folder / "link.zarr", folder / "frames.zarr"


@pytest.mark.parametrize("command", ["segment", "stack"])
@pytest.mark.parametrize("make, message", [
    (nested_store, "the output holds the input"),
    (slices, "the output would be written inside the input"),
    (linked, "the output would replace the input"),
], ids=["output holds the input", "output inside the input", "the input through a link"])
def test_an_output_that_is_holds_or_lies_in_the_input_is_refused(folder, capsys, command, make, message):
    source, out = make(folder)
    if command == "stack":
        out = out.with_suffix(".zarr")
    before = sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))
    options = ["--no-figure"] if command == "stack" else []
    assert cli.main([command, str(source), "-o", str(out), "--overwrite", *options]) == 1
    assert message in capsys.readouterr().err
    assert sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) == before


def fifo(folder):
    os.mkfifo(folder / "in.npy")
    return folder / "in.npy", "a FIFO"


def fifo_among_slices(folder):
    source, _ = slices(folder)
    os.mkfifo(source / "s9.tif")
    return source, "a FIFO"


def fifo_in_a_store(folder):
    zarr.create_array(store=str(folder / "in.zarr"), data=FRAMES, chunks=(1, 128, 128))
    os.remove(folder / "in.zarr" / "c" / "2" / "0" / "0")
    os.mkfifo(folder / "in.zarr" / "c" / "2" / "0" / "0")
    return folder / "in.zarr", "a FIFO"


def device(folder):
    return "/dev/zero", "a character device"


def unix_socket(folder):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(folder / "in.tif"))
    return folder / "in.tif", "a socket"


@pytest.mark.parametrize("command", ["segment", "stack"])
@pytest.mark.parametrize("make", [fifo, fifo_among_slices, fifo_in_a_store, device, unix_socket])
def test_inputs_that_are_not_files_or_folders_are_refused_unopened(folder, command, make):
    source, kind = make(folder)
    done = subprocess.run([sys.executable, "-m", "korvu", command, str(source), "-o", str(folder / "out.zarr")],
                          capture_output=True, text=True, timeout=PATIENCE)
    assert done.returncode == 1
    assert f"{kind}, not a file or folder" in done.stderr
    assert not (folder / "out.zarr").exists()


def test_a_scheduler_that_accepts_and_never_answers_is_given_up_in_time(folder, capsys, monkeypatch):
    pytest.importorskip("distributed")
    from korvu import stack

    monkeypatch.setattr(stack, "CONNECT_TIMEOUT", 1.0)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    accepted = []
    threading.Thread(target=lambda: accepted.append(server.accept()), daemon=True).start()
    start_time = time.monotonic()
    status = cli.main(["stack", str(folder / "frames.npy"), "-o", str(folder / "out.zarr"),
                       "--scheduler", f"tcp://127.0.0.1:{server.getsockname()[1]}"])
    assert time.monotonic() - start_time < 30
    assert status == 1 and "no answer within 1 s" in capsys.readouterr().err
    assert accepted and names_in(folder) == ["frames.npy", "image.npy"]


@pytest.mark.parametrize("command", ["segment", "stack"])
def test_a_closed_standard_output_changes_neither_the_work_nor_the_status(folder, command):
    out = folder / ("out.npy" if command == "segment" else "out.zarr")
    run = start(argv(command, folder, out, 32))
    run.stdout.close()  # as `korvu ... | head -0` would
    status, err = run.wait(timeout=PATIENCE), run.stderr.read()
    assert status == 0, err
    assert err == ""
    assert np.array_equal(read(out), expected(command, 32))
