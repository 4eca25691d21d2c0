"""
A CT-like signed volume
=======================

``korvu.segment`` takes 3-D volumes (6-neighbourhood) of any integer
dtype. A CT scan stores Hounsfield units in ``int16``: air about -1000,
soft tissue 0 to 80, an organ with contrast agent 150, bone several
hundred, a span of about 2000 of the type's 65536 levels.
``levels="range"`` gives the merge test the levels the volume spans (it is
shifted by its minimum first), and the region means come back in the
original units.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvu

z, y, x = np.mgrid[-1:1:64j, -1:1:96j, -1:1:96j]
body = (x / 0.85) ** 2 + (y / 0.7) ** 2 < 1
bone = (x**2 + (y + 0.35) ** 2 < 0.03) | ((x - 0.45) ** 2 + y**2 + z**2 < 0.04)
organ = (x + 0.3) ** 2 + (y - 0.15) ** 2 + (z / 1.5) ** 2 < 0.09
volume = np.where(body, 40, -1000) + np.where(organ, 120, 0) + np.where(bone, 700, 0)
volume = (volume + np.random.default_rng(0).normal(0, 25, volume.shape)).astype(np.int16)
print(f"{volume.dtype} volume {volume.shape}, values {volume.min()} to {volume.max()}")

segmentation = korvu.segment(volume, 32, levels="range")
print(f"{segmentation.n_regions} regions over {segmentation.levels} levels")
for size, mean in sorted(zip(segmentation.sizes[1:], segmentation.means[1:]), reverse=True)[:4]:
    print(f"{size:8d} voxels, mean {mean:7.1f} HU")

# %%
# The middle slice along each axis, before and after.

means = segmentation.mean_image()
cuts = [("z", np.s_[32]), ("y", np.s_[:, 48]), ("x", np.s_[:, :, 48])]
fig, axes = plt.subplots(2, 3, figsize=(9.6, 5.6), layout="constrained")
for row, (label, picture) in enumerate([("input", volume), ("region means", means)]):
    for ax, (axis, cut) in zip(axes[row], cuts):
        ax.imshow(picture[cut], cmap="gray", vmin=-1000, vmax=800)
        ax.set_title(f"{label}, middle {axis} slice")
        ax.axis("off")
fig.savefig("segment_volume.png", dpi=80)
