"""
A photograph at three values of Q
=================================

``korvu.segment`` cuts an image into regions of homogeneous intensity. Its
one parameter, Q, sets the coarseness: a smaller Q gives fewer, larger
regions. Here scikit-image's camera photograph at Q = 8, 32 and 128, each
region drawn in its mean grey value.
"""

import matplotlib.pyplot as plt
from skimage import data

import korvu

image = data.camera()  # 512 x 512, uint8
segmentations = [korvu.segment(image, q) for q in (8, 32, 128)]
for s in segmentations:
    print(f"Q = {s.q:<4g} {s.n_regions:5d} regions")

# %%
# ``mean_image()`` paints every pixel with its region's mean, in the input's dtype.

fig, axes = plt.subplots(1, 4, figsize=(12.8, 3.6), layout="constrained")
panels = [("input", image)]
panels += [(f"Q = {s.q:g}: {s.n_regions} regions", s.mean_image()) for s in segmentations]
for ax, (title, picture) in zip(axes, panels):
    ax.imshow(picture, cmap="gray", vmin=0, vmax=255)
    ax.set_title(title)
    ax.axis("off")
fig.savefig("segment_photo.png", dpi=80)
