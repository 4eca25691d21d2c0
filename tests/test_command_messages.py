"""The korvu command's words: usage errors with the subcommand's usage, every
failure naming the file and the problem in the command's own terms, the
checks that come before any segmenting, a closed standard output, and the
output of korvu stack: a zarr store only, its means of the dtype that korvu
segment gives."""

import ctypes
import importlib.util
import json
import os
import resource
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import korvu
from korvu import stack
from korvu.cli import command as cli
from korvu.cli import figures
from korvu.io import readers

BLOCKS = np.kron(np.arange(12).reshape(3, 4) % 5, np.ones((10, 10), np.int64)).astype(np.uint8) * 40


@pytest.mark.parametrize("argv, usage, message", [
    (["segment", "a.png", "--levels", "1"], "usage: korvu segment", "--levels must be at least 2"),
    (["segment", "a.png", "--max-pixels", "0"], "usage: korvu segment", "--max-pixels must be at least 1"),
    (["segment", "a.npy", "--q", "-1"], "usage: korvu segment", "--q must be a positive finite number"),
    (["stack", "a.zarr", "--workers", "0"], "usage: korvu stack", "must be at least 1"),
    (["stack", "a.zarr", "--rescale", "--value-range", "0", "1"], "usage: korvu stack", "not both"),
    (["segment", "a.png", "-q", "64"], "usage: korvu segment", "unrecognized arguments: -q 64"),
    (["stack", "a.zarr", "--bogus"], "usage: korvu stack", "unrecognized arguments: --bogus"),
])
def test_usage_errors_print_the_subcommands_usage(capsys, argv, usage, message):
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith(usage) and message in err


def tiff_declaring_46000_squared(path):
    tifffile.imwrite(path, np.zeros((64, 64), np.uint8), compression="zlib")
    with tifffile.TiffFile(path, mode="r+b") as tif:
        for tag in ("ImageWidth", "ImageLength", "RowsPerStrip"):
            tif.pages[0].tags[tag].overwrite(46000)


def failing_runs(tmp_path):
    """name: (files to write, arguments, what the error line must say)."""
    return {
        "bomb": (lambda: tiff_declaring_46000_squared(tmp_path / "bomb.tif"), ["bomb.tif"],
                 "bomb.tif: 46000 x 46000 uint8 is 2,116,000,000 pixels; reading and segmenting it needs about"),
        "bomb past --max-pixels": (lambda: tiff_declaring_46000_squared(tmp_path / "bomb.tif"),
                                   ["bomb.tif", "--max-pixels", "1000000"],
                                   "bomb.tif: 46000 x 46000 uint8 is 2,116,000,000 pixels, more than --max-pixels"),
        "garbage tiff": (lambda: (tmp_path / "junk.tif").write_bytes(b"II*\x00" + bytes(60)), ["junk.tif"],
                         "junk.tif: "),
        "value range of integers": (lambda: np.save(tmp_path / "ct.npy", BLOCKS.astype(np.int16) - 500),
                                    ["ct.npy", "--value-range", "0", "1"],
                                    "ct.npy: --value-range is for float images; an int16 image is segmented as it is"),
        "levels below the values": (lambda: np.save(tmp_path / "in.npy", BLOCKS), ["in.npy", "--levels", "100"],
                                    "in.npy: --levels 100"),
        "existing output": (lambda: (np.save(tmp_path / "in.npy", BLOCKS), (tmp_path / "in_labels.tif").touch()),
                            ["in.npy"], "in_labels.tif already exists; pass --overwrite to replace"),
    }


# What libraries say, which a user of the command cannot act on.
NOT_THE_COMMANDS_WORDS = ("list index out of range", "unpack requires", "division by zero", "cannot reshape",
                          "overwrite=True", "levels=", "value_range=", "a int", "decompression bomb", "bad_alloc")


@pytest.mark.parametrize("case", ["bomb", "bomb past --max-pixels", "garbage tiff", "value range of integers",
                                  "levels below the values", "existing output"])
