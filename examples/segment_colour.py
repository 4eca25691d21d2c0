"""
A colour photograph
===================

With ``channel_axis``, ``korvu.segment`` segments a colour image in colour:
two regions merge only when the test accepts every channel. Here
scikit-image's astronaut at Q = 4, 32 and 256, each region painted in its
mean colour, and the same photograph in grey, where regions of equal
brightness but different colour run together.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import color, data
from skimage.segmentation import mark_boundaries

import korvu

photo = data.astronaut()  # 512 x 512 x 3, uint8
in_colour = [korvu.segment(photo, q, channel_axis=-1) for q in (4, 32, 256)]
for s in in_colour:
    print(f"Q = {s.q:<4g} {s.n_regions:5d} regions, means of shape {s.means.shape}")
grey = np.rint(color.rgb2gray(photo) * 255).astype(np.uint8)
in_grey = korvu.segment(grey, 4)
print(f"in grey, Q = 4: {in_grey.n_regions} regions")

# %%
# The region means in colour, and the boundaries of the regions at Q = 4
# in colour and in grey.

fig, axes = plt.subplots(2, 3, figsize=(10.5, 7.4), layout="constrained")
panels = [("input", photo)]
panels += [(f"Q = {s.q:g}: {s.n_regions} regions", s.mean_image()) for s in in_colour]
panels += [(f"colour, Q = 4: {in_colour[0].n_regions} regions", mark_boundaries(photo, in_colour[0].labels)),
           (f"grey, Q = 4: {in_grey.n_regions} regions", mark_boundaries(photo, in_grey.labels))]
for ax, (title, picture) in zip(axes.flat, panels):
    ax.imshow(picture)
    ax.set_title(title)
    ax.axis("off")
fig.savefig("segment_colour.png", dpi=80)
