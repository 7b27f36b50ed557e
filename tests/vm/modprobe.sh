#!/bin/sh
# modprobe in the test VM (init puts it at /sbin/modprobe there): the
# host's root, which the guest runs, has none of the guest kernel's modules,
# and init has loaded every one the tests use, so a module is loaded or
# missing. Takes modprobe's arguments, ignoring its options.
for word; do
    case $word in -*) ;; *) name=$word && break ;; esac
done
[ -n "${name:-}" ] && [ -d "/sys/module/$(echo "$name" | tr - _)" ] && exit 0
echo "modprobe: module ${name:-} is not loaded, and the test VM loads none later" >&2
exit 1