def test_failures_name_the_file_and_the_problem_in_the_commands_words(tmp_path, monkeypatch, capsys, case):
    write, argv, message = failing_runs(tmp_path)[case]
    write()
    monkeypatch.chdir(tmp_path)
    assert cli.main(["segment", *argv]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("korvu: error: ") and message in line
    assert not any(words in line for words in NOT_THE_COMMANDS_WORDS)


@pytest.mark.parametrize("values, options, message", [
    (BLOCKS.astype(np.int16), ["--value-range", "0", "1"], "--value-range is for float images; an int16 image"),
    (BLOCKS.astype(np.int64), ["--value-range", "0", "1"], "--value-range is for float images; an int64 image"),
    (BLOCKS, ["--levels", "1000"], "--levels must lie in 2 ... 256 for "),
], ids=["int16 with a value range", "int64 with a value range", "levels past the type"])
@pytest.mark.parametrize("command", ["segment", "stack"])
def test_segment_and_stack_follow_the_librarys_conversions(tmp_path, capsys, command, values, options, message):
    np.save(tmp_path / "in.npy", np.stack([values] * 2))
    argv = [command, str(tmp_path / "in.npy"), "-o", str(tmp_path / "out.zarr"), "--quiet", *options]
    assert cli.main(argv) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert message in line and not any(words in line for words in NOT_THE_COMMANDS_WORDS)
    assert [p.name for p in tmp_path.iterdir()] == ["in.npy"]


def test_an_output_that_appears_while_the_run_works_is_refused_in_the_commands_words(tmp_path, monkeypatch,
                                                                                    capsys):
    np.save(tmp_path / "in.npy", BLOCKS)
    (tmp_path / "in_labels.tif").write_text("another run's")
    monkeypatch.setattr(cli, "check_outputs", lambda args, written: None)  # as if it appeared after the checks
    assert cli.main(["segment", str(tmp_path / "in.npy")]) == 1
    line = capsys.readouterr().err.strip()
    assert "in_labels.tif already exists; pass --overwrite to replace" in line and "overwrite=True" not in line
    assert (tmp_path / "in_labels.tif").read_text() == "another run's"


def test_out_of_memory_names_the_step_and_the_memory_asked_for(tmp_path, monkeypatch, capsys):
    np.save(tmp_path / "in.npy", BLOCKS)

    def bad_alloc(*args, **kwargs):
        raise MemoryError("std::bad_alloc")
    monkeypatch.setattr(korvu, "segment", bad_alloc)
    assert cli.main(["segment", str(tmp_path / "in.npy")]) == 1
    line = capsys.readouterr().err.strip()
    assert line.startswith(f"korvu: error: out of memory while segmenting {tmp_path / 'in.npy'} (about 78.0 kB "
                           f"asked for; ")


def test_one_region_is_said_in_the_singular(tmp_path, capsys):
    np.save(tmp_path / "flat.npy", np.zeros((5, 6), np.uint8))
    assert cli.main(["segment", str(tmp_path / "flat.npy")]) == 0
    assert "Q = 32: 1 region in " in capsys.readouterr().out


@pytest.mark.parametrize("outputs, message", [
    (["-o", "/sys/labels.tif"], "labels.tif: cannot write in /sys"),
    (["-o", "{tmp}/x.npy", "--figure", "/sys/figure.png"], "figure.png: cannot write in /sys"),
    (["-o", "{tmp}/absent/x.npy"], "no folder"),
], ids=["output folder not writable", "figure folder not writable", "no output folder"])
def test_outputs_are_checked_before_the_input_is_read(tmp_path, monkeypatch, capsys, outputs, message):
    np.save(tmp_path / "in.npy", BLOCKS)
    monkeypatch.setattr(readers, "read_array", lambda *args, **kwargs: pytest.fail("the input was read"))
    argv = [a.replace("{tmp}", str(tmp_path)) for a in outputs]
    assert cli.main(["segment", str(tmp_path / "in.npy"), *argv]) == 1
    assert message in capsys.readouterr().err
    assert [p.name for p in tmp_path.iterdir()] == ["in.npy"]


@pytest.mark.parametrize("command", ["segment", "stack"])
def test_zarr_output_without_zarr_is_refused_before_reading(tmp_path, monkeypatch, capsys, command):
    np.save(tmp_path / "in.npy", np.stack([BLOCKS, BLOCKS]))
    monkeypatch.setitem(sys.modules, "zarr", None)
    unread = lambda *args, **kwargs: pytest.fail("the input was read")  # noqa: E731
    monkeypatch.setattr(readers, "read_array", unread)
    monkeypatch.setattr(stack, "open_image_stack", unread)
    monkeypatch.setattr(stack, "open_stack", unread)
    assert cli.main([command, str(tmp_path / "in.npy"), "-o", str(tmp_path / "out.zarr")]) == 1
    assert "writing zarr stores needs zarr" in capsys.readouterr().err


def test_a_closed_standard_output_stops_nothing(tmp_path):
    np.save(tmp_path / "in.npy", BLOCKS)
    script = Path(sys.executable).with_name("korvu")
    run = subprocess.Popen([str(script), "segment", str(tmp_path / "in.npy")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    run.stdout.close()  # as `| head -0` does: every line written finds no reader
    _, err = run.communicate(timeout=120)
    assert (run.returncode, err) == (0, b"")
    assert np.array_equal(tifffile.imread(tmp_path / "in_labels.tif"), korvu.segment(BLOCKS).labels)


def test_the_figure_of_a_large_image_keeps_every_boundary(tmp_path):
    stripes = np.zeros((2048, 2048), np.uint8)
    for index, top in enumerate(range(0, 2048, 256)):
        stripes[top:top + 256] = 30 * index
    segmentation = korvu.segment(stripes)
    assert segmentation.n_regions == 8
    figures.write_segmentation_figure(tmp_path / "figure.png", stripes, segmentation)
    picture = np.asarray(Image.open(tmp_path / "figure.png").convert("RGB"))
    assert max(picture.shape[:2]) <= 2 * figures.LARGEST_PANEL + 200
    red = np.all(picture == np.rint(np.array(figures.BOUNDARY_COLOUR) * 255), axis=-1)
    rows = np.flatnonzero(red.sum(axis=1) > 0.9 * red.sum(axis=1).max())
    assert np.count_nonzero(np.diff(rows) > 1) + 1 == 7  # the seven boundaries between the eight stripes


def test_the_figure_of_a_small_image_is_enlarged(tmp_path):
    segmentation = korvu.segment(BLOCKS)
    figures.write_segmentation_figure(tmp_path / "figure.png", BLOCKS, segmentation)
    width, height = Image.open(tmp_path / "figure.png").size
    assert width >= 2 * figures.SMALLEST_PANEL


def test_korvu_stack_refuses_an_output_that_is_not_a_zarr_store(tmp_path, capsys):
    np.save(tmp_path / "frames.npy", np.stack([BLOCKS] * 2))
    assert cli.main(["stack", str(tmp_path / "frames.npy"), "-o", str(tmp_path / "result.npy")]) == 1
    assert "result.npy: korvu stack writes a zarr store; give a name ending in .zarr" in capsys.readouterr().err
    assert [p.name for p in tmp_path.iterdir()] == ["frames.npy"]


@pytest.mark.parametrize("dtype, means", [(np.float32, np.float64), (np.float64, np.float64),
                                          (np.float16, np.float64), (np.uint16, np.uint16), (bool, np.uint8)])
def test_the_means_of_a_stack_have_the_dtype_of_korvu_segments(dtype, means):
    frames = (np.stack([BLOCKS, BLOCKS[::-1]]) > 100 if dtype is bool else np.stack([BLOCKS, BLOCKS[::-1]])
              ).astype(dtype)
    options = {"value_range": (0.0, 255.0)} if np.dtype(dtype).kind == "f" else {}
    result = stack.segment_images(frames, **options)
    assert stack.result_dtype(dtype, frames.shape[1:]) == result.dtype == means
    expected = korvu.segment(frames[1], **options).mean_image()
    assert expected.dtype == means and np.array_equal(result[1], expected)


def zarr_v2_with_empty_filters(folder):
    """A zarr array of the older format whose metadata lists no filters as
    [] rather than null, as some writers do: zarr reads it with a warning."""
    zarr = pytest.importorskip("zarr")
    zarr.create_array(store=str(folder / "in.zarr"), data=np.stack([BLOCKS] * 2), zarr_format=2)
    metadata = json.loads((folder / "in.zarr" / ".zarray").read_text())
    (folder / "in.zarr" / ".zarray").write_text(json.dumps({**metadata, "filters": []}))
    return folder / "in.zarr"


@pytest.mark.parametrize("command", [["segment"], ["stack"], ["stack", "--workers", "1"]],
                         ids=["segment", "stack", "stack on a cluster"])
def test_quiet_prints_nothing_but_errors(tmp_path, command):
    source = zarr_v2_with_empty_filters(tmp_path)
    run = [sys.executable, "-m", "korvu", *command, str(source), "--quiet"]
    done = subprocess.run([*run, "-o", str(tmp_path / "out.zarr")], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    done = subprocess.run([*run, "-o", str(tmp_path / "absent" / "out.zarr")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1 and done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert line.startswith("korvu: error: ") and "no folder" in line


def without_root_overrides():
    """For `preexec_fn`: the permissions of files hold for this process even
    as root (no CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH after exec)."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                raise OSError(ctypes.get_errno(), "prctl")


def with_an_address_space_of_3_gb():
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))


def unreadable(path):
    path.chmod(0)
    return path


def write_inputs(folder):
    image = np.kron(BLOCKS, np.ones((4, 4), np.uint8))
    Image.fromarray(image).save(folder / "in.png")
    tifffile.imwrite(folder / "in.tif", image)
    np.save(folder / "in.npy", image)
    zarr = pytest.importorskip("zarr")
    zarr.create_array(store=str(folder / "in.zarr"), data=image, chunks=(60, 80))
    (folder / "closed").mkdir()
    np.save(folder / "closed" / "in.npy", image)
    tifffile.imwrite(folder / "j2k.tif", image)
    with tifffile.TiffFile(folder / "j2k.tif", mode="r+b") as tif:
        tif.pages[0].tags["Compression"].overwrite(34712)  # JPEG 2000, which tifffile leaves to imagecodecs
    zarr.create_array(store=str(folder / "codec.zarr"), data=image)
    metadata = json.loads((folder / "codec.zarr" / "zarr.json").read_text())
    metadata["codecs"].append({"name": "no-such-codec", "configuration": {}})
    (folder / "codec.zarr" / "zarr.json").write_text(json.dumps(metadata))
    tiff_declaring_46000_squared(folder / "bomb.tif")


SYSTEM_FAULTS = {  # name: (input, what to do to the run, what the error line must say)
    "permission, PNG": (lambda f: unreadable(f / "in.png"), without_root_overrides,
                        "cannot read {f}/in.png: permission denied"),
    "permission, TIFF": (lambda f: unreadable(f / "in.tif"), without_root_overrides,
                         "cannot read {f}/in.tif: permission denied"),
    "permission, .npy": (lambda f: unreadable(f / "in.npy"), without_root_overrides,
                         "cannot read {f}/in.npy: permission denied"),
    "permission, zarr chunk": (lambda f: (unreadable(f / "in.zarr" / "c" / "1" / "0"), f / "in.zarr")[1],
                               without_root_overrides, "cannot read {f}/in.zarr ({f}/in.zarr/c/1/0): permission denied"),
    "unreadable folder": (lambda f: (unreadable(f / "closed"), f / "closed" / "in.npy")[1], without_root_overrides,
                          "cannot read {f}/closed/in.npy: permission denied"),
    "missing codec": (lambda f: f / "j2k.tif", None, "{f}/j2k.tif: its images are compressed as JPEG2000, which "
                      "tifffile decodes only with the imagecodecs package, not installed here (pip install imagecodecs)"),
    "unknown zarr codec": (lambda f: f / "codec.zarr", None, "{f}/codec.zarr: its metadata names a codec that zarr "
                           "does not know here"),
    "memory limit": (lambda f: f / "bomb.tif", with_an_address_space_of_3_gb,
                     "is available within this process's memory limit (ulimit -v, 3.2 GB)"),
}


@pytest.mark.parametrize("case", list(SYSTEM_FAULTS))
def test_faults_of_the_system_name_the_file_and_the_systems_cause(tmp_path, case):
    if case == "missing codec" and importlib.util.find_spec("imagecodecs") is not None:
        pytest.skip("imagecodecs is installed")
    write_inputs(tmp_path)
    make, restrict, message = SYSTEM_FAULTS[case]
    source = make(tmp_path)
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, "-m", "korvu", "segment", str(source), "-o", str(tmp_path / "out" / "x.npy")],
                          capture_output=True, text=True, timeout=120, preexec_fn=restrict,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 1
    (line,) = done.stderr.splitlines()
    assert line.startswith("korvu: error: ") and message.format(f=tmp_path) in line
    assert not any(words in line for words in NOT_THE_COMMANDS_WORDS + ("damaged", "[Errno", "no such file"))
    assert os.listdir(tmp_path / "out") == []


def can_mount_a_small_file_system():
    done = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                          capture_output=True) if shutil.which("unshare") else None
    return done is not None and done.returncode == 0


@pytest.mark.skipif(not can_mount_a_small_file_system(), reason="needs unshare and mount in a user namespace")
@pytest.mark.parametrize("command, output", [("segment", "x.npy"), ("segment", "x.tif"), ("segment", "x.zarr"),
                                             ("stack", "x.zarr")])
def test_a_full_disk_is_said_with_the_output_and_the_cause(tmp_path, command, output):
    """Each run writes into a file system of 64 kB, mounted in a namespace
    of its own: its output, of noise that no codec compresses, does not fit."""
    np.save(tmp_path / "in.npy", np.random.default_rng(0).integers(0, 256, (2, 240, 320), np.uint8))
    script = ('mount -t tmpfs -o size=64k tmpfs /mnt && "$0" -m korvu "$@"; status=$?; ls -A /mnt; '
              'exit $status')
    done = subprocess.run(["unshare", "-rm", "sh", "-c", script, sys.executable, command, str(tmp_path / "in.npy"),
                           "-o", f"/mnt/{output}", "--quiet", "--no-figure"][: None if command == "stack" else -1],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.strip() == f"korvu: error: cannot write /mnt/{output}: no space left on device"
