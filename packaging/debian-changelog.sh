#!/bin/sh
# Writes a package's changelog.gz in Debian's format from CHANGELOG.md:
# each "## VERSION (YYYY-MM-DD)" heading opens an entry, "- " opens an item,
# two-space indented lines continue it. Anything else under a heading is a
# fault, so that a note dpkg-parsechangelog would misread never ships.
#
# debian-changelog.sh CHANGELOG.md PACKAGE "NAME <ADDRESS>" OUTPUT.gz
set -eu
source=$1 package=$2 maintainer=$3 output=$4

text=$(awk -v package="$package" -v maintainer="$maintainer" '
    function close_entry() {
        if (version == "") return
        if (!items) fail("version " version " has no items")
        cmd = "LC_ALL=C TZ=UTC date -R -d " date
        cmd | getline stamp
        close(cmd)
        printf "\n -- %s  %s\n", maintainer, stamp
        version = ""
    }
    function fail(why) {
        printf "%s:%d: %s\n", FILENAME, FNR, why > "/dev/stderr"
        failed = 1
        exit 1
    }
    /^## / {
        close_entry()
        if (!match($0, /^## [0-9][0-9A-Za-z.+~]* \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/))
            fail("expected \"## VERSION (YYYY-MM-DD)\"")
        version = $2
        date = substr($3, 2, 10)
        if (entries++) print ""
        printf "%s (%s) unstable; urgency=medium\n\n", package, version
        items = 0
        next
    }
    version == "" { next }
    /^$/ { next }
    /^- / { items++; print "  * " substr($0, 3); next }
    /^  [^ ]/ && items { print "    " substr($0, 3); next }
    { fail("neither an item nor its continuation") }
    END {
        if (failed) exit 1
        close_entry()
        if (!entries) fail("no version heading")
    }
' "$source")

printf '%s\n' "$text" | gzip -9n >"$output"
