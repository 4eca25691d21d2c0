"""Reading every image of a multi-page TIFF without tifffile's shape metadata.

    python benchmarks/tiff_pages.py

Such a file has every page looked at to find its series. This writes TIFFs
of 500 to 4,000 pages of 4 x 4 (one page per write, no metadata), then times
reading all their images one after the other on one thread through
korvu.stack.open_image_stack, as korvu stack's threads read them, best of
three. Reported: the seconds and the microseconds per page, which stay flat
when the time grows linearly with the pages. Writes tiff_pages.md into
benchmarks/results/, or into the folder given with --out.
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile

from korvu.stack import open_image_stack
from run import cpu_model

HERE = Path(__file__).resolve().parent
PAGES = (500, 1000, 2000, 4000)


def read_all(path):
    images = open_image_stack(path)
    return [images[index] for index in range(len(images))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=HERE / "results")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for pages in PAGES:
            frames = np.random.default_rng(pages).integers(0, 256, (pages, 4, 4), np.uint8)
            path = Path(folder) / f"pages{pages}.tif"
            with tifffile.TiffWriter(path) as tif:
                for frame in frames:
                    tif.write(frame, metadata=None, contiguous=False)
            times = []
            for _ in range(3):
                start = time.perf_counter()
                read = read_all(path)
                times.append(time.perf_counter() - start)
            assert np.array_equal(np.stack(read), frames)
            rows.append((pages, min(times)))
            print(f"{pages} pages: {min(times):.3f} s", flush=True)
    model, cores = cpu_model()
    lines = ["# Reading a multi-page TIFF without shape metadata", "",
             f"{model}, {cores} cores; korvu.stack.open_image_stack, every image in turn on one thread, best of three.", "",
             "| pages of 4 x 4 | seconds | µs per page |", "|---:|---:|---:|"]
    lines += [f"| {pages:,} | {seconds:.3f} | {seconds / pages * 1e6:.0f} |" for pages, seconds in rows]
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "tiff_pages.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
