"""Segment a colour photograph at a few values of Q with korvu.segment(..., channel_axis=-1) and write a figure.

    python examples/segment_colour.py [IMAGE.npy] [--q Q ...]

Without IMAGE it segments scikit-image's astronaut and writes
segment_colour.png into the current directory. IMAGE may be a .npy array of
shape (height, width, channels); the figure goes next to it as
<name>_srm.png.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import numpy as np

import korvu
from common import outputs_beside, write_row_figure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", help="a .npy colour image (default: scikit-image's astronaut)")
    parser.add_argument("--q", type=float, nargs="+", default=[4, 32, 256], help="values of Q (default: 4 32 256)")
    args = parser.parse_args()
    figure_path, _ = outputs_beside(args.image, "segment_colour")
    if args.image:
        image = np.load(args.image)
    else:
        from skimage import data
        image = data.astronaut()

    segmentations = [korvu.segment(image, q, channel_axis=-1) for q in args.q]
    for s in segmentations:
        print(f"Q = {s.q:<6g} {s.n_regions:7d} regions")
    write_row_figure(figure_path, "input", image, segmentations)


if __name__ == "__main__":
    main()
