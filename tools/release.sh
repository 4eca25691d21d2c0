#!/usr/bin/env bash
# The release: all 16 wheels, each tested where a CPython of its version runs
# on its target, and the whole suite on every Python with its oldest and its
# newest NumPy:
#
#   tools/release.sh [OUT]        # OUT (default dist/): the wheels; as root on Debian 12
#
# 1. tools/apt_sources.sh, then tools/build_wheels.sh: cp310 to cp313 for
#    each of the four platform tags, checked by auditwheel, zig building each
#    target's runtime and (with ccache) its segmentations once.
# 2. tools/test_wheels.sh: every x86_64 glibc wheel natively, the musl and
#    aarch64 wheels of 3.11 and 3.13 on CPythons of their targets; the tests
#    of the modules and the wheels, and digests equal to the native build's.
#    It lists the wheels that auditwheel alone has checked.
# 3. tools/python_suite.sh: the whole suite against each manylinux x86_64
#    wheel, with the newest NumPy (and the stack extra) and with the oldest.
# 4. The whole suite under the sanitizers; the build whose size switches
#    sit at 2^10 (docs/development.md), with the local compiler and under the
#    sanitizers, and the bit-exact tests against both.
# .ci/run runs a part of this on every change (docs/development.md).
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(realpath -m "${1:-dist}")"
versions=(3.10 3.11 3.12 3.13)

tools/apt_sources.sh
command -v ccache >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache >/dev/null
tools/build_wheels.sh --pythons "${versions[*]}" "$out"
tools/test_wheels.sh "$out"
for version in "${versions[@]}"; do
  wheel="$(echo "$out"/korvu-*-cp${version/./}-*manylinux_2_17_x86_64.whl)"
  for numpy in newest oldest; do
    echo "== CPython $version, $numpy NumPy"
    tools/python_suite.sh "$wheel" "$numpy"
  done
done
echo "== the build with 2^10 size switches"
# KORVU_SRM_LIMIT_BITS: cmake/options.cmake.
limits="$(mktemp -d)"
python3.11 -m venv "$limits/venv"
"$limits/venv/bin/python" -m pip install --quiet --upgrade pip
"$limits/venv/bin/python" -m pip install --quiet ".[test]" -Ccmake.define.KORVU_SRM_LIMIT_BITS=10
limit_tests=(tests/test_segmentation.py tests/test_size_paths.py tests/test_library.py)
KORVU_SRM_LIMIT_BITS=10 "$limits/venv/bin/python" -m pytest -p no:cacheprovider "${limit_tests[@]}"
python3.11 tools/test_pins.py 3.11 --extra stack >"$limits/pins.txt"
"$limits/venv/bin/python" -m pip install --quiet -r "$limits/pins.txt"
(
  # shellcheck disable=SC1091
  . "$limits/venv/bin/activate"
  echo "== the whole suite under the sanitizers"
  KORVU_HOSTILE_EXAMPLES=600 tools/sanitize.sh "$limits/sanitize"
  echo "== the build with 2^10 size switches under the sanitizers"
  KORVU_SRM_LIMIT_BITS=10 tools/sanitize.sh "$limits/sanitize-10" "${limit_tests[@]}"
)
ls -l "$out"
