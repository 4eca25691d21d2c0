"""Segment a photograph at a few values of Q with korvu.segment and write a before/after figure.

    python examples/segment_photo.py [IMAGE] [--q Q ...]

Without IMAGE it segments scikit-image's camera photograph and writes
segment_photo.png into the current directory. IMAGE may be a PNG, a TIFF, a
.npy file or a zarr array (colour becomes grey); the figure and the
region-mean image for the middle Q go next to it, as <name>_srm.png and
<name>_srm.npy.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import numpy as np

import korvu
from common import outputs_beside, read_image, write_row_figure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", help="an image file (default: scikit-image's camera)")
    parser.add_argument("--q", type=float, nargs="+", default=[8, 32, 128], help="values of Q (default: 8 32 128)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.image, "segment_photo")
    if args.image:
        image, options = read_image(args.image)
    else:
        from skimage import data
        image, options = data.camera(), {}

    segmentations = [korvu.segment(image, q, **options) for q in args.q]
    for s in segmentations:
        print(f"Q = {s.q:<6g} {s.n_regions:7d} regions")

    write_row_figure(figure_path, "input", image, segmentations, cmap="gray")
    if array_path is not None:
        np.save(array_path, segmentations[len(segmentations) // 2].mean_image())
        print(f"wrote {array_path}")


if __name__ == "__main__":
    main()
