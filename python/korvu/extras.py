"""The optional dependencies of the korvu command and of korvu.stack, and
which extra of the distribution installs each."""

import importlib

# module: (package on PyPI, extra that installs it; None: a dependency of korvu_srm itself)
OPTIONAL = {
    "tifffile": ("tifffile", None),
    "PIL.Image": ("pillow", None),
    "zarr": ("zarr", "cli"),
    "dask": ("dask", "stack"),
    "dask.array": ("dask", "stack"),
    "distributed": ("distributed", "stack"),
}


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
            raise MissingDependency(f"{purpose} needs {package}, a dependency of korvu_srm that is not installed: "
                                    f"pip install {package}") from None
        raise MissingDependency(f"{purpose} needs {package}, which is not installed: the {extra} extra of "
                                f'korvu_srm installs it (pip install ".[{extra}]" in its source folder)') from None
