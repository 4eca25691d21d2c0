"""korvu.io.readers, the one reader of korvu segment and korvu stack: colour at
full depth wherever the file keeps its samples, every series of a TIFF, the
declared size held against the memory before decoding, and damaged files
refused by name in the reader's own words."""

import io
import json
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
import tifffile
import zarr
from PIL import Image

from korvu.io import readers
from korvu.stack import open_image_stack, open_stack, read_image

def png_bytes(pixels, width=None, height=None):
    """A PNG of `pixels` (8 or 16 bits, grey, grey and alpha, RGB or RGBA,
    samples last), its rows filtered by turns with None, Sub and Up so that
    the decoder must undo each; `width` and `height` may declare another size."""
    samples = pixels.shape[2] if pixels.ndim == 3 else 1
    depth = pixels.dtype.itemsize * 8
    rows = pixels.astype(f">u{pixels.dtype.itemsize}").reshape(pixels.shape[0], -1).view(np.uint8)
    step = samples * pixels.dtype.itemsize
    previous = np.zeros_like(rows[0])
    filtered = []
    for index, row in enumerate(rows):
        kind = index % 3
        if kind == 1:
            row = row - np.concatenate([np.zeros(step, np.uint8), row[:-step]])
        elif kind == 2:
            row = row - previous
        filtered.append(bytes([kind]) + row.tobytes())
        previous = rows[index]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width or pixels.shape[1], height or pixels.shape[0], depth,
                         {1: 0, 2: 4, 3: 2, 4: 6}[samples], 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(filtered)))
            + chunk(b"IEND", b""))


RNG = np.random.default_rng(3)
RGB8 = RNG.integers(0, 256, (12, 17, 3), dtype=np.uint8)
RGB16 = RNG.integers(0, 65536, (12, 17, 3), dtype=np.uint16)  # the low bytes matter
GREY16 = RNG.integers(0, 65536, (12, 17), dtype=np.uint16)
ALPHA8 = RNG.integers(0, 256, (12, 17), dtype=np.uint8)


def png_rgba8(path):
    Image.fromarray(np.dstack([RGB8, ALPHA8]), "RGBA").save(path)


def png_grey_alpha(path):
    Image.fromarray(np.dstack([RGB8[..., 0], ALPHA8]), "LA").save(path)


def png_palette(path):
    Image.fromarray(RGB8).quantize(16).save(path)


# name: (writer, the pixels read: samples last, alpha dropped, full depth)
FILES = {
    "rgb 8-bit.png": (lambda p: Image.fromarray(RGB8).save(p), RGB8),
    "rgb 16-bit.png": (lambda p: p.write_bytes(png_bytes(RGB16)), RGB16),
    "rgba 16-bit.png": (lambda p: p.write_bytes(png_bytes(np.dstack([RGB16, GREY16]))), RGB16),
    "rgba 8-bit.png": (png_rgba8, RGB8),
    "grey and alpha.png": (png_grey_alpha, RGB8[..., 0]),
    "grey and alpha 16-bit.png": (lambda p: p.write_bytes(png_bytes(np.dstack([GREY16, RGB16[..., 0]]))), GREY16),
    "grey 16-bit.png": (lambda p: p.write_bytes(png_bytes(GREY16)), GREY16),
    "grey 1-bit.png": (lambda p: Image.fromarray(RGB8[..., 0] > 127).save(p), RGB8[..., 0] > 127),
    "palette.png": (png_palette, np.asarray(Image.fromarray(RGB8).quantize(16).convert("RGB"))),
    "planar rgb 16-bit.tif": (lambda p: tifffile.imwrite(p, np.moveaxis(RGB16, -1, 0), photometric="rgb",
                                                         planarconfig="separate"), RGB16),
    "interleaved rgb 16-bit.tif": (lambda p: tifffile.imwrite(p, RGB16, photometric="rgb"), RGB16),
    "rgba.tif": (lambda p: tifffile.imwrite(p, np.dstack([RGB8, ALPHA8]), photometric="rgb",
                                            extrasamples=["unassalpha"]), RGB8),
    "grey and alpha.tif": (lambda p: tifffile.imwrite(p, np.dstack([RGB8[..., 0], ALPHA8]),
                                                      photometric="minisblack", extrasamples=["unassalpha"]),
                           RGB8[..., 0]),
}


