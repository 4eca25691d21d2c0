"""The korvu command: its conventions (--version, usage errors, exit
statuses, the entry point) and korvu segment on every kind of input."""

import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

from korvu import _extras as extras
from korvu.cli import command as cli


def test_the_console_script_and_python_m_korvu_give_the_version():
    version = f"korvu {metadata.version('korvu')}"
    script = Path(sys.executable).with_name("korvu")
    for command in ([str(script)], [sys.executable, "-m", "korvu"]):
        done = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, version)


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required"),
    (["segment"], "the following arguments are required: INPUT"),
    (["segment", "a.png", "--labels", "--means"], "not allowed with argument"),
    (["segment", "a.png", "--levels", "1"], "--levels must be at least 2"),
    (["segment", "a.npy", "--value-range", "1", "0"], "--value-range must be finite with low < high"),
    (["stack", "a.zarr", "--workers", "0"], "must be at least 1"),
    (["stack", "a.zarr", "--threads-per-worker", "2"], "give --workers N too"),
    (["stack", "a.zarr", "--workers", "2", "--threads", "2"], "on a cluster, give --threads-per-worker"),
    (["segment", "a.png", "--threads", "0"], "--threads must be a positive integer, got 0"),
    (["stack", "a.zarr", "--labels", "--means"], "not allowed with argument"),
    (["stack", "a.zarr", "--rescale", "--value-range", "0", "1"], "give it or --value-range, not both"),
    (["stack", "a.zarr", "--q", "many"], "--q: expected a number, or several separated by commas"),
    (["segment", "a.png", "--q", "8,,32"], "--q: expected a number, or several separated by commas"),
    (["segment", "a.png", "--q", "8,32,8.0"], "--q 8,32,8 gives a Q twice"),
    (["segment", "a.png", "--q", "8,-1"], "--q must be a positive finite number, got -1"),
    (["stack", "a.zarr", "--q", "8,32"], "korvu stack takes one --q"),
    (["segment", "a.png", "--q", "8", "--regions", "100"], "give --q or --regions, not both"),
    (["stack", "a.zarr", "--regions", "0"], "--regions must be at least 1, got 0"),
    (["segment", "a.png", "--q", "0"], "--q must be a positive finite number, got 0"),
    (["stack", "a.zarr", "--q", "nan"], "--q must be a positive finite number, got nan"),
])
def test_usage_errors_exit_with_status_2(capsys, argv, message):
    assert cli.main(argv) == 2
    assert message in capsys.readouterr().err


# What the two commands share: the same names, each with the same meaning.
SHARED_OPTIONS = ["-o", "--output", "--threads", "--q", "--levels", "--min-size", "--mask", "--value-range",
                  "--channel-axis", "--grey", "--labels", "--means", "--overwrite", "--quiet"]


def test_both_commands_take_the_same_options_with_the_same_defaults():
    parser = cli.build_parser()
    defaults = {}
    for command in ("segment", "stack"):
        args = parser.parse_args([command, "in"])
        assert [name for name in SHARED_OPTIONS if name not in args.command_parser._option_string_actions] == []
        defaults[command] = {dest: value for dest, value in vars(args).items() if dest not in ("run", "command_parser")}
    shared = defaults["segment"].keys() & defaults["stack"].keys()
    assert {dest: defaults["segment"][dest] for dest in shared} == {dest: defaults["stack"][dest] for dest in shared}


def test_help_shows_examples(capsys):
    for command in ("segment", "stack"):
        assert cli.main([command, "--help"]) == 0
        assert f"examples:\n  korvu {command} " in capsys.readouterr().out


# ---------------------------------------------------------------- korvu segment

import numpy as np  # noqa: E402
import tifffile  # noqa: E402
import zarr  # noqa: E402
from PIL import Image  # noqa: E402

import korvu  # noqa: E402

RNG = np.random.default_rng(0)
BLOCKS = np.kron(RNG.integers(0, 4, (6, 8)), np.ones((5, 5), np.int64)) * 60 + RNG.integers(0, 20, (30, 40))
VOLUME = np.stack([BLOCKS, BLOCKS[::-1], BLOCKS[:, ::-1]])


def write_png(path, image):
    Image.fromarray(image).save(path)


def write_slices(path, volume):
    path.mkdir()
    for index, image in enumerate(volume):
        write_png(path / f"slice_{index:02d}.png", image)


