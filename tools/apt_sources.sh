#!/usr/bin/env bash
# Debian package sources that the wheel tools need beyond the machine's own:
# the source packages of bookworm (CPython's, zlib's and libffi's source for
# the musl CPythons), trixie pinned below every installed release (its musl
# 1.2.5 for amd64 and arm64: NumPy's musllinux wheels need musl 1.2.4 or
# newer), and the arm64 architecture (the aarch64 CPythons run under qemu:
# Debian's own, and the musl one with its libc). Then one `apt-get update`.
set -euo pipefail

list=/etc/apt/sources.list.d/korvu-wheels.sources
if [ ! -e "$list" ]; then
  cat >"$list" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  cat >/etc/apt/preferences.d/korvu-wheels-trixie <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
fi
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get update -qq
