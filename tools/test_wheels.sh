#!/usr/bin/env bash
# Tests each release wheel in dist/ (or the folder given) on its own C library
# and CPU:
#
#   tools/test_wheels.sh [DIST] [TAG...]     # default: every wheel in DIST
#
# Each wheel goes into a CPython of its version on its target: x86_64 glibc,
# this machine's (tools/local_python.sh), for every version; the musl and
# aarch64 targets' for 3.11 and 3.13, the versions that Debian has
# (tools/target_pythons.sh); a wheel for another version there has only been
# checked by auditwheel, which this script says. NumPy's wheel for that
# target and the test extra's pins for that version are fetched by pip for
# that platform. There the bit-exact tests (tests/test_segmentation.py), the
# surface tests (tests/test_module.py), korvu.segment and its region table
# (tests/test_library.py) and the wheel's checks (tests/test_wheel.py) run,
# and the digests of tools/wheel_digests.py must equal those of the native
# build (`pip install .` with the local compiler and CPython 3.11). Under
# qemu, the two tests that start a Python of their own are left out: without
# binfmt_misc the kernel cannot run an aarch64 executable. Target Pythons are
# kept in $KORVU_TARGET_PYTHONS if that is set; $KORVU_NATIVE_WHEEL, if set,
# is the native build to compare with (no build of its own then), and
# $KORVU_NATIVE_DIGESTS, if set, a file of that build's digests.
# KORVU_EMULATED_TESTS names the test files to run under qemu instead of all of
# those above (the bit-exact tests compare with a reference in Python, which
# is slow under qemu; the digests compare every result with the native build's).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

dist="$(realpath "${1:-dist}")"
shift || true
tags=("$@")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pythons="${KORVU_TARGET_PYTHONS:-$work/pythons}"
# The test extra's pins for CPython $1 (their markers evaluated for it),
# but for the stack tool's zarr and dask, which the tests here do not
# import (and whose dependencies have no wheels for some targets).
pins_for() {
  python3.11 - "$1" <<'PY'
import sys, tomllib
from pip._vendor.packaging.requirements import Requirement

version = sys.argv[1]
for line in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]:
    requirement = Requirement(line)
    if requirement.name in ("zarr", "dask", "distributed"):
        continue
    if requirement.marker is None or requirement.marker.evaluate({"python_version": version}):
        print(f"{requirement.name}{requirement.specifier}")
PY
}
TESTS=(tests/test_segmentation.py tests/test_module.py tests/test_library.py tests/test_wheel.py)
EMULATED_OUT=(--deselect tests/test_module.py::test_import_without_numpy
             --deselect tests/test_module.py::test_refusals_keep_their_message_after_the_korvu_engine_loads)
read -r -a EMULATED_TESTS <<<"${KORVU_EMULATED_TESTS:-${TESTS[*]}}"

# The reference digests: the file $KORVU_NATIVE_DIGESTS, or those of the
# native build, or of the wheel of it in $KORVU_NATIVE_WHEEL (a wheel built
# by the local compiler for CPython 3.11).
if [ -n "${KORVU_NATIVE_DIGESTS:-}" ]; then
  echo "== native build's digests: $KORVU_NATIVE_DIGESTS"
  cp "$KORVU_NATIVE_DIGESTS" "$work/native.txt"
else
  python3.11 -m venv "$work/native"
  "$work/native/bin/python" -m pip install --quiet --upgrade pip
  if [ -n "${KORVU_NATIVE_WHEEL:-}" ]; then
    echo "== native build: $(basename "$KORVU_NATIVE_WHEEL")"
    native=("$KORVU_NATIVE_WHEEL[test]")
  else
    echo "== native build"
    native=(".[test]")
  fi
  "$work/native/bin/python" -m pip install --quiet --no-compile "${native[@]}" >"$work/native.log" 2>&1 || { tail -30 "$work/native.log"; exit 1; }
  (cd "$work" && "$work/native/bin/python" "$repo/tools/wheel_digests.py") >"$work/native.txt"
fi

