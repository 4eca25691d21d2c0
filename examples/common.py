"""What the example programs share: reading the user's image, where the
outputs go, and a row of before/after panels."""

from pathlib import Path

import numpy as np

from korvu.imageio import read_array, to_grey


def read_image(path):
    """The image or volume at `path` (colour made grey), and the options of
    korvu.segment it needs: floats map their own range onto the levels."""
    image, layout = read_array(path)
    image = to_grey(image, layout.samples)
    options = {}
    if image.dtype.kind == "f":
        low, high = float(np.nanmin(image)), float(np.nanmax(image))
        options["value_range"] = (low, high if high > low else low + 1.0)  # a constant image: any range holding it
    print(f"{path}: {' x '.join(map(str, image.shape))}, {image.dtype}")
    return image, options


def outputs_beside(source, default_stem):
    """The figure and the region-mean array: <name>_srm.png and <name>_srm.npy
    next to the user's input, or for the bundled input <default_stem>.png here."""
    if source is None:
        return Path(f"{default_stem}.png"), None
    source = Path(source).resolve()
    return source.with_name(source.stem + "_srm.png"), source.with_name(source.stem + "_srm.npy")


def write_row_figure(path, input_title, image, segmentations, **imshow):
    """One row of panels: the input, then the region means of each segmentation."""
    import matplotlib.pyplot as plt
    panels = [(input_title, image)] + [(f"Q = {s.q:g}: {s.n_regions} regions", s.mean_image())
                                       for s in segmentations]
    fig, axes = plt.subplots(1, len(panels), figsize=(3.2 * len(panels), 3.5), squeeze=False)
    for ax, (title, picture) in zip(axes[0], panels):
        ax.imshow(picture, **imshow)
        ax.set_title(title)
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    print(f"wrote {path}")
