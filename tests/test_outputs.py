"""The outputs of the korvu command under faults: concurrent runs at one
output, what killed runs left behind, outputs that are or hold or lie in the
input, inputs that are not files or folders, a scheduler that never answers
and a closed standard output."""

import os
import secrets
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

from command_runs import PATIENCE, finish, held, names_in, start

zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")

import korvu  # noqa: E402
from korvu.cli import command as cli  # noqa: E402
from korvu import _progressbar as progressbar  # noqa: E402
from korvu.io import outputs, writers  # noqa: E402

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


def test_runs_at_once_after_a_killed_one_end_with_one_complete_output(folder):
    """Each round starts beside the partial store of a killed run: every run
    tries to clean it up, and none fails because another removed it first."""
    out = folder / "cs.zarr"
    for _ in range(3):
        leftover = outputs.leftover_name(out, outputs.PARTIAL, dead_pid(), secrets.token_hex(8))
        zarr.create_array(store=str(leftover), data=FRAMES, chunks=(1, 8, 8))
        runs = [start(argv("stack", folder, out, q, "--overwrite")) for q in (8, 64, 16)]
        ended = [finish(run) for run in runs]
        assert [status for status, _ in ended] == [0, 0, 0], ended
        assert any(np.array_equal(read(out), expected("stack", q)) for q in (8, 64, 16))
        assert names_in(folder) == ["cs.zarr", "frames.npy", "image.npy"]


@pytest.mark.parametrize("kind, output_there", [(outputs.PARTIAL, True), (outputs.ASIDE, False),
                                                (outputs.ASIDE, True)],
                         ids=["partial", "aside, no output", "aside and an output"])
def test_a_leftover_that_another_run_cleans_up_first_is_left_to_it(tmp_path, monkeypatch, kind, output_there):
    out = tmp_path / "out.zarr"
    if output_there:
        zarr.create_array(store=str(out), data=np.ones((2, 2), np.int32), attributes=dict([outputs.MARK]))
    leftover = outputs.leftover_name(out, kind, dead_pid(), "ab" * 8)
    zarr.create_array(store=str(leftover), data=np.zeros((2, 2), np.int32))
    owner_gone = outputs._owner_gone

    def taken_meanwhile(path, pid):
        gone = owner_gone(path, pid)
        outputs.remove(path)  # as another run recovering at once does, between the look and the act
        return gone
    monkeypatch.setattr(outputs, "_owner_gone", taken_meanwhile)
    assert outputs.recover(out) == []
    assert names_in(tmp_path) == (["out.zarr"] if output_there else [])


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
    aside = outputs.leftover_name(out, leftover, dead_pid(), "0badf00d" * 2)
    zarr.create_array(store=str(aside), data=np.zeros((2, 2), np.int32), attributes=dict([outputs.MARK]))
    if output_there:
        zarr.create_array(store=str(out), data=np.ones((2, 2), np.int32), attributes=dict([outputs.MARK]))
    live = outputs.leftover_name(out, outputs.PARTIAL, os.getpid(), "0000beef" * 2)
    live.mkdir()  # this process lives: its partial output stays
    # The user's own files whose names only begin like a leftover's are never touched.
    users = ["out.zarr.partial-notes.txt", "out.zarr.replaced-2024-backup.tif",
             f"out.zarr{outputs.PARTIAL}{dead_pid()}-0badf00d.txt", f"out.zarr{outputs.ASIDE}{dead_pid()}-0BADF00D0BADF00D"]
    for name in users:
        (folder / name).write_text("the user's")
    status = cli.main(["segment", str(folder / "image.npy"), "-o", str(out), "--quiet"]
                      + ["--overwrite"] * (left == "new"))
    err = capsys.readouterr().err
    assert said.format(leftover=aside, out=out) in err
    if left == "old":  # restored, so refused without --overwrite
        assert status == 1 and "already exists; pass --overwrite" in err
        assert np.array_equal(read(out), np.zeros((2, 2)))
    else:
        assert status == 0 and np.array_equal(read(out), korvu.segment(IMAGE).labels)
    assert names_in(folder) == sorted(["frames.npy", "image.npy", "out.zarr", live.name, *users])
    assert all((folder / name).read_text() == "the user's" for name in users)


