"""The built wheel: what it holds, how its modules find their C++ runtime, what
they export. Runs when KORVU_SRM_WHEEL names a wheel file (.ci/run and
tools/test_wheels.sh set it).

A wheel of the local build (`pip wheel .`, tag linux_<arch>) carries the
compiler's C++ runtime in korvu_srm.libs. A release wheel (manylinux,
musllinux: tools/build_wheels.sh) has libc++ linked into each module and needs
nothing but the C library. The checks of the files read ELF headers only and
run for a wheel of any target; the ones that load the module run where the
wheel is installed."""

import os
import re
import subprocess
import sysconfig
import zipfile
from pathlib import Path

import numpy as np
import pytest

WHEEL = os.environ.get("KORVU_SRM_WHEEL")
if not WHEEL:
    pytest.skip("KORVU_SRM_WHEEL does not name a built wheel", allow_module_level=True)

# korvu-0.1.0-cp311-cp311-manylinux2014_x86_64.manylinux_2_17_x86_64.whl
PLATFORMS = Path(WHEEL).stem.split("-")[-1].split(".")
# cp311 -> the modules' suffix .cpython-311-...
CPYTHON = Path(WHEEL).stem.split("-")[2].removeprefix("cp")
ARCH = re.fullmatch(r".*?_(x86_64|aarch64)", PLATFORMS[0])[1]
RELEASE = not PLATFORMS[0].startswith("linux_")
MUSL = PLATFORMS[0].startswith("musllinux_")
LIBC = "musl" if MUSL else "gnu"
ELF_MACHINE = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}[ARCH]

# The runtime's file names in korvu_srm.libs of a local build: libstdc++ under
# a name of its own (libstdc++-1a2b3c4d.so.6), libgcc_s under its usual soname.
RUNTIME = {
    "libstdc++": re.compile(r"libstdc\+\+-[0-9a-f]{8}\.so\.6"),
    "libgcc_s": re.compile(r"libgcc_s\.so\.1"),
}
# What a release module may need: the C library and nothing else.
C_LIBRARY = ({f"libc.musl-{ARCH}.so.1"} if MUSL else
             {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
              {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}[ARCH]})


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def needed(path):
    return re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", str(path)))


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("wheel")
    with zipfile.ZipFile(WHEEL) as wheel:
        wheel.extractall(root)
    return root


@pytest.fixture(scope="module")
def modules(unpacked):
    """Every extension module in the wheel, korvu_srm's first."""
    found = sorted(unpacked.rglob(f"*.cpython-{CPYTHON}-*.so"), key=lambda p: (p.name.split(".")[0] != "korvu_srm", p))
    assert found and found[0].parent == unpacked and found[0].name.startswith("korvu_srm."), found
    return found


def test_wheel_contents(unpacked, modules):
    files = {p.relative_to(unpacked).as_posix() for p in unpacked.rglob("*") if p.is_file()}
    packaged = {f for f in files if ".dist-info/" not in f}
    libs = {f.removeprefix("korvu_srm.libs/") for f in packaged if f.startswith("korvu_srm.libs/")}
    if RELEASE:
        assert not libs
    else:
        assert len(libs) == len(RUNTIME), libs
        for pattern in RUNTIME.values():
            assert any(pattern.fullmatch(name) for name in libs), libs
    for module in modules:
        assert module.name.endswith(f".cpython-{CPYTHON}-{ARCH}-linux-{LIBC}.so"), module.name
    stubs = (unpacked / "korvu_srm.pyi").read_text()
    assert (unpacked / "korvu_srm-stubs" / "__init__.pyi").read_text() == stubs
    korvu = {f"korvu/{name}" for name in (
        "__init__.py", "__main__.py", "_convert.py", "_extras.py", "_phases.py", "_pool.py", "_progressbar.py",
        "_segment.py", "_segmentation.py", "_segmenter.py", "_engine.pyi", "py.typed",
        *(f"io/{name}.py" for name in ("__init__", "inputs", "outputs", "readers", "writers")),
        *(f"cli/{name}.py" for name in ("__init__", "command", "figures")),
        *(f"stack/{name}.py" for name in ("__init__", "imagestack")),
        *(f"napari/{name}" for name in ("__init__.py", "_run.py", "_sample.py", "_widget.py", "napari.yaml")))}
    suffix = modules[0].name.removeprefix("korvu_srm")
    assert [m.relative_to(unpacked).as_posix() for m in modules] == [f"korvu_srm{suffix}", f"korvu/_engine{suffix}"]
    assert packaged == {f"korvu_srm{suffix}", f"korvu/_engine{suffix}", "korvu_srm.pyi", "korvu_srm-stubs/__init__.pyi",
                        *korvu, *(f"korvu_srm.libs/{name}" for name in libs)}


