"""The optional dependencies of the korvu command and of korvu.stack, and
which extra of the distribution installs each."""

import importlib
import sys

# module: (package on PyPI, extra that installs it; None: a dependency of korvu itself)
OPTIONAL = {
    "tifffile": ("tifffile", None),
    "PIL.Image": ("pillow", None),
    "zarr": ("zarr", "cli"),
    "dask": ("dask", "stack"),
    "dask.array": ("dask", "stack"),
    "distributed": ("distributed", "stack"),
}
# Packages whose pinned release needs a newer Python than korvu does: on an
# older one their extra installs nothing of them.
NEWER_PYTHON = {"zarr": (3, 11)}
PYTHON = sys.version_info[:2]


class MissingDependency(ImportError):
    """An optional package that this use of korvu needs is not installed."""


def require(module, purpose):
    """The module `module`, or a MissingDependency saying that `purpose`
    needs it and which extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        package, extra = OPTIONAL[module]
        if extra is None:
            raise MissingDependency(f"{purpose} needs {package}, a dependency of korvu that is not installed: "
                                    f"pip install {package}") from None
        if PYTHON < NEWER_PYTHON.get(package, PYTHON):
            needed = ".".join(map(str, NEWER_PYTHON[package]))
            raise MissingDependency(f"{purpose} needs {package}, which needs Python {needed} or later; "
                                    f"this is Python {'.'.join(map(str, PYTHON))}") from None
        raise MissingDependency(f"{purpose} needs {package}, which is not installed: the {extra} extra of "
                                f'korvu installs it (pip install ".[{extra}]" in its source folder)') from None
