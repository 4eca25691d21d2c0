"""Segment a 3D volume and write a figure of orthogonal slices before and after.

    python examples/segment_volume.py [VOLUME] [--q Q]

Without VOLUME it makes a noisy 96 x 96 x 96 volume from scikit-image's 3D
binary blobs and writes segment_volume.png into the current directory.
VOLUME may be a multi-page TIFF, a 3D .npy file, or a folder of 2D slice
images (PNG or TIFF, stacked in the order of their sorted names). Volumes of
uint8, uint16 or uint32 are segmented as they are, anything else is scaled to
uint16. The figure and the region-mean volume go next to the input, as
<name>_srm.png and <name>_srm.npy.
"""

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import matplotlib.pyplot as plt
import numpy as np
from tqdm import tqdm

import korvu_srm
from common import count_regions, outputs_beside, read, step, to_dtype, to_grey

SEGMENTERS = {np.dtype(np.uint8): korvu_srm.SRM3D_u8,
              np.dtype(np.uint16): korvu_srm.SRM3D_u16,
              np.dtype(np.uint32): korvu_srm.SRM3D_u32}


def blobs_volume():
    from skimage import data, filters
    blobs = data.binary_blobs(length=96, n_dim=3, volume_fraction=0.3, rng=1)
    smooth = filters.gaussian(blobs.astype(np.float64), sigma=2.0)
    noise = np.random.default_rng(0).normal(0.0, 15.0, blobs.shape)
    return np.clip(50.0 + 150.0 * smooth + noise, 0, 255).astype(np.uint8)


def read_slices(folder):
    files = sorted(p for p in folder.iterdir() if p.suffix.lower() in (".png", ".tif", ".tiff"))
    if not files:
        raise SystemExit(f"{folder}: no PNG or TIFF slices in this folder")
    start = time.perf_counter()
    volume = np.stack([to_grey(read(f)) for f in tqdm(files, desc="reading slices", unit="slice", leave=False)])
    print(f"read {len(files)} slices from {folder} ... {time.perf_counter() - start:.2f} s")
    return volume


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("volume", nargs="?",
                        help="multi-page TIFF, 3D .npy file or folder of slices (default: noisy 3D blobs)")
    parser.add_argument("--q", type=float, default=8.0, help="Q (default: 8)")
    args = parser.parse_args()
    figure_path, array_path = outputs_beside(args.volume, "segment_volume")

    if args.volume is None:
        with step("making a volume from 3D blobs"):
            volume = blobs_volume()
    elif Path(args.volume).is_dir():
        volume = read_slices(Path(args.volume))
    elif Path(args.volume).suffix.lower() == ".png":
        raise SystemExit(f"{args.volume}: a PNG holds one slice; pass the folder of slices")
    else:
        with step(f"reading {args.volume}"):
            volume = read(args.volume)
    if volume.ndim != 3:
        raise SystemExit(f"expected a 3D volume, got shape {volume.shape}")
    if volume.dtype not in SEGMENTERS:
        volume = to_dtype(volume, np.uint16)
    depth, height, width = volume.shape
    print(f"{width} x {height} x {depth} voxels, {volume.dtype}")

    with step(f"segmenting at Q = {args.q:g}"):
        segmenter = SEGMENTERS[volume.dtype](volume, args.q)
        segmenter.segment()
        means = segmenter.get_result()
    regions = count_regions(means)
    print(f"{regions} regions")

    with step(f"writing {figure_path}"):
        low, high = np.percentile(volume, [1, 99])
        cuts = [("z", lambda v: v[depth // 2]),
                ("y", lambda v: v[:, height // 2]),
                ("x", lambda v: v[:, :, width // 2])]
        fig, axes = plt.subplots(2, 3, figsize=(9.6, 6.6))
        for row, (label, data) in enumerate([("input", volume), ("segmented", means)]):
            for ax, (axis, cut) in zip(axes[row], cuts):
                ax.imshow(cut(data), cmap="gray", vmin=low, vmax=high)
                ax.set_title(f"{label}, middle {axis} slice")
                ax.axis("off")
        fig.suptitle(f"{width} x {height} x {depth} voxels; Q = {args.q:g}: {regions} regions")
        fig.tight_layout()
        fig.savefig(figure_path, dpi=80)
    if array_path is not None:
        np.save(array_path, means)
        print(f"wrote {array_path}")


if __name__ == "__main__":
    main()
