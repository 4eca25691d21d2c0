"""korvu stack and korvu.stack on a local cluster of two worker processes:
every image's result identical, bit for bit, to segmenting it alone in a
plain loop, whatever the input's kind, chunks or dtype; a clear refusal of
every bad input; and nothing left half-written after a failed task, Ctrl-C
or a killed worker."""

import errno
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import tifffile  # noqa: E402
import zarr  # noqa: E402
import psutil  # noqa: E402  (comes with distributed)
from distributed import Client, LocalCluster  # noqa: E402
from PIL import Image  # noqa: E402

import korvu  # noqa: E402
from korvu import stack  # noqa: E402
from korvu.cli import command as cli  # noqa: E402
from korvu.io import outputs  # noqa: E402
import command_runs  # noqa: E402

Q = 32.0


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      scheduler_kwargs={"dashboard": False}) as cluster:
        with Client(cluster) as client:
            yield client


def segmented_alone(images, q=Q, labels=False, **options):
    """The plain loop: each image segmented on its own by korvu.segment."""
    segmentations = [korvu.segment(image, q, **options) for image in images]
    return np.stack([s.labels if labels else s.mean_image() for s in segmentations])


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


def write_zarr(path, images, chunks=None, earlier_output=False):
    """A zarr array of `images`; with `earlier_output`, marked as a store that a run wrote."""
    path = path.with_suffix(".zarr")
    zarr.create_array(store=str(path), data=images, chunks=chunks or (1,) + images.shape[1:],
                      attributes=dict([outputs.MARK]) if earlier_output else {})
    return path


def write_npy(path, images):
    path = path.with_suffix(".npy")
    np.save(path, images)
    return path


def write_tiff(path, images):
    path = path.with_suffix(".tif")
    tifffile.imwrite(path, images)
    return path


def write_folder(suffix):
    def write(path, images):
        path.mkdir()
        for index, image in enumerate(images):
            name = path / f"frame_{index:03d}{suffix}"
            if suffix == ".png":
                Image.fromarray(image).save(name)
            else:
                tifffile.imwrite(name, image)
        return path
    return write


WRITERS = {"zarr": write_zarr, "npy": write_npy, "multi-page tiff": write_tiff,
           "png folder": write_folder(".png"), "tiff folder": write_folder(".tif")}


def korvu_stack(client, source, out, *options):
    """Runs korvu stack on the test's cluster (on threads for client None),
    writing the region means unless told --labels; its exit status."""
    where = [] if client is None else ["--scheduler", client.scheduler.address]
    what = [] if "--labels" in options else ["--means"]
    return cli.main(["stack", str(source), "-o", str(out), *where, "--no-figure", *what, *options])


def assert_identical(store, expected):
    result = zarr.open_array(str(store), mode="r")
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert result.chunks == (1,) + expected.shape[1:]
    assert np.array_equal(result[...], expected)