def source_of(folder, command):
    return folder / ("image.npy" if command == "segment" else "frames.npy")


def nested_store(folder, command):
    project = folder / "proj.zarr"
    group = zarr.open_group(str(project), mode="w")
    group.create_array("raw", data=FRAMES)
    group.create_array("other", data=IMAGE)
    return project / "raw", ["-o", project]


def slices(folder, command=None):
    (folder / "slices").mkdir()
    for index, frame in enumerate(FRAMES[:3]):
        tifffile.imwrite(folder / "slices" / f"s{index}.tif", frame)
    return folder / "slices", ["-o", folder / "slices" / ("labels.tif" if command == "segment" else "labels.zarr")]


def linked(folder, command):
    zarr.create_array(store=str(folder / "frames.zarr"), data=FRAMES)
    os.symlink(folder / "frames.zarr", folder / "link.zarr")
    return folder / "link.zarr", ["-o", folder / "frames.zarr"]


def mask_as_output(folder, command):
    zarr.create_array(store=str(folder / "m.zarr"), data=IMAGE > 40)
    return source_of(folder, command), ["--mask", folder / "m.zarr", "-o", folder / "m.zarr"]


def png_mask(folder):
    Image.fromarray((IMAGE > 40).astype(np.uint8) * 255).save(folder / "m.png")
    return folder / "m.png"


def mask_as_figure(folder, command):
    mask = png_mask(folder)
    return source_of(folder, command), ["--mask", mask, "--figure", mask, "-o", folder / "out.zarr"]


def mask_through_a_link(folder, command):
    mask = png_mask(folder)
    os.symlink(mask, folder / "link.png")
    return source_of(folder, command), ["--mask", folder / "link.png", "--figure", mask, "-o", folder / "out.zarr"]


def slice_linked_to_the_figure(folder, command):
    source, _ = slices(folder)
    picture = png_mask(folder)
    os.symlink(picture, source / "s9.png")
    return source, ["--figure", picture, "-o", folder / "out.zarr"]


@pytest.mark.parametrize("command", ["segment", "stack"])
@pytest.mark.parametrize("make, message", [
    (nested_store, "the output holds the input"),
    (slices, "the output would be written inside the input"),
    (linked, "the output would replace the input"),
    (mask_as_output, "the output would replace the mask"),
    (mask_as_figure, "the output would replace the mask"),
    (mask_through_a_link, "the output would replace the mask"),
    (slice_linked_to_the_figure, "the output would replace the slice"),
], ids=["output holds the input", "output inside the input", "the input through a link", "mask as the output",
        "mask as the figure", "mask through a link", "a slice linked to the figure"])
def test_an_output_that_is_holds_or_lies_in_what_is_read_is_refused(folder, capsys, command, make, message):
    source, options = make(folder, command)
    if command == "stack":
        pytest.importorskip("dask.array")
    before = {str(p.relative_to(folder)): p.is_file() and p.read_bytes() for p in folder.rglob("*")}
    assert cli.main([command, str(source), *map(str, options), "--overwrite"]) == 1
    assert message in capsys.readouterr().err
    assert {str(p.relative_to(folder)): p.is_file() and p.read_bytes() for p in folder.rglob("*")} == before


def folder_of_files(path):
    path.mkdir()
    (path / "a.txt").write_text("the user's")
    (path / "b.txt").write_text("the user's")


def zarr_group(path):
    group = zarr.open_group(str(path), mode="w")
    group.create_array("raw", data=IMAGE)
    group.create_array("other", data=IMAGE)


def linked_tiff(path):
    tifffile.imwrite(path.with_name("elsewhere.tif"), IMAGE)
    os.symlink(path.with_name("elsewhere.tif"), path)


