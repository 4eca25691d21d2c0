"""The command's options of the library: --mask (PNG, TIFF or .npy, nonzero
inside), --min-size, --levels range or a number, and korvu.LevelsWarning as
a note; korvu segment and korvu stack give what korvu.segment gives."""

import numpy as np
import pytest
import tifffile
import zarr
from PIL import Image

import korvu
from korvu.cli import command as cli

RNG = np.random.default_rng(11)
# A CT slice's kind of values: signed, negative, a 12-bit span.
CT = (np.kron(RNG.integers(0, 5, (6, 7)), np.ones((6, 6), np.int64)) * 300 - 1275
      + RNG.integers(0, 40, (36, 42))).astype(np.int16)
MASK = np.zeros(CT.shape, bool)
MASK[4:30, 6:38] = True
MASK[10:20, 15:25] = False


def write_mask(kind, path):
    if kind == "png":
        Image.fromarray(MASK.astype(np.uint8) * 255).save(path)
    elif kind == "grey in rgb.png":
        Image.fromarray(np.dstack([MASK.astype(np.uint8) * 255] * 3)).save(path)
    elif kind == "tiff":
        tifffile.imwrite(path, MASK.astype(np.uint16) * 7)
    elif kind == "float tiff":
        tifffile.imwrite(path, MASK.astype(np.float32))
    else:
        np.save(path, MASK.astype(np.int8) * -3)


@pytest.mark.parametrize("kind", ["png", "grey in rgb.png", "tiff", "float tiff", "npy"])
def test_a_mask_file_of_any_kind_leaves_its_zeros_out(tmp_path, kind):
    np.save(tmp_path / "ct.npy", CT)
    mask = tmp_path / ("mask." + {"tiff": "tif", "float tiff": "tif", "grey in rgb.png": "png"}.get(kind, kind))
    write_mask(kind, mask)
    assert cli.main(["segment", str(tmp_path / "ct.npy"), "--quiet", "--levels", "range", "--mask", str(mask),
                     "-o", str(tmp_path / "labels.npy")]) == 0
    labels = np.load(tmp_path / "labels.npy")
    expected = korvu.segment(CT, levels="range", mask=MASK)
    assert np.array_equal(labels, expected.labels) and not labels[~MASK].any() and labels[MASK].min() == 1


@pytest.mark.parametrize("options, library", [
    (["--min-size", "30"], {"min_size": 30}),
    (["--levels", "range"], {"levels": "range"}),
    (["--levels", "4096"], {"levels": 4096}),
    (["--levels", "range", "--min-size", "5", "--q", "8"], {"levels": "range", "min_size": 5, "q": 8.0}),
])
def test_options_give_what_the_library_gives(tmp_path, options, library):
    np.save(tmp_path / "ct.npy", CT)
    assert cli.main(["segment", str(tmp_path / "ct.npy"), "--quiet", "-o", str(tmp_path / "labels.npy"),
                     *options]) == 0
    assert np.array_equal(np.load(tmp_path / "labels.npy"), korvu.segment(CT, **library).labels)


def test_the_levels_warning_is_a_note_in_the_commands_words(tmp_path, capsys):
    twelve_bit = (CT.astype(np.int32) + 1275).astype(np.uint16)  # 12-bit data in uint16
    np.save(tmp_path / "frame.npy", twelve_bit)
    assert cli.main(["segment", str(tmp_path / "frame.npy"), "-o", str(tmp_path / "labels.npy"), "--q", "8,32"]) == 0
    err = capsys.readouterr().err
    assert err.startswith("korvu: note: ") and "pass --levels range" in err and "levels=" not in err
    assert err.count("note") == 1  # once for all the Q of the run
    assert cli.main(["segment", str(tmp_path / "frame.npy"), "-o", str(tmp_path / "l2.npy"),
                     "--levels", "range"]) == 0
    assert "note" not in capsys.readouterr().err


