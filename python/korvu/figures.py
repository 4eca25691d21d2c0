"""Before/after figures of a segmentation, written whole or not at all."""

import numpy as np

from .extras import require
from .outputs import writing

BOUNDARY_COLOUR = (1.0, 0.2, 0.1)


def boundaries(labels):
    """True at every pixel of a 2D label image whose right or lower neighbour
    has another label: the region boundaries, one pixel wide."""
    edge = np.zeros(labels.shape, bool)
    edge[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    edge[:-1, :] |= labels[1:, :] != labels[:-1, :]
    return edge


def middle_slice(array):
    """A 2D image as it is; of a 3D volume, its middle slice along the first axis."""
    return array[array.shape[0] // 2] if array.ndim == 3 else array


def with_boundaries(image, labels, low, high):
    """An RGB picture of the grey `image`, stretched from `low` to `high`, with
    the boundaries of `labels` drawn over it."""
    grey = np.clip((image.astype(np.float64) - low) / ((high - low) or 1.0), 0.0, 1.0)
    picture = np.repeat(grey[..., np.newaxis], 3, axis=-1)
    picture[boundaries(labels)] = BOUNDARY_COLOUR
    return picture


def contrast_range(images):
    """The 1st and 99th percentiles of the images' values, the contrast stretch of every panel."""
    values = np.concatenate([np.asarray(i, np.float64).ravel() for i in images])
    return tuple(np.percentile(values, [1, 99]))


def write_panels(path, columns, title, overwrite=False):
    """A PNG figure of columns of panels, each column a list of
    (picture, title, low, high): grey pictures are shown from low to high,
    RGB pictures as they are."""
    matplotlib = require("matplotlib", "writing figures")
    matplotlib.use("Agg")  # writes files, opens no window
    import matplotlib.pyplot as plt

    rows = len(columns[0])
    fig, axes = plt.subplots(rows, len(columns), figsize=(3.4 * len(columns), 3.5 * rows + 0.5), squeeze=False,
                             layout="constrained")
    for column, panels in enumerate(columns):
        for row, (picture, panel_title, low, high) in enumerate(panels):
            ax = axes[row][column]
            ax.imshow(picture, cmap="gray", vmin=low, vmax=high, interpolation="nearest")
            ax.set_title(panel_title, fontsize=9)
            ax.axis("off")
    fig.suptitle(title)
    try:
        with writing(path, overwrite) as partial:
            fig.savefig(partial, dpi=80, format="png")
    finally:
        plt.close(fig)


def segmentation_panels(image, segmentation, title):
    """The input with the region boundaries drawn, titled `title`, and the
    region means, as a column of two panels; of a volume, the middle slice."""
    cut = middle_slice(image)
    low, high = contrast_range([cut])
    labels = middle_slice(segmentation.labels)
    means = middle_slice(segmentation.mean_image(np.float64))
    where = ", middle slice" if image.ndim == 3 else ""
    return [(with_boundaries(cut, labels, low, high), title + where, 0, 1), (means, "region means" + where, low, high)]


def write_segmentation_figure(path, image, segmentation, overwrite=False):
    """The input, with its region boundaries drawn, beside its region means.

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file to write.
    image : numpy.ndarray
        The segmented 2D image or 3D volume (of a volume, the middle slice is shown).
    segmentation : korvu.Segmentation
    overwrite : bool
    """
    column = segmentation_panels(image, segmentation, "input with region boundaries")
    write_panels(path, [[column[0]], [column[1]]],
                 f"Q = {segmentation.q:g}: {segmentation.n_regions} regions", overwrite)


FIGURE_IMAGES = 4


def write_stack_figure(path, stack, q, overwrite=False, **options):
    """A few images, evenly spread over the stack: each with its region
    boundaries drawn, above its region means; of volumes, the middle slice.

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file to write.
    stack : dask.array.Array or numpy.ndarray
        The stack as it was segmented, (T, H, W) or (T, Z, Y, X).
    q : float
    overwrite : bool
    **options
        `levels` and `value_range`, as given to ``korvu.segment``.
    """
    import korvu

    count = stack.shape[0]
    picks = sorted({int(i) for i in np.linspace(0, count - 1, min(FIGURE_IMAGES, count)).round()})
    volumes = stack.ndim == 4
    columns = []
    for index in picks:
        image = np.asarray(stack[index])
        segmentation = korvu.segment(image, q, **options)
        name = f"{'volume' if volumes else 'image'} {index}"
        columns.append(segmentation_panels(image, segmentation, f"{name}: {segmentation.n_regions} regions"))
    title = (f"{count} {'volumes' if volumes else 'images'} of {' x '.join(map(str, stack.shape[1:]))}, "
             f"{stack.dtype}, Q = {q:g}: regions (top) and their means (bottom)")
    write_panels(path, columns, title, overwrite)
