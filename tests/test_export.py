"""The export of region means into pixels: truncation toward zero, and a cap
at the type's largest value. The running mean of a 32-bit region whose n * v
passes 2^53 drifts with rounding and can pass 2^32 - 1; without the cap such
a mean would wrap to a small value. No image of a testable size drifts that
far, so the export runs on given means, through a small program built
against the engine's headers."""

import os
import subprocess
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"


@pytest.fixture(scope="module")
def export_means(tmp_path_factory):
    program = tmp_path_factory.mktemp("export") / "export_means"
    compiler = os.environ.get("CXX", "g++")
    subprocess.run([compiler, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{SRC}",
                    str(Path(__file__).with_name("export_means.cpp")), "-o", str(program)], check=True)

    def run(bits, means):
        out = subprocess.run([str(program), str(bits), *map(repr, means)], capture_output=True, text=True,
                             check=True).stdout
        return [int(line) for line in out.split()]

    return run


U32_MAX = 2**32 - 1


@pytest.mark.parametrize("bits, means, pixels", [
    pytest.param(8, [0.0, 0.5, 127.9, 254.99, 255.0], [0, 0, 127, 254, 255], id="u8-truncated"),
    pytest.param(16, [1.5, 65534.999, 65535.0], [1, 65534, 65535], id="u16-truncated"),
    pytest.param(32, [2.9, 2147483648.5, 4294967294.75, 4294967295.0], [2, 2147483648, 4294967294, U32_MAX],
                 id="u32-truncated"),
    # Past the largest value: capped, never wrapped.
    pytest.param(8, [255.5, 256.0, 300.0], [255, 255, 255], id="u8-capped"),
    pytest.param(16, [65535.5, 65536.0], [65535, 65535], id="u16-capped"),
    pytest.param(32, [4294967295.5, 4294967296.0, 4294967297.0, 2.0**40], [U32_MAX] * 4, id="u32-capped"),
])
def test_exported_pixels(export_means, bits, means, pixels):
    assert export_means(bits, means) == pixels
