"""The korvu_srm class for each number of axes and pixel type."""

import numpy as np

#: The six classes by name, in korvu_srm's registration order, with their
#: number of axes and pixel type.
CLASSES = {
    "SRM3D_u8": (3, np.uint8),
    "SRM3D_u16": (3, np.uint16),
    "SRM3D_u32": (3, np.uint32),
    "SRM2D_u8": (2, np.uint8),
    "SRM2D_u16": (2, np.uint16),
    "SRM2D_u32": (2, np.uint32),
}

_NAMES = {(ndim, np.dtype(dtype)): name for name, (ndim, dtype) in CLASSES.items()}


def srm_class(ndim, dtype):
    """The korvu_srm class that segments arrays of `ndim` axes and `dtype`.

    Parameters
    ----------
    ndim : int
        2 for an image (height, width), 3 for a volume (depth, height, width).
    dtype : numpy.dtype or type
        ``uint8``, ``uint16`` or ``uint32``.

    Returns
    -------
    type
        One of ``korvu_srm.SRM2D_u8`` ... ``korvu_srm.SRM3D_u32``.

    Raises
    ------
    ValueError
        For any other number of axes or pixel type.

    Examples
    --------
    >>> import numpy as np
    >>> from srm_classes import srm_class
    >>> srm_class(2, np.uint16).__name__
    'SRM2D_u16'
    """
    import korvu_srm

    try:
        name = _NAMES[ndim, np.dtype(dtype)]
    except (KeyError, TypeError):
        raise ValueError(f"korvu_srm segments 2D and 3D arrays of uint8, uint16 or uint32, "
                         f"not a {ndim}D array of {dtype}") from None
    return getattr(korvu_srm, name)
