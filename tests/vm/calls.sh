#!/bin/sh
# Runs inside the test VM (tests/vm/guest.sh): keldro-cards' calls on the
# guest's devices. A plan on the edu of uio_pci_generic and the edu of
# vfio-pci (identification register, the liveness register's complement, an
# interrupt raised through the raise register and counted, change-of-state
# samples) passes through both, its JUnit report valid, the cards identified;
# the watchdog check on the i6300esb stops it in time; and the timing test
# on the i6300esb times out within its tolerance, its "Watchdog timed out."
# announced on stderr at once, where the host times it against QEMU's own
# WATCHDOG event (tests/vm/run-vm.sh). QEMU's watchdog action is none, so
# nothing restarts. The e1000e under interrupts = "auto" takes MSI-X: a plan
# sets it up and counts the link status changes it raises, and
# keldro-cards wait counts those that come from outside, the host setting
# QEMU's link of the NIC down and up.
#   calls.sh TREE BUILD
tree=$1
tool=$2/bin/keldro-cards
failed=0
fail() {
    echo "calls: FAIL: $*"
    failed=1
}

# The first PCI device with these IDs bound to this driver.
pci() { # vendor device driver
    for device in /sys/bus/pci/devices/*; do
        [ "$(cat "$device/vendor")" = "$1" ] && [ "$(cat "$device/device")" = "$2" ] &&
            [ "$(basename "$(readlink "$device/driver" 2>/dev/null)")" = "$3" ] &&
            { basename "$device"; return 0; }
    done
    return 1
}
watchdog() { # identity
    for folder in /sys/class/watchdog/watchdog*; do
        [ "$(cat "$folder/identity" 2>/dev/null)" = "$1" ] && { echo "/dev/${folder##*/}"; return 0; }
    done
    return 1
}
uio=$(pci 0x1234 0x11e8 uio_pci_generic) || { echo "calls: no edu on uio_pci_generic"; exit 1; }
vfio=$(pci 0x1234 0x11e8 vfio-pci) || { echo "calls: no edu on vfio-pci"; exit 1; }
esb=$(watchdog "i6300ESB timer") || { echo "calls: no i6300esb watchdog"; exit 1; }
nic=$(pci 0x8086 0x10d3 vfio-pci) || { echo "calls: no e1000e on vfio-pci"; exit 1; }

# The bank file must be private to name real devices.
dir=$(mktemp -d /tmp/calls.XXXXXX) && chmod 700 "$dir" || exit 1
edu() { # address name base interrupts
    cat <<END
[[card]]
pci = "$1"
name = "$2"
base = $3
ports = "bar0"
bars = ["bar0", "bar0", "bar0"]
interrupts = "$4"
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64, width = 32 } ]
cos_ports = [0x24, 0x25, 0x26]

END
}
{
    edu "$uio" "edu uio" 0x2000 intx
    edu "$vfio" "edu vfio" 0x3000 msi
    printf '[[card]]\nwatchdog = "%s"\nname = "i6300esb"\nbase = 0x2A0\naccept_restart = true\n\n' "$esb"
    # Its cause register read, which clears it, then written back, which
    # clears the bits written.
    printf '[[card]]\npci = "%s"\nname = "e1000e"\nbase = 0x5000\nports = "bar0"\ninterrupts = "auto"\n' "$nic"
    printf 'acknowledge = [ { region = "bar0", read = 0xC0, write = 0xC0 } ]\n'
} >"$dir/bank.toml"
chmod 600 "$dir/bank.toml"

checks='
  [[card.check]]
  name = "identification"
  read = 0x00
  expect = 0x010000ED

  [[card.check]]
  name = "liveness takes a value"
  write = 0x04
  value = 0x12345678

  [[card.check]]
  name = "liveness gives its complement"
  read = 0x04
  expect = 0xEDCBA987

  [[card.check]]
  name = "an interrupt from the raise register"
  interrupts = 1
  raise = { write = 0x60, value = 0x01 }
  within = 10.0

  [[card.check]]
  name = "change-of-state samples of the status"
  samples = [[0x3C, 0x00, 0x00]]
  raise = { write = 0x60, value = 0x3C }
  within = 10.0
'
{
    printf 'bank = "bank.toml"\n\n[[card]]\npci = "%s"\n%s\n' "$uio" "$checks"
    printf '[[card]]\npci = "%s"\n%s\n' "$vfio" "$checks"
    printf '[[card]]\nname = "i6300esb"\n\n  [[card.check]]\n  name = "arms, pets, stops"\n  watchdog = "check"\n'
    # Causes cleared, the "other" cause to MSI-X vector 0, throttle timers
    # cleared on enable, "other" and link status change enabled; each link
    # status change set through ICS is one interrupt, once every cause
    # enabled has ended the throttle timers (testvm::EndE1000eThrottle).
    printf '\n[[card]]\nname = "e1000e"\n'
    printf '\n  [[card.check]]\n  name = "%s"\n  write = 0x%s\n  value = 0x%s\n' \
        "causes cleared" C0 FFFFFFFF "other cause to vector 0" E4 00080000 \
        "throttle timers cleared on enable" 18 20000000 \
        "other and link status change enabled" D0 01000004
    for n in first second; do
        printf '\n  [[card.check]]\n  name = "%s"\n  write = 0x%s\n  value = 0x%s\n' \
            "throttle timers ended ($n)" D0 01F782D7 "only other and link status change ($n)" D8 00F782D3
        printf '\n  [[card.check]]\n  name = "the %s link status change"\n  interrupts = 1\n' $n
        printf '  raise = { write = 0xC8, value = 0x4 }\n  within = 10.0\n'
    done
} >"$dir/plan.toml"

