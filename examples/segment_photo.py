"""Segment a photograph at a few values of Q and write a before/after figure.

    python examples/segment_photo.py [IMAGE] [--q Q ...]

Without IMAGE it segments the camera photograph that scikit-image ships and
writes segment_photo.png into the current directory. IMAGE may be a PNG, a
TIFF or a .npy file (colour becomes grey, other depths are scaled to 8 bits);
the figure and the region-mean image for the middle Q go next to it, as
<name>_srm.png and <name>_srm.npy.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import numpy as np

import korvu_srm
from common import (outputs_beside, read, save_middle_result, segment, step, to_dtype, to_grey,
                    write_row_figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", help="PNG, TIFF or .npy file (default: scikit-image's camera)")
    parser.add_argument("--q", type=float, nargs="+", default=[8, 32, 128], help="values of Q (default: 8 32 128)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.image, "segment_photo")

    with step(f"reading {args.image or 'camera photograph'}"):
        if args.image:
            image = to_dtype(to_grey(read(args.image)), np.uint8)
        else:
            from skimage import data
            image = data.camera()
    if image.ndim != 2:
        raise SystemExit(f"expected a 2D image, got shape {image.shape}")
    print(f"{image.shape[1]} x {image.shape[0]} pixels, uint8")

    results = segment(korvu_srm.SRM2D_u8, image, args.q)

    with step(f"writing {figure_path}"):
        write_row_figure(figure_path, "input", image, results, cmap="gray", vmin=0, vmax=255)
    if array_path is not None:
        save_middle_result(array_path, results, args.q)


if __name__ == "__main__":
    main()
