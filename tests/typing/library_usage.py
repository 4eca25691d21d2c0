"""Type-checked with mypy --strict against the installed korvu package: what
segment, segment_many and a Segmentation give, and calls the annotations
refuse (an ignore that is not needed fails under --warn-unused-ignores)."""

from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

import korvu

image = np.zeros((4, 5), dtype=np.int16)

seg = korvu.segment(image, 32.0, levels=4096, progress=lambda done, total: None)
assert_type(seg, korvu.Segmentation)
assert_type(seg.labels, npt.NDArray[np.signedinteger[Any]])
assert_type(seg.sizes, npt.NDArray[np.int64])
assert_type(seg.means, npt.NDArray[np.float64])
assert_type(seg.n_regions, int)
assert_type(seg.q, float)
assert_type(seg.levels, int)
assert_type(seg.mean_image(np.uint16), npt.NDArray[Any])
assert_type(korvu.segment(image.astype(np.float32), value_range=(0.0, 1.0)), korvu.Segmentation)
assert_type(korvu.segment_many([image, image.tolist()], 8.0, threads=2), list[korvu.Segmentation])
assert_type(korvu.release_memory(), None)
assert_type(korvu.segment(image, mask=image > 0, min_size=20, levels="range"), korvu.Segmentation)
assert_type(korvu.__version__, str)
assert_type(korvu.segment(image, [8.0, 32.0]), list[korvu.Segmentation])
assert_type(korvu.segment(image, regions=10, min_size=4), korvu.Segmentation)
with korvu.Segmenter(image, levels=4096, threads=None) as segmenter:
    assert_type(segmenter, korvu.Segmenter)
    assert_type(segmenter.segment(8.0), korvu.Segmentation)
    assert_type(segmenter.segment(regions=10, min_size=4), korvu.Segmentation)
    assert_type(segmenter.closed, bool)
assert_type(korvu.Segmentation(seg.labels, image=image), korvu.Segmentation)
assert_type(korvu.Segmentation([[1, 2]], means=[[0.0, 0.0], [1.0, 2.0], [3.0, 4.0]], channel_axis=-1),
            korvu.Segmentation)

korvu.segment(image, 32.0, 4096)  # type: ignore[call-overload]
korvu.segment(image, levels="4096")  # type: ignore[call-overload]
korvu.segment(image, min_size=2.5)  # type: ignore[call-overload]
korvu.segment(image, value_range=0.5)  # type: ignore[call-overload]


def one_argument(done: int) -> None: ...


korvu.segment(image, progress=one_argument)  # type: ignore[arg-type]
korvu.segment_many(image, threads="2")  # type: ignore[arg-type]
korvu.Segmenter(image, q=32.0)  # type: ignore[call-arg]
korvu.Segmenter(image).segment(regions=2.5)  # type: ignore[arg-type]
seg.labels = image  # type: ignore[misc]
korvu.Segmentation(seg.labels, image=image, offset=1.0)  # type: ignore[call-arg]
