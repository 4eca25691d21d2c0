#!/usr/bin/env bash
# Builds korvu_srm and korvu._engine with AddressSanitizer and
# UndefinedBehaviorSanitizer (every finding fatal) and runs the whole test
# suite against that build.
# Run inside a virtual environment that has the project's test extras.
# Usage: tools/sanitize.sh [build-dir] [pytest arguments...]
# KORVU_SRM_LIMIT_BITS=B in the environment builds the test-only variant whose
# size switches sit at 2^B (see CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

build="$(realpath -m "${1:-build/sanitize}")"
shift $(( $# > 0 ? 1 : 0 ))

python -m pip install --quiet "pybind11==2.13.6" "ninja==1.13.0"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O0 with line tables: every access and operation checked as written, none
# optimised away, and the instrumented templates compile in less than half the
# time of -O1 (grey_8bit.cpp: 41 s against 96), which is more than the tests
# lose in speed (the lane's processor time: 16 against 25 minutes).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
    -DKORVU_SRM_LIMIT_BITS="${KORVU_SRM_LIMIT_BITS:-32}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build"
# The korvu package beside its engine module, which the build put in $build/korvu.
cp python/korvu/*.py python/korvu/*.pyi python/korvu/py.typed "$build/korvu/"

# The interpreter is not instrumented, so the ASan runtime must be loaded
# before everything else, and the C++ runtime with it: ASan intercepts
# __cxa_throw and finds nothing to forward to if libstdc++ arrives later.
# Python's small-object allocator would hide heap errors from ASan, and what
# the interpreter never frees at exit is not ours to report, hence no leak
# detection (the resident-memory test covers leaks).
export LD_PRELOAD
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
# The property tests run several times slower here; fewer examples suffice.
export KORVU_HOSTILE_EXAMPLES="${KORVU_HOSTILE_EXAMPLES:-200}"

for module in korvu_srm korvu._engine; do
    file="$(python -c "import $module; print($module.__file__)")"
    case "$file" in
        "$build"/*) ;;
        *) echo "sanitize.sh: imported $file instead of the sanitized build" >&2; exit 1 ;;
    esac
done
python -m pytest -p no:cacheprovider "$@"
