"""Type-checked with mypy --strict against the installed stubs: each class's
result is an array of its own dtype, and the refusals of the binding are type
errors too (an ignore that is not needed fails under --warn-unused-ignores)."""

from typing import assert_type

import numpy as np
import numpy.typing as npt

import korvu_srm

image = np.zeros((4, 5), dtype=np.uint8)
volume = np.zeros((3, 4, 5), dtype=np.uint16)

assert_type(korvu_srm.SRM2D_u8(image, 32.0).get_result(), npt.NDArray[np.uint8])
assert_type(korvu_srm.SRM2D_u16(image, 32).get_result(), npt.NDArray[np.uint16])
assert_type(korvu_srm.SRM2D_u32(image=image.tolist(), Q=np.float32(8)).get_result(), npt.NDArray[np.uint32])
assert_type(korvu_srm.SRM3D_u8(volume, Q=np.int64(8)).get_result(), npt.NDArray[np.uint8])
assert_type(korvu_srm.SRM3D_u16(volume, 128.0).get_result(), npt.NDArray[np.uint16])
assert_type(korvu_srm.SRM3D_u32(volume.astype(np.float64), 2.5).get_result(), npt.NDArray[np.uint32])

segmenter = korvu_srm.SRM2D_u8(image, 32.0)
assert_type(segmenter.segment(), None)

korvu_srm.SRM2D_u8(image, "32")  # type: ignore[arg-type]
korvu_srm.SRM2D_u8(image)  # type: ignore[call-arg]
korvu_srm.SRM2D_u8(image, 32.0, 1)  # type: ignore[call-arg]
korvu_srm.SRM2D_u8(image, q=32.0)  # type: ignore[call-arg]
segmenter.segment(1)  # type: ignore[call-arg]
