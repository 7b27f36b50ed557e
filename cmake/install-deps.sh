#!/bin/sh
# Installs what building and testing Corvane needs on Debian 12, and nothing
# when it is all there already.
set -eu

packages="cmake ninja-build g++ pkg-config qt6-base-dev libtomlplusplus-dev libcli11-dev
g++-i686-linux-gnu qt6-base-dev:i386 qemu-user binutils
clang libclang-rt-14-dev
xvfb xdotool x11-utils imagemagick fonts-dejavu-core openbox
fonts-liberation2 fonts-cantarell fonts-noto-core
dpkg-dev file desktop-file-utils appstream lintian help2man
stress-ng qemu-system-x86 busybox-static cpio xz-utils"

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing:$missing"
dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
as_root apt-get update -qq
# shellcheck disable=SC2086
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