# Installs the wheel and the pins for CPython `version` and `platform...`
# into DIR/site-packages.
install_for() {
  local site="$1/site-packages" wheel="$2" version="$3"
  shift 3
  local platforms=()
  for p in "$@"; do platforms+=(--platform "$p"); done
  # pip of this machine's CPython of that version, which takes the packages'
  # Python requirements as the target Python's.
  "$(tools/local_python.sh "$version")" -m pip install --quiet --root-user-action=ignore --target "$site" \
    --only-binary=:all: --implementation cp --python-version "$version" --abi "cp${version/./}" "${platforms[@]}" \
    "$wheel" "${pins[@]}"
}

failed=()
untested=()
for wheel in "$dist"/*.whl; do
  platform="$(basename "$wheel" .whl | awk -F- '{print $NF}')"
  tag="${platform##*.}"
  if [ ${#tags[@]} -gt 0 ] && [[ ! " ${tags[*]} " =~ " $tag " ]]; then continue; fi
  cp="$(basename "$wheel" | awk -F- '{print $3}')"
  version="3.${cp#cp3}"
  mapfile -t pins < <(pins_for "$version")
  echo "== $cp $tag"
  env_dir="$work/$cp-$tag"
  tests=("${TESTS[@]}") out=()
  case "$tag:$version" in
    manylinux_*_x86_64:*)
      "$(tools/local_python.sh "$version")" -m venv "$env_dir"
      "$env_dir/bin/python" -m pip install --quiet --upgrade pip
      "$env_dir/bin/python" -m pip install --quiet --no-compile "$wheel" "${pins[@]}"
      python=("$env_dir/bin/python") ;;
    musllinux_*_x86_64:3.11 | musllinux_*_x86_64:3.13)
      tools/target_pythons.sh "$pythons" musl-x86_64 "$version"
      install_for "$env_dir" "$wheel" "$version" musllinux_1_2_x86_64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/musl-x86_64-$version/bin/python$version") ;;
    manylinux_*_aarch64:3.11 | manylinux_*_aarch64:3.13)
      tools/target_pythons.sh "$pythons" gnu-aarch64 "$version"
      install_for "$env_dir" "$wheel" "$version" manylinux_2_28_aarch64 manylinux_2_17_aarch64 manylinux2014_aarch64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/gnu-aarch64-$version/python")
      tests=("${EMULATED_TESTS[@]}") out=("${EMULATED_OUT[@]}") ;;
    musllinux_*_aarch64:3.11 | musllinux_*_aarch64:3.13)
      tools/target_pythons.sh "$pythons" musl-aarch64 "$version"
      install_for "$env_dir" "$wheel" "$version" musllinux_1_2_aarch64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/musl-aarch64-$version/python")
      tests=("${EMULATED_TESTS[@]}") out=("${EMULATED_OUT[@]}") ;;
    musllinux_*:* | manylinux_*_aarch64:*)
      echo "no CPython $version for $tag here (Debian has 3.11 and 3.13): checked by auditwheel only"
      untested+=("$cp $tag")
      continue ;;
    *)
      echo "unknown platform $tag" >&2
      failed+=("$cp $tag: no Python")
      continue ;;
  esac
  "${python[@]}" -c 'import numpy, platform, sys; print(sys.version.split()[0], platform.machine(), "NumPy", numpy.__version__)'
  if ! KORVU_SRM_WHEEL="$wheel" "${python[@]}" -m pytest -q -p no:cacheprovider "${tests[@]}" "${out[@]}"; then
    failed+=("$cp $tag: tests")
  fi
  (cd "$work" && "${python[@]}" "$repo/tools/wheel_digests.py") >"$work/$cp-$tag.txt"
  if diff "$work/native.txt" "$work/$cp-$tag.txt"; then
    echo "digests of $(wc -l <"$work/native.txt") results identical to the native build's"
  else
    failed+=("$cp $tag: digests")
  fi
done

if [ ${#untested[@]} -gt 0 ]; then
  printf 'checked by auditwheel only: %s\n' "${untested[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