def names_in(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("stack_name, kind", [
    ("u8 frames", "zarr"), ("u16 frames", "zarr"), ("u8 volumes", "zarr"),
    ("u8 frames", "npy"), ("u8 volumes", "npy"),
    ("u16 frames", "multi-page tiff"), ("u8 volumes", "multi-page tiff"),
    ("u8 frames", "png folder"), ("u16 frames", "png folder"), ("u16 frames", "tiff folder"),
])
def test_every_input_kind_gives_the_plain_loop_result(client, tmp_path, stack_name, kind):
    images = STACKS[stack_name]
    source = WRITERS[kind](tmp_path / "stack", images)
    assert korvu_stack(client, source, tmp_path / "means.zarr") == 0
    assert_identical(tmp_path / "means.zarr", segmented_alone(images))
    assert zarr.open_array(str(tmp_path / "means.zarr")).attrs["Q"] == Q


@pytest.mark.parametrize("chunks", [(1, 12, 16), (2, 24, 31), (5, 7, 31)],
                         ids=["quarters of images", "two images and one", "strips of five images"])
def test_chunks_across_images_are_made_whole(client, tmp_path, capsys, chunks):
    images = STACKS["u8 frames"]
    assert korvu_stack(client, write_zarr(tmp_path / "stack", images, chunks), tmp_path / "means.zarr") == 0
    assert_identical(tmp_path / "means.zarr", segmented_alone(images))
    assert "rechunked to one whole image per chunk" in capsys.readouterr().out


def test_map_blocks_recipe_and_its_refusal_of_partial_images(client, tmp_path):
    images = STACKS["u8 frames"]
    frames = da.from_zarr(str(write_zarr(tmp_path / "frames", images, (2, 12, 31)))).rechunk({0: 1, 1: -1, 2: -1})
    frames.map_blocks(stack.segment_images, q=Q, dtype=frames.dtype).to_zarr(str(tmp_path / "means.zarr"))
    assert np.array_equal(zarr.open_array(str(tmp_path / "means.zarr"), mode="r")[...], segmented_alone(images))

    volumes = da.from_array(STACKS["u8 volumes"], chunks=(2, 6, 10, 13))  # blocks of two whole volumes and one
    means = volumes.map_blocks(stack.segment_images, q=Q, dtype=volumes.dtype).compute()
    assert np.array_equal(means, segmented_alone(STACKS["u8 volumes"]))
    with pytest.raises(ValueError, match=r"holds only part of each image of shape \(6, 10, 13\); rechunk"):
        volumes.rechunk((1, 3, 10, 13)).map_blocks(stack.segment_images, q=Q, dtype=volumes.dtype).compute()


U16 = STACKS["u16 frames"]
FLOATS = np.array([[[-1.0, 0.0], [0.5, 1.0]], [[0.25, 0.25], [-0.5, 0.75]]])


@pytest.mark.parametrize("values, options, alone", [
    (U16.astype(np.int32), [], {}),
    ((U16 // 2).astype(np.int16) - 9000, [], {}),
    (STACKS["u8 frames"] > 100, [], {}),
    (U16.astype(np.int64) - 2**31, [], {}),
    (FLOATS, ["--rescale"], {}),
    (FLOATS, ["--value-range", "-2", "1.5"], {"value_range": (-2, 1.5)}),
    (FLOATS, [], {"value_range": (-1, 1)}),
    ((FLOATS + 1) / 2, [], {}),
    (U16.astype(np.int64) * 2**20, ["--rescale"], {}),
    (U16 // 16, ["--levels", "4096"], {"levels": 4096}),
    (STACKS["u8 volumes"], ["--labels"], {"labels": True}),
], ids=["int32", "negative int16", "bool", "int64 fits 32 bits", "floats rescaled", "floats in a range",
        "floats in -1 to 1", "floats in 0 to 1", "int64 rescaled", "12-bit levels", "labels"])
@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "threads"])
def test_dtypes_and_options_give_what_each_image_gives_alone(client, tmp_path, values, options, alone, on_cluster):
    assert korvu_stack(client if on_cluster else None, write_npy(tmp_path / "stack", values), tmp_path / "out.zarr",
                       *options) == 0
    if "--rescale" in options:  # the stack's own range, of the values as floats
        values = values.astype(np.float64)
        alone = {"value_range": (values.min(), values.max())}
    assert_identical(tmp_path / "out.zarr", segmented_alone(values, **alone))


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
    pytest.param(write_garbage(".txt"), [], r"expected a PNG, a TIFF, a \.npy file, a zarr array or a folder", id="unknown kind"),
    pytest.param(write_group, [], r"a zarr group, not an array; give the path of one of its arrays \(frames\)",
                 id="zarr group"),
    pytest.param(lambda path: write_npy(path, STACKS["u8 frames"][0]), [],
                 r"shape 24 x 31; expected a stack of 2D images \(T, H, W\) or of 3D volumes", id="one 2D image"),
    pytest.param(lambda path: write_npy(path, STACKS["u8 frames"].astype(np.float32)), [],
                 r"float32 input: a float32 stack without --value-range must hold values in \[0, 1\] or \[-1, 1\]"
                 r".* holds 0 to 2\d\d; .*--value-range 0 2\d\d, or rescale", id="floats"),
    pytest.param(lambda path: write_npy(path, np.array([[[-3, 2**40]]], np.int64)), [],
                 r"int64 input: values from -3 to 1099511627776 do not fit 32 bits; rescale", id="wide integers"),
    pytest.param(lambda path: write_npy(path, np.array([[[0, 300]]], np.uint16)), ["--levels", "256"],
                 r"levels|256", id="values above the levels"),
    pytest.param(lambda path: write_npy(path, STACKS["u8 frames"]), ["--regions", "745"],
                 r"stack\.npy: each image: --regions must lie in 1 \.\.\. 744 \(the pixels segmented\), got 745",
                 id="regions above the pixels"),
    pytest.param(lambda path: write_npy(path, np.array([[[0.0, np.nan]]])), ["--rescale"],
                 r"NaN or infinite", id="nan"),
    pytest.param(lambda path: write_npy(path, np.ones((1, 2, 2), np.complex64)), ["--rescale"],
                 r"stack\.npy: korvu segments integer, bool and float images; got dtype complex64", id="complex"),
    pytest.param(lambda path: (path.mkdir(), path)[1], [], r"no PNG or TIFF images in this folder", id="empty folder"),
    pytest.param(write_folder_of_shapes, [],
                 r"images of different shapes: frame_000\.png is 24 x 31, frame_002\.png is 20 x 31",
                 id="folder of shapes"),
    pytest.param(write_folder_of_depths, [],
                 r"images of different types: frame_000\.png is 24 x 31 uint8, frame_002\.png is 24 x 31 uint16",
                 id="folder of depths"),
]


@pytest.mark.parametrize("write, options, message", BAD_INPUTS)
@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "threads"])
def test_bad_input_is_refused_with_its_reason(client, tmp_path, capsys, write, options, message, on_cluster):
    source = write(tmp_path / "stack")
    assert korvu_stack(client if on_cluster else None, source, tmp_path / "means.zarr", *options) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("korvu: error: ")
    assert re.search(message, line)
    assert names_in(tmp_path) == [source.name] * source.exists()


