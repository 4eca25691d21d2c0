"""Before/after figures of a segmentation, written whole or not at all.

Each panel is drawn at a size that follows the image: a small image is
enlarged by a whole factor, a large one reduced by a whole factor (a
boundary pixel marking its whole block), so that the region boundaries stay
visible at any size and the figure holds a bounded number of pixels (its
drawing time does not grow with the image beyond the block reduction)."""

import math

import numpy as np

from ..io.outputs import writing

BOUNDARY_COLOUR = (1.0, 0.2, 0.1)
# The longer side of a panel, in figure pixels: an image is enlarged while
# it is shorter than the first, reduced while longer than the second.
SMALLEST_PANEL, LARGEST_PANEL = 320, 768
# Figure pixels above each panel for its title, between panels, and above all for the figure's title.
TITLE_PIXELS, GAP, HEADER_PIXELS = 22, 8, 30


def boundaries(labels):
    """True at every pixel of a 2D label image whose right or lower neighbour
    has another label: the region boundaries, one pixel wide."""
    edge = np.zeros(labels.shape, bool)
    edge[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    edge[:-1, :] |= labels[1:, :] != labels[:-1, :]
    return edge


def middle_slice(array, spatial_ndim):
    """A 2D image as it is; of a 3D volume, its middle slice along the first axis."""
    return array[array.shape[0] // 2] if spatial_ndim == 3 else array


def panel_scale(shape):
    """(enlarge, reduce): the whole factors that bring an image of 2D `shape`
    to a panel between SMALLEST_PANEL and LARGEST_PANEL pixels on its longer side."""
    longest = max(shape)
    if longest > LARGEST_PANEL:
        return 1, math.ceil(longest / LARGEST_PANEL)
    return max(1, SMALLEST_PANEL // longest), 1


def resized(picture, enlarge, reduce):
    """`picture` (2D, or 2D with a last axis of channels) enlarged by
    repeating each pixel, or reduced to the first pixel of each block."""
    if enlarge > 1:
        return picture.repeat(enlarge, 0).repeat(enlarge, 1)
    return picture[::reduce, ::reduce]


def resized_boundaries(edge, enlarge, reduce):
    """The boundary mask `edge` resized as `resized` does, a reduced block
    marked when any of its pixels is, so that no boundary is lost."""
    if enlarge > 1 or reduce == 1:
        return resized(edge, enlarge, reduce)
    height, width = (-(-size // reduce) for size in edge.shape)
    padded = np.zeros((height * reduce, width * reduce), bool)
    padded[:edge.shape[0], :edge.shape[1]] = edge
    rows = padded[0::reduce].copy()
    for offset in range(1, reduce):  # strided ORs: far quicker than any() over the axes of blocks
        rows |= padded[offset::reduce]
    blocks = rows[:, 0::reduce].copy()
    for offset in range(1, reduce):
        blocks |= rows[:, offset::reduce]
    return blocks


def stretched(image, low, high):
    """`image` mapped from `low` ... `high` onto 0 ... 1, clipped; NaN (the
    mean of the pixels outside a mask) black."""
    values = np.clip((image.astype(np.float64) - low) / ((high - low) or 1.0), 0.0, 1.0)
    return np.nan_to_num(values, nan=0.0)


def as_rgb(values):
    """Grey values (2D) or colour values (a last axis of 1 to 4 channels, the
    first three shown), all in 0 ... 1, as an RGB picture."""
    if values.ndim == 2:
        return np.repeat(values[..., np.newaxis], 3, axis=-1)
    if values.shape[-1] >= 3:
        return values[..., :3]
    return np.repeat(values[..., :1], 3, axis=-1)


def with_boundaries(image, labels, low, high):
    """An RGB panel of `image` (grey, or channels last), stretched from `low`
    to `high`, with the boundaries of `labels` drawn over it, sized by `panel_scale`."""
    enlarge, reduce = panel_scale(labels.shape)
    picture = as_rgb(stretched(resized(image, enlarge, reduce), low, high))
    picture[resized_boundaries(boundaries(labels), enlarge, reduce)] = BOUNDARY_COLOUR
    return picture


def contrast_range(images):
    """The 1st and 99th percentiles of the images' values, the contrast stretch
    of every panel; of a large image, of an even sample of its pixels."""
    values = np.concatenate([np.asarray(i, np.float64).ravel()[::max(1, np.size(i) // 2**20)] for i in images])
    return tuple(np.nanpercentile(values, [1, 99])) if np.isfinite(values).any() else (0.0, 1.0)


def write_panels(path, columns, title, overwrite=False):
    """A PNG figure of columns of panels, each column a list of (RGB picture
    in 0 ... 1, title), placed pixel for pixel in cells as large as the
    largest picture, on a white canvas drawn by Pillow."""
    from PIL import Image, ImageDraw, ImageFont

    rows = len(columns[0])
    height = max(picture.shape[0] for column in columns for picture, _ in column)
    width = max(picture.shape[1] for column in columns for picture, _ in column)
    cell_width, cell_height = width + GAP, height + TITLE_PIXELS + GAP
    canvas = np.full((rows * cell_height + HEADER_PIXELS, len(columns) * cell_width + GAP, 3), 255, np.uint8)
    titles = [(canvas.shape[1] / 2, HEADER_PIXELS / 2, title, 15)]
    for column, panels in enumerate(columns):
        for row, (picture, panel_title) in enumerate(panels):
            left = GAP + column * cell_width + (width - picture.shape[1]) // 2
            top = HEADER_PIXELS + row * cell_height + TITLE_PIXELS
            canvas[top:top + picture.shape[0], left:left + picture.shape[1]] = np.rint(picture * 255)
            titles.append((left + picture.shape[1] / 2, top - TITLE_PIXELS / 2, panel_title, 13))
    figure = Image.fromarray(canvas)
    draw = ImageDraw.Draw(figure)
    for x, y, text, size in titles:
        draw.text((x, y), text, fill=(0, 0, 0), anchor="mm", font=ImageFont.load_default(size))
    with writing(path, overwrite) as partial:
        figure.save(partial, format="PNG", compress_level=1)


def segmentation_panels(image, segmentation, title):
    """The input with the region boundaries drawn, titled `title`, and the
    region means, as a column of two panels; of a volume, the middle slice.
    A colour input (channels along its last axis, one more axis than the
    labels) is shown in colour, and so are its means."""
    spatial = segmentation.labels.ndim
    cut = middle_slice(np.asarray(image), spatial)
    labels = middle_slice(segmentation.labels, spatial)
    low, high = contrast_range([cut])
    enlarge, reduce = panel_scale(labels.shape)
    means = np.asarray(segmentation.means)[resized(labels, enlarge, reduce)]  # only the pixels shown
    where = ", middle slice" if spatial == 3 else ""
    return [(with_boundaries(cut, labels, low, high), title + where),
            (as_rgb(stretched(means, low, high)), "region means" + where)]


def regions(count):
    """``1 region``, ``2 regions``."""
    return f"{count} region" if count == 1 else f"{count} regions"


def write_segmentation_figure(path, image, segmentation, overwrite=False):
    """The input, with its region boundaries drawn, beside its region means.

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file to write.
    image : numpy.ndarray
        The segmented 2D image or 3D volume (of a volume, the middle slice is
        shown), grey or with its channels along the last axis.
    segmentation : korvu.Segmentation
    overwrite : bool
    """
    column = segmentation_panels(image, segmentation, "input with region boundaries")
    write_panels(path, [[column[0]], [column[1]]], f"Q = {segmentation.q:g}: {regions(segmentation.n_regions)}",
                 overwrite)


FIGURE_IMAGES = 4


def write_stack_figure(path, stack, q, overwrite=False, channel_axis=None, **options):
    """A few images, evenly spread over the stack: each with its region
    boundaries drawn, above its region means; of volumes, the middle slice.

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file to write.
    stack : dask.array.Array or numpy.ndarray
        The stack as it was segmented, (T, H, W) or (T, Z, Y, X).
    q : float or sequence of float
        The Q of every image, or of each image in turn.
    overwrite : bool
    channel_axis : int, optional
        The axis of each image that holds its channels, as given to ``korvu.segment``.
    **options
        `levels` and `value_range`, as given to ``korvu.segment``.
    """
    import korvu

    count = stack.shape[0]
    each_q = np.broadcast_to(np.asarray(q, float), (count,))
    picks = sorted({int(i) for i in np.linspace(0, count - 1, min(FIGURE_IMAGES, count)).round()})
    volumes = stack.ndim - (channel_axis is not None) == 4
    columns = []
    for index in picks:
        image = np.asarray(stack[index])
        segmentation = korvu.segment(image, float(each_q[index]), channel_axis=channel_axis, **options)
        name = f"{'volume' if volumes else 'image'} {index}" + (f", Q = {each_q[index]:g}" if np.ndim(q) else "")
        shown = image if channel_axis is None else np.moveaxis(image, channel_axis, -1)
        columns.append(segmentation_panels(shown, segmentation, f"{name}: {regions(segmentation.n_regions)}"))
    q_said = f"Q = {each_q[0]:g}" if np.ndim(q) == 0 else "Q chosen per image"
    title = (f"{count} {'volumes' if volumes else 'images'} of {' x '.join(map(str, stack.shape[1:]))}, "
             f"{stack.dtype}, {q_said}: regions (top) and their means (bottom)")
    write_panels(path, columns, title, overwrite)
