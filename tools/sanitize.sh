#!/usr/bin/env bash
# Builds the compiled modules with a sanitizer (every finding fatal) and runs
# tests against that build:
#
#   tools/sanitize.sh [--address|--thread] [build-dir] [pytest arguments...]
#
# --address, the default: AddressSanitizer and UndefinedBehaviorSanitizer on
# both modules, and without pytest arguments the whole suite. --thread:
# ThreadSanitizer on korvu._engine alone, and without pytest arguments
# tests/test_parallel.py: the team's jobs and barriers, the pair order's
# counting sorts on the team and the merge sweep with its roots looked up
# ahead.
# KORVU_SRM_LIMIT_BITS=B in the environment builds the test-only variant whose
# size switches sit at 2^B (the build options: cmake/options.cmake).
# Run inside a virtual environment that has the project's test extras.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer=address
if [ "${1:-}" = --thread ]; then
    sanitizer=thread
    shift
elif [ "${1:-}" = --address ]; then
    shift
fi
build="$(realpath -m "${1:-build/sanitize-$sanitizer}")"
shift $(( $# > 0 ? 1 : 0 ))

python -m pip install --quiet "$(python tools/build_requirement.py pybind11)" "ninja==1.13.0"
if [ "$sanitizer" = address ]; then
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    # -O0: every access and operation checked as written, none optimised
    # away, and the instrumented templates compile much faster than at -O1,
    # which more than makes up for the slower tests.
    optimisation="-O0 -g1 -DNDEBUG"
    targets=(korvu_srm korvu_engine)
    modules=(korvu_srm korvu._engine)
else
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    # -O1: ThreadSanitizer's reports need no more, and it compiles the
    # engine's templates much faster than -O2.
    optimisation="-O1 -g1 -DNDEBUG"
    targets=(korvu_engine)
    modules=(korvu._engine)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimisation" \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
    -DKORVU_SRM_LIMIT_BITS="${KORVU_SRM_LIMIT_BITS:-32}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target "${targets[@]}"
# The korvu package beside its engine module, which the build put in
# $build/korvu; a compiled module or byte code left in python/korvu by a
# build in place stays out.
tar -C python/korvu --exclude='*.so' --exclude=__pycache__ -cf - . | tar -C "$build/korvu" -xf -

# The interpreter is not instrumented, so the sanitizer's runtime must be
# loaded before everything else.
export LD_PRELOAD
if [ "$sanitizer" = address ]; then
    # The C++ runtime comes with it: ASan intercepts __cxa_throw and finds
    # nothing to forward to if libstdc++ arrives later. Python's small-object
    # allocator would hide heap errors from ASan, and what the interpreter
    # never frees at exit is not ours to report, hence no leak detection (the
    # resident-memory test covers leaks).
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The property tests run several times slower here; fewer examples suffice.
    export KORVU_HOSTILE_EXAMPLES="${KORVU_HOSTILE_EXAMPLES:-200}"
else
    # Only the engine is instrumented: what the interpreter and NumPy do is
    # not seen, and the interpreter's own threads are not ours to report.
    LD_PRELOAD="$(g++ -print-file-name=libtsan.so)"
    # Reports go to files rather than to the standard error, which pytest
    # captures and loses when the first report aborts the run; they are
    # printed at the end.
    reports="$build/tsan-report"
    rm -f "$reports".*
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:log_path=$reports"
    export OPENBLAS_NUM_THREADS=1
    # The crafted images take every path of the parallel code, so a few
    # random examples suffice here. Three threads split the work unevenly,
    # eight into parts of a few pairs and empty ones; a race needs neither
    # two nor four to show (the suite runs those).
    export KORVU_PARALLEL_EXAMPLES="${KORVU_PARALLEL_EXAMPLES:-10}"
    export KORVU_PARALLEL_THREADS="${KORVU_PARALLEL_THREADS:-3 8}"
    (( $# > 0 )) || set -- tests/test_parallel.py
fi
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"

for module in "${modules[@]}"; do
    file="$(python -c "import $module; print($module.__file__)")"
    case "$file" in
        "$build"/*) ;;
        *) echo "sanitize.sh: imported $file instead of the sanitized build" >&2; exit 1 ;;
    esac
done
status=0
python -m pytest -p no:cacheprovider "$@" || status=$?
if [ "$sanitizer" = thread ]; then
    for report in "$reports".*; do
        [ -e "$report" ] && cat "$report" >&2
    done
fi
exit "$status"
