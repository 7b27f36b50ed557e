#!/bin/bash
# Builds this build's Debian package, checks what it holds, unpacks it into
# a scratch root and starts the unpacked program offscreen with a clean
# environment: it must find its own libKELDRO.so through its run path.
#
# install-test.sh CPACK_CONFIG PACKAGE ARCHITECTURE [EMULATOR...]
set -euo pipefail
config=$1 package=$2 architecture=$3
shift 3
emulator=("$@")

scratch=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! cpack --config "$config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack failed"
fi
debs=("$scratch"/out/"${package}"_*_"${architecture}".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no ${package} ${architecture} package made"
deb=${debs[0]}
echo "package: $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || fail "wrong architecture"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "no dependency on Qt Widgets"

root=$scratch/root
dpkg -x "$deb" "$root"
private=$root/usr/lib/$package
for file in usr/bin/$package usr/lib/$package/libKELDRO.so usr/lib/$package/keldro-sim \
    usr/share/applications/$package.desktop usr/share/icons/hicolor/scalable/apps/$package.svg \
    usr/lib/udev/rules.d/70-$package-keldro.rules; do
    [ -f "$root/$file" ] || fail "$file missing"
done
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metainfo"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/$package.desktop" || fail "desktop entry"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "${metainfo[0]}" >/dev/null || fail "AppStream metainfo"
fi
readelf -d "$root/usr/bin/$package" | grep -q "RUNPATH.*\[\$ORIGIN/../lib/$package\]" ||
    fail "the program's run path is not its private library folder"

# No LD_LIBRARY_PATH, no bank file: only what the package gives.
run=$scratch/run
mkdir -m 700 "$run"
env -i PATH=/usr/bin:/bin HOME="$scratch" XDG_RUNTIME_DIR="$run" QT_QPA_PLATFORM=offscreen \
    "${emulator[@]}" "$root/usr/bin/$package" >"$scratch/program.log" 2>&1 &
pid=$!
socket=$run/keldro-sim/$pid.sock
for _ in $(seq 300); do
    [ -S "$socket" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/program.log"; fail "the program ended"; }
    sleep 0.1
done
[ -S "$socket" ] || fail "the program did not open its simulated card bank"

# The unpacked program runs on the unpacked library, which answers the
# unpacked tool: the start enumerated the cards.
grep -qF "$private/libKELDRO.so" "/proc/$pid/maps" || fail "libKELDRO.so not loaded from $private"
journal=$(env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$run" \
    "${emulator[@]}" "$private/keldro-sim" --pid "$pid" journal)
echo "$journal" | grep -qx 'GetNumCards()' || fail "no GetNumCards in the journal: $journal"
kill -0 "$pid" 2>/dev/null || fail "the program ended"
echo "installed $package started on its own library and answered keldro-sim"
