"""Segment every frame of a time series on dask, one task per frame, with korvu.stack.

    python examples/segment_stack.py

Writes a time series made from scikit-image's camera photograph to
segment_stack_input.zarr, segments it on a local cluster into
segment_stack.zarr (each frame's region means, exactly what segmenting it
alone gives) and draws four frames before and after into segment_stack.png.
For stacks of your own, use the command: korvu stack --help.
"""

import matplotlib

matplotlib.use("Agg")  # writes files, opens no window
import matplotlib.pyplot as plt
import numpy as np
import zarr

from korvu import stack


def camera_time_series(frames=36, side=384):
    """Frames of the camera photograph: the field of view drifts across the
    scene, the illumination brightens, dims and sweeps from side to side, and
    every frame has its own sensor noise."""
    from skimage import data
    scene = data.camera().astype(np.float64)  # 512 x 512
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:side, 0:side] / side - 0.5
    series = np.empty((frames, side, side), np.uint8)
    for t in range(frames):
        phase = 2 * np.pi * t / frames
        dy = round(64 + 48 * np.sin(phase))
        dx = round((scene.shape[1] - side) * t / (frames - 1))
        gain = (0.85 + 0.2 * np.cos(phase)) * (1 + 0.4 * (x * np.cos(phase) + y * np.sin(phase)))
        frame = scene[dy:dy + side, dx:dx + side] * gain + rng.normal(0.0, 6.0, (side, side))
        series[t] = np.clip(np.rint(frame), 0, 255)
    return series


def main():
    series = camera_time_series()
    zarr.create_array(store="segment_stack_input.zarr", data=series, chunks=(1,) + series.shape[1:], overwrite=True)

    frames = stack.open_stack("segment_stack_input.zarr")  # lazy, one frame per chunk
    with stack.dask_client(workers=4) as client:
        seconds = stack.segment_to_zarr(client, frames, "segment_stack.zarr", q=32.0, overwrite=True)
    print(f"segmented {len(series)} frames in {seconds:.2f} s into segment_stack.zarr")

    means = zarr.open_array("segment_stack.zarr", mode="r")
    picks = [0, 12, 24, 35]
    fig, axes = plt.subplots(2, len(picks), figsize=(12.8, 7.0), layout="constrained")
    for column, t in enumerate(picks):
        for row, (picture, title) in enumerate([(series[t], f"frame {t}"), (means[t], "region means, Q = 32")]):
            axes[row][column].imshow(picture, cmap="gray", vmin=0, vmax=255)
            axes[row][column].set_title(title)
            axes[row][column].axis("off")
    fig.savefig("segment_stack.png", dpi=80)
    print("wrote segment_stack.png")


if __name__ == "__main__":
    main()
