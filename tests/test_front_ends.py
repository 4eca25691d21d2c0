"""The three front ends, korvu.segment, korvu segment and korvu stack, on the
same input: the same labels and means, of the same dtypes, for every dtype
korvu accepts, in grey and in colour."""

import numpy as np
import pytest
import zarr

import korvu
from korvu.cli import command as cli

# Four flat blocks and a gradient, in 0 ... 120: every integer dtype, int8 too, holds them.
BASE = (np.kron(np.arange(6).reshape(2, 3) % 4, np.ones((8, 10), np.int64)) * 30
        + np.arange(30) // 10).astype(np.int64)

DTYPES = [bool, np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64,
          np.float16, np.float32, np.float64]


def image_of(dtype, colour):
    """The image of `dtype`: bool a threshold, signed integers shifted below 0,
    floats in [0, 1] as scikit-image holds them; in colour three channels last."""
    grey = np.stack([BASE, BASE[::-1], 120 - BASE], axis=-1) if colour else BASE
    kind = np.dtype(dtype).kind
    if kind == "b":
        return grey > 45
    if kind == "f":
        return (grey / 120).astype(dtype)
    return (grey - 60 if kind == "i" else grey).astype(dtype)


def written(argv, name):
    assert cli.main([*map(str, argv), "--quiet"]) == 0
    return np.load(name) if str(name).endswith(".npy") else zarr.open_array(str(name), mode="r")[:]


@pytest.mark.parametrize("colour", [False, True], ids=["grey", "colour"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_the_three_front_ends_give_the_same_labels_and_means(tmp_path, dtype, colour):
    image = image_of(dtype, colour)
    axis = ["--channel-axis", "-1"] if colour else []
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "stack.npy", np.stack([image, image[::-1]]))
    library = [korvu.segment(frame, channel_axis=-1 if colour else None) for frame in (image, image[::-1])]

    for kind in ("labels", "means"):
        expected = [r.labels if kind == "labels" else r.mean_image() for r in library]
        command = written(["segment", tmp_path / "image.npy", f"--{kind}", *axis,
                                     "-o", tmp_path / f"{kind}.npy"], tmp_path / f"{kind}.npy")
        stack = written(["stack", tmp_path / "stack.npy", f"--{kind}", *axis, "--no-figure",
                                   "-o", tmp_path / f"{kind}.zarr"], tmp_path / f"{kind}.zarr")
        assert command.dtype == stack.dtype == expected[0].dtype, kind
        assert np.array_equal(command, expected[0]) and np.array_equal(stack, np.stack(expected)), kind
    assert library[0].labels.dtype == np.int32
    assert library[0].mean_image().dtype == (np.uint8 if dtype is bool else np.float64
                                             if np.dtype(dtype).kind == "f" else dtype)


@pytest.mark.parametrize("argv, options", [
    pytest.param([], {}, id="levels"),
    pytest.param(["--min-size", "0"], {"min_size": 0}, id="min-size-0"),
    pytest.param(["--q", "1e-3"], {"q": 1e-3}, id="small-q"),
])
def test_the_commands_take_the_options_korvu_segment_takes(tmp_path, argv, options):
    """int64 values beyond 32 bits, each image within 2^32 of its smallest:
    with levels the library shifts each image by that, and so do both commands."""
    frames = [BASE * 2**20 - 2**40, BASE[::-1] * 2**20 + 2**41]
    np.save(tmp_path / "image.npy", frames[0])
    np.save(tmp_path / "stack.npy", np.stack(frames))
    expected = [korvu.segment(frame, levels="range", **options).labels for frame in frames]
    argv = [*argv, "--levels", "range"]
    command = written(["segment", tmp_path / "image.npy", *argv, "-o", tmp_path / "l.npy"], tmp_path / "l.npy")
    stack = written(["stack", tmp_path / "stack.npy", *argv, "--no-figure", "-o", tmp_path / "l.zarr"],
                    tmp_path / "l.zarr")
    assert np.array_equal(command, expected[0]) and np.array_equal(stack, np.stack(expected))
