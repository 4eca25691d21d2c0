"""A small workout of every class for valgrind's memcheck (tools/valgrind.sh):
segmentation, results, refused input, a failed and a re-entered __init__, and
an instance dropped while its __class__ names another of the six classes."""

import numpy as np

import korvu_srm

NAMES = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
rng = np.random.default_rng(0)

for name in NAMES:
    cls = getattr(korvu_srm, name)
    dims = 3 if name.startswith("SRM3D") else 2
    dtype = np.dtype("uint" + name.split("_u")[1])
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

print("memcheck workout done")
