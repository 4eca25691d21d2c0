#!/usr/bin/env bash
# Runs tools/memcheck_run.py (a small workout of every class) under valgrind's
# memcheck against the installed module, and fails on any invalid read, write
# or free, and on memory definitely lost in the module's own code. Python's own
# allocator is switched off so that memcheck sees every allocation.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(mktemp -d)"
suppressions=(--suppressions=tools/valgrind.supp)
if [ -f /usr/lib/valgrind/python3.supp ]; then
    suppressions+=(--suppressions=/usr/lib/valgrind/python3.supp)
fi
PYTHONMALLOC=malloc valgrind --tool=memcheck "${suppressions[@]}" --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=50 \
    --xml=yes --xml-file="$out/memcheck.xml" --log-file="$out/memcheck.log" \
    python tools/memcheck_run.py
python tools/memcheck_report.py "$out/memcheck.xml"
