"""Prints the test extra's requirements for one CPython version, one a line:

    python3.11 tools/test_pins.py 3.12            # pytest==..., hypothesis==..., numpy==<newest for 3.12>
    python3.11 tools/test_pins.py 3.12 --oldest   # the same with numpy==<the lower bound for 3.12>
    python3.11 tools/test_pins.py 3.11 --extra stack   # and the stack extra's (for a venv without the project)

The markers of pyproject.toml are evaluated for that version, so that this
runs under any Python from 3.11 on (tomllib) for any target Python, as the
wheel tools need: pip installing for another platform evaluates them for the
Python it runs on. With --oldest, NumPy's lower bound among the dependencies
for that version replaces the test extra's NumPy.
"""

import argparse
import sys
import tomllib
from pathlib import Path

from pip._vendor.packaging.requirements import Requirement


def applicable(requirements, version):
    """The requirements whose markers hold for CPython `version`, without their markers."""
    environment = {"python_version": version, "python_full_version": f"{version}.0"}
    chosen = [Requirement(line) for line in requirements]
    return [r for r in chosen if r.marker is None or r.marker.evaluate(environment)]


def extra_pins(project, extras, version):
    """The requirements of `extras` for CPython `version`, the project's own
    extras that they name (korvu[cli,examples]) replaced by their pins."""
    pins, seen, todo = [], set(), list(extras)
    while todo:
        extra = todo.pop(0)
        if extra in seen:
            continue
        seen.add(extra)
        for requirement in applicable(project["optional-dependencies"][extra], version):
            if requirement.name == project["name"]:
                todo.extend(sorted(requirement.extras))
            elif all((requirement.name, requirement.specifier) != (p.name, p.specifier) for p in pins):
                pins.append(requirement)
    return pins


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("version", help="a CPython version such as 3.12")
    parser.add_argument("--oldest", action="store_true", help="pin NumPy's lower bound instead of the newest")
    parser.add_argument("--extra", action="append", default=[],
                        help="the pins of this extra too (its references to other extras followed)")
    args = parser.parse_args()
    project = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())["project"]
    pins = extra_pins(project, ["test", *args.extra], args.version)
    if args.oldest:
        (numpy,) = [r for r in applicable(project["dependencies"], args.version) if r.name == "numpy"]
        (bound,) = [s.version for s in numpy.specifier if s.operator == ">="]
        # zarr and dask need NumPy 2: the run with the oldest NumPy goes without
        # them (tests/conftest.py leaves out the tests that import them).
        pins = [r for r in pins if r.name not in ("numpy", "zarr", "dask", "distributed")]
        pins.append(Requirement(f"numpy=={bound}"))
    for requirement in pins:
        extras = f"[{','.join(sorted(requirement.extras))}]" if requirement.extras else ""
        print(f"{requirement.name}{extras}{requirement.specifier}")


if __name__ == "__main__":
    sys.exit(main())
