#!/bin/sh
# Installs what the test command (tests/run-all.sh) needs on Debian 12 beyond
# building and running, and nothing when it is all there already: the 32-bit
# x86 builds (Qt and libudev of i386) and qemu-user where the kernel cannot run them, clang for the
# fuzz and tsan builds, an X server, window manager, input and fonts for the
# window and end-to-end tests, the package checkers, and QEMU with what the
# VM tests boot, the udev they run there and the driverctl their guest uses,
# the tools its in-use cases are built with (btrfs, md, loop, ext4, iproute2),
# and the readers of keldro-cards' plan results (TAP, JUnit, JSON schema, YAML).
set -eu
cd "$(dirname "$0")/.."
exec sh cmake/install-deps.sh g++-i686-linux-gnu qt6-base-dev:i386 libudev-dev:i386 qemu-user binutils \
    clang libclang-rt-14-dev \
    xvfb xdotool x11-utils imagemagick fonts-dejavu-core openbox \
    fonts-liberation2 fonts-cantarell fonts-noto-core \
    dpkg-dev file desktop-file-utils appstream lintian \
    qemu-system-x86 busybox-static cpio xz-utils udev driverctl \
    btrfs-progs mdadm iproute2 util-linux e2fsprogs \
    perl libxml2-utils python3-jsonschema python3-yaml
