#!/usr/bin/env bash
# Builds the release wheels into dist/ (or the folder given), from the sdist:
#
#   tools/build_wheels.sh [--pythons "3.10 3.11 3.12 3.13"] [OUT] [TAG[@VERSION,...]...]
#
# One wheel per CPython version (default: the four above, each found by
# tools/local_python.sh) and platform tag (default: the four tags below),
# 16 in all; TAG@3.11,3.13 builds that tag for those versions only. Each is built with zig's clang for its target
# (cmake/zig_toolchain.cmake), given its platform tag, and checked with
# auditwheel, which must find it consistent with that tag. The tools come from
# PyPI into an environment of the script's own; tools/apt_sources.sh must have
# run (as root: Debian's musl packages of both architectures).
set -euo pipefail
cd "$(dirname "$0")/.."

versions=(3.10 3.11 3.12 3.13)
if [ "${1:-}" = --pythons ]; then
  read -r -a versions <<<"${2:?--pythons takes a list of versions, such as \"3.11 3.13\"}"
  shift 2
fi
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
# of the script's own, so that every run starts from nothing, like CI; the
# wheels of one target share them, so each is built once per run.
export ZIG_GLOBAL_CACHE_DIR="$work/zig-cache" ZIG_LOCAL_CACHE_DIR="$work/zig-cache"
zig="$("$tools/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"

# The wheels to build, "python tag" a line, every Python found before the first build.
builds=()
for spec in "${tags[@]}"; do
  tag="${spec%%@*}"
  [ -n "${TARGETS[$tag]:-}" ] || { echo "tools/build_wheels.sh: unknown tag $tag (${!TARGETS[*]})" >&2; exit 2; }
  tag_versions=("${versions[@]}")
  if [[ "$spec" == *@* ]]; then IFS=, read -r -a tag_versions <<<"${spec#*@}"; fi
  for version in "${tag_versions[@]}"; do builds+=("$(tools/local_python.sh "$version") $tag"); done
done

# auditwheel resolves a musl wheel's libc.so on the build machine: Debian's
# musl packages of both architectures, unpacked (tools/apt_sources.sh adds arm64).
if ! dpkg --print-foreign-architectures | grep -qx arm64 || [ -z "$(apt-cache madison musl:arm64 2>/dev/null)" ]; then
  echo "tools/build_wheels.sh: Debian's arm64 packages are missing (musl:arm64, for auditwheel's check of the" \
       "aarch64 musl wheels): run tools/apt_sources.sh as root first" >&2
  exit 1
fi
mkdir "$work/musl"
(cd "$work/musl" && apt-get download -qq musl:amd64 musl:arm64 >download.log 2>&1 \
  && for deb in ./*.deb; do dpkg -x "$deb" .; done) \
  || { cat "$work/musl/download.log" >&2; echo "tools/build_wheels.sh: apt-get could not download musl:amd64 and musl:arm64" >&2; exit 1; }
export AUDITWHEEL_LD_LIBRARY_PATH="$work/musl/usr/lib/x86_64-linux-musl:$work/musl/usr/lib/aarch64-linux-musl"

"$tools/python" -m build --sdist --outdir "$work/sdist" . >"$work/sdist.log" || { tail -30 "$work/sdist.log"; exit 1; }
sdist="$(echo "$work"/sdist/korvu-*.tar.gz)"
mkdir -p "$out"
# Every wheel builds from one unpacked copy of the sdist, in a build folder
# of its own at the same depth, so that the compiler cache below sees the
# same commands for the same objects.
mkdir "$work/src" "$work/build"
tar -xzf "$sdist" -C "$work/src" --strip-components=1

# The engine's segmentations (the units of src/korvu_engine but module.cpp)
# include no Python header: the wheels of one target share their objects
# through a compiler cache of the run's own (ccache, where installed: .ci/run
# and tools/release.sh install it), keyed by the compiler script's content
# (the zig path and the target).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="$work/ccache" CCACHE_BASEDIR="$work" CCACHE_COMPILERCHECK=content CCACHE_NOHASHDIR=1 \
    CCACHE_COMPILERTYPE=clang
  launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  echo "tools/build_wheels.sh: no ccache here: every wheel compiles the whole engine"
fi

# One wheel of the sdist for CPython PYTHON and TAG, checked by auditwheel
# and copied to OUT.
build_wheel() {
  local python="$1" tag="$2" target="${TARGETS[$2]:?unknown tag $2}"
  local version
  version="$("$python" -c 'import sys; print("%d%d" % sys.version_info[:2])')"
  local built="$work/cp$version-$tag"
  echo "== cp$version $tag ($target)"
  # pip runs from an environment of that Python with the current pip: the
  # machine's own may be older than -C (pyenv's 3.10 has pip 23.0).
  local builder="$work/builder-cp$version/bin/python"
  if [ ! -x "$builder" ]; then
    "$python" -m venv "$work/builder-cp$version"
    "$builder" -m pip install --quiet --upgrade pip
  fi
  # The zig target and executable: build options of cmake/options.cmake.
  CMAKE_BUILD_PARALLEL_LEVEL=4 "$builder" -m pip wheel --quiet --no-deps --wheel-dir "$built" "$work/src" \
    -Cbuild-dir="$work/build/cp$version-$tag" "${launcher[@]}" \
    -Ccmake.define.KORVU_SRM_TARGET="$target" -Ccmake.define.KORVU_SRM_ZIG="$zig" \
    >"$built.log" 2>&1 || { tail -40 "$built.log"; exit 1; }
  local platform="$tag${ALIASES[$tag]:+.${ALIASES[$tag]}}"
  "$tools/python" -m wheel tags --remove --platform-tag "$platform" "$built"/*.whl >/dev/null
  local wheel report
  wheel="$(echo "$built"/*.whl)"
  report="$("$tools/auditwheel" show "$wheel" 2>&1)"
  if ! grep -q "consistent with the following platform tag: \"$tag\"" <<<"$(tr '\n' ' ' <<<"$report")"; then
    echo "$report"
    echo "auditwheel does not find $(basename "$wheel") consistent with $tag" >&2
    exit 1
  fi
  cp "$wheel" "$out/"
  echo "$out/$(basename "$wheel")"
}

for build in "${builds[@]}"; do
  # shellcheck disable=SC2086
  build_wheel $build
done
if [ ${#launcher[@]} -gt 0 ]; then ccache --show-stats | grep -iE "hits|misses" || true; fi
