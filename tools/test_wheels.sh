#!/usr/bin/env bash
# Tests each release wheel in dist/ (or the folder given) on its own C library
# and CPU:
#
#   tools/test_wheels.sh [DIST] [TAG...]     # default: every wheel in DIST
#
# Each wheel goes into a CPython 3.11 of its target (tools/target_pythons.sh;
# x86_64 glibc: this machine's), with NumPy's wheel for that target and the
# test extra's pins, fetched by pip for that platform. There the bit-exact
# tests (tests/test_segmentation.py), the surface tests (tests/test_module.py),
# korvu.segment and its region table (tests/test_library.py)
# and the wheel's checks (tests/test_wheel.py) run, and the digests of
# tools/wheel_digests.py must equal those of the native build (`pip install .`
# with the local compiler). Under qemu, the one test that starts a Python of
# its own is left out: without binfmt_misc the kernel cannot run an aarch64
# executable. Target Pythons are kept in $KORVU_TARGET_PYTHONS if that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

dist="$(realpath "${1:-dist}")"
shift || true
tags=("$@")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pythons="${KORVU_TARGET_PYTHONS:-$work/pythons}"
mapfile -t pins < <(python3.11 -c '
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
TESTS=(tests/test_segmentation.py tests/test_module.py tests/test_library.py tests/test_wheel.py)
EMULATED_OUT=(--deselect tests/test_module.py::test_import_without_numpy)

echo "== native build"
python3.11 -m venv "$work/native"
"$work/native/bin/python" -m pip install --quiet --upgrade pip
"$work/native/bin/python" -m pip install --quiet ".[test]" >"$work/native.log" 2>&1 || { tail -30 "$work/native.log"; exit 1; }
(cd "$work" && "$work/native/bin/python" "$repo/tools/wheel_digests.py") >"$work/native.txt"

# Installs the wheel and the pins for `platform...` into DIR/site-packages.
install_for() {
  local site="$1/site-packages" wheel="$2"
  shift 2
  local platforms=()
  for p in "$@"; do platforms+=(--platform "$p"); done
  python3.11 -m pip install --quiet --root-user-action=ignore --target "$site" --only-binary=:all: --implementation cp \
    --python-version 3.11 --abi cp311 "${platforms[@]}" "$wheel" "${pins[@]}"
}

failed=()
for wheel in "$dist"/*.whl; do
  platform="$(basename "$wheel" .whl | awk -F- '{print $NF}')"
  tag="${platform##*.}"
  if [ ${#tags[@]} -gt 0 ] && [[ ! " ${tags[*]} " =~ " $tag " ]]; then continue; fi
  echo "== $tag"
  env_dir="$work/$tag"
  out=()
  case "$tag" in
    manylinux_*_x86_64)
      python3.11 -m venv "$env_dir"
      "$env_dir/bin/python" -m pip install --quiet --upgrade pip
      "$env_dir/bin/python" -m pip install --quiet "$wheel" "${pins[@]}"
      python=("$env_dir/bin/python") ;;
    musllinux_*_x86_64)
      tools/target_pythons.sh "$pythons" musl-x86_64
      install_for "$env_dir" "$wheel" musllinux_1_2_x86_64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/musl-x86_64/bin/python3.11") ;;
    manylinux_*_aarch64)
      tools/target_pythons.sh "$pythons" gnu-aarch64
      install_for "$env_dir" "$wheel" manylinux_2_28_aarch64 manylinux_2_17_aarch64 manylinux2014_aarch64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/gnu-aarch64/python")
      out=("${EMULATED_OUT[@]}") ;;
    musllinux_*_aarch64)
      tools/target_pythons.sh "$pythons" musl-aarch64
      install_for "$env_dir" "$wheel" musllinux_1_2_aarch64
      python=(env PYTHONPATH="$env_dir/site-packages" "$pythons/musl-aarch64/python")
      out=("${EMULATED_OUT[@]}") ;;
    *)
      echo "unknown platform $tag" >&2
      failed+=("$tag: no Python")
      continue ;;
  esac
  "${python[@]}" -c 'import numpy, platform, sys; print(sys.version.split()[0], platform.machine(), "NumPy", numpy.__version__)'
  if ! KORVU_SRM_WHEEL="$wheel" "${python[@]}" -m pytest -q -p no:cacheprovider "${TESTS[@]}" "${out[@]}"; then
    failed+=("$tag: tests")
  fi
  (cd "$work" && "${python[@]}" "$repo/tools/wheel_digests.py") >"$work/$tag.txt"
  if diff "$work/native.txt" "$work/$tag.txt"; then
    echo "digests of $(wc -l <"$work/native.txt") results identical to the native build's"
  else
    failed+=("$tag: digests")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
