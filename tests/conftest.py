"""Test collection: the tests of zarr stores and of the dask stack tool need
zarr 3 and dask, which the test extra installs wherever they exist. zarr 3
has no release for CPython 3.10, and zarr and dask need NumPy 2, so the runs
with an older NumPy leave both out: only there are the test files that
import them left out. Anywhere else a missing package fails the run."""

import importlib.util
import sys

import numpy as np

_NEEDS_STORES = ["test_cli.py", "test_command_colour.py", "test_command_messages.py", "test_command_options.py",
                 "test_front_ends.py",
                 "test_readers.py", "test_stack.py"]
_STORES_EXIST = sys.version_info >= (3, 11) and int(np.__version__.split(".")[0]) >= 2

collect_ignore = [] if _STORES_EXIST else [
    name for name in _NEEDS_STORES
    if importlib.util.find_spec("zarr") is None or importlib.util.find_spec("dask") is None
]
