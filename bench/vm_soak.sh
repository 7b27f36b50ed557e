#!/bin/bash
# The soak for a release: in the test VM (tests/vm/run-vm.sh), one boot that
# runs only tests/vm/SoakTest.cpp, 1,000 interrupts a second for 10 minutes
# on each kind (edu over UIO INTx, VFIO INTx and VFIO MSI, the e1000e over
# VFIO MSI-X), the window detecting; each kind's line gives the counts and
# the latencies from the raise to the library's wait returning and to the
# window, p50, p99 and max.
#
#   bench/vm_soak.sh [BUILD_DIR...]     (default build/port-x64)
#
# CORVANE_SOAK_SECONDS sets the seconds per kind (600), CORVANE_SOAK_RATE
# the interrupts a second (1000). Exit status as run-vm.sh's.
#
# Each e1000e raise ends the NIC's MSI-X throttle timers first: QEMU 7.2,
# once it has postponed one raise, sends two messages for every later one
# (testvm::EndE1000eThrottle).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
seconds=${CORVANE_SOAK_SECONDS:-600}
case $seconds in '' | *[!0-9]*) echo "vm_soak: CORVANE_SOAK_SECONDS must be whole seconds" >&2; exit 2 ;; esac
[ $# -gt 0 ] || set -- build/port-x64
export CORVANE_VM_SOAK=$seconds
# Each kind takes its seconds and a little more; the boot a few minutes.
export CORVANE_VM_TIMEOUT=$((seconds * 5 * $# + 600))
export CORVANE_VM_RUN=${CORVANE_VM_RUN:-soak}
exec bash tests/vm/run-vm.sh "$@"
