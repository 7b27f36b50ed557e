#!/bin/sh
# Usage: check-imports.sh PROGRAM LIBKELDRO port|bar
# Compares the KELDRO functions PROGRAM imports (its undefined dynamic symbols
# that the library defines) with the edition's 22.
set -eu
program=$1 library=$2 edition=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

common="AbortRequest COSWaitForIRQ EmergencyReboot GetNumCards QueryCardInfo RelInPortB
WDGHandleIRQ WDGInit WDGPet WDGReadStatus WDGReadTemp WDGSetResetDuration WDGSetTimeout
WDGStart WDGStop WaitForIRQ"
case $edition in
port) own="InPortB RelInPort RelInPortL RelOutPort RelOutPortB RelOutPortL" ;;
bar) own="InBAR16 InBAR32 InBAR8 OutBAR16 OutBAR32 OutBAR8" ;;
*) echo "unknown edition $edition" >&2; exit 2 ;;
esac

# $1: file; $2: "UND" for its imports, anything else for its definitions.
symbols() {
    readelf --dyn-syms -W "$1" | awk -v want="$2" '
        NF >= 8 && $1 ~ /:$/ {
            name = $8; sub(/@.*/, "", name)
            if ((want == "UND") == ($7 == "UND")) print name
        }' | sort -u
}

printf '%s\n' $common $own | sort > "$work/expected"
symbols "$library" defined > "$work/defined"
symbols "$program" UND | comm -12 - "$work/defined" > "$work/imported"

status=0
if ! readelf -d -W "$program" | grep -q 'Shared library: \[libKELDRO.so\]'; then
    echo "$program does not load libKELDRO.so when it starts" >&2
    status=1
fi
if ! diff -u "$work/expected" "$work/imported" >&2; then
    echo "$program imports the wrong KELDRO functions (- missing, + extra)" >&2
    status=1
fi
[ $status -eq 0 ] && echo "$program imports exactly its $(wc -l < "$work/expected") KELDRO functions"
exit $status
