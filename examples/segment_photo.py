"""Segment a photograph at a few values of Q and write a before/after figure.

    python examples/segment_photo.py [IMAGE]

Without an argument it segments scikit-image's bundled camera photograph and
writes segment_photo.png into the current directory; with a path to a PNG,
TIFF or .npy file it writes <name>_srm.png and <name>_srm.npy next to it.
"""

import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import korvu_srm

Q_VALUES = (8.0, 32.0, 128.0)


def load(path):
    if path.suffix == ".npy":
        return np.load(path)
    from skimage import io
    return io.imread(path)


def as_grey_u8(image):
    if image.ndim == 3:
        from skimage.color import rgb2gray
        image = rgb2gray(image[..., :3]) * 255
    return np.asarray(image, dtype=np.uint8) if image.dtype != np.uint8 else image


def main(argv):
    if argv:
        source = Path(argv[0])
        image = as_grey_u8(load(source))
        figure_path = source.with_name(source.stem + "_srm.png")
        array_path = source.with_name(source.stem + "_srm.npy")
    else:
        from skimage import data
        image = data.camera()
        figure_path, array_path = Path("segment_photo.png"), None

    results = {}
    for q in Q_VALUES:
        start = time.perf_counter()
        segmenter = korvu_srm.SRM2D_u8(image, q)
        segmenter.segment()
        results[q] = segmenter.get_result()
        levels = len(np.unique(results[q]))
        print(f"Q = {q:6.1f}: {levels:4d} distinct region means, "
              f"{time.perf_counter() - start:.3f} s for {image.shape[1]}x{image.shape[0]} pixels")

    fig, axes = plt.subplots(1, len(Q_VALUES) + 1, figsize=(4 * (len(Q_VALUES) + 1), 4.4))
    axes[0].imshow(image, cmap="gray", vmin=0, vmax=255)
    axes[0].set_title("input")
    for ax, q in zip(axes[1:], Q_VALUES):
        ax.imshow(results[q], cmap="gray", vmin=0, vmax=255)
        ax.set_title(f"Q = {q:g}")
    for ax in axes:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(figure_path, dpi=80)
    print(f"wrote {figure_path}")
    if array_path is not None:
        np.save(array_path, results[Q_VALUES[1]])
        print(f"wrote {array_path} (Q = {Q_VALUES[1]:g})")


if __name__ == "__main__":
    main(sys.argv[1:])