def test_distribution_command_and_plugin_are_all_named_korvu(unpacked):
    name, version = Path(WHEEL).name.split("-")[:2]
    assert name == "korvu"
    (dist_info,) = unpacked.glob("*.dist-info")
    assert dist_info.name == f"korvu-{version}.dist-info"
    assert "\nName: korvu\n" in (dist_info / "METADATA").read_text()
    entry_points = (dist_info / "entry_points.txt").read_text()
    assert "[console_scripts]\nkorvu = korvu.cli:main\n" in entry_points
    assert "[napari.manifest]\nkorvu = korvu.napari:napari.yaml\n" in entry_points
    manifest = (unpacked / "korvu" / "napari" / "napari.yaml").read_text()
    assert manifest.startswith("name: korvu\n") and "korvu_srm" not in manifest


def test_modules_export_only_their_init_function_and_no_debug_info(modules):
    for module in modules:
        assert re.search(r"Machine:\s+(.*)", run("readelf", "-h", str(module)))[1] == ELF_MACHINE, module
        symbols = [line.split() for line in run("readelf", "--dyn-syms", "-W", str(module)).splitlines()]
        exported = [s[7] for s in symbols if len(s) >= 8 and s[4] in ("GLOBAL", "WEAK") and s[6] != "UND"]
        assert exported == [f"PyInit_{module.name.split('.')[0]}"], (module.name, exported)
        sections = run("readelf", "-S", "-W", str(module))
        assert not re.search(r"\.debug_|\.symtab", sections), module.name


@pytest.mark.skipif(not RELEASE, reason="a local build's wheel carries its runtime")
def test_release_modules_need_only_the_c_library(modules):
    oldest = re.fullmatch(r"manylinux_2_(\d+)_.*", PLATFORMS[-1])
    for module in modules:
        assert set(needed(module)) <= C_LIBRARY, (module.name, needed(module))
        assert not re.search(r"R(UN)?PATH", run("readelf", "-d", str(module))), module.name
        versions = re.findall(r"GLIBC_2\.(\d+)", run("readelf", "-V", "-W", str(module)))
        if MUSL:
            assert not versions, module.name
        else:
            assert max(map(int, versions)) <= int(oldest[1]), (module.name, sorted(set(versions)))


@pytest.mark.skipif(RELEASE, reason="a release wheel has its runtime linked in")
def test_runtime_comes_from_the_libs_folder(unpacked, modules):
    libs_dir = (unpacked / "korvu_srm.libs").resolve()
    for module in modules:
        # korvu_srm.libs seen from the module's folder: $ORIGIN/korvu_srm.libs, $ORIGIN/../korvu_srm.libs
        up = "../" * (len(module.relative_to(unpacked).parts) - 1)
        dynamic = run("readelf", "-d", str(module))
        assert re.findall(r"\((RPATH|RUNPATH)\).*\[(.*)\]", dynamic) == [("RUNPATH", f"$ORIGIN/{up}korvu_srm.libs")]
        for lib, pattern in RUNTIME.items():
            named = [n for n in needed(module) if n.startswith(lib)]
            assert len(named) == 1 and pattern.fullmatch(named[0]), needed(module)

        resolved = dict(re.findall(r"^\s*(\S+) => (.+?) \(0x", run("ldd", str(module)), re.M))
        for lib, pattern in RUNTIME.items():
            (name,) = [n for n in resolved if pattern.fullmatch(n)]
            assert Path(resolved[name]).resolve().parent == libs_dir, (name, resolved[name])
        assert "not found" not in run("ldd", str(module))
    # The bundled libstdc++ finds the bundled libgcc_s by its own run path.
    libstdcxx = next(libs_dir.glob("libstdc++-*"))
    assert "$ORIGIN" in run("readelf", "-d", str(libstdcxx))
    assert "not found" not in run("ldd", str(libstdcxx))


@pytest.mark.skipif(not sysconfig.get_config_var("EXT_SUFFIX").endswith(f"-{ARCH}-linux-{LIBC}.so"),
                    reason="the wheel is for another C library or CPU than this Python's")
def test_tests_run_against_the_installed_wheel(modules):
    # The module under test is the wheel's, and a local build's runs on the
    # wheel's libstdc++ although NumPy has loaded the system's first.
    import korvu_srm
    from korvu import _engine

    path = Path(korvu_srm.__file__)
    assert path.parent.name == "site-packages"
    assert path.read_bytes() == modules[0].read_bytes()
    assert Path(_engine.__file__).read_bytes() == modules[1].read_bytes()
    korvu_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 32.0).segment()
    rgb = np.zeros((4, 4, 3), np.uint8)
    rgb[:, 2:] = (200, 40, 40)
    labels, sizes, means, _ = _engine.segment_channels(rgb, 32.0, 256, 0, 0, None, 0, None)
    assert labels.tolist() == [[1, 1, 2, 2]] * 4 and sizes.tolist() == [0, 8, 8]
    assert means[1:].tolist() == [[0.0, 0.0, 0.0], [200.0, 40.0, 40.0]]
    mapped = {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
              if "libstdc++" in line}
    ours = {m.parent for m in mapped if RUNTIME["libstdc++"].fullmatch(m.name)}
    assert ours == (set() if RELEASE else {path.parent / "korvu_srm.libs"}), mapped
