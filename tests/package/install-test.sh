#!/bin/bash
# Builds this build's Debian package, checks it with lintian and what it
# holds, unpacks it into a scratch root, runs its maintainer scripts there,
# and starts the unpacked program offscreen with a clean environment: it must
# find its own libKELDRO.so through its run path.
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
dpkg-deb -f "$deb" Recommends | grep -qw driverctl || fail "driverctl not recommended"

# Whatever the package holds, lintian finds no error and no warning in it.
for tool in lintian desktop-file-validate appstreamcli man update-alternatives; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run tests/install-test-deps.sh"
done
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian"
# Built with the hardening flags: immediate binding and fortified functions,
# which lintian reports only among its informational tags.
unhardened=$(lintian --display-info --tag-display-limit 0 "$deb" |
    grep -E 'hardening-no-(bindnow|fortify-functions)' || true)
[ -z "$unhardened" ] || fail "not hardened: $unhardened"

root=$scratch/root
dpkg -x "$deb" "$root"
private=$root/usr/lib/$package
for file in usr/bin/$package usr/lib/$package/libKELDRO.so usr/lib/$package/keldro-sim \
    usr/lib/$package/keldro-watchdog-guard \
    usr/lib/$package/keldro-cards usr/lib/$package/man/man1/keldro-cards.1.gz \
    usr/lib/$package/bash-completion/keldro-cards \
    usr/share/applications/$package.desktop usr/share/icons/hicolor/scalable/apps/$package.svg \
    usr/share/man/man1/$package.1.gz usr/lib/$package/man/man1/keldro-sim.1.gz \
    usr/lib/udev/rules.d/70-$package-keldro.rules; do
    [ -f "$root/$file" ] || fail "$file missing"
done
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metainfo"
desktop-file-validate "$root/usr/share/applications/$package.desktop" || fail "desktop entry"
appstreamcli validate --no-net "${metainfo[0]}" >/dev/null || fail "AppStream metainfo"
# lintian reads the manual pages in /usr/share/man only; the tools' pages lie
# beside them. Each must format cleanly and describe every command.
for tool in keldro-sim keldro-cards; do
    manual=$root/usr/lib/$package/man/man1/$tool.1.gz
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manual" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$tool.1: $warnings"
    commands=$("${emulator[@]}" "$private/$tool" --help |
        sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
    [ -n "$commands" ] || fail "no commands in $tool --help"
    text=$(LC_ALL=C MANWIDTH=80 man -E ascii -l "$manual" | col -b)
    for command in $commands; do
        grep -q "^       $command\b" <<<"$text" || fail "$tool.1 does not describe '$command'"
    done
done
bash -n "$private/bash-completion/keldro-cards" || fail "keldro-cards' completion"

# The maintainer scripts, run on the unpacked root: keldro-sim, keldro-cards
# and their manual pages become alternatives, which removing the package
# takes away.
mkdir -p "$root/var/lib/dpkg/alternatives" "$root/etc/alternatives" "$root/var/log"
dpkg-deb -e "$deb" "$scratch/control"
# postinst also makes the keldro group that the udev rule names: stand-ins
# for getent (no such group yet) and groupadd record that instead of
# changing this machine.
stubs=$scratch/stubs
mkdir "$stubs"
printf '#!/bin/sh\nexit 2\n' >"$stubs/getent"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$scratch/groupadd.log" >"$stubs/groupadd"
chmod +x "$stubs/getent" "$stubs/groupadd"
DPKG_ROOT=$root PATH=$stubs:$PATH "$scratch/control/postinst" configure >/dev/null ||
    fail "postinst configure"
[ "$(cat "$scratch/groupadd.log" 2>/dev/null)" = "--system keldro" ] ||
    fail "postinst made no keldro system group"
for link in usr/bin/keldro-sim:usr/lib/$package/keldro-sim \
    usr/share/man/man1/keldro-sim.1.gz:usr/lib/$package/man/man1/keldro-sim.1.gz \
    usr/bin/keldro-cards:usr/lib/$package/keldro-cards \
    usr/share/man/man1/keldro-cards.1.gz:usr/lib/$package/man/man1/keldro-cards.1.gz \
    usr/share/bash-completion/completions/keldro-cards:usr/lib/$package/bash-completion/keldro-cards; do
    name=${link%%:*} target=${link#*:}
    alternative=$(readlink "$root/$name") || fail "postinst made no /$name"
    [ "$(readlink "$root$alternative")" = "/$target" ] || fail "/$name does not lead to /$target"
done
DPKG_ROOT=$root "$scratch/control/prerm" remove >/dev/null || fail "prerm remove"
[ ! -L "$root/usr/bin/keldro-sim" ] && [ ! -L "$root/usr/share/man/man1/keldro-sim.1.gz" ] ||
    fail "prerm left the keldro-sim alternative"
[ ! -L "$root/usr/bin/keldro-cards" ] &&
    [ ! -L "$root/usr/share/bash-completion/completions/keldro-cards" ] ||
    fail "prerm left the keldro-cards alternative"

readelf -d "$root/usr/bin/$package" | grep -q "RUNPATH.*\[\$ORIGIN/../lib/$package\]" ||
    fail "the program's run path is not its private library folder"
# keldro-cards runs on the unpacked library beside it, with no bank file.
cards=$(env -i PATH=/usr/bin:/bin HOME="$scratch" "${emulator[@]}" "$private/keldro-cards" \
    check 2>&1) && fail "keldro-cards check found a bank file: $cards"
grep -q "no bank file" <<<"$cards" || fail "keldro-cards did not run: $cards"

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
