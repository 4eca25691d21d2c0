"""cmake/object_cache.py, the build's compiler launcher: a compile of the same
translation unit with the same compiler and flags copies the kept object, and
any change that can change the object compiles afresh."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

LAUNCHER = Path(__file__).resolve().parent.parent / "cmake" / "object_cache.py"
COMPILER = shutil.which("g++") or shutil.which("c++")
pytestmark = pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler")


@pytest.fixture
def build(tmp_path):
    """A folder with a source, a header, and a compiler that logs its compiles."""
    (tmp_path / "unit.cpp").write_text('#include "unit.hpp"\nint answer() { return ANSWER; }\n')
    (tmp_path / "unit.hpp").write_text("#define ANSWER 42\n")
    compiler = tmp_path / "logging-c++"
    compiler.write_text(f'#!/bin/sh\ncase " $* " in *" -c "*) echo compiled >> "{tmp_path}/compiles";; esac\n'
                        f'exec "{COMPILER}" "$@"\n')
    compiler.chmod(0o755)
    return tmp_path


def compile_unit(build, fingerprint="gcc-1", flags=("-O2",)):
    command = [sys.executable, str(LAUNCHER), str(build / "cache"), fingerprint, "--",
               str(build / "logging-c++"), *flags, "-Wall", "-MD", "-MT", "unit.o", "-MF", "unit.o.d",
               "-o", "unit.o", "-c", str(build / "unit.cpp")]
    done = subprocess.run(command, cwd=build, capture_output=True, text=True)
    compiles = (build / "compiles").read_text().count("compiled") if (build / "compiles").exists() else 0
    return done, compiles


def rewrite(name, text):
    def change(build):
        (build / name).write_text(text)
        return {}
    return change


CHANGES = {
    "nothing": lambda build: {},
    "the source": rewrite("unit.cpp", '#include "unit.hpp"\nint answer() { return -ANSWER; }\n'),
    "an included header": rewrite("unit.hpp", "#define ANSWER 43\n"),
    "a flag": lambda build: {"flags": ("-O1",)},
    "the compiler": lambda build: {"fingerprint": "gcc-2"},
}


@pytest.mark.parametrize("change", CHANGES)
def test_only_an_unchanged_compile_reuses_the_object(build, change):
    first, compiles = compile_unit(build)
    assert first.returncode == 0 and compiles == 1, first.stderr
    reference, depfile = (build / "unit.o").read_bytes(), (build / "unit.o.d").read_text()
    (build / "unit.o").unlink()
    (build / "unit.o.d").unlink()

    second, compiles = compile_unit(build, **CHANGES[change](build))
    assert second.returncode == 0, second.stderr
    assert compiles == (1 if change == "nothing" else 2)
    assert (build / "unit.o.d").read_text() == depfile and "unit.hpp" in depfile
    if change == "nothing":
        assert (build / "unit.o").read_bytes() == reference


def test_messages_are_shown_again_and_failures_are_not_kept(build):
    (build / "unit.cpp").write_text("int answer() { int unused; return 42; }\n")
    first, _ = compile_unit(build)
    second, compiles = compile_unit(build)
    assert compiles == 1 and "unused" in first.stderr and second.stderr == first.stderr

    (build / "unit.cpp").write_text("int answer() { return }\n")
    for expected_compiles in (2, 3):
        failed, compiles = compile_unit(build)
        assert failed.returncode != 0 and "error" in failed.stderr and compiles == expected_compiles
