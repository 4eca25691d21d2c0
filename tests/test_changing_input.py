"""An array in shared memory that another process rewrites while it is being
segmented. The segmenter reads it in place, in several passes, so the passes
disagree; the result may be any segmentation, but no read or write may leave
the engine's arrays, and the segmenter must work normally afterwards.

The segmentations run in a child process, so that a crash fails the test
instead of ending pytest; under the sanitizer build the child inherits it."""

import os
import subprocess
import sys
import textwrap

import pytest

from srm_classes import CLASSES

CHILD = """
    import mmap, os, signal, time
    import numpy as np
    import korvu_srm

    cls = getattr(korvu_srm, {name!r})
    dtype = np.dtype({dtype!r})
    shape = {shape!r}
    top = np.iinfo(dtype).max
    image = np.frombuffer(mmap.mmap(-1, int(np.prod(shape)) * dtype.itemsize), dtype).reshape(shape)
    # Flat, then a checkerboard of the extremes: every pair changes between
    # difference 0 and the largest difference the type holds.
    flat = np.zeros(shape, dtype)
    checker = (np.indices(shape).sum(axis=0) % 2 * top).astype(dtype)

    parent = os.getpid()
    writer = os.fork()
    if writer == 0:
        # Holds no end of the output pipes, and stops if the segmenting
        # process dies, so that a crash is reported at once.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        while os.getppid() == parent:
            image[...] = flat
            image[...] = checker
        os._exit(0)
    try:
        s = cls(image, 32.0)
        runs, deadline = 0, time.monotonic() + {seconds!r}
        while runs < 3 or time.monotonic() < deadline:
            s.segment()
            out = s.get_result()
            assert out.shape == shape and out.dtype == dtype
            runs += 1
    finally:
        os.kill(writer, signal.SIGKILL)
        os.waitpid(writer, 0)
    # With the writer gone, the same segmenter gives a fresh one's result.
    s.segment()
    fresh = cls(image.copy(), 32.0)
    fresh.segment()
    assert np.array_equal(s.get_result(), fresh.get_result())
    print(runs)
"""


@pytest.mark.parametrize("name", list(CLASSES))
def test_input_rewritten_during_segment(name):
    dims, dtype = CLASSES[name]
    shape = (160, 192) if dims == 2 else (12, 40, 48)
    code = CHILD.format(name=name, dtype=dtype.__name__, shape=shape, seconds=0.5)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, env=os.environ)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr[-5000:]}"
    print(f"{name}: {proc.stdout.strip()} segmentations")
