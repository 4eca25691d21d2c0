#!/usr/bin/env bash
# Builds the release wheels into dist/ (or the folder given), from the sdist:
#
#   tools/build_wheels.sh [OUT] [TAG...]    # default: the four tags below
#
# Each is built with zig's clang for its target (cmake/zig_toolchain.cmake),
# given its platform tag, and checked with auditwheel, which must find it
# consistent with that tag. The tools come from PyPI into an environment of
# the script's own; tools/apt_sources.sh must have run.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A TARGETS=(
  [manylinux_2_17_x86_64]=x86_64-linux-gnu.2.17
  [manylinux_2_17_aarch64]=aarch64-linux-gnu.2.17
  [musllinux_1_2_x86_64]=x86_64-linux-musl
  [musllinux_1_2_aarch64]=aarch64-linux-musl
)
# The legacy alias that older pip versions look for.
declare -A ALIASES=([manylinux_2_17_x86_64]=manylinux2014_x86_64 [manylinux_2_17_aarch64]=manylinux2014_aarch64)

out="$(realpath -m "${1:-dist}")"
shift || true
tags=("$@")
[ ${#tags[@]} -gt 0 ] || tags=(manylinux_2_17_x86_64 musllinux_1_2_x86_64 manylinux_2_17_aarch64 musllinux_1_2_aarch64)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3.11 -m venv "$work/tools"
tools="$work/tools/bin"
"$tools/python" -m pip install --quiet --upgrade pip
"$tools/python" -m pip install --quiet ziglang==0.17.0 auditwheel==6.8.2 wheel==0.48.0 build==1.6.1
# zig builds libc++ and the C library's stubs for each target into a cache
# of the script's own, so that every run starts from nothing, like CI.
export ZIG_GLOBAL_CACHE_DIR="$work/zig-cache" ZIG_LOCAL_CACHE_DIR="$work/zig-cache"
zig="$("$tools/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"

# auditwheel resolves a musl wheel's libc.so on the build machine: Debian's
# musl packages of both architectures, unpacked (tools/apt_sources.sh adds arm64).
mkdir "$work/musl"
(cd "$work/musl" && apt-get download -qq musl:amd64 musl:arm64 2>/dev/null && for deb in ./*.deb; do dpkg -x "$deb" .; done)
export AUDITWHEEL_LD_LIBRARY_PATH="$work/musl/usr/lib/x86_64-linux-musl:$work/musl/usr/lib/aarch64-linux-musl"

"$tools/python" -m build --sdist --outdir "$work/sdist" . >"$work/sdist.log" || { tail -30 "$work/sdist.log"; exit 1; }
sdist="$(echo "$work"/sdist/korvu_srm-*.tar.gz)"
mkdir -p "$out"

for tag in "${tags[@]}"; do
  target="${TARGETS[$tag]:?unknown tag $tag}"
  echo "== $tag ($target)"
  built="$work/$tag"
  CMAKE_BUILD_PARALLEL_LEVEL=4 "$tools/python" -m pip wheel --quiet --no-deps --wheel-dir "$built" "$sdist" \
    -Ccmake.define.KORVU_SRM_TARGET="$target" -Ccmake.define.KORVU_SRM_ZIG="$zig" \
    >"$work/$tag.log" 2>&1 || { tail -40 "$work/$tag.log"; exit 1; }
  platform="$tag${ALIASES[$tag]:+.${ALIASES[$tag]}}"
  "$tools/python" -m wheel tags --remove --platform-tag "$platform" "$built"/*.whl >/dev/null
  wheel="$(echo "$built"/*.whl)"
  report="$("$tools/auditwheel" show "$wheel" 2>&1)"
  if ! grep -q "consistent with the following platform tag: \"$tag\"" <<<"$(tr '\n' ' ' <<<"$report")"; then
    echo "$report"
    echo "auditwheel does not find $(basename "$wheel") consistent with $tag" >&2
    exit 1
  fi
  cp "$wheel" "$out/"
  echo "$out/$(basename "$wheel")"
done