@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "threads"])
def test_labels_are_written_beside_the_input_by_default_and_no_bar_goes_into_a_pipe(client, tmp_path, capsys,
                                                                                    monkeypatch, on_cluster):
    from korvu import _progressbar as progressbar

    monkeypatch.setattr(progressbar, "DELAY", 0.0)
    source = write_npy(tmp_path / "frames", STACKS["u8 frames"])
    where = ["--scheduler", client.scheduler.address] if on_cluster else []
    assert cli.main(["stack", str(source), *where]) == 0
    assert_identical(tmp_path / "frames_labels.zarr", segmented_alone(STACKS["u8 frames"], labels=True))
    assert names_in(tmp_path) == ["frames.npy", "frames_labels.png", "frames_labels.zarr"]
    out, err = capsys.readouterr()
    assert "\r" not in out + err and "[#" not in out + err
    assert out.splitlines()[-2].endswith(f"wrote {tmp_path / 'frames_labels.zarr'}")


@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "threads"])
def test_regions_chooses_the_q_of_each_image_and_writes_them_beside_the_store(client, tmp_path, on_cluster):
    images = STACKS["u16 frames"]
    source = write_npy(tmp_path / "frames", images)
    where = ["--scheduler", client.scheduler.address] if on_cluster else []
    assert cli.main(["stack", str(source), "--regions", "12", "--quiet", *where]) == 0
    alone = [korvu.segment(image, regions=12) for image in images]
    assert_identical(tmp_path / "frames_labels.zarr", np.stack([s.labels for s in alone]))
    rows = (tmp_path / "frames_labels_q.csv").read_text().splitlines()
    assert rows == ["image,q,regions"] + [f"{i},{s.q!r},{s.n_regions}" for i, s in enumerate(alone)]
    attributes = zarr.open_array(str(tmp_path / "frames_labels.zarr")).attrs
    assert (attributes["regions"], attributes["Q"]) == (12, [s.q for s in alone])
    assert names_in(tmp_path) == ["frames.npy", "frames_labels.png", "frames_labels.zarr", "frames_labels_q.csv"]