@pytest.mark.parametrize("argv, message", [
    (["segment", "a.npy", "--levels", "many"], "--levels must be 'range' or a whole number"),
    (["segment", "a.npy", "--levels", "1"], "--levels must be at least 2"),
    (["stack", "a.npy", "--min-size", "-1"], "--min-size must not be negative, got -1"),
])
def test_bad_option_values_are_usage_errors(capsys, argv, message):
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"usage: korvu {argv[0]}") and message in err


COLOUR_MASK = np.dstack([MASK, MASK, np.zeros_like(MASK)]).astype(np.uint8) * 255


@pytest.mark.parametrize("name, write, message", [
    pytest.param("mask.npy", lambda path: np.save(path, MASK[:-1]),
                 "mask.npy: the mask's shape (35, 42) is not the image's (36, 42)", id="shape"),
    pytest.param("mask.png", lambda path: Image.fromarray(COLOUR_MASK).save(path),
                 "mask.png: a colour image (36 x 42 RGB uint8) whose channels differ; a mask is one grey channel of "
                 "two values", id="colour"),
    pytest.param("mask.png", lambda path: Image.fromarray((MASK * 200 + np.eye(36, 42)).astype(np.uint8)).save(path),
                 "mask.png: a mask must be bool, or hold 0 (left out) and one other value (segmented), but this uint8 "
                 "mask holds 4 values: 0, 1, 200, 201; save one of two values", id="more values"),
    pytest.param("mask.npy", lambda path: np.save(path, np.where(MASK, np.nan, 0.0)), "mask.npy: a mask must be bool, "
                 "or hold 0 (left out) and one other value (segmented), but this float64 mask holds NaN", id="nan"),
])
@pytest.mark.parametrize("command", ["segment", "stack"])
def test_a_mask_of_another_shape_or_not_two_valued_is_refused_by_its_name(tmp_path, capsys, command, name, write,
                                                                          message):
    np.save(tmp_path / "ct.npy", CT if command == "segment" else np.stack([CT, CT]))
    write(tmp_path / name)
    assert cli.main([command, str(tmp_path / "ct.npy"), "--mask", str(tmp_path / name),
                     "-o", str(tmp_path / "out.zarr")]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out.zarr").exists()


@pytest.mark.parametrize("options, threads", [([], None), (["--threads", "3"], 3)])
def test_segment_runs_on_every_core_it_may_use_unless_told(tmp_path, monkeypatch, options, threads):
    asked = []
    segment = korvu.segment

    def recording(*args, **kwargs):
        asked.append(kwargs.get("threads", 1))
        return segment(*args, **kwargs)

    monkeypatch.setattr(korvu, "segment", recording)
    np.save(tmp_path / "ct.npy", CT)
    assert cli.main(["segment", str(tmp_path / "ct.npy"), "--quiet", "-o", str(tmp_path / "labels.npy"),
                     *options]) == 0
    assert asked == [threads]
    assert np.array_equal(np.load(tmp_path / "labels.npy"), segment(CT).labels)


# Labels are the default of both commands; --threads is the same option in both.
@pytest.mark.parametrize("options, labels", [(["--means"], False), (["--threads", "2"], True)],
                         ids=["means", "labels"])
def test_korvu_stack_takes_the_same_options_for_every_image(tmp_path, capsys, options, labels):
    frames = np.stack([CT, CT[::-1], CT[:, ::-1]])
    np.save(tmp_path / "frames.npy", frames)
    np.save(tmp_path / "mask.npy", MASK)
    argv = ["stack", str(tmp_path / "frames.npy"), "-o", str(tmp_path / "out.zarr"), "--no-figure",
            "--mask", str(tmp_path / "mask.npy"), "--min-size", "10", "--levels", "range"]
    assert cli.main(argv + options) == 0
    if "--threads" in options:
        assert "3 images of 36 x 42, int16, on 2 threads" in capsys.readouterr().out
    alone = [korvu.segment(frame, levels="range", mask=MASK, min_size=10) for frame in frames]
    expected = np.stack([s.labels if labels else s.mean_image() for s in alone])
    result = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert result.dtype == expected.dtype and np.array_equal(result[...], expected)
