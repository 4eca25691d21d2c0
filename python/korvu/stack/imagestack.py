"""A stack whose images are read one at a time, when asked for, in this
process: what ``korvu stack`` segments on its own threads, without dask."""

import operator
import numpy as np

from .._pool import Pool


class ImageStack:
    """The images of a stack along its first axis, each given by `read`.

    Parameters
    ----------
    read : callable
        ``read(index)``: image `index` as a NumPy array of `image_shape` and `dtype`.
    count : int
        The images of the stack.
    image_shape : tuple of int
    dtype : numpy.dtype

    Examples
    --------
    >>> import numpy as np
    >>> from korvu.stack import ImageStack
    >>> frames = ImageStack(lambda i: np.full((2, 3), i, np.uint8), 4, (2, 3), np.uint8)
    >>> frames.shape, int(frames[-1].max())
    ((4, 2, 3), 3)
    """

    def __init__(self, read, count, image_shape, dtype):
        self._read = read
        self.shape = (int(count),) + tuple(int(size) for size in image_shape)
        self.dtype = np.dtype(dtype)

    @property
    def ndim(self):
        return len(self.shape)

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, index):
        """Image `index` (negative from the end), read now."""
        index = operator.index(index)
        if not -len(self) <= index < len(self):
            raise IndexError(f"image {index} of a stack of {len(self)}")
        return self._read(index % len(self))

    def map_images(self, function, image_shape, dtype):
        """The stack of ``function(image)`` for each image, of `image_shape` and `dtype`, read when asked for."""
        read = self._read
        return ImageStack(lambda index: function(read(index)), len(self), image_shape, dtype)

    def astype(self, dtype):
        """The stack with each image converted to `dtype` as it is read."""
        dtype = np.dtype(dtype)
        return self.map_images(lambda image: image.astype(dtype), self.shape[1:], dtype)

    def extremes(self, threads=1):
        """The smallest and the largest value of the whole stack, as NumPy
        scalars of its dtype (NaN if any image holds one), each image read
        once, `threads` at a time."""
        def one(index):
            image = self._read(index)
            return image.min(), image.max()

        lows, highs = zip(*Pool(threads, "korvu-extremes").run(one, range(len(self))))
        return np.min(np.array(lows, self.dtype)), np.max(np.array(highs, self.dtype))