"$tool" run "$dir/plan.toml" --junit "$dir/report.xml" --journal "$dir/journal.txt"
status=$?
[ $status -eq 0 ] || fail "the plan ended with status $status"
xmllint --noout --schema "$tree/tests/keldro/cards/data/junit.xsd" "$dir/report.xml" ||
    fail "the JUnit report is not valid"
[ "$(grep -c '<testcase ' "$dir/report.xml")" -eq 21 ] || fail "not 21 test cases in the report"
grep -q '<failure' "$dir/report.xml" && fail "a failure in the report"
for address in "$uio" "$vfio" "$nic"; do
    grep -q "<property name=\"pci.address\" value=\"$address\"/>" "$dir/report.xml" ||
        fail "no identity of $address in the report"
done
# edu is a conventional PCI device: no extended config space, so no serial
# number, and the report says why.
[ "$(grep -c '<property name="pci.serial" value="none (the card has no extended config space (a conventional PCI card))"/>' \
    "$dir/report.xml")" -eq 2 ] || fail "the serial number was not looked for"
grep -q '^COSWaitForIRQ(1, 1)$' "$dir/journal.txt" || fail "no change-of-state wait on the vfio edu"

# keldro-cards wait on the e1000e, left set up by the plan: the host sets
# its link down, then up (the "vm-qmp:" lines, run-vm.sh), each a link
# status change from outside. Meanwhile "auto" has enabled MSI-X: the
# kernel shows the vfio-msix line of vector 0, and no MSI or INTx line.
KELDRO_BANK=$dir/bank.toml "$tool" wait e1000e --count 2 --timeout 60 --json >"$dir/wait.json" &
waiting=$!
msix() { grep -c "vfio-$1($nic)\$" /proc/interrupts; }
interrupts() { grep -c '"interrupt":' "$dir/wait.json"; }
link() { # up: true or false
    echo "vm-qmp: {\"execute\": \"set_link\", \"arguments\": {\"name\": \"msixnic\", \"up\": $1}}" >&2
}
tries=0
until [ "$(msix 'msix\[0\]')" -eq 1 ] || [ $tries -ge 600 ] || ! kill -0 $waiting 2>/dev/null; do
    tries=$((tries + 1))
    sleep 0.1
done
[ "$(msix 'msix\[0\]')" -eq 1 ] || fail "keldro-cards wait enabled no MSI-X vector 0 on the e1000e"
if [ "$(msix 'msi\[0\]')" -ne 0 ] || [ "$(msix intx)" -ne 0 ]; then
    fail "\"auto\" took MSI or INTx on the e1000e"
fi
link false
tries=0
until [ "$(interrupts)" -ge 1 ] || [ $tries -ge 600 ] || ! kill -0 $waiting 2>/dev/null; do
    tries=$((tries + 1))
    sleep 0.1
done
link true
wait $waiting
status=$?
[ $status -eq 0 ] || fail "keldro-cards wait on the e1000e ended with status $status"
[ "$(interrupts)" -eq 2 ] || fail "not 2 interrupts from the e1000e's link: $(cat "$dir/wait.json")"
grep -q '"end": *"count"' "$dir/wait.json" || fail "keldro-cards wait did not end at its count"

# The window's timing test, from the command: each line as it comes, the
# time-out announced on stderr for the host's clock.
KELDRO_BANK=$dir/bank.toml
export KELDRO_BANK
# The i6300esb's boot status from sysfs: this boot was no watchdog's restart.
"$tool" watchdog i6300esb status >"$dir/status.txt" || fail "watchdog status failed"
grep -qx 'last restart: no restart recorded by this watchdog' "$dir/status.txt" ||
    fail "watchdog status did not name the last restart: $(cat "$dir/status.txt")"
"$tool" watchdog i6300esb test --json >"$dir/refused.json" 2>&1
[ $? -eq 2 ] || fail "the timing test on a kernel watchdog ran without --let-it-restart"
{
    "$tool" watchdog i6300esb test --let-it-restart
    echo "status $?"
} | while IFS= read -r line; do
    echo "$line"
    if [ "$line" = "Watchdog timed out." ]; then
        echo "vm-watchdog: timed out (keldro-cards)" >&2
    fi
    echo "$line" >>"$dir/test.txt"
done
grep -qx 'status 0' "$dir/test.txt" || fail "the timing test failed"
grep -q '^Timed out [0-9]* ms after the last pet (timeout set: 2000 ms)\.$' "$dir/test.txt" ||
    fail "no time-out measured"
# The same test in a plan, with its tolerance.
printf 'bank = "bank.toml"\n[[card]]\nname = "i6300esb"\naccept_restart = true\n  [[card.check]]\n  name = "times out"\n  watchdog = "test"\n  tolerance_ms = 250\n' \
    >"$dir/timing.toml"
"$tool" run "$dir/timing.toml" || fail "the plan's timing test on the i6300esb failed"

rm -rf "$dir"
[ $failed -eq 0 ] && echo "calls: every check passed"
exit $failed
