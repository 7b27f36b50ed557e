#!/bin/sh
# Installs what the test command (tests/run-all.sh) needs on Debian 12 beyond
# building and running (cmake/install-deps.sh, run first), and nothing when
# it is all there already: the 32-bit x86 builds and qemu-user where the
# kernel cannot run them, clang for the fuzz and tsan builds, an X server,
# window manager, input and fonts for the window and end-to-end tests, the
# package checkers, and QEMU with what the VM tests boot.
set -eu
cd "$(dirname "$0")/.."
sh cmake/install-deps.sh

packages="g++-i686-linux-gnu qt6-base-dev:i386 qemu-user binutils
clang libclang-rt-14-dev
xvfb xdotool x11-utils imagemagick fonts-dejavu-core openbox
fonts-liberation2 fonts-cantarell fonts-noto-core
dpkg-dev file desktop-file-utils appstream lintian
qemu-system-x86 busybox-static cpio xz-utils udev"

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing:$missing"
# The 32-bit x86 builds take Qt from the i386 architecture; building and
# running on this machine needs none of it, so only this script adds it.
dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
as_root apt-get update -qq
# shellcheck disable=SC2086
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
