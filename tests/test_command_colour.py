"""korvu segment in colour: colour PNG and TIFF files at their full depth
along their channels, arrays by --channel-axis, --grey first when asked, the
alpha channel dropped with a line that says so, and the note of an array
that looks like colour."""

import numpy as np
import pytest
import tifffile
from PIL import Image

import korvu
from korvu.cli import command as cli
from korvu.io import readers
from test_readers import png_bytes

RNG = np.random.default_rng(5)
SHAPES = np.kron(RNG.integers(0, 4, (4, 5, 3)), np.ones((8, 8, 1), np.int64))
RGB8 = (SHAPES * 60 + RNG.integers(0, 12, SHAPES.shape)).astype(np.uint8)
RGB16 = RGB8.astype(np.uint16) * 257 + RNG.integers(0, 200, RGB8.shape).astype(np.uint16)  # low bytes matter


def write_png(path, pixels):
    path.write_bytes(png_bytes(pixels))


# name: (writer, the pixels the command must segment, channels last)
COLOUR_FILES = {
    "rgb.png": (lambda p: Image.fromarray(RGB8).save(p), RGB8),
    "rgb16.png": (lambda p: write_png(p, RGB16), RGB16),
    "rgba16.png": (lambda p: write_png(p, np.dstack([RGB16, RGB16[..., 0]])), RGB16),
    "planar16.tif": (lambda p: tifffile.imwrite(p, np.moveaxis(RGB16, -1, 0), photometric="rgb",
                                                planarconfig="separate"), RGB16),
    "interleaved.tif": (lambda p: tifffile.imwrite(p, RGB8, photometric="rgb"), RGB8),
}


@pytest.mark.parametrize("grey", [False, True], ids=["in colour", "--grey"])
@pytest.mark.parametrize("name", list(COLOUR_FILES))
def test_colour_files_are_segmented_in_colour_unless_grey(tmp_path, capsys, name, grey):
    write, pixels = COLOUR_FILES[name]
    write(tmp_path / name)
    argv = ["segment", str(tmp_path / name), "-o", str(tmp_path / "labels.npy")] + (["--grey"] if grey else [])
    assert cli.main(argv) == 0
    expected = (korvu.segment(readers.to_grey(pixels, 3)) if grey else korvu.segment(pixels, channel_axis=-1))
    assert np.array_equal(np.load(tmp_path / "labels.npy"), expected.labels)
    out = capsys.readouterr().out
    assert ("alpha channel is dropped" in out) == ("rgba" in name)
    assert ("segmented in colour" in out) != grey


@pytest.mark.parametrize("shape, argv, axis", [
    ((40, 48, 3), ["--channel-axis", "-1"], -1),
    ((3, 40, 48), ["--channel-axis", "0"], 0),
    ((6, 40, 48, 2), ["--channel-axis", "3"], 3),
], ids=["last", "first", "volume of two channels"])
def test_arrays_take_their_channel_axis(tmp_path, shape, argv, axis):
    values = RNG.integers(0, 4, shape).astype(np.uint16) * 1000
    np.save(tmp_path / "in.npy", values)
    assert cli.main(["segment", str(tmp_path / "in.npy"), "--means", "-o", str(tmp_path / "means.npy"), *argv]) == 0
    expected = korvu.segment(values, channel_axis=axis)
    means = np.load(tmp_path / "means.npy")
    assert means.shape == values.shape and np.array_equal(means, expected.mean_image())


def test_an_array_that_looks_like_colour_gets_a_note(tmp_path, capsys):
    np.save(tmp_path / "photo.npy", RGB8)
    assert cli.main(["segment", str(tmp_path / "photo.npy"), "-o", str(tmp_path / "labels.npy")]) == 0
    err = capsys.readouterr().err
    assert err.startswith("korvu: note: ") and "pass --channel-axis -1" in err and "channel_axis=" not in err
    with pytest.warns(korvu.ChannelWarning):
        assert np.array_equal(np.load(tmp_path / "labels.npy"), korvu.segment(RGB8).labels)


