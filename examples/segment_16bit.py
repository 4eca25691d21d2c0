"""
16-bit and 12-bit data: the levels of the merge test
====================================================

The merge test compares intensity differences with the number of grey
levels the pixels can take, by default the whole range of the dtype: 65536
for ``uint16``. A camera frame that fills only part of that range looks
flat to it, and a 12-bit camera stored in ``uint16`` even more so, and
``korvu.segment`` warns. Tell it the levels the data have: ``levels=4096``
for 12-bit data (the image is shifted by its minimum first), or
``levels="range"`` to take them from the data, max - min + 1.
"""

import warnings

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

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    as_16bit = korvu.segment(frame, 32)              # the merge test assumes 65536 levels
print(f"korvu.LevelsWarning: {caught[0].message}")
as_12bit = korvu.segment(frame, 32, levels=4096)     # the 4096 levels of a 12-bit camera
own = korvu.segment(frame, 32, levels="range")       # the levels the frame spans
for name, s in [("levels of the dtype", as_16bit), ("levels=4096", as_12bit), ('levels="range"', own)]:
    print(f"{name:20} {s.n_regions:6d} {'region' if s.n_regions == 1 else 'regions'} (levels {s.levels})")

# %%
# With the dtype's levels the frame merges into one region; with
# 12-bit levels, or its own, it segments as an 8-bit photograph would.

low, high = np.percentile(frame, [1, 99])
fig, axes = plt.subplots(1, 4, figsize=(13.6, 3.8), layout="constrained")
panels = [("12-bit frame in uint16", frame)]
panels += [(f"levels {s.levels}: {s.n_regions} {'region' if s.n_regions == 1 else 'regions'}", s.mean_image())
           for s in (as_16bit, as_12bit, own)]
for ax, (title, picture) in zip(axes, panels):
    ax.imshow(picture, cmap="magma", vmin=low, vmax=high)
    ax.set_title(title)
    ax.axis("off")
fig.savefig("segment_16bit.png", dpi=80)
