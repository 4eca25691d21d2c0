"""Pieces the example scripts share: reading the user's images, converting
them to the pixel types korvu_srm segments, timing steps and counting regions."""

import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
from tqdm import tqdm

IMAGE_SUFFIXES = {".png", ".tif", ".tiff", ".npy"}


@contextmanager
def step(what):
    """Says what is being done, then how long it took."""
    print(f"{what} ...", end=" ", flush=True)
    start = time.perf_counter()
    yield
    print(f"{time.perf_counter() - start:.2f} s")


def segment(segmenter_class, image, q_values):
    """The region-mean image and the number of regions for each Q, with a
    progress bar over the values and a line per value saying how many regions
    it gave and how long it took."""
    results = {}
    for q in tqdm(q_values, desc="segmenting", unit="Q", leave=False):
        start = time.perf_counter()
        segmenter = segmenter_class(image, q)
        segmenter.segment()
        means = segmenter.get_result()
        elapsed = time.perf_counter() - start
        results[q] = means, count_regions(means)
        tqdm.write(f"  Q = {q:<7g} {results[q][1]:7d} regions  {elapsed:6.2f} s")
    return results


def read(path):
    """An image or volume from a .npy file, a PNG, or a (multi-page) TIFF."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in IMAGE_SUFFIXES:
        raise SystemExit(f"{path}: expected one of {', '.join(sorted(IMAGE_SUFFIXES))}")
    if suffix == ".npy":
        return np.load(path)
    if suffix in (".tif", ".tiff"):
        import tifffile
        return tifffile.imread(path)
    from skimage import io
    return io.imread(path)


def to_grey(image):
    """Colour images (a last axis of 3 or 4 channels) become grey, keeping the dtype's range."""
    if image.ndim == 3 and image.shape[-1] in (3, 4):
        from skimage.color import rgb2gray
        grey = rgb2gray(image[..., :3])  # floats in [0, 1]
        if np.issubdtype(image.dtype, np.integer):
            grey = np.rint(grey * np.iinfo(image.dtype).max).astype(image.dtype)
        return grey
    return image


def to_dtype(image, dtype):
    """The image as `dtype`: unsigned integers are rescaled by the ratio of the
    two types' ranges, anything else is stretched from its minimum to its maximum."""
    dtype = np.dtype(dtype)
    top = np.iinfo(dtype).max
    if image.dtype == dtype:
        return image
    if image.dtype == np.bool_:
        return image.astype(dtype) * top
    if np.issubdtype(image.dtype, np.unsignedinteger):
        scale = top / np.iinfo(image.dtype).max
        return np.rint(image.astype(np.float64) * scale).astype(dtype)
    low, high = float(np.min(image)), float(np.max(image))
    stretched = (image.astype(np.float64) - low) / ((high - low) or 1.0)
    return np.rint(stretched * top).astype(dtype)


def count_regions(means):
    """Regions of a region-mean image, as connected components of equal values.
    Two adjacent regions whose truncated means happen to be equal count as one."""
    from skimage.measure import label
    return int(label(means, background=-1, connectivity=1).max())


def outputs_beside(source, default_stem):
    """Where an example writes its figure and its array: next to the user's
    input as <name>_srm.png and <name>_srm.npy, or for the bundled input the
    figure alone, as <default_stem>.png in the current directory."""
    if source is None:
        return Path(f"{default_stem}.png"), None
    source = Path(source).resolve()
    return source.with_name(source.stem + "_srm.png"), source.with_name(source.stem + "_srm.npy")


def write_row_figure(path, input_title, image, results, **imshow):
    """One row of panels: the input, then the region-mean image for each Q."""
    import matplotlib.pyplot as plt
    panels = [(input_title, image)] + [
        (f"Q = {q:g}: {regions} regions", means) for q, (means, regions) in results.items()]
    fig, axes = plt.subplots(1, len(panels), figsize=(3.2 * len(panels), 3.5), squeeze=False)
    for ax, (title, picture) in zip(axes[0], panels):
        ax.imshow(picture, **imshow)
        ax.set_title(title)
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def save_middle_result(path, results, q_values):
    """Saves the region-mean image for the middle one of the values of Q."""
    q = q_values[len(q_values) // 2]
    np.save(path, results[q][0])
    print(f"wrote {path} (the region means for Q = {q:g})")
