"""The optional dependencies of the korvu command and of korvu.stack, and
which extra of the distribution installs each."""

import importlib

# module: (package on PyPI, extra that installs it)
OPTIONAL = {
    "tifffile": ("tifffile", "cli"),
    "imagecodecs": ("imagecodecs", "cli"),
    "zarr": ("zarr", "cli"),
    "matplotlib": ("matplotlib", "cli"),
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
        raise MissingDependency(f"{purpose} needs {package}, which is not installed: "
                                f'pip install "korvu_srm[{extra}]"') from None
