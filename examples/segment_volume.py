"""Segment a 3D volume with korvu.segment and write orthogonal slices before and after.

    python examples/segment_volume.py [VOLUME] [--q Q]

Without VOLUME it makes a noisy 96 x 96 x 96 volume from scikit-image's 3D
binary blobs and writes segment_volume.png into the current directory.
VOLUME may be a multi-page TIFF, a 3D .npy file, a zarr array or a folder of
2D slice images (PNG or TIFF, stacked in the order of their sorted names).
The figure and the region-mean volume go next to the input, as
<name>_srm.png and <name>_srm.npy.
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import matplotlib.pyplot as plt
import numpy as np

import korvu
from common import outputs_beside, read_image


def blobs_volume():
    from skimage import data, filters
    blobs = data.binary_blobs(length=96, n_dim=3, volume_fraction=0.3, rng=1)
    smooth = filters.gaussian(blobs.astype(np.float64), sigma=2.0)
    noise = np.random.default_rng(0).normal(0.0, 15.0, blobs.shape)
    return np.clip(50.0 + 150.0 * smooth + noise, 0, 255).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("volume", nargs="?", help="a volume (default: noisy 3D blobs)")
    parser.add_argument("--q", type=float, default=8.0, help="Q (default: 8)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.volume, "segment_volume")
    volume, options = read_image(args.volume) if args.volume else (blobs_volume(), {})
    if volume.ndim != 3:
        raise SystemExit(f"expected a 3D volume, got shape {volume.shape}")

    segmentation = korvu.segment(volume, args.q, **options)
    means = segmentation.mean_image()
    print(f"Q = {args.q:g}: {segmentation.n_regions} regions")

    depth, height, width = volume.shape
    low, high = np.percentile(volume, [1, 99])
    cuts = [("z", lambda v: v[depth // 2]), ("y", lambda v: v[:, height // 2]), ("x", lambda v: v[:, :, width // 2])]
    fig, axes = plt.subplots(2, 3, figsize=(9.6, 6.6))
    for row, (label, data) in enumerate([("input", volume), ("segmented", means)]):
        for ax, (axis, cut) in zip(axes[row], cuts):
            ax.imshow(cut(data), cmap="gray", vmin=low, vmax=high)
            ax.set_title(f"{label}, middle {axis} slice")
            ax.axis("off")
    fig.suptitle(f"{width} x {height} x {depth} voxels; Q = {args.q:g}: {segmentation.n_regions} regions")
    fig.tight_layout()
    fig.savefig(figure_path, dpi=80)
    print(f"wrote {figure_path}")
    if array_path is not None:
        np.save(array_path, means)
        print(f"wrote {array_path}")


if __name__ == "__main__":
    main()
