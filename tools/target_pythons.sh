#!/usr/bin/env bash
# Makes a CPython 3.11 or 3.13 for each wheel target that this machine is not:
#
#   tools/target_pythons.sh DIR musl-x86_64 [3.11|3.13]   # DIR/musl-x86_64-3.11/bin/python3.11
#   tools/target_pythons.sh DIR gnu-aarch64 [3.11|3.13]   # DIR/gnu-aarch64-3.11/python (runs under qemu)
#   tools/target_pythons.sh DIR musl-aarch64 [3.11|3.13]  # DIR/musl-aarch64-3.11/python (runs under qemu)
#
# Debian has both versions: bookworm CPython 3.11 (source and arm64
# packages), trixie CPython 3.13. musl-x86_64: CPython built from Debian's
# source package with musl-gcc (Debian's musl-tools, from trixie: NumPy's
# musllinux wheels need musl 1.2.4 or newer), with zlib and libffi built with
# musl first (for numpy.random and ctypes). gnu-aarch64: Debian's arm64
# packages of CPython and its libraries unpacked into one folder, which
# qemu-aarch64-static takes as its root for the target's libraries.
# musl-aarch64: the same source cross-compiled, with zlib and libffi, by
# Debian's gcc-aarch64-linux-gnu against trixie's arm64 musl, linked
# dynamically (it loads extension modules) and run by qemu-aarch64-static
# with musl's loader in its root; the build runs the musl-x86_64 CPython of
# the same source, made first. Neither has CPython's own test suite and test
# modules (--disable-test-modules: less to build, far fewer files to
# install). The x86_64 one is installed without byte code
# (`COMPILEALL_OPTS="-x ."` skips every file): what its tests import is
# compiled as they import it, natively. Each python gets packages from
# tools/test_wheels.sh. Needs tools/apt_sources.sh to have run. Does nothing
# for a target whose python is already there.
set -euo pipefail

dir="$(realpath -m "$1")"
target="$2"
version="${3:-3.11}"
case "$version" in
  3.11) suite=bookworm ;;
  3.13) suite=trixie ;;
  *) echo "tools/target_pythons.sh: no Debian release has CPython $version (3.11: bookworm, 3.13: trixie)" >&2; exit 2 ;;
esac
jobs="${JOBS:-4}"
install_debs() {
  DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "$@" >/dev/null
}

# The sources of CPython, zlib and libffi from Debian's source packages
# (zlib's and libffi's of bookworm for both versions), unpacked into python/,
# zlib/ and libffi/ of the current folder.
unpack_sources() {
  apt-get source --download-only -qq "python$version/$suite" zlib/bookworm libffi/bookworm
  mkdir zlib libffi python
  local name
  for name in zlib libffi python; do
    local package="$name"
    [ "$name" = python ] && package="python$version"
    tar -xf "$(ls "$package"_*.orig.tar.* | grep -v '\.asc$')" -C "$name" --strip-components=1
  done
}

# ROOT/python: the aarch64 CPython of ROOT run by qemu-aarch64-static, which
# takes ROOT as the root of the target's files; put in place after a first
# run of it, so that a failed build is not taken for a finished one.
qemu_python() {
  local root="$1"
  printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" "%s/usr/bin/python%s" "$@"\n' "$root" "$root" "$version" \
    >"$root/python.new"
  chmod +x "$root/python.new"
  "$root/python.new" -c "import zlib, ctypes, sys, platform; print(sys.version, platform.machine())"
  mv "$root/python.new" "$root/python"
}

