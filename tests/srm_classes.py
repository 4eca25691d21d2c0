"""The six classes by name, in registration order, with their number of axes and dtype."""

import numpy as np

CLASSES = {
    "SRM3D_u8": (3, np.uint8),
    "SRM3D_u16": (3, np.uint16),
    "SRM3D_u32": (3, np.uint32),
    "SRM2D_u8": (2, np.uint8),
    "SRM2D_u16": (2, np.uint16),
    "SRM2D_u32": (2, np.uint32),
}
