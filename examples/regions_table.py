"""
Labels into regionprops and label2rgb
=====================================

``result.labels`` numbers the regions 1 ... n (0 is kept for pixels
outside a mask, as scikit-image and napari take 0 as background), and
``result.sizes`` and ``result.means`` hold one row per label, row 0 for
label 0. So the labels go straight into scikit-image's measurement and
drawing functions, and the region table indexes by label.
"""

import matplotlib.pyplot as plt
from skimage import data, measure
from skimage.color import label2rgb
from skimage.segmentation import find_boundaries

import korvu

image = data.coins()
result = korvu.segment(image, 16)
labels = result.labels
print(f"{result.n_regions} regions, labels {labels.min()} to {labels.max()}")

# %%
# The largest bright regions, measured by ``regionprops``; its areas are the
# region table's sizes.

regions = measure.regionprops(labels, intensity_image=image)
assert all(r.area == result.sizes[r.label] for r in regions)
coins = [r for r in regions if r.intensity_mean > 120 and 500 < r.area < 20000]
for r in sorted(coins, key=lambda r: -r.area)[:5]:
    print(f"label {r.label:4d}: {r.area:6.0f} pixels, mean {r.intensity_mean:5.1f}, "
          f"eccentricity {r.eccentricity:.2f}")

# %%
# ``label2rgb`` colours each region with its mean ("avg") or a colour of its own.

fig, axes = plt.subplots(1, 3, figsize=(12.0, 3.6), layout="constrained")
averages = label2rgb(labels, image, kind="avg", bg_label=0)
colours = label2rgb(labels, bg_label=0) * ~find_boundaries(labels)[..., None]
panels = [("input", image), ("label2rgb, kind='avg'", averages), ("label2rgb and boundaries", colours)]
for ax, (title, picture) in zip(axes, panels):
    ax.imshow(picture, cmap="gray")
    ax.set_title(title)
    ax.axis("off")
fig.savefig("regions_table.png", dpi=80)
