#!/usr/bin/env bash
# Makes a CPython 3.11 for each wheel target that this machine is not:
#
#   tools/target_pythons.sh DIR musl-x86_64     # DIR/musl-x86_64/bin/python3.11
#   tools/target_pythons.sh DIR gnu-aarch64     # DIR/gnu-aarch64/python (runs under qemu)
#
# musl-x86_64: CPython built from Debian's source package of python3.11 with
# musl-gcc (Debian's musl-tools, from trixie: NumPy's musllinux wheels need
# musl 1.2.4 or newer), with zlib and libffi built with musl first (for
# numpy.random and ctypes). gnu-aarch64: Debian's arm64 packages of CPython
# 3.11 and its libraries unpacked into one folder, which qemu-aarch64-static
# takes as its root for the target's libraries. Each python gets packages from
# tools/test_wheels.sh. Needs tools/apt_sources.sh to have run. Does nothing
# for a target whose python is already there.
set -euo pipefail

dir="$(realpath -m "$1")"
target="$2"
jobs="${JOBS:-4}"
install_debs() {
  DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "$@" >/dev/null
}

musl_x86_64() {
  local prefix="$dir/musl-x86_64"
  [ -x "$prefix/bin/python3.11" ] && return
  install_debs -t trixie musl musl-dev musl-tools
  install_debs make
  local build
  build="$(mktemp -d)"
  (
    cd "$build"
    apt-get source --download-only -qq python3.11 zlib libffi
    mkdir zlib libffi python
    tar -xf zlib_*.orig.tar.* -C zlib --strip-components=1
    tar -xf libffi_*.orig.tar.* -C libffi --strip-components=1
    tar -xf python3.11_*.orig.tar.* -C python --strip-components=1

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
    export CC="$build/bin/cc" CFLAGS="-O2 -fPIC -idirafter $build/kernel"

    (cd zlib && ./configure --static --prefix="$prefix" && make -j"$jobs" && make install) >zlib.log 2>&1 \
      || { tail -20 zlib.log; exit 1; }
    (cd libffi && ./configure --disable-shared --enable-static --disable-docs --prefix="$prefix" \
       && make -j"$jobs" && make install) >libffi.log 2>&1 || { tail -20 libffi.log; exit 1; }
    (cd python && ./configure --prefix="$prefix" --without-ensurepip \
       CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib -L$prefix/lib64" \
       LIBFFI_CFLAGS="-I$prefix/include" LIBFFI_LIBS="-L$prefix/lib -lffi" \
       && make -j"$jobs" && make install) >python.log 2>&1 || { tail -30 python.log; exit 1; }
  )
  rm -rf "$build"
  "$prefix/bin/python3.11" -c "import zlib, ctypes, sys; print(sys.version)"
}

gnu_aarch64() {
  local root="$dir/gnu-aarch64"
  [ -x "$root/python" ] && return
  install_debs qemu-user-static
  local debs
  debs="$(mktemp -d)"
  (
    cd "$debs"
    apt-get download -qq python3.11-minimal:arm64 libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64 \
      libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 zlib1g:arm64 libffi8:arm64 libexpat1:arm64 \
      libbz2-1.0:arm64 liblzma5:arm64 libssl3:arm64 libsqlite3-0:arm64 libuuid1:arm64 libncursesw6:arm64 \
      libtinfo6:arm64 libreadline8:arm64 libcrypt1:arm64
    mkdir -p "$root"
    for deb in ./*.deb; do dpkg -x "$deb" "$root"; done
  )
  rm -rf "$debs"
  printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" "%s/usr/bin/python3.11" "$@"\n' "$root" "$root" >"$root/python"
  chmod +x "$root/python"
  "$root/python" -c "import zlib, ctypes, sys, platform; print(sys.version, platform.machine())"
}

case "$target" in
  musl-x86_64) musl_x86_64 ;;
  gnu-aarch64) gnu_aarch64 ;;
  *) echo "unknown target $target (musl-x86_64, gnu-aarch64)" >&2; exit 2 ;;
esac
