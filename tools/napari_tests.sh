#!/usr/bin/env bash
# The napari plugin's tests (tests/test_napari.py) in an environment of their
# own, under a virtual X display: napari needs OpenGL, which Qt's offscreen
# platform does not give it, so the tests run on Xvfb with Mesa's software GL.
#
#   tools/napari_tests.sh [PYTEST ARGUMENTS ...]
#   tools/napari_tests.sh --system-packages     # only the Debian packages
#
# Installs what is missing of Xvfb and the libraries Qt's xcb platform loads
# (Debian packages), then the project (or the wheel in $KORVU_WHEEL) with its
# test and napari extras and pytest-qt into a fresh virtual environment, and
# runs the tests; a missing napari or Qt there is an error, not a skip.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(xvfb xauth libgl1 libegl1 libgl1-mesa-dri libglib2.0-0 libdbus-1-3 libfontconfig1 libfreetype6
          libx11-xcb1 libxcb-glx0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 libxcb-randr0 libxcb-render-util0
          libxcb-shape0 libxcb-xfixes0 libxcb-xinerama0 libxcb-xkb1 libxkbcommon-x11-0 fonts-dejavu-core)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    flock /tmp/apt.lock apt-get update -qq
    flock /tmp/apt.lock env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --system-packages: only the Debian packages above (for a run that installs
# them before starting other work that uses apt).
if [ "${1:-}" = "--system-packages" ]; then
    exit 0
fi

venv="$(mktemp -d)/venv"
python3.11 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --no-compile "${KORVU_WHEEL:-.}[test,napari]" pytest-qt==4.5.0

export KORVU_NAPARI_TESTS=required XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
xvfb-run -a -s "-screen 0 1600x1000x24" "$venv/bin/python" -m pytest tests/test_napari.py "$@"
