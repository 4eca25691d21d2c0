"""Statistical Region Merging of grey-level and colour images and volumes,
for any integer or float image, with exact labels and a region table.

`segment` segments one image, `segment_many` many on a pool of threads,
`Segmenter` one image at many Q from one visiting order, and
`release_memory` gives back what the library keeps between segmentations.
"""

from importlib.metadata import version as _version

from ._convert import ChannelWarning, LevelsWarning
from ._segment import release_memory, segment, segment_many
from ._segmentation import Segmentation
from ._segmenter import Segmenter

__version__: str = _version("korvu")

__all__: list[str] = ["ChannelWarning", "LevelsWarning", "Segmentation", "Segmenter", "__version__", "release_memory", "segment", "segment_many"]
