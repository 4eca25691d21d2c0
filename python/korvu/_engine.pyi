from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

def segment(
    image: npt.NDArray[Any], q: float, levels: int, shift: int, origin: int, mask: npt.NDArray[np.bool_] | None,
    min_size: int, progress: Callable[[int, int], object] | None, threads: int = 1, pixels_per_thread: int = ...,
    sweep_on_threads: bool = True
) -> tuple[npt.NDArray[np.int32] | npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64],
           npt.NDArray[np.float64]]: ...
def segment_channels(
    image: npt.NDArray[Any], q: float, levels: int, shift: int, origin: int, mask: npt.NDArray[np.bool_] | None,
    min_size: int, progress: Callable[[int, int], object] | None, threads: int = 1, pixels_per_thread: int = ...,
    sweep_on_threads: bool = True
) -> tuple[npt.NDArray[np.int32] | npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64],
           npt.NDArray[np.float64]]: ...

max_channels: int

def last_sweep() -> tuple[int, int, int, int]: ...
def release_memory() -> None: ...