def test_the_former_out_option_still_names_the_store_with_a_note(tmp_path, capsys):
    source = write_npy(tmp_path / "frames", STACKS["u8 frames"])
    assert cli.main(["stack", str(source), "--out", str(tmp_path / "old.zarr"), "--no-figure"]) == 0
    assert_identical(tmp_path / "old.zarr", segmented_alone(STACKS["u8 frames"], labels=True))
    assert capsys.readouterr().err == "korvu: note: --out is now -o/--output\n"


@pytest.mark.parametrize("existing", ["means.zarr", "means.png", "means_q.csv"])
def test_existing_outputs_are_kept_unless_overwrite(client, tmp_path, capsys, existing):
    source = write_npy(tmp_path / "stack", STACKS["u8 frames"])
    out = tmp_path / "means.zarr"
    (tmp_path / existing).mkdir()
    (tmp_path / existing / "keep").write_text("the user's")
    options = ["--scheduler", client.scheduler.address, "-o", str(out), "--regions", "12"]
    assert cli.main(["stack", str(source), *options]) == 1
    assert f"{existing} already exists; pass --overwrite to replace" in capsys.readouterr().err
    assert (tmp_path / existing / "keep").read_text() == "the user's"


def test_overwrite_replaces_the_store_and_the_figure_but_never_the_input(client, tmp_path, capsys):
    source = write_npy(tmp_path / "stack", STACKS["u8 frames"])
    out = write_zarr(tmp_path / "means", STACKS["u16 frames"], earlier_output=True)
    Image.fromarray(STACKS["u8 frames"][0]).save(out.with_suffix(".png"))
    assert cli.main(["stack", str(source), "-o", str(out), "--scheduler", client.scheduler.address,
                     "--means", "--overwrite"]) == 0
    assert_identical(out, segmented_alone(STACKS["u8 frames"]))
    assert out.with_suffix(".png").read_bytes().startswith(b"\x89PNG")
    assert names_in(tmp_path) == ["means.png", "means.zarr", "stack.npy"]
    assert korvu_stack(client, source, source, "--overwrite") == 1
    assert "the output would replace the input" in capsys.readouterr().err


@pytest.mark.parametrize("exchange", [True, False], ids=["swapped", "moved aside"])
def test_the_earlier_store_stays_if_the_new_one_cannot_take_its_place(client, tmp_path, monkeypatch, exchange):
    out = write_zarr(tmp_path / "means", STACKS["u8 frames"], earlier_output=True)
    rename = os.rename

    def failing_rename(source, target, *args):
        if outputs.PARTIAL in str(source):
            raise PermissionError(f"cannot rename {source}")
        return rename(source, target)

    def failing_renameat2(source, target, flags):
        if exchange:
            raise PermissionError(13, f"cannot rename {source}")
        raise OSError(errno.EINVAL, "not on this file system")

    monkeypatch.setattr(os, "rename", failing_rename)
    monkeypatch.setattr(outputs, "_renameat2", failing_renameat2)
    with pytest.raises(PermissionError):
        stack.segment_to_zarr(client, da.from_array(STACKS["u16 frames"], chunks=(1, 24, 31)), out, overwrite=True)
    monkeypatch.undo()
    assert_identical(out, STACKS["u8 frames"])
    assert names_in(tmp_path) == ["means.zarr"]


THREADS_DRIVER = """
import sys
from korvu.cli import command as cli
status = cli.main(["stack", sys.argv[1], "-o", sys.argv[2], "--means", "--quiet"])
print(status, sorted({name.split(".")[0] for name in sys.modules} & {"dask", "distributed", "scipy"}))
"""


def test_the_thread_path_imports_no_dask_and_stores_what_zarr_would(tmp_path):
    images = STACKS["u8 frames"].copy()
    images[2] = 0  # its means are all the fill value: zarr stores no chunk for it, and reads it back as 0
    source, out = write_npy(tmp_path / "stack", images), tmp_path / "means.zarr"
    run = subprocess.run([sys.executable, "-c", THREADS_DRIVER, str(source), str(out)], capture_output=True,
                         text=True, check=True)
    assert run.stdout.split() == ["0", "[]"], run.stderr
    assert_identical(out, segmented_alone(images))
    assert sorted(os.listdir(out / "c")) == ["0", "1", "3", "4"]
    assert out.with_suffix(".png").read_bytes().startswith(b"\x89PNG")