musl_x86_64() {
  local prefix="$dir/musl-x86_64-$version"
  [ -x "$prefix/bin/python$version" ] && return
  install_debs -t trixie musl musl-dev musl-tools
  install_debs make
  local build
  build="$(mktemp -d)"
  (
    cd "$build"
    unpack_sources

    # CPython's configure asks the compiler for its multiarch triplet and
    # stops unless that matches the platform it detects (x86_64-linux-musl);
    # setup.py asks as well, and adds the include folder of the answer, which
    # from musl-gcc itself would be glibc's.
    mkdir bin
    printf '#!/bin/sh\ncase "$1" in -print-multiarch | --print-multiarch) exec echo x86_64-linux-musl ;; esac\nexec musl-gcc "$@"\n' >bin/cc
    chmod +x bin/cc
    # musl-gcc leaves out /usr/include, where the Linux headers are that
    # libffi and CPython include: those alone, after musl's own.
    mkdir kernel
    ln -s /usr/include/linux /usr/include/asm-generic kernel/
    ln -s /usr/include/x86_64-linux-gnu/asm kernel/asm
    # pkg-config sees only what is built here: glibc's libraries of this
    # machine would have 3.13's configure take modules that musl cannot build.
    # -O1: these CPythons only run tests, and compile faster than at -O2.
    export CC="$build/bin/cc" CFLAGS="-O1 -fPIC -idirafter $build/kernel" \
      PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=

    (cd zlib && ./configure --static --prefix="$prefix" && make -j"$jobs" && make install) >zlib.log 2>&1 \
      || { tail -20 zlib.log; exit 1; }
    (cd libffi && ./configure --disable-shared --enable-static --disable-docs --prefix="$prefix" \
       && make -j"$jobs" && make install) >libffi.log 2>&1 || { tail -20 libffi.log; exit 1; }
    (cd python && ./configure --prefix="$prefix" --without-ensurepip --disable-test-modules \
       CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib -L$prefix/lib64" \
       LIBFFI_CFLAGS="-I$prefix/include" LIBFFI_LIBS="-L$prefix/lib -lffi" \
       && make -j"$jobs" && make install COMPILEALL_OPTS="-x .") >python.log 2>&1 || { tail -30 python.log; exit 1; }
  )
  rm -rf "$build"
  "$prefix/bin/python$version" -c "import zlib, ctypes, sys; print(sys.version)"
}

# Debian's arm64 packages of CPython and the libraries it loads, per release.
declare -A ARM64_PACKAGES=(
  [3.11]="python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libc6 libgcc-s1 libstdc++6 zlib1g libffi8
          libexpat1 libbz2-1.0 liblzma5 libssl3 libsqlite3-0 libuuid1 libncursesw6 libtinfo6 libreadline8 libcrypt1"
  [3.13]="python3.13-minimal libpython3.13-minimal libpython3.13-stdlib libc6 libgcc-s1 libstdc++6 zlib1g libffi8
          libexpat1 libbz2-1.0 liblzma5 libssl3t64 libsqlite3-0 libuuid1 libncursesw6 libtinfo6 libreadline8t64"
)

gnu_aarch64() {
  local root="$dir/gnu-aarch64-$version"
  [ -x "$root/python" ] && return
  install_debs qemu-user-static
  local debs
  debs="$(mktemp -d)"
  (
    cd "$debs"
    local packages=()
    for package in ${ARM64_PACKAGES[$version]}; do packages+=("$package:arm64"); done
    apt-get download -qq -t "$suite" "${packages[@]}"
    mkdir -p "$root"
    for deb in ./*.deb; do dpkg -x "$deb" "$root"; done
  )
  rm -rf "$debs"
  # trixie's libc6 has its loader in /usr/lib only (/lib is a link there).
  [ -e "$root/lib" ] || ln -s usr/lib "$root/lib"
  qemu_python "$root"
}

musl_aarch64() {
  local root="$dir/musl-aarch64-$version"
  [ -x "$root/python" ] && return
  # A cross build runs a CPython of the very same source: the x86_64 musl one.
  musl_x86_64
  local build_python="$dir/musl-x86_64-$version/bin/python$version"
  install_debs qemu-user-static gcc-aarch64-linux-gnu make
  local build
  build="$(mktemp -d)"
  (
    cd "$build"
    # musl's loader and libc (the same file), its headers and start files,
    # all from trixie, unpacked into the root that qemu-aarch64-static takes
    # for the target's files; /lib holds the loader there as on a musl
    # system. Linux's arm64 headers for compiling only.
    apt-get download -qq -t trixie musl:arm64 musl-dev:arm64
    apt-get download -qq linux-libc-dev:arm64
    mkdir -p "$root" kernel-deb
    dpkg -x musl_*.deb "$root"
    dpkg -x musl-dev_*.deb "$root"
    dpkg -x linux-libc-dev_*.deb kernel-deb
    ln -sfn usr/lib "$root/lib"
    unpack_sources

    # Debian's cross gcc for glibc, turned to musl by musl's own specs file
    # (its headers, start files and libc instead of glibc's, and the loader
    # /lib/ld-musl-aarch64.so.1), its paths moved into the root. The wrapper
    # answers --print-multiarch with musl's triplet, which CPython's
    # configure compares with the platform it detects and setup.py uses.
    sed "s|/usr/|$root/usr/|g" "$root/usr/lib/aarch64-linux-musl/musl-gcc.specs" >musl-gcc.specs
    mkdir bin kernel
    printf '#!/bin/sh\ncase "$1" in -print-multiarch | --print-multiarch) exec echo aarch64-linux-musl ;; esac\nexec aarch64-linux-gnu-gcc "$@" -specs "%s"\n' \
      "$build/musl-gcc.specs" >bin/cc
    chmod +x bin/cc
    ln -s "$build"/kernel-deb/usr/include/{linux,asm-generic} "$build/kernel-deb/usr/include/aarch64-linux-gnu/asm" kernel/
    local deps="$build/deps"
    # Atomics inline (-mno-outline-atomics): GCC's outline helpers in libgcc
    # look up the CPU with glibc's __getauxval, which musl does not have;
    # 3.13's atomics would otherwise fail to link, or link glibc's libatomic.
    export CC="$build/bin/cc" CFLAGS="-O1 -fPIC -mno-outline-atomics -idirafter $build/kernel" \
      AR=aarch64-linux-gnu-ar RANLIB=aarch64-linux-gnu-ranlib READELF=aarch64-linux-gnu-readelf \
      PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig" PKG_CONFIG_PATH=
    local cross=(--host=aarch64-linux-musl --build=x86_64-linux-gnu)

    (cd zlib && ./configure --static --prefix="$deps" && make -j"$jobs" && make install) >zlib.log 2>&1 \
      || { tail -20 zlib.log; exit 1; }
    (cd libffi && ./configure "${cross[@]}" --disable-shared --enable-static --disable-docs --prefix="$deps" \
       && make -j"$jobs" && make install) >libffi.log 2>&1 || { tail -20 libffi.log; exit 1; }
    # 3.11's configure takes musl's triplet only when the build machine runs
    # musl: it looks at the build's system, where the host's is meant (3.13's
    # asks the preprocessor).
    sed -i 's/case "$build_os" in/case "$host_os" in/' python/configure
    (cd python && ./configure "${cross[@]}" --with-build-python="$build_python" --prefix="$root/usr" \
       --without-ensurepip --disable-test-modules --enable-ipv6 ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no \
       CPPFLAGS="-I$deps/include" LDFLAGS="-L$deps/lib -L$deps/lib64" \
       LIBFFI_CFLAGS="-I$deps/include" LIBFFI_LIBS="-L$deps/lib -L$deps/lib64 -lffi" \
       && make -j"$jobs" && make install) >python.log 2>&1 || { tail -30 python.log; exit 1; }
  )
  rm -rf "$build"
  qemu_python "$root"
}

case "$target" in
  musl-x86_64) musl_x86_64 ;;
  gnu-aarch64) gnu_aarch64 ;;
  musl-aarch64) musl_aarch64 ;;
  *) echo "unknown target $target (musl-x86_64, gnu-aarch64, musl-aarch64)" >&2; exit 2 ;;
esac
