"""The built wheel: what it holds, how its module finds its C++ runtime, what
the module exports. Runs when KORVU_SRM_WHEEL names a wheel file (.ci/run
sets it) and the test suite runs against that wheel's installed module."""

import os
import re
import subprocess
import zipfile
from pathlib import Path

import numpy as np
import pytest

import korvu_srm

WHEEL = os.environ.get("KORVU_SRM_WHEEL")
if not WHEEL:
    pytest.skip("KORVU_SRM_WHEEL does not name a built wheel", allow_module_level=True)

# The runtime's file names in korvu_srm.libs: libstdc++ under a name of its own
# (libstdc++-1a2b3c4d.so.6), libgcc_s under its usual soname.
RUNTIME = {
    "libstdc++": re.compile(r"libstdc\+\+-[0-9a-f]{8}\.so\.6"),
    "libgcc_s": re.compile(r"libgcc_s\.so\.1"),
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("wheel")
    with zipfile.ZipFile(WHEEL) as wheel:
        wheel.extractall(root)
    return root


@pytest.fixture(scope="module")
def module(unpacked):
    (path,) = unpacked.glob("korvu_srm.cpython-311-*.so")
    return path


def test_wheel_contents(unpacked, module):
    files = {p.relative_to(unpacked).as_posix() for p in unpacked.rglob("*") if p.is_file()}
    libs = {f.removeprefix("korvu_srm.libs/") for f in files if f.startswith("korvu_srm.libs/")}
    assert len(libs) == len(RUNTIME), libs
    for pattern in RUNTIME.values():
        assert any(pattern.fullmatch(name) for name in libs), libs
    stubs = (unpacked / "korvu_srm.pyi").read_text()
    assert (unpacked / "korvu_srm-stubs" / "__init__.pyi").read_text() == stubs
    packaged = {f for f in files if ".dist-info/" not in f}
    assert packaged == {module.name, "korvu_srm.pyi", "korvu_srm-stubs/__init__.pyi",
                        *(f"korvu_srm.libs/{name}" for name in libs)}


def test_runtime_comes_from_the_libs_folder(unpacked, module):
    dynamic = run("readelf", "-d", str(module))
    assert re.findall(r"\((RPATH|RUNPATH)\).*\[(.*)\]", dynamic) == [("RUNPATH", "$ORIGIN/korvu_srm.libs")]
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    for lib, pattern in RUNTIME.items():
        named = [n for n in needed if n.startswith(lib)]
        assert len(named) == 1 and pattern.fullmatch(named[0]), needed

    resolved = dict(re.findall(r"^\s*(\S+) => (.+?) \(0x", run("ldd", str(module)), re.M))
    libs_dir = (unpacked / "korvu_srm.libs").resolve()
    for lib, pattern in RUNTIME.items():
        (name,) = [n for n in resolved if pattern.fullmatch(n)]
        assert Path(resolved[name]).resolve().parent == libs_dir, (name, resolved[name])
    # The bundled libstdc++ finds the bundled libgcc_s by its own run path.
    libstdcxx = next(libs_dir.glob("libstdc++-*"))
    assert "$ORIGIN" in run("readelf", "-d", str(libstdcxx))
    assert "not found" not in run("ldd", str(module)) + run("ldd", str(libstdcxx))


def test_only_the_init_function_is_exported_and_no_debug_info(module):
    exported = [line.split()[-1] for line in run("nm", "-D", "--defined-only", str(module)).splitlines()]
    assert exported == ["PyInit_korvu_srm"]
    sections = run("readelf", "-S", "-W", str(module))
    assert not re.search(r"\.debug_|\.symtab", sections)


def test_tests_run_against_the_installed_wheel():
    # The module under test is the wheel's, and it runs on the wheel's
    # libstdc++ although NumPy has loaded the system's into the process first.
    path = Path(korvu_srm.__file__)
    assert path.parent.name == "site-packages"
    assert (path.parent / "korvu_srm.libs").is_dir()
    korvu_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 32.0).segment()
    mapped = {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
              if "libstdc++" in line}
    ours = {m.parent for m in mapped if RUNTIME["libstdc++"].fullmatch(m.name)}
    assert ours == {path.parent / "korvu_srm.libs"}, mapped