@pytest.mark.parametrize("command, name, make, there", [
    ("segment", "results.tif", folder_of_files, "a folder of 2 entries (a.txt, b.txt)"),
    ("segment", "results.npy", lambda p: p.write_text("the user's"), "a file of another kind"),
    ("segment", "results.zarr", folder_of_files, "a folder of 2 entries"),
    ("segment", "results.tif", linked_tiff, "a symbolic link to "),
    ("stack", "results.zarr", zarr_group, "a zarr group that korvu did not write"),
    ("stack", "results.zarr", lambda p: zarr.create_array(store=str(p), data=FRAMES), "a zarr array that korvu"),
    ("figure", "results.png", lambda p: p.write_text("the user's"), "a file of another kind"),
], ids=["folder for a TIFF", "text for a .npy", "folder for a store", "link for a TIFF", "zarr group",
        "zarr array of another", "text for a figure"])
def test_overwrite_replaces_only_what_a_run_would_have_written(folder, capsys, command, name, make, there):
    target = folder / name
    make(target)
    before = {str(p.relative_to(folder)): p.is_file() and p.read_bytes() for p in folder.rglob("*")}
    if command == "figure":
        options = ["-o", folder / "out.npy", "--figure", target]
        command = "segment"
    else:
        options = ["-o", target] + (["--no-figure"] if command == "stack" else [])
    assert cli.main([*map(str, argv(command, folder, "unused", 32)[:2]), *map(str, options), "--overwrite"]) == 1
    line = capsys.readouterr().err.strip()
    assert f"{target}: --overwrite replaces only" in line and there in line
    assert {str(p.relative_to(folder)): p.is_file() and p.read_bytes() for p in folder.rglob("*")} == before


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


@pytest.mark.parametrize("command, options", [("segment", []), ("stack", []), ("stack", ["--workers", "2"])],
                         ids=["segment", "stack", "stack on a cluster"])
@pytest.mark.parametrize("closed", ["no reader", "stdout", "stderr", "stdin"])
def test_a_closed_standard_stream_changes_neither_the_work_nor_the_status(tmp_path, folder, command, options,
                                                                          closed):
    """Each run is held while it works for longer than a progress bar waits
    before it draws (or, for dask's bar, looks at its stream)."""
    out = folder / ("out.npy" if command == "segment" else "out.zarr")
    if options:
        pytest.importorskip("distributed")
    marker = tmp_path / "held"
    run = start(argv(command, folder, out, 32, *options), hold="segmenting" if command == "segment" else "computing",
                marker=marker, closed={"stdout": [1], "stderr": [2], "stdin": [0]}.get(closed, []))
    if closed == "no reader":
        run.stdout.close()  # as `korvu ... | head -0` would
    held(run, marker)
    time.sleep(progressbar.DELAY + 0.1)
    marker.unlink()
    status, err = run.wait(timeout=PATIENCE), run.stderr.read()
    assert status == 0, err
    assert err == ""
    assert np.array_equal(read(out), expected(command, 32))


@pytest.mark.parametrize("name", ["out.npy", "out.tif", "out.zarr"])
def test_an_output_is_synced_with_its_folder_before_and_after_its_rename(tmp_path, monkeypatch, name):
    """What a power cut may leave is the earlier output or the new one whole:
    every file and folder of the partial output reaches the disk, then the
    folder that holds it, before the rename; that folder again after it."""
    done = []
    fsync, replace = os.fsync, outputs.replace

    def recording_fsync(fd):
        done.append(("sync", os.readlink(f"/proc/self/fd/{fd}")))
        fsync(fd)

    def recording_replace(partial, path, overwrite=True):
        done.append(("rename", str(partial)))
        replace(partial, path, overwrite)
    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(outputs, "replace", recording_replace)
    out = tmp_path / name
    writers.write_array(out, IMAGE)
    (at,) = [index for index, (what, _) in enumerate(done) if what == "rename"]
    partial = done[at][1]
    written = [partial] + [partial + str(p)[len(str(out)):] for p in out.rglob("*")]
    assert sorted(path for _, path in done[:at - 1]) == sorted(written)
    assert done[at - 1:at] == [("sync", str(tmp_path))]
    assert done[at + 1:] == [("sync", str(tmp_path))]
