"""Prints the requirement of one of pyproject.toml's build requirements:

    python tools/build_requirement.py pybind11      # pybind11==<the pinned version>
    python tools/build_requirement.py pybind11 --version   # the version alone

The build requirements of pyproject.toml hold the project's one pin of each
build tool; the scripts that build outside pip's isolated environment (the
sanitizers' builds, the benchmarks' harness) install what this prints, and
CMakeLists.txt reads the same line for find_package.
"""

import argparse
import sys
import tomllib
from pathlib import Path

from pip._vendor.packaging.requirements import Requirement

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def build_requirement(name):
    """The build requirement named `name` (a Requirement), from pyproject.toml."""
    requires = tomllib.loads(PYPROJECT.read_text())["build-system"]["requires"]
    found = [r for r in map(Requirement, requires) if r.name == name]
    if not found:
        raise SystemExit(f"pyproject.toml has no build requirement named {name!r}")
    return found[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name", help="a build requirement such as pybind11")
    parser.add_argument("--version", action="store_true", help="print the pinned version alone")
    args = parser.parse_args()
    requirement = build_requirement(args.name)
    if args.version:
        (pin,) = [s.version for s in requirement.specifier if s.operator == "=="]
        print(pin)
    else:
        print(requirement)


if __name__ == "__main__":
    sys.exit(main())
