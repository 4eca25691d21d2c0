#!/usr/bin/env bash
# Debian package sources that the wheel tools need beyond the machine's own:
# the source packages of this release (bookworm: CPython 3.11's, zlib's and
# libffi's source for the musl CPythons) and of trixie (CPython 3.13's),
# trixie's binary packages pinned below every installed release (its musl
# 1.2.5 for amd64 and arm64: NumPy's musllinux wheels need musl 1.2.4 or
# newer; its arm64 CPython 3.13), and the arm64 architecture (the aarch64
# CPythons run under qemu: Debian's own, and the musl ones with their libc).
# The archive is the one the machine's apt already takes Debian from (its
# mirror or proxy), never a host named here. Then one `apt-get update`.
set -euo pipefail

# shellcheck disable=SC1091
. /etc/os-release
release="${VERSION_CODENAME:?/etc/os-release names no release}"
mirror="$(apt-get indextargets --format '$(REPO_URI)' "Origin: Debian" "Codename: $release" "Identifier: Packages" \
  | head -1)"
if [ -z "$mirror" ]; then
  echo "apt_sources.sh: the machine's apt configuration has no Debian archive for $release" \
       "(apt-get indextargets lists none), so there is no mirror to take trixie and the source packages from" >&2
  exit 1
fi

cat >/etc/apt/sources.list.d/korvu-wheels.sources <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $release trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
cat >/etc/apt/preferences.d/korvu-wheels-trixie <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get update -qq
