"""
A mask and a smallest region size
=================================

``mask`` leaves pixels out: only pairs of pixels inside are merged, the
pixels outside get label 0, and row 0 of the region table counts them.
``min_size`` then merges every region smaller than it into a neighbour
(unless it is a whole connected part of the mask), as scikit-image's
``felzenszwalb`` does with its own ``min_size``.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data
from skimage.color import label2rgb

import korvu

image = data.coins()  # 303 x 384, uint8
y, x = np.ogrid[:image.shape[0], :image.shape[1]]
field = (y - 150) ** 2 + (x - 190) ** 2 < 140**2  # a round field of view

plain = korvu.segment(image, 32)
masked = korvu.segment(image, 32, mask=field)
cleaned = korvu.segment(image, 32, mask=field, min_size=50)
for name, s in [("whole image", plain), ("mask", masked), ("mask, min_size=50", cleaned)]:
    small = int((s.sizes[1:] < 10).sum())
    print(f"{name:18} {s.n_regions:5d} regions, {small:4d} under 10 pixels, {s.sizes[0]:6d} outside")

# %%
# Each region in a colour of its own; label 0, outside the mask, stays black.

fig, axes = plt.subplots(1, 3, figsize=(12.0, 3.6), layout="constrained")
for ax, (title, s) in zip(axes, [("whole image", plain), ("mask", masked), ("mask, min_size=50", cleaned)]):
    ax.imshow(label2rgb(s.labels, image, kind="overlay", bg_label=0, alpha=0.5))
    ax.set_title(f"{title}: {s.n_regions} regions")
    ax.axis("off")
fig.savefig("segment_mask.png", dpi=80)
