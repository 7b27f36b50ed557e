#!/bin/sh
# Inside the test VM, in the boot that the i6300esb may restart (run-vm.sh):
# on the first boot lets keldro-cards' timing test run out with
# --let-it-restart, which the reset cuts short; on the boot after, checks
# that list and watchdog status name the restart as the watchdog's, read from
# sysfs. A marker in the run's folder, on the host's share, tells the boots
# apart.
#   restart.sh TREE BUILD RUN
tree=$1
build=$2
run=$3
tool=$build/bin/keldro-cards
fail() {
    echo "restart: $*"
    exit 1
}
esb=
for folder in /sys/class/watchdog/watchdog*; do
    [ "$(cat "$folder/identity" 2>/dev/null)" = "i6300ESB timer" ] && esb=${folder##*/}
done
[ -n "$esb" ] || fail "no i6300esb watchdog"
dir=$(mktemp -d /tmp/restart.XXXXXX) && chmod 700 "$dir" || exit 1
printf '[[card]]\nwatchdog = "/dev/%s"\nname = "i6300esb"\nbase = 0x2A0\naccept_restart = true\n' \
    "$esb" >"$dir/bank.toml"
chmod 600 "$dir/bank.toml"
KELDRO_BANK=$dir/bank.toml
export KELDRO_BANK
if [ ! -e "$run/restart-armed" ]; then
    status=$(cat "/sys/class/watchdog/$esb/bootstatus")
    [ "$status" = 0 ] || fail "bootstatus $status before any restart"
    : >"$run/restart-armed" && sync
    echo "restart: letting the timing test run out"
    "$tool" watchdog i6300esb test --let-it-restart
    fail "the guest was not restarted (the test ended with $?)"
fi
echo "restart: booted again"
"$tool" watchdog i6300esb status >"$dir/status.txt" || fail "watchdog status failed"
cat "$dir/status.txt"
grep -qx "last restart: the last restart was this watchdog's" "$dir/status.txt" ||
    fail "watchdog status did not name the watchdog's restart"
"$tool" list >"$dir/list.txt" || fail "list failed"
grep "^/dev/$esb " "$dir/list.txt" | grep -q "last restart: the last restart was this watchdog's" ||
    fail "list did not name the watchdog's restart: $(grep "^/dev/$esb " "$dir/list.txt")"
echo "restart: the watchdog's restart is named"
