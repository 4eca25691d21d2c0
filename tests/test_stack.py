"""examples/segment_stack.py on a local cluster of two worker processes: every
image's result identical, bit for bit, to segmenting it alone in a plain loop,
whatever the input's kind, chunks or dtype; and a clear refusal of every bad
input, with nothing left half-written."""

import sys
from pathlib import Path

import numpy as np
import pytest

for _module in ("dask.array", "distributed", "zarr", "tifffile", "PIL", "skimage", "matplotlib", "tqdm"):
    pytest.importorskip(_module)

# On the path before the cluster starts, so that its worker processes can
# import the example's functions too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import dask.array as da  # noqa: E402
import tifffile  # noqa: E402
import zarr  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from PIL import Image  # noqa: E402

import korvu_srm  # noqa: E402
from segment_stack import main, segment_images  # noqa: E402

Q = 32.0


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            yield client


def segmented_alone(stack, q=Q):
    """The plain loop: each image of the stack segmented on its own by the module."""
    results = []
    for image in stack:
        segmenter = getattr(korvu_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}")(image, q)
        segmenter.segment()
        results.append(segmenter.get_result())
    return np.stack(results)


def make_stack(dtype, shape, seed=0):
    """Smooth blobs with noise, spread over the dtype's range: many regions of many sizes."""
    rng = np.random.default_rng(seed)
    coarse = rng.uniform(0, 1, (shape[0],) + tuple(-(-s // 4) for s in shape[1:]))
    smooth = coarse.repeat(4, 1).repeat(4, 2)
    if len(shape) == 4:
        smooth = smooth.repeat(4, 3)
    smooth = smooth[tuple(slice(0, s) for s in shape)]
    top = np.iinfo(dtype).max
    return np.clip((0.8 * smooth + rng.normal(0, 0.05, shape)) * top, 0, top).astype(dtype)


STACKS = {
    "u8 frames": make_stack(np.uint8, (5, 24, 31)),
    "u16 frames": make_stack(np.uint16, (5, 24, 31), seed=1),
    "u8 volumes": make_stack(np.uint8, (3, 6, 10, 13), seed=2),
}


def write_zarr(path, stack, chunks=None):
    path = path.with_suffix(".zarr")
    zarr.create_array(store=str(path), data=stack, chunks=chunks or (1,) + stack.shape[1:])
    return path


def write_npy(path, stack):
    path = path.with_suffix(".npy")
    np.save(path, stack)
    return path


def write_tiff(path, stack):
    path = path.with_suffix(".tif")
    tifffile.imwrite(path, stack)
    return path


def write_folder(suffix):
    def write(path, stack):
        path.mkdir()
        for index, image in enumerate(stack):
            name = path / f"frame_{index:03d}{suffix}"
            if suffix == ".png":
                Image.fromarray(image).save(name)
            else:
                tifffile.imwrite(name, image)
        return path
    return write


WRITERS = {"zarr": write_zarr, "npy": write_npy, "multi-page tiff": write_tiff,
           "png folder": write_folder(".png"), "tiff folder": write_folder(".tif")}


def segment(client, source, out, *options):
    main([str(source), "--out", str(out), "--scheduler", client.scheduler.address, *options])
    return zarr.open_array(str(out), mode="r")


def assert_identical(result, expected):
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert result.chunks == (1,) + expected.shape[1:]
    assert np.array_equal(result[...], expected)


@pytest.mark.parametrize("stack_name, kind", [
    ("u8 frames", "zarr"), ("u16 frames", "zarr"), ("u8 volumes", "zarr"),
    ("u8 frames", "npy"), ("u8 volumes", "npy"),
    ("u16 frames", "multi-page tiff"), ("u8 volumes", "multi-page tiff"),
    ("u8 frames", "png folder"), ("u16 frames", "png folder"), ("u16 frames", "tiff folder"),
])
def test_every_input_kind_gives_the_plain_loop_result(client, tmp_path, stack_name, kind):
    stack = STACKS[stack_name]
    source = WRITERS[kind](tmp_path / "stack", stack)
    result = segment(client, source, tmp_path / "means.zarr")
    assert_identical(result, segmented_alone(stack))
    assert result.attrs["Q"] == Q
    assert (tmp_path / "means.png").stat().st_size > 0


@pytest.mark.parametrize("chunks", [(1, 12, 16), (2, 24, 31), (5, 7, 31)],
                         ids=["quarters of images", "two images and one", "strips of five images"])
def test_chunks_across_images_are_made_whole(client, tmp_path, capsys, chunks):
    stack = STACKS["u8 frames"]
    result = segment(client, write_zarr(tmp_path / "stack", stack, chunks), tmp_path / "means.zarr")
    assert_identical(result, segmented_alone(stack))
    assert "rechunked to one whole image per chunk" in capsys.readouterr().out


def test_map_blocks_recipe_and_its_refusal_of_partial_images(client, tmp_path):
    stack = STACKS["u8 frames"]
    frames = da.from_zarr(str(write_zarr(tmp_path / "frames", stack, (2, 12, 31)))).rechunk({0: 1, 1: -1, 2: -1})
    frames.map_blocks(segment_images, q=Q, dtype=frames.dtype).to_zarr(str(tmp_path / "means.zarr"))
    assert np.array_equal(zarr.open_array(str(tmp_path / "means.zarr"), mode="r")[...], segmented_alone(stack))

    volumes = da.from_array(STACKS["u8 volumes"], chunks=(2, 6, 10, 13))  # blocks of two whole volumes and one
    means = volumes.map_blocks(segment_images, q=Q, dtype=volumes.dtype).compute()
    assert np.array_equal(means, segmented_alone(STACKS["u8 volumes"]))
    with pytest.raises(ValueError, match=r"holds only part of each image of shape \(6, 10, 13\); rechunk"):
        volumes.rechunk((1, 3, 10, 13)).map_blocks(segment_images, q=Q, dtype=volumes.dtype).compute()


@pytest.mark.parametrize("values, options, expected", [
    (STACKS["u16 frames"].astype(np.int32), [], STACKS["u16 frames"].astype(np.uint32)),
    ((STACKS["u16 frames"] // 2).astype(np.int16), [], (STACKS["u16 frames"] // 2).astype(np.uint16)),
    (STACKS["u8 frames"] > 100, [], (STACKS["u8 frames"] > 100).astype(np.uint8)),
    (np.array([[[-1.0, 0.0], [0.5, 1.0]]]), ["--rescale"], np.array([[[0, 32768], [49151, 65535]]], np.uint16)),
    (np.array([[[-2, 0], [-1, 2]]], np.int8), ["--rescale"], np.array([[[0, 128], [64, 255]]], np.uint8)),
], ids=["int32 fits uint32", "int16 fits uint16", "bool", "floats rescaled", "negative int8 rescaled"])
def test_other_dtypes_are_converted_as_documented(client, tmp_path, values, options, expected):
    result = segment(client, write_npy(tmp_path / "stack", values), tmp_path / "means.zarr", *options)
    assert_identical(result, segmented_alone(expected))


def write_garbage(suffix):
    def write(path):
        path = path.with_suffix(suffix)
        path.write_bytes(b"not an image at all")
        return path
    return write


def write_folder_of_shapes(path):
    write_folder(".png")(path, STACKS["u8 frames"][:2])
    Image.fromarray(STACKS["u8 frames"][0, :20]).save(path / "frame_002.png")
    return path


def write_folder_of_depths(path):
    write_folder(".png")(path, STACKS["u8 frames"][:2])
    Image.fromarray(STACKS["u16 frames"][0]).save(path / "frame_002.png")
    return path


def write_group(path):
    group = zarr.open_group(str(path.with_suffix(".zarr")), mode="w")
    group.create_array("frames", data=STACKS["u8 frames"])
    return path.with_suffix(".zarr")


BAD_INPUTS = [
    pytest.param(lambda path: path / "absent.zarr", [], r"absent\.zarr: no such file or folder", id="missing"),
    pytest.param(write_garbage(".tif"), [], r"stack\.tif: cannot read it as a TIFF", id="unreadable tiff"),
    pytest.param(write_garbage(".npy"), [], r"stack\.npy: cannot read it as a \.npy file", id="unreadable npy"),
    pytest.param(write_garbage(".zarr"), [], r"stack\.zarr: cannot open it as a zarr array", id="unreadable zarr"),
    pytest.param(write_garbage(".txt"), [], r"expected a zarr array, a multi-page TIFF, a folder", id="unknown kind"),
    pytest.param(write_group, [], r"a zarr group, not an array; give the path of one of its arrays \(frames\)",
                 id="zarr group"),
    pytest.param(lambda path: write_npy(path, STACKS["u8 frames"][0]), [],
                 r"shape 24 x 31; expected a stack of 2D images \(T, H, W\) or of 3D volumes", id="one 2D image"),
    pytest.param(lambda path: write_npy(path, STACKS["u8 frames"].astype(np.float32)), [],
                 r"float32 input: .* pass --rescale", id="floats"),
    pytest.param(lambda path: write_npy(path, np.array([[[-3, 7]]], np.int16)), [],
                 r"int16 input: values from -3 to 7 do not fit uint16; pass --rescale", id="negative integers"),
    pytest.param(lambda path: write_npy(path, np.array([[[0.0, np.nan]]])), ["--rescale"],
                 r"NaN or infinite", id="nan"),
    pytest.param(lambda path: write_npy(path, np.ones((1, 2, 2), np.complex64)), ["--rescale"],
                 r"complex64 input: korvu_srm segments grey levels", id="complex"),
    pytest.param(lambda path: (path.mkdir(), path)[1], [], r"no PNG or TIFF images in this folder", id="empty folder"),
    pytest.param(write_folder_of_shapes, [],
                 r"images of different shapes: frame_000\.png is 24 x 31, frame_002\.png is 20 x 31",
                 id="folder of shapes"),
    pytest.param(write_folder_of_depths, [],
                 r"segmentation failed, nothing written to .*means\.zarr: .*frame_002\.png: 24 x 31 uint16 "
                 r"once read, while the folder's first image is 24 x 31 uint8", id="folder of depths"),
]


@pytest.mark.parametrize("write, options, message", BAD_INPUTS)
def test_bad_input_is_refused_with_its_reason(client, tmp_path, write, options, message):
    source = write(tmp_path / "stack")
    out = tmp_path / "means.zarr"
    with pytest.raises(SystemExit, match=message):
        segment(client, source, out, *options)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name] * source.exists())


def test_existing_output_is_kept_unless_overwrite(client, tmp_path):
    source = write_npy(tmp_path / "stack", STACKS["u8 frames"])
    out = tmp_path / "means.zarr"
    out.mkdir()
    (out / "keep").write_text("the user's")
    with pytest.raises(SystemExit, match=r"means\.zarr already exists; pass --overwrite to replace it"):
        segment(client, source, out)
    assert (out / "keep").read_text() == "the user's"
    assert_identical(segment(client, source, out, "--overwrite"), segmented_alone(STACKS["u8 frames"]))
    with pytest.raises(SystemExit, match=r"the output would replace the input"):
        segment(client, source, source, "--overwrite")
