"""
16-bit and 12-bit data: the levels of the merge test
====================================================

The merge test compares intensity differences with the number of grey
levels the pixels can take, by default the whole range of the dtype: 65536
for ``uint16``. A camera frame that fills only part of that range looks
flat to it, and a 12-bit camera stored in ``uint16`` even more so. Tell
``korvu.segment`` the levels the data really have with ``levels``: 4096 for
12-bit data.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import korvu

rng = np.random.default_rng(0)
scene = data.camera().astype(np.float64)
illumination = np.linspace(0.0, 600.0, scene.shape[1])[np.newaxis, :]
# A 12-bit frame (0 ... 4095) on a dark offset, with uneven illumination and sensor noise.
frame = 200 + 12 * scene + illumination + rng.normal(0, 20, scene.shape)
frame = np.clip(frame, 0, 4095).astype(np.uint16)
print(f"uint16 frame, values {frame.min()} to {frame.max()}")

as_16bit = korvu.segment(frame, 32)               # the merge test assumes 65536 levels
as_12bit = korvu.segment(frame, 32, levels=4096)  # the 4096 levels of a 12-bit camera
for name, s in [("levels of the dtype", as_16bit), ("levels=4096", as_12bit)]:
    print(f"{name:20} {s.n_regions:6d} regions (levels {s.levels})")

# %%
# With the dtype's levels the frame merges into a few large regions;
# with its own levels it segments as an 8-bit photograph would.

low, high = np.percentile(frame, [1, 99])
fig, axes = plt.subplots(1, 3, figsize=(10.5, 3.8), layout="constrained")
panels = [("12-bit frame in uint16", frame),
          (f"levels 65536: {as_16bit.n_regions} regions", as_16bit.mean_image()),
          (f"levels 4096: {as_12bit.n_regions} regions", as_12bit.mean_image())]
for ax, (title, picture) in zip(axes, panels):
    ax.imshow(picture, cmap="magma", vmin=low, vmax=high)
    ax.set_title(title)
    ax.axis("off")
fig.savefig("segment_16bit.png", dpi=80)