def test_a_store_that_cannot_be_created_leaves_nothing(tmp_path):
    with pytest.raises(TypeError, match="JSON"):  # fails before any task: no client needed
        stack.segment_to_zarr(None, da.from_array(STACKS["u8 frames"], chunks=(1, 24, 31)), tmp_path / "means.zarr",
                              attributes={"source": object()})
    assert names_in(tmp_path) == []


def test_the_local_cluster_is_closed_when_its_client_cannot_be_made(monkeypatch):
    import distributed

    clusters = []

    class RecordedCluster(distributed.LocalCluster):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            clusters.append(self)

    def failing_client(*args, **kwargs):
        raise OSError("no client today")

    monkeypatch.setattr(distributed, "LocalCluster", RecordedCluster)
    monkeypatch.setattr(distributed, "Client", failing_client)
    with pytest.raises(OSError, match="no client today"):
        with stack.dask_client(workers=1):
            pass
    (cluster,) = clusters
    assert cluster.status.name == "closed"


# ---------------------------------------------------------------- no debris


def slowly(block):
    time.sleep(0.02)
    return block


def slow_image(index, seconds):
    time.sleep(seconds)
    return STACKS["u8 frames"][index % 5]


def failing_image():
    raise OSError("the disk went away")


def test_a_failed_task_waits_for_the_running_ones_before_removing_the_store(client, tmp_path):
    """The failure comes while the other worker is still in the middle of a
    task that will write a chunk: the store may only be removed after it."""
    reads = [dask.delayed(failing_image)()] + [dask.delayed(slow_image)(i, 0.6) for i in range(1, 4)]
    images = da.stack([da.from_delayed(r, (24, 31), np.uint8) for r in reads])
    out = write_zarr(tmp_path / "means", STACKS["u16 frames"], earlier_output=True)
    with pytest.raises(OSError, match="the disk went away"):
        stack.segment_to_zarr(client, images, out, overwrite=True)
    time.sleep(0.8)  # what a task still running would write appears by now
    assert names_in(tmp_path) == ["means.zarr"]
    assert_identical(out, STACKS["u16 frames"])


def test_a_corrupt_chunk_fails_the_run_and_leaves_the_earlier_output_alone(client, tmp_path, capsys):
    frames = make_stack(np.uint8, (40, 256, 256))  # tasks long enough to be running when chunk 3 fails
    source = write_zarr(tmp_path / "stack", frames)
    (chunk,) = [p for p in (source / "c" / "3").rglob("*") if p.is_file()]  # the fourth frame's chunk
    chunk.write_bytes(b"garbage")
    out = write_zarr(tmp_path / "means", STACKS["u16 frames"], earlier_output=True)
    assert korvu_stack(client, source, out, "--overwrite") == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("korvu: error: ")
    time.sleep(0.3)
    assert names_in(tmp_path) == ["means.zarr", "stack.zarr"]
    assert_identical(out, STACKS["u16 frames"])


def worker_processes(command):
    """The live dask worker processes that the command's local cluster started."""
    workers = []
    for child in psutil.Process(command.pid).children():
        try:
            if child.status() != psutil.STATUS_ZOMBIE and "spawn_main" in " ".join(child.cmdline()):
                workers.append(child)
        except psutil.Error:  # ended meanwhile
            pass
    return workers


