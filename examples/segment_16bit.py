"""Segment a 16-bit image with korvu.segment and write a before/after figure.

    python examples/segment_16bit.py [IMAGE] [--q Q ...] [--levels G]

Without IMAGE it makes a 16-bit frame from scikit-image's camera photograph,
as a scientific camera would record it: about 5000 grey levels of the 65536,
on a dark offset, with uneven illumination and sensor noise, and writes
segment_16bit.png into the current directory. Given IMAGE, the figure and
the region-mean image for the middle Q go next to it, as <name>_srm.png and
<name>_srm.npy.

The merge test measures intensity differences against the number of grey
levels, by default the whole 16-bit range, so an image that fills a small
part of it needs a larger Q than an 8-bit image for the same detail, or
--levels: the frame's values all lie below 8192, and --levels 8192 with
--q 32 128 512 gives about the detail of the default levels at 2048, 8192
and 32768.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import numpy as np

import korvu
from common import outputs_beside, read_image, write_row_figure


def detector_frame():
    from skimage import data
    scene = data.camera().astype(np.float64)
    height, width = scene.shape
    illumination = np.linspace(0.0, 2500.0, width)[np.newaxis, :]
    noise = np.random.default_rng(0).normal(0.0, 40.0, scene.shape)
    return np.clip(1000.0 + 12.0 * scene + illumination + noise, 0, 65535).astype(np.uint16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", help="an image file (default: a 16-bit frame made from the camera)")
    parser.add_argument("--q", type=float, nargs="+", default=[2048, 8192, 32768],
                        help="values of Q (default: 2048 8192 32768)")
    parser.add_argument("--levels", type=int, help="grey levels of the merge test (default: 65536)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.image, "segment_16bit")
    image, options = read_image(args.image) if args.image else (detector_frame(), {})
    print(f"values {image.min()} to {image.max()}, {len(np.unique(image))} distinct")

    segmentations = [korvu.segment(image, q, levels=args.levels, **options) for q in args.q]
    for s in segmentations:
        print(f"Q = {s.q:<6g} {s.n_regions:7d} regions (levels {s.levels})")

    low, high = np.percentile(image, [1, 99])  # every panel with the input's contrast stretch
    write_row_figure(figure_path, "input (contrast stretched)", image, segmentations,
                     cmap="magma", vmin=low, vmax=high)
    if array_path is not None:
        np.save(array_path, segmentations[len(segmentations) // 2].mean_image())
        print(f"wrote {array_path}")


if __name__ == "__main__":
    main()