@pytest.mark.parametrize("name", list(FILES))
def test_files_are_read_at_full_depth_with_their_samples_last_and_alpha_dropped(tmp_path, name):
    write, expected = FILES[name]
    write(tmp_path / name)
    told = []
    pixels, found = readers.read_array(tmp_path / name, say=told.append)
    assert pixels.dtype == expected.dtype and np.array_equal(pixels, expected)
    assert found.samples == (expected.shape[-1] if expected.ndim == 3 else 1)
    assert (len(told) == 1 and "alpha channel is dropped" in told[0]) == ("alpha" in name or "rgba" in name)


@pytest.mark.parametrize("name", ["planar rgb 16-bit.tif", "interleaved rgb 16-bit.tif", "rgba 8-bit.png"])
def test_the_stack_reads_a_colour_file_as_segment_does(tmp_path, name):
    write, expected = FILES[name]
    write(tmp_path / name)
    frames = open_stack(tmp_path / name, colour=True).compute()
    assert frames.shape == (1,) + expected.shape and np.array_equal(frames[0], expected)
    grey = open_stack(tmp_path / name).compute()
    assert np.array_equal(grey[0], readers.to_grey(expected, 3))


def write_series(path, shapes):
    with tifffile.TiffWriter(path) as tif:
        for index, shape in enumerate(shapes):
            tif.write(np.full(shape, index, np.uint8))


def test_every_series_of_a_tiff_is_read_as_a_stack_or_refused(tmp_path):
    write_series(tmp_path / "three.tif", [(6, 7)] * 3)
    pixels, _ = readers.read_array(tmp_path / "three.tif")
    assert pixels.shape == (3, 6, 7) and list(pixels[:, 0, 0]) == [0, 1, 2]
    frames = open_stack(tmp_path / "three.tif").compute()
    assert np.array_equal(frames, pixels)

    write_series(tmp_path / "odd.tif", [(6, 7), (6, 7), (5, 7)])
    with pytest.raises(ValueError, match=r"odd\.tif: 3 series of different shapes or types \(series 0: 6 x 7 "
                                         r"uint8, series 1: 6 x 7 uint8, series 2: 5 x 7 uint8\)"):
        readers.read_array(tmp_path / "odd.tif")


def test_volumes_of_a_multi_page_tiff_are_the_images_of_a_stack(tmp_path):
    volumes = RNG.integers(0, 256, (3, 4, 6, 7), dtype=np.uint8)
    tifffile.imwrite(tmp_path / "volumes.tif", volumes, photometric="minisblack")
    assert np.array_equal(open_stack(tmp_path / "volumes.tif").compute(), volumes)
    found = readers.stack_layout(tmp_path / "volumes.tif")
    assert np.array_equal(read_image(found.path, 2, found), volumes[2])


def test_the_pages_of_a_tiff_without_shape_metadata_are_looked_at_once_for_all_its_images(tmp_path, monkeypatch):
    """Without tifffile's shape metadata every page is looked at to find the
    series: once per image made reading a stack quadratic in its pages."""
    frames = RNG.integers(0, 256, (60, 4, 5), dtype=np.uint8)
    with tifffile.TiffWriter(tmp_path / "pages.tif") as tif:
        for frame in frames:
            tif.write(frame, metadata=None, contiguous=False)
    opened = []

    class CountedTiffFile(tifffile.TiffFile):
        def __init__(self, *args, **kwargs):
            opened.append(args[0])
            super().__init__(*args, **kwargs)
    monkeypatch.setattr(tifffile, "TiffFile", CountedTiffFile)
    images = open_image_stack(tmp_path / "pages.tif")
    assert np.array_equal(np.stack([images[index] for index in range(len(images))]), frames)
    assert len(opened) <= 2  # its layout, and the reading thread's one look; not one per image


