"""Segment a 16-bit image and write a before/after figure.

    python examples/segment_16bit.py [IMAGE] [--q Q ...]

Without IMAGE it makes a 16-bit frame from scikit-image's camera photograph,
as a scientific camera would record it: about 5000 grey levels of the 65536, on
a dark offset, with uneven illumination and sensor noise. It writes
segment_16bit.png into the current directory. IMAGE may be a PNG, a TIFF or a
.npy file (other depths are scaled to 16 bits); the figure and the
region-mean image for the middle Q go next to it, as <name>_srm.png and
<name>_srm.npy.

The merge test measures intensity differences against the full range of the
pixel type, so an image that fills a small part of the 16-bit range needs a
larger Q than an 8-bit image for the same detail.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import numpy as np

import korvu_srm
from common import (outputs_beside, read, save_middle_result, segment, step, to_dtype, to_grey,
                    write_row_figure)


def detector_frame():
    from skimage import data
    scene = data.camera().astype(np.float64)
    height, width = scene.shape
    illumination = np.linspace(0.0, 2500.0, width)[np.newaxis, :]
    noise = np.random.default_rng(0).normal(0.0, 40.0, scene.shape)
    return np.clip(1000.0 + 12.0 * scene + illumination + noise, 0, 65535).astype(np.uint16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?",
                        help="PNG, TIFF or .npy file (default: a 16-bit frame made from the camera photograph)")
    parser.add_argument("--q", type=float, nargs="+", default=[2048, 8192, 32768],
                        help="values of Q (default: 2048 8192 32768)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.image, "segment_16bit")

    with step(f"reading {args.image or 'a 16-bit frame made from the camera photograph'}"):
        image = to_dtype(to_grey(read(args.image)), np.uint16) if args.image else detector_frame()
    if image.ndim != 2:
        raise SystemExit(f"expected a 2D image, got shape {image.shape}")
    print(f"{image.shape[1]} x {image.shape[0]} pixels, uint16, values {image.min()} to {image.max()}, "
          f"{len(np.unique(image))} distinct")

    results = segment(korvu_srm.SRM2D_u16, image, args.q)

    with step(f"writing {figure_path}"):
        # Show every panel with the same contrast stretch: the input's 1st to 99th percentile.
        low, high = np.percentile(image, [1, 99])
        write_row_figure(figure_path, "input (contrast stretched)", image, results,
                         cmap="magma", vmin=low, vmax=high)
    if array_path is not None:
        save_middle_result(array_path, results, args.q)


if __name__ == "__main__":
    main()
