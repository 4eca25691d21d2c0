"""
A stack of images: on threads and on dask
=========================================

``korvu.segment_many`` segments many images on a pool of threads (the
engine releases the interpreter lock), each exactly as ``korvu.segment``
would alone. For stacks larger than memory, or a cluster, the same per-image
function runs on dask: ``korvu.stack.segment_images`` maps over whole
images along the first axis (``korvu stack`` on the command line).
"""

import time

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import korvu
from korvu import stack

# 24 frames of the camera photograph, drifting and brightening, each with its own noise.
rng = np.random.default_rng(0)
scene = data.camera().astype(np.float64)
frames = np.stack([scene[t:t + 384, 4 * t:4 * t + 384] * (0.8 + 0.01 * t) for t in range(24)])
frames = np.clip(frames + rng.normal(0, 6, frames.shape), 0, 255).astype(np.uint8)

start = time.perf_counter()
on_threads = korvu.segment_many(frames, 32, threads=4)
print(f"segment_many on 4 threads: {len(frames)} frames in {time.perf_counter() - start:.2f} s")

# %%
# On dask: one task per frame (chunks of one whole image), here on dask's
# thread scheduler; a distributed cluster takes the same graph.

lazy = da.from_array(frames, chunks=(1, 384, 384))
means = lazy.map_blocks(stack.segment_images, q=32.0, dtype=np.uint8)
start = time.perf_counter()
on_dask = means.compute(scheduler="threads", num_workers=4)
print(f"dask: {len(frames)} frames in {time.perf_counter() - start:.2f} s")
assert all(np.array_equal(m, s.mean_image()) for m, s in zip(on_dask, on_threads))
print("every frame the same on threads and on dask")

fig, axes = plt.subplots(2, 4, figsize=(12.0, 6.4), layout="constrained")
for column, t in enumerate([0, 8, 16, 23]):
    panels = [(frames[t], f"frame {t}"), (on_dask[t], f"{on_threads[t].n_regions} regions")]
    for ax, (picture, title) in zip(axes[:, column], panels):
        ax.imshow(picture, cmap="gray", vmin=0, vmax=255)
        ax.set_title(title)
        ax.axis("off")
fig.savefig("segment_stack.png", dpi=80)