INPUTS = {  # name: (writer, the array korvu.segment should see)
    "grey.png": (write_png, BLOCKS.astype(np.uint8)),
    "colour.png": (lambda p, a: write_png(p, np.repeat(a[..., None], 3, axis=-1)), BLOCKS.astype(np.uint8)),
    "deep.tif": (tifffile.imwrite, BLOCKS.astype(np.uint16) * 250),
    "volume.tif": (lambda p, a: tifffile.imwrite(p, a, photometric="minisblack"), VOLUME.astype(np.uint8)),
    "narrow volume.tif": (lambda p, a: tifffile.imwrite(p, a, photometric="minisblack"),
                          VOLUME.astype(np.uint8).transpose(1, 2, 0)),  # (30, 40, 3): slices, not colour
    "grey and alpha.png": (lambda p, a: Image.fromarray(np.stack([a, a // 2], axis=-1), "LA").save(p),
                           BLOCKS.astype(np.uint8)),
    "planar colour.tif": (lambda p, a: tifffile.imwrite(p, np.stack([a] * 3), photometric="rgb"),
                          BLOCKS.astype(np.uint8)),
    "signed.npy": (np.save, BLOCKS.astype(np.int16) - 200),
    "floats in 0 to 1.npy": (np.save, BLOCKS / 255.0),
    "array.zarr": (lambda p, a: zarr.create_array(store=str(p), data=a), BLOCKS.astype(np.uint32)),
    "slices": (write_slices, VOLUME.astype(np.uint8)),
}


# The narrow volume's reference is the grey volume it is, whatever it looks like.
@pytest.mark.filterwarnings("ignore::korvu.ChannelWarning")
@pytest.mark.parametrize("name", list(INPUTS))
def test_segment_reads_every_kind_and_writes_the_labels_beside_it(tmp_path, capsys, name):
    write, image = INPUTS[name]
    write(tmp_path / name, image)
    assert cli.main(["segment", str(tmp_path / name), "--q", "16", *(["--volume"] if name == "slices" else [])]) == 0
    expected = korvu.segment(image, 16.0)
    out = tmp_path / (name.split(".")[0] + "_labels.tif")
    assert np.array_equal(tifffile.imread(out), expected.labels)
    assert f"{expected.n_regions} region" in capsys.readouterr().out


def test_segment_of_the_current_folder_writes_beside_it(tmp_path, monkeypatch):
    write_slices(tmp_path / "scan", VOLUME.astype(np.uint8))
    monkeypatch.chdir(tmp_path / "scan")
    assert cli.main(["segment", ".", "--volume", "--quiet"]) == 0
    assert np.array_equal(tifffile.imread(tmp_path / "scan_labels.tif"), korvu.segment(VOLUME.astype(np.uint8)).labels)


def nan_outside_the_mask(folder):
    """Floats whose NaN and infinite pixels a mask leaves out: the means give them back."""
    image, mask = BLOCKS / 300.0, BLOCKS > 0
    image[~mask] = np.nan
    image[0, :3] = [np.inf, -np.inf, np.nan]
    mask[0, :3] = False
    np.save(folder / "mask.npy", mask)
    return image, ["--mask", str(folder / "mask.npy"), "--value-range", "0", "1"], {"mask": mask,
                                                                                    "value_range": (0, 1)}


@pytest.mark.parametrize("source", [lambda folder: (BLOCKS.astype(np.uint16), [], {}), nan_outside_the_mask],
                         ids=["uint16", "NaN outside the mask"])
@pytest.mark.parametrize("output, read", [
    ("means.npy", np.load),
    ("means.tiff", tifffile.imread),
    ("means.zarr", lambda path: zarr.open_array(str(path), mode="r")[...]),
])
def test_segment_writes_means_by_the_output_suffix(tmp_path, output, read, source):
    image, options, library_options = source(tmp_path)
    np.save(tmp_path / "in.npy", image)
    assert cli.main(["segment", str(tmp_path / "in.npy"), "--means", "-o", str(tmp_path / output), *options]) == 0
    result = read(tmp_path / output)
    expected = korvu.segment(image, **library_options).mean_image()
    assert result.dtype == expected.dtype and np.array_equal(result, expected, equal_nan=True)


@pytest.mark.parametrize("options, library, names", [
    ([], {}, ["in_q8_labels.tif", "in_q32_labels.tif", "in_q0.5_labels.tif"]),
    (["-o", "seg.npy", "--figure", "fig.png", "--min-size", "6", "--threads", "2"], {"min_size": 6},
     ["seg_q8.npy", "seg_q32.npy", "seg_q0.5.npy", "fig_q8.png", "fig_q32.png", "fig_q0.5.png"]),
])
def test_several_q_write_one_output_each_named_by_its_q(tmp_path, monkeypatch, capsys, options, library, names):
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    monkeypatch.chdir(tmp_path)
    assert cli.main(["segment", "in.npy", "--q", "8,32,0.5", *options]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in.npy", *names])
    out = capsys.readouterr().out
    for q, name in zip((8, 32, 0.5), names):
        expected = korvu.segment(BLOCKS.astype(np.uint8), q, **library)
        labels = np.load(name) if name.endswith(".npy") else tifffile.imread(name)
        assert np.array_equal(labels, expected.labels)
        assert f"Q = {q:g}: {expected.n_regions} region" in out


def test_regions_writes_the_segmentation_of_about_that_many_and_says_its_q(tmp_path, capsys):
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    assert cli.main(["segment", str(tmp_path / "in.npy"), "--regions", "20", "--min-size", "4"]) == 0
    expected = korvu.segment(BLOCKS.astype(np.uint8), regions=20, min_size=4)
    assert np.array_equal(tifffile.imread(tmp_path / "in_labels.tif"), expected.labels)
    assert f"20 regions asked for: Q = {cli.format_q(expected.q)} gives {expected.n_regions} regions" \
        in capsys.readouterr().out


def test_segment_options_reach_the_library_and_the_figure_is_written(tmp_path, capsys):
    floats = BLOCKS / 300.0
    np.save(tmp_path / "in.npy", floats)
    assert cli.main(["segment", str(tmp_path / "in.npy"), "--quiet", "--q", "8", "--levels", "1024",
                     "--value-range", "0", "1", "--figure", str(tmp_path / "fig.png")]) == 0
    expected = korvu.segment(floats, 8.0, levels=1024, value_range=(0.0, 1.0))
    assert np.array_equal(tifffile.imread(tmp_path / "in_labels.tif"), expected.labels)
    assert (tmp_path / "fig.png").read_bytes().startswith(b"\x89PNG")
    assert capsys.readouterr() == ("", "")


def raise_interrupt(*args, **kwargs):
    raise KeyboardInterrupt


def failures(tmp_path, monkeypatch):
    """Set-ups of one failure each: (arguments, the error line's text, what must be left)."""
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    (tmp_path / "floats.npy").write_bytes((tmp_path / "in.npy").read_bytes())
    np.save(tmp_path / "floats.npy", BLOCKS / 7.0)
    np.save(tmp_path / "nans.npy", np.full((3, 4), np.nan))
    np.save(tmp_path / "empty.npy", np.zeros((0, 4), np.uint8))
    (tmp_path / "in_labels.tif").write_text("the user's")
    (tmp_path / "old.png").write_text("the user's")
    (tmp_path / "in_q32_labels.tif").write_text("the user's")
    write_slices(tmp_path / "frames", VOLUME.astype(np.uint8))
    return {
        "missing": (["absent.png"], "absent.png: no such file or folder"),
        "existing output": (["in.npy"], "in_labels.tif already exists; pass --overwrite to replace"),
        "existing figure": (["in.npy", "-o", "x.npy", "--figure", "old.png"], "old.png already exists"),
        "output suffix": (["in.npy", "-o", "x.png"], "x.png: the output must end in .tif, .tiff, .npy, .zarr"),
        "floats": (["floats.npy", "-o", "x.npy"], "floats.npy: a float64 image without --value-range must hold "
                   "values in [0, 1] or [-1, 1], as scikit-image's float images do, but this one holds 0 to "
                   "28.4286; pass --value-range LOW HIGH, the values mapped onto the levels, for example "
                   "--value-range 0 28.4286"),
        "floats, NaN alone": (["nans.npy", "-o", "x.npy"], "nans.npy: the image holds NaN or infinite values"),
        "floats outside the range": (["floats.npy", "-o", "x.npy", "--value-range", "0", "20"],
                                     "floats.npy: 250 of the image's values lie outside --value-range 0 20: its values "
                                     "run from 0 to 28.4286; pass a --value-range that holds them"),
        "figure suffix": (["in.npy", "-o", "x.npy", "--figure", "f.jpg"], "f.jpg: figures are written as PNG"),
        "figure folder": (["in.npy", "-o", "x.npy", "--figure", "absent/f.png"], "no folder absent to write it in"),
        "figure of no pixels": (["empty.npy", "-o", "x.npy", "--figure", "f.png"], "no pixels to draw"),
        "levels": (["in.npy", "-o", "x.npy", "--levels", "2"], "levels"),
        "same path": (["in.npy", "-o", "in.npy", "--overwrite"], "the output would replace the input"),
        "folder": (["frames", "-o", "x.npy"], "frames: a folder of 3 images; to segment each on its own, run korvu "
                                              "stack frames; to segment them as the slices of one volume, pass --volume"),
        "existing output of one Q": (["in.npy", "--q", "8,32"], "in_q32_labels.tif already exists"),
        "regions above the pixels": (["in.npy", "-o", "x.npy", "--regions", "1201"],
                                     "in.npy: --regions must lie in 1 ... 1200 (the pixels segmented), got 1201"),
        "volume of a file": (["in.npy", "-o", "x.npy", "--volume"], "in.npy: --volume reads a folder of images"),
    }


@pytest.mark.parametrize("case", ["missing", "existing output", "existing figure", "output suffix", "floats",
                                  "floats, NaN alone", "floats outside the range", "figure suffix", "figure folder",
                                  "figure of no pixels", "levels", "same path", "folder", "volume of a file",
                                  "existing output of one Q", "regions above the pixels"])
def test_segment_failures_exit_1_with_one_line_and_leave_nothing(tmp_path, monkeypatch, capsys, case):
    argv, message = failures(tmp_path, monkeypatch)[case]
    before = sorted(p.name for p in tmp_path.iterdir())
    monkeypatch.chdir(tmp_path)
    assert cli.main(["segment", *argv]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("korvu: error: ") and message in line
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "in_labels.tif").read_text() == "the user's"


def test_segment_debug_shows_the_traceback_and_ctrl_c_exits_130(tmp_path, monkeypatch, capsys):
    assert cli.main(["segment", str(tmp_path / "absent.npy"), "--debug"]) == 1
    assert "Traceback (most recent call last)" in capsys.readouterr().err
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    monkeypatch.setattr(korvu, "segment", raise_interrupt)
    assert cli.main(["segment", str(tmp_path / "in.npy")]) == 130
    assert capsys.readouterr().err.splitlines()[-1] == "korvu: interrupted"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def terminated_then_closing_fails(*args, **kwargs):
    try:
        raise cli.Terminated(15)
    finally:
        raise TimeoutError()  # as a local cluster's close may, on a busy machine


def raise_bare_timeout(*args, **kwargs):
    raise TimeoutError()


@pytest.mark.parametrize("fault, status, last_line", [
    # A failure while a stop unwinds (closing the cluster) does not turn the
    # stop into an error.
    (terminated_then_closing_fails, 143, "korvu: terminated"),
    # An error without a message is named by its type.
    (raise_bare_timeout, 1, "korvu: error: TimeoutError"),
])
def test_stops_and_errors_without_a_message_end_clearly(tmp_path, monkeypatch, capsys, fault, status, last_line):
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    monkeypatch.setattr(korvu, "segment", fault)
    assert cli.main(["segment", str(tmp_path / "in.npy")]) == status
    assert capsys.readouterr().err.splitlines()[-1] == last_line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


@pytest.mark.parametrize("python, hint", [
    ((3, 11), 'writing zarr stores needs zarr, which is not installed: the cli extra of korvu installs it '
              '(pip install ".[cli]" in its source folder)'),
    # the cli extra installs no zarr on 3.10: the hint must not send the user there
    ((3, 10), "writing zarr stores needs zarr, which needs Python 3.11 or later; this is Python 3.10"),
])
def test_a_missing_optional_package_names_the_extra(tmp_path, monkeypatch, capsys, python, hint):
    np.save(tmp_path / "in.npy", BLOCKS.astype(np.uint8))
    monkeypatch.setitem(sys.modules, "zarr", None)  # import zarr now raises ImportError
    monkeypatch.setattr(extras, "PYTHON", python)
    assert cli.main(["segment", str(tmp_path / "in.npy"), "-o", str(tmp_path / "out.zarr")]) == 1
    assert hint in capsys.readouterr().err
