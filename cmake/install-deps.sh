#!/bin/sh
# Installs what building and running Corvane needs on Debian 12, and nothing
# when it is all there already. The tests need more: tests/install-test-deps.sh
# names it here as PACKAGE... arguments.
#
#   cmake/install-deps.sh [PACKAGE...]
set -eu

packages="cmake ninja-build g++ pkg-config qt6-base-dev libtomlplusplus-dev libcli11-dev \
    libudev-dev nlohmann-json3-dev $*"

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing:$missing"
# Packages of the i386 architecture (the 32-bit builds' Qt) need it added.
case $missing in
*:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
    ;;
esac
as_root apt-get update -qq
# shellcheck disable=SC2086
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