@pytest.mark.parametrize("signum", command_runs.STOPPING, ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("moment", ["workers starting", "a replacement starting"])
def test_a_signal_to_every_process_while_workers_start_ends_the_run_cleanly(tmp_path, moment, signum):
    """A terminal's Ctrl-C, or `timeout`'s SIGTERM, reaches every process of
    the command, the worker processes too, also while they are still
    importing: when the cluster starts, or when one replaces a killed
    worker. None prints a traceback; the run ends with 128 + the signal's
    number and no debris."""
    frames = np.concatenate([make_stack(np.uint8, (8, 256, 256), seed=s) for s in range(2)])
    source = write_npy(tmp_path / "stack", frames)
    out = write_zarr(tmp_path / "means", STACKS["u16 frames"], earlier_output=True)
    marker = tmp_path.parent / f"{tmp_path.name}-held"
    command = command_runs.start(["stack", source, "-o", out, "--overwrite", "--workers", "2", "--no-figure"],
                                 hold="computing", marker=marker)
    if moment == "workers starting":
        command_runs.wait_until(lambda: worker_processes(command), command, "a worker process started")
    else:
        command_runs.held(command, marker)
        first = worker_processes(command)
        first[0].kill()
        command_runs.wait_until(lambda: set(worker_processes(command)) - set(first), command,
                                "the killed worker was replaced")
    os.killpg(command.pid, signum)
    marker.unlink(missing_ok=True)
    status, err = command_runs.finish(command)
    assert status == 128 + signum, err
    assert err.splitlines()[-1] in ("korvu: interrupted", "korvu: terminated") and "Traceback" not in err
    assert names_in(tmp_path) == ["means.zarr", "stack.npy"]
    assert_identical(out, STACKS["u16 frames"])


def test_a_killed_worker_does_not_change_the_results(client, tmp_path):
    frames = np.concatenate([make_stack(np.uint8, (8, 128, 128), seed=s) for s in range(8)])
    images = da.from_array(frames, chunks=(1, 128, 128)).map_blocks(slowly)
    out = tmp_path / "means.zarr"
    victim = next(iter(client.run(os.getpid).values()))

    def kill_when_started():
        while not list(tmp_path.glob(f"means.zarr{outputs.PARTIAL}*/c/*")):
            time.sleep(0.005)
        os.kill(victim, signal.SIGKILL)

    killer = threading.Thread(target=kill_when_started)
    killer.start()
    stack.segment_to_zarr(client, images, out)
    killer.join()
    assert victim not in client.run(os.getpid).values()
    assert_identical(out, segmented_alone(frames))


def scheduler_address(scheduler_file):
    """The address in a dask scheduler file, once it is written whole; else None."""
    try:
        return json.loads(scheduler_file.read_text())["address"]
    except (OSError, ValueError, KeyError):
        return None


def test_a_lost_scheduler_is_said_in_one_line_and_no_worker_writes_after_the_run(tmp_path):
    """The scheduler is killed while a worker is about to write an image's
    results; the worker, which the command can no longer reach, goes on,
    and writes nothing once the command has removed its partial store."""
    folder = tmp_path / "run"
    folder.mkdir()
    source = write_npy(folder / "stack", make_stack(np.uint8, (6, 64, 64)))
    scheduler_file = tmp_path / "scheduler.json"
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", "0", "--no-dashboard", "--scheduler-file", str(scheduler_file)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        command_runs.wait_until(lambda: scheduler_address(scheduler_file), processes[0], "the scheduler started")
        address = scheduler_address(scheduler_file)
        worker_marker, command_marker = tmp_path / "worker held", tmp_path / "command held"
        processes.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads",
                                           "1", "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          env={**os.environ, "KORVU_HOLD_AT": f"storing:{worker_marker}"}))
        command = command_runs.start(["stack", source, "-o", folder / "out.zarr", "--scheduler", address,
                                      "--no-figure"], hold="computing", marker=command_marker)
        command_runs.held(command, command_marker)
        command_marker.unlink()
        command_runs.wait_until(worker_marker.exists, command, "a worker was about to write")
        processes[0].kill()
        status, err = command_runs.finish(command)
        assert status == 1
        (line,) = err.splitlines()
        assert line.startswith(f"korvu: error: lost the dask scheduler at {address} during the run")
        assert names_in(folder) == ["stack.npy"]
        worker_marker.unlink()  # the worker writes its image now, or would
        time.sleep(1.0)
        assert names_in(folder) == ["stack.npy"]
    finally:
        for process in processes:
            process.kill()
            process.wait()
