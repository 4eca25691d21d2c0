#!/usr/bin/env bash
# Builds korvu._engine with ThreadSanitizer (every report fatal) and runs the
# tests of segmentations on several threads against that build: the team's
# jobs and barriers, the pair order's counting sorts on the team and the merge
# sweep with its roots looked up ahead.
# Run inside a virtual environment that has the project's test extras.
# Usage: tools/tsan.sh [build-dir] [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build="$(realpath -m "${1:-build/tsan}")"
shift $(( $# > 0 ? 1 : 0 ))

python -m pip install --quiet "pybind11==2.13.6" "ninja==1.13.0"
flags="-fsanitize=thread -fno-omit-frame-pointer"
# -O1 with line tables: enough for the sanitizers' reports, and it compiles the
# engine's templates in a fraction of the time of -O2 -g.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target korvu_engine
# The korvu package beside its engine module, which the build put in $build/korvu.
cp python/korvu/*.py python/korvu/*.pyi python/korvu/py.typed "$build/korvu/"

# The interpreter is not instrumented, so the TSan runtime is loaded first.
# Only the engine is instrumented: what the interpreter and NumPy do is not
# seen, and the interpreter's own threads are not ours to report.
export LD_PRELOAD
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)"
# Reports go to files rather than to the standard error, which pytest
# captures and loses when the first report aborts the run; they are printed
# at the end.
reports="$build/tsan-report"
rm -f "$reports".*
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:log_path=$reports"
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
export OPENBLAS_NUM_THREADS=1
# The random table adds inputs more than paths: the crafted images take every
# path of the parallel code, so a few random examples suffice here.
export KORVU_PARALLEL_EXAMPLES="${KORVU_PARALLEL_EXAMPLES:-10}"
# Three threads split the work unevenly, eight into parts of a few pairs and
# empty ones; a race needs neither two nor four to show (the suite runs those).
export KORVU_PARALLEL_THREADS="${KORVU_PARALLEL_THREADS:-3 8}"

file="$(python -c "import korvu._engine as e; print(e.__file__)")"
case "$file" in
    "$build"/*) ;;
    *) echo "tsan.sh: imported $file instead of the sanitized build" >&2; exit 1 ;;
esac
status=0
python -m pytest -p no:cacheprovider tests/test_parallel.py "$@" || status=$?
for report in "$reports".*; do
    [ -e "$report" ] && cat "$report" >&2
done
exit "$status"
