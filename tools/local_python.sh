#!/usr/bin/env bash
# Prints the path of this machine's CPython X.Y, for the wheel tools:
#
#   tools/local_python.sh 3.12      # e.g. /root/.pyenv/versions/3.12.1/bin/python3.12
#
# pyenv's versions first (its shims run only the active version), then
# pythonX.Y on the PATH. Fails with a message naming the version if neither
# runs as that version.
set -euo pipefail

version="${1:?usage: tools/local_python.sh X.Y}"
candidates=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version")
if command -v "python$version" >/dev/null; then candidates+=("$(command -v "python$version")"); fi
for python in "${candidates[@]}"; do
  if [ -x "$python" ] && [ "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$version" ]
  then
    echo "$python"
    exit 0
  fi
done
echo "no CPython $version on this machine (neither pyenv's versions nor python$version on the PATH)" >&2
exit 1