CUT_SHORT_WHILE_READ = """
import os, sys, threading
import numpy as np
from korvu.stack import open_image_stack
path = sys.argv[1]
frames = np.random.default_rng(0).integers(0, 256, (8, 512, 512), np.uint8)
np.save(path, frames)
full = os.path.getsize(path)
images = open_image_stack(path)
stop = threading.Event()

def shorten_and_restore():
    while not stop.is_set():
        os.truncate(path, full - 3 * 512 * 512)
        os.truncate(path, full)
cutter = threading.Thread(target=shorten_and_restore)
cutter.start()
said = set()
try:
    for _ in range(300):
        try:
            image = images[7]
            assert image.shape == (512, 512)
        except ValueError as err:
            said.add(str(err).split(": ", 1)[1])
finally:
    stop.set()
    cutter.join()
print(sorted(said))
"""


def test_a_npy_stack_cut_short_while_it_is_read_gives_an_error_never_a_signal(tmp_path):
    """Its last image is read while another thread shortens the file and
    restores it, over and over: a memory-mapped read dies of SIGBUS."""
    done = subprocess.run([sys.executable, "-c", CUT_SHORT_WHILE_READ, str(tmp_path / "frames.npy")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert all("the .npy file is cut short" in said or "the .npy file was cut short while it was read" in said
               for said in eval(done.stdout))


def tiff_declaring(path, width, height):
    """A small deflate TIFF whose header declares width x height pixels."""
    tifffile.imwrite(path, np.zeros((64, 64), np.uint8), compression="zlib")
    with tifffile.TiffFile(path, mode="r+b") as tif:
        for tag, value in (("ImageWidth", width), ("ImageLength", height), ("RowsPerStrip", height)):
            tif.pages[0].tags[tag].overwrite(value)


def png_declaring(path, width, height):
    """A PNG header declaring width x height pixels, with almost no data."""
    path.write_bytes(png_bytes(np.zeros((1, 1), np.uint8), width, height))


@pytest.mark.parametrize("write", [tiff_declaring, png_declaring], ids=["deflate tiff", "png"])
def test_a_file_declaring_more_than_the_memory_holds_is_refused_before_decoding(tmp_path, monkeypatch, write):
    write(tmp_path / "bomb", 46000, 46000)
    path = tmp_path / ("bomb.tif" if write is tiff_declaring else "bomb.png")
    os.rename(tmp_path / "bomb", path)
    monkeypatch.setattr(readers, "available_memory", lambda: 8 * 10**9)
    with pytest.raises(readers.InputTooLarge, match=rf"{path.name}: 46000 x 46000 uint8 is 2,116,000,000 pixels; "
                                                    r"reading and segmenting it needs about 137\.5 GB, and 8\.0 GB is "
                                                    r"available; pass --max-pixels 2116000000 to try anyway"):
        readers.read_array(path)
    with pytest.raises(readers.InputTooLarge, match=r"is 2,116,000,000 pixels, more than --max-pixels 1,000,000"):
        readers.read_array(path, max_pixels=10**6)


def test_a_png_beyond_pillows_bomb_limit_is_read_when_allowed(tmp_path):
    big = np.zeros((9500, 9500), np.uint8)  # 90 MP: Pillow warns past 89 MP, refuses past 179 MP
    big[::97, ::89] = 7
    Image.fromarray(big).save(tmp_path / "big.png")
    pixels, _ = readers.read_array(tmp_path / "big.png", max_pixels=10**8)
    assert np.array_equal(pixels, big)


def test_running_out_of_memory_while_decoding_names_the_step_and_the_amount(tmp_path, monkeypatch):
    np.save(tmp_path / "in.npy", np.zeros((100, 100), np.uint16))

    def no_memory(*args, **kwargs):
        raise MemoryError
    monkeypatch.setattr(readers, "_decode", no_memory)
    with pytest.raises(MemoryError, match=r"out of memory while reading .*in\.npy \(about 20\.0 kB asked for; "):
        readers.read_array(tmp_path / "in.npy")


def zarr_with(path, change):
    """A zarr array of 1 x 7 x 300 int16 whose metadata or chunk is then damaged by `change`."""
    zarr.create_array(store=str(path), data=np.arange(2100, dtype=np.int16).reshape(1, 7, 300),
                      chunks=(1, 7, 300))
    metadata = json.loads((path / "zarr.json").read_text())
    change(path, metadata)
    (path / "zarr.json").write_text(json.dumps(metadata))


def chunk_of_zero_pixels(path, metadata):
    metadata["chunk_grid"]["configuration"]["chunk_shape"] = [0, 7, 300]


def damaged_chunk(path, metadata):
    (path / "c" / "0" / "0" / "0").write_bytes(b"\x01" * 10)


def chunk_of_another_size(path, metadata):
    metadata["codecs"] = [codec for codec in metadata["codecs"] if codec["name"] == "bytes"]


def tiff_bytes(count, start=0):
    def write(path):
        tifffile.imwrite(path, np.zeros((30, 40), np.uint8))
        data = path.read_bytes()
        path.write_bytes(data[:start] + bytes(len(data) - start) if count is None else data[:count])
    return write


DAMAGED = [
    ("cut.tif", tiff_bytes(20), r"cut\.tif: cannot read it as a TIFF: the file is damaged"),
    ("no pages.tif", lambda p: p.write_bytes(b"II*\x00\x00\x00\x00\x00"), r"no pages\.tif: a TIFF file without images"),
    ("zeroed.tif", tiff_bytes(None, 8), r"zeroed\.tif: cannot read it as a TIFF"),
    ("garbage.png", lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\nshort"), r"garbage\.png: cannot read it as a PNG"),
    ("cut.npy", lambda p: p.write_bytes(open_npy_bytes()[:-100]),
     r"cut\.npy: the \.npy file is cut short: its header declares 7 x 300 int16 \(4,200 bytes of data\), and it "
     r"holds 4,100"),
    ("zero chunks.zarr", lambda p: zarr_with(p, chunk_of_zero_pixels),
     r"zero chunks\.zarr: the zarr array's metadata declares chunks of \(0, 7, 300\) for shape 1 x 7 x 300"),
    ("damaged chunk.zarr", lambda p: zarr_with(p, damaged_chunk),
     r"damaged chunk\.zarr: cannot read the zarr array's data: a chunk is damaged, or does not hold 1 x 7 x 300 int16"),
    ("other size.zarr", lambda p: zarr_with(p, chunk_of_another_size), r"other size\.zarr: cannot read the zarr"),
    ("fifo.npy", lambda p: os.mkfifo(p), r"fifo\.npy: a FIFO, not a file or folder"),
]


def open_npy_bytes():
    buffer = io.BytesIO()
    np.save(buffer, np.zeros((7, 300), np.int16))
    return buffer.getvalue()


# What the decoders say of these files, which tells a user nothing.
LIBRARY_WORDS = ("list index out of range", "unpack requires", "division by zero", "cannot reshape", "Errno")


@pytest.mark.parametrize("name, write, message", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_files_are_refused_by_name_in_the_readers_words(tmp_path, name, write, message):
    write(tmp_path / name)
    for read in (readers.read_array, lambda path: open_stack(path).compute()):
        with pytest.raises(ValueError, match=message) as raised:
            read(tmp_path / name)
        assert not any(words in str(raised.value) for words in LIBRARY_WORDS)


def test_a_folder_is_read_from_its_headers_and_refused_when_its_images_differ(tmp_path):
    folder = tmp_path / "slices"
    folder.mkdir()
    for index in range(3):
        (folder / f"s{index}.png").write_bytes(png_bytes(np.ascontiguousarray(RGB16[..., index])))
    pixels, found = readers.read_array(folder)
    assert np.array_equal(pixels, np.moveaxis(RGB16, -1, 0)) and found.shape == (3, 12, 17)
    (folder / "s3.png").write_bytes(png_bytes(np.ascontiguousarray(RGB8[..., 0])))
    with pytest.raises(ValueError, match=r"images of different types: s0\.png is 12 x 17 uint16, s3\.png is "
                                         r"12 x 17 uint8"):
        readers.read_array(folder)
