"""A small workout of every class for valgrind's memcheck (tools/valgrind.sh):
segmentation, results, refused input, a failed and a re-entered __init__, and
an instance dropped while its __class__ names another of the six classes;
then korvu.segment on every kind of input and layout, with a mask, min_size and
levels, in colour, a stopped segmentation, segment_many on two threads and
release_memory."""

import sys
from pathlib import Path

import numpy as np

import korvu
import korvu_srm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))  # the tests' table of classes
from srm_classes import CLASSES  # noqa: E402

rng = np.random.default_rng(0)

for name, (dims, dtype) in CLASSES.items():
    cls = getattr(korvu_srm, name)
    dtype = np.dtype(dtype)
    image = rng.integers(0, 200, size=(3, 9, 11)[-dims:]).astype(dtype)

    s = cls(image, 32.0)
    s.get_result()
    s.segment()
    s.segment()
    result = s.get_result()
    assert result.shape == image.shape and result.dtype == dtype
    cls(image[..., ::-2].astype(np.float64), 4.0).segment()
    cls(np.zeros((4, 0, 3)[-dims:], dtype), 32.0).segment()

    for bad in (image[0], image[None], None):
        try:
            cls(bad, 32.0)
        except (IndexError, RuntimeError, TypeError):
            pass
        else:
            raise AssertionError(f"{name} accepted {bad!r}")

    empty = cls.__new__(cls)

    class Image:
        def __array__(self, dtype=None, copy=None):
            empty.__init__(image, 32.0)
            return image

    empty.__init__(Image(), 32.0)
    empty.segment()

    other = korvu_srm.SRM2D_u8 if name != "SRM2D_u8" else korvu_srm.SRM3D_u8
    s.__class__ = other
    try:
        s.segment()
    except TypeError:
        pass
    del s

base = rng.integers(0, 200, size=(3, 9, 11))
for image in (base.astype(np.uint8), base[1].astype(np.uint16)[::-1, ::2], base.astype(">u4"), base > 100,
              base.astype(np.int8) - 100, base.astype(np.int16), base.astype(np.int32), base.astype(np.int64)):
    seg = korvu.segment(image, 8.0, progress=lambda done, total: None)
    seg.mean_image()
korvu.segment(base[0] / 200.0, value_range=(0.0, 1.0), levels=4096).mean_image(np.float32)
korvu.segment(np.zeros((0, 4), np.uint8))
korvu.segment(base.astype(np.uint32), 8.0, mask=base > 50, min_size=4, levels="range").mean_image()
korvu.segment(np.ma.masked_less(base[0].astype(np.int16) - 100, -50), 8.0, levels=4096).mean_image()
# Colour: RGB, RGBA and five channels (the run-time channel count), images and volumes, channels first and last.
for image, axis in ((base.transpose(1, 2, 0).astype(np.uint8), -1), (base[:, None].repeat(4, 1).astype(np.int16), 1),
                    (rng.integers(0, 2**32, size=(5, 4, 6, 7), dtype=np.uint32), 0)):
    korvu.segment(image, 8.0, channel_axis=axis, progress=lambda done, total: None).mean_image()
korvu.segment(base.transpose(1, 2, 0).astype(np.uint16), 8.0, channel_axis=-1, mask=base[0] > 50, min_size=4,
              levels="range").mean_image()


def stop(done, total):
    raise InterruptedError


try:
    korvu.segment(base[0].astype(np.uint8), progress=stop)
except InterruptedError:
    pass
korvu.segment_many([base[k].astype(np.uint16) for k in range(3)], threads=2)
korvu.release_memory()

print("memcheck workout done")
