#!/usr/bin/env bash
# The whole test suite on the CPython of a wheel, against that wheel:
#
#   tools/python_suite.sh WHEEL [newest|oldest]
#
# WHEEL is a wheel for this machine (x86_64 glibc) of any supported CPython,
# such as tools/build_wheels.sh's manylinux_2_17_x86_64 ones. It goes into a
# fresh environment of its CPython (tools/local_python.sh) with either the
# test extra's pins and the stack extra (newest: the newest NumPy with wheels
# for that Python, and the command's readers, so that nothing is skipped but
# what that Python cannot have), or the test extra's pins with the oldest
# NumPy that the dependencies admit for that Python in place of its NumPy
# (oldest: installed in one resolve, which shows that the bound admits it).
# Then `KORVU_SRM_WHEEL=WHEEL python -m pytest` adds the wheel's own checks.
# With KORVU_NATIVE_DIGESTS naming a file of tools/wheel_digests.py's lines
# for the native build, the wheel's digests must equal them as well.
set -euo pipefail
cd "$(dirname "$0")/.."

wheel="$(realpath "${1:?usage: tools/python_suite.sh WHEEL [newest|oldest]}")"
numpy="${2:-newest}"
cp="$(basename "$wheel" | awk -F- '{print $3}')"
version="3.${cp#cp3}"
python="$(tools/local_python.sh "$version")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
venv="$work/venv/bin/python"
"$venv" -m pip install --quiet --upgrade pip
case "$numpy" in
  newest) "$venv" -m pip install --quiet --no-compile "$wheel[test,stack]" ;;
  oldest)
    python3.11 tools/test_pins.py "$version" --oldest >"$work/oldest.txt"
    "$venv" -m pip install --quiet --no-compile "$wheel" -r "$work/oldest.txt"
    want="$(sed -n 's/^numpy==//p' "$work/oldest.txt")"
    have="$("$venv" -c 'import numpy; print(numpy.__version__)')"
    test "$have" = "$want" || { echo "pip installed NumPy $have, not the oldest, $want" >&2; exit 1; } ;;
  *) echo "tools/python_suite.sh: the second argument is newest or oldest, not $numpy" >&2; exit 2 ;;
esac
"$venv" -c 'import numpy, sys; print("The test suite on CPython", sys.version.split()[0], "with NumPy", numpy.__version__)'
KORVU_SRM_WHEEL="$wheel" "$venv" -m pytest -p no:cacheprovider
if [ -n "${KORVU_NATIVE_DIGESTS:-}" ]; then
  digests="$PWD/tools/wheel_digests.py"
  (cd "$work" && "$venv" "$digests") >"$work/digests.txt"
  diff "$KORVU_NATIVE_DIGESTS" "$work/digests.txt"
  echo "digests of $(wc -l <"$work/digests.txt") results identical to the native build's"
fi