@pytest.mark.parametrize("argv, message", [
    (["rgb.png", "--channel-axis", "0"], "whose colour samples are its channels; --channel-axis is for arrays"),
    (["in.npy", "--channel-axis", "5"], "--channel-axis 5 is out of range"),
])
def test_a_channel_axis_that_cannot_be_is_refused_in_the_commands_words(tmp_path, monkeypatch, capsys, argv, message):
    Image.fromarray(RGB8).save(tmp_path / "rgb.png")
    np.save(tmp_path / "in.npy", RGB8)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["segment", *argv, "-o", "x.npy"]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert message in line and "channel_axis=" not in line


def test_the_figure_of_a_colour_image_shows_its_colour(tmp_path):
    Image.fromarray(RGB8).save(tmp_path / "rgb.png")
    assert cli.main(["segment", str(tmp_path / "rgb.png"), "--quiet", "--figure", str(tmp_path / "f.png")]) == 0
    figure = np.asarray(Image.open(tmp_path / "f.png").convert("RGB")).astype(int)
    spread = np.abs(figure - figure.mean(axis=-1, keepdims=True)).max(axis=-1)
    assert np.count_nonzero(spread > 40) > 0.2 * figure.shape[0] * figure.shape[1] * 0.3  # colour, not grey


FRAMES = np.stack([RGB16, RGB16[::-1], RGB16[:, ::-1]])


def write_folder(path):
    path.mkdir()
    for index, frame in enumerate(FRAMES):
        write_png(path / f"frame_{index}.png", frame)


# name: (writer, options, the frames as korvu.segment takes them, their channel axis)
COLOUR_STACKS = {
    "folder of 16-bit RGB PNGs": (write_folder, [], FRAMES, -1),
    "planar multi-page TIFF": (lambda p: tifffile.imwrite(p, np.moveaxis(FRAMES, -1, 1), photometric="rgb",
                                                          planarconfig="separate"), [], FRAMES, -1),
    "npy, channels last": (lambda p: np.save(p, FRAMES), ["--channel-axis", "-1"], FRAMES, -1),
    "npy, channels first": (lambda p: np.save(p, np.moveaxis(FRAMES, -1, 1)), ["--channel-axis", "1"],
                            np.moveaxis(FRAMES, -1, 1), 0),
}


@pytest.mark.parametrize("labels", [False, True], ids=["means", "labels"])
@pytest.mark.parametrize("name", list(COLOUR_STACKS))
def test_korvu_stack_segments_colour_frames_and_keeps_their_channels(tmp_path, name, labels):
    import zarr

    write, options, frames, axis = COLOUR_STACKS[name]
    source = tmp_path / ("stack" + (".npy" if "npy" in name else ".tif" if "TIFF" in name else ""))
    write(source)
    argv = ["stack", str(source), "-o", str(tmp_path / "out.zarr"), "--no-figure", "--quiet", *options]
    assert cli.main(argv + (["--labels"] if labels else ["--means"])) == 0
    alone = [korvu.segment(frame, channel_axis=axis) for frame in frames]
    expected = np.stack([s.labels if labels else s.mean_image() for s in alone])
    result = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert result.dtype == expected.dtype and np.array_equal(result[...], expected)


def test_korvu_stack_makes_colour_grey_when_asked_and_draws_colour_frames(tmp_path):
    import zarr

    write_folder(tmp_path / "frames")
    assert cli.main(["stack", str(tmp_path / "frames"), "-o", str(tmp_path / "grey.zarr"), "--grey", "--means",
                     "--quiet"]) == 0
    expected = np.stack([korvu.segment(readers.to_grey(frame, 3)).mean_image() for frame in FRAMES])
    assert np.array_equal(zarr.open_array(str(tmp_path / "grey.zarr"), mode="r")[...], expected)
    assert cli.main(["stack", str(tmp_path / "frames"), "-o", str(tmp_path / "colour.zarr"), "--quiet"]) == 0
    figure = np.asarray(Image.open(tmp_path / "colour.png").convert("RGB")).astype(int)
    assert np.abs(figure - figure.mean(axis=-1, keepdims=True)).max() > 40


def test_korvu_stack_notes_frames_that_look_like_colour_once(tmp_path, capsys):
    np.save(tmp_path / "frames.npy", FRAMES)
    assert cli.main(["stack", str(tmp_path / "frames.npy"), "-o", str(tmp_path / "out.zarr"), "--no-figure"]) == 0
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("korvu: note: ") and "pass --channel-axis -1" in line and "channel_axis=" not in line
