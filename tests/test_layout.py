"""The layers of src/: each folder includes only the layers below it, the
engine and its storage include no Python header, and the paths in src/ that
the docs and build files name exist."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PYTHON_HEADER = re.compile(r'#include\s*[<"](Python\.h|pybind11/)')

# What the files of each folder (and its subfolders) may include from src/.
LAYERS = {
    "korvu_srm": ("korvu_srm/", "engine/", "memory/"),
    "korvu_engine": ("korvu_engine/", "engine/", "memory/"),
    "engine": ("engine/", "memory/"),
    "memory": ("memory/", "engine/size_limits.hpp"),
}


def _sources(folder):
    return sorted(p for p in (SRC / folder).rglob("*") if p.suffix in (".hpp", ".cpp"))


@pytest.mark.parametrize("folder", sorted(LAYERS))
def test_each_folder_includes_only_the_layers_below_it(folder):
    assert _sources(folder), f"src/{folder} holds no sources"
    for path in _sources(folder):
        for name in re.findall(r'#include\s*"([^"]+)"', path.read_text()):
            assert (SRC / name).is_file(), f"{path.relative_to(ROOT)} includes {name}, which is not in src/"
            assert name.startswith(LAYERS[folder]), f"{path.relative_to(ROOT)} includes {name} from above its layer"


def test_no_python_header_below_the_bindings():
    # The segmentation units of korvu._engine are compiled once for every
    # Python, so they too must stay free of Python headers.
    plain = [*_sources("engine"), *_sources("memory"),
             *(p for p in _sources("korvu_engine") if p.name != "module.cpp")]
    assert [str(p.relative_to(ROOT)) for p in plain if PYTHON_HEADER.search(p.read_text())] == []


def test_every_source_folder_is_a_layer():
    assert {p.name for p in SRC.iterdir() if p.is_dir()} == set(LAYERS)


@pytest.mark.parametrize("pattern", ["docs/**/*.md", "README.md", "CMakeLists.txt", "cmake/*.cmake",
                                     "tools/*.sh", "benchmarks/*.py", "tests/*.py"])
def test_the_src_paths_named_exist(pattern):
    named = set()
    for path in ROOT.glob(pattern):
        if "_build" not in path.relative_to(ROOT).parts:
            named.update((str(path.relative_to(ROOT)), m) for m in
                         re.findall(r"(?<![\w./$-])src/[\w./-]*[\w]", path.read_text()))
    assert sorted((where, name) for where, name in named if not (ROOT / name).exists()) == []
