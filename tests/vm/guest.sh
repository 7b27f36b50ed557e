#!/bin/sh
# Runs inside the test VM, in the host's / (read-only) with the guest's own
# kernel file systems: each build named in the run's plan (RUN/plan, RUN the
# run's folder in the tree) runs its VM test programs against the emulated
# devices, and the first 64-bit one the benchmark, last. Every outcome is one console line the host reads; the last is
# the result line.
#   guest.sh TREE RUN
tree=$1
run=$tree/$2
# The host's system tools (mkfs.btrfs, mdadm, ip, losetup) for keldro-cards'
# in-use cases.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp XDG_RUNTIME_DIR=/tmp/runtime QT_QPA_PLATFORM=offscreen
export QTEST_DISABLE_STACK_DUMP=1 KELDRO_SIM_SOCKET=0 LC_ALL=C.UTF-8
# A hung test function fails in a minute, not QtTest's five.
export QTEST_FUNCTION_TIMEOUT=60000
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cd "$tree" || exit 1

passed=0 failed=0
# A program's standard output goes to its log, shown when it fails; its
# standard error goes to the console, where the host times its lines.
check() { # name, command...
    name=$1
    shift
    "$@" >"$run/$name.log"
    status=$?
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        echo "vm-check: PASS $name"
    else
        failed=$((failed + 1))
        echo "vm-check: FAIL $name (exit $status)"
        tail -n 40 "$run/$name.log"
    fi
}

echo "vm-guest: $(uname -r), $(nproc) CPU"
# The boot with the kernel in lockdown (run-vm.sh's second): only the first
# build's window, on the VFIO cards, which work as before, and on edu under
# uio_pci_generic, which the kernel refuses.
if grep -qw corvane_boot=lockdown /proc/cmdline; then
    build=$(head -n 1 "$run/plan")
    preset=lockdown-${build##*/}
    check "$preset-vm_window_tests" "$build/bin/vm_window_tests" -o "$run/$preset.xml,junitxml" \
        -o -,txt eduRegisters detectGenericIrqs uioUnderLockdown
    echo "CORVANE-VM RESULT passed=$passed failed=$failed"
    exit
fi
# The boot whose only console is a PCI serial port (run-vm.sh's third; init
# sends this to a file): keldro-cards must refuse the port.
if grep -qw corvane_boot=serial /proc/cmdline; then
    build=$(head -n 1 "$run/plan")
    check "serial-${build##*/}-vm_cards_tests" "$build/bin/vm_cards_tests" -o -,txt serialConsole
    echo "CORVANE-VM RESULT passed=$passed failed=$failed"
    exit
fi
# --- The watchdog's own restart (run-vm.sh's fourth boot) ---
# First boot: keldro-cards' timing test on the i6300esb with
# --let-it-restart, which leaves the watchdog to its end: QEMU resets the
# guest. Booted again: the watchdog's boot status names that restart.
if grep -qw corvane_boot=restart /proc/cmdline; then
    build=$(head -n 1 "$run/plan")
    check "${build##*/}-vm_restart" sh "$tree/tests/vm/restart.sh" "$tree" "$build" "$run"
    echo "CORVANE-VM RESULT passed=$passed failed=$failed"
    exit
fi
# --- end of the watchdog's own restart ---
# The soak alone, for as long as the kernel command line says
# (bench/vm_soak.sh): each build's, each kind for that many seconds.
if [ -n "${corvane_soak_seconds:-}" ]; then
    export CORVANE_SOAK_SECONDS="$corvane_soak_seconds" CORVANE_SOAK_RATE="${corvane_soak_rate:-1000}"
    QTEST_FUNCTION_TIMEOUT=$(((corvane_soak_seconds * 5 + 120) * 1000))
    export QTEST_FUNCTION_TIMEOUT
    while read -r build; do
        [ -n "$build" ] || continue
        check "${build##*/}-vm_soak_tests" "$build/bin/vm_soak_tests" -o -,txt
    done <"$run/plan"
    echo "CORVANE-VM RESULT passed=$passed failed=$failed"
    exit
fi
# The packaged udev rule first: it binds and unbinds edu, which the programs
# then find bound.
check udev-rule sh "$tree/tests/vm/udev-rule.sh" "$tree"
# An unprivileged user, in the keldro group or not, for the access test.
mkdir -p /tmp/user/runtime && chown -R 1000:1000 /tmp/user && chmod 700 /tmp/user/runtime
as_user() { # setpriv group options, command...
    groups=$1
    shift
    setpriv --reuid=1000 --regid=1000 "$groups" -- \
        env HOME=/tmp/user XDG_RUNTIME_DIR=/tmp/user/runtime "$@"
}
# Access without root, through the permissions the rule just gave (the
# window tests unbind and bind the cards later, without udev): a member of
# the keldro group drives a VFIO card, anyone else is refused.
first=$(head -n 1 "$run/plan")
check "${first##*/}-vm_user_tests-member" as_user --groups=4242 "$first/bin/vm_user_tests" -o -,txt
check "${first##*/}-vm_user_tests-other" as_user --clear-groups "$first/bin/vm_user_tests" -o -,txt
while read -r build; do
    [ -n "$build" ] || continue
    preset=${build##*/}
    check "$preset-vm_window_tests" "$build/bin/vm_window_tests" -o "$run/$preset.xml,junitxml" -o -,txt
    # The editions share the library, its guard and its signal handling: the
    # port builds (both architectures) are killed every way, the BAR builds
    # take the TERM rows, and soak for a shorter while, to keep the step short.
    case $preset in
    bar-*)
        check "$preset-vm_signal_tests" "$build/bin/vm_signal_tests" -o -,txt \
            "endedWhileRunning:i6300ESB timer, window, TERM" \
            "endedWhileRunning:Software Watchdog, window, TERM"
        check "$preset-vm_soak_tests" env CORVANE_SOAK_SECONDS=4 "$build/bin/vm_soak_tests" -o -,txt
        ;;
    *)
        check "$preset-vm_signal_tests" "$build/bin/vm_signal_tests" -o -,txt
        check "$preset-vm_soak_tests" "$build/bin/vm_soak_tests" -o -,txt
        ;;
    esac
done <"$run/plan"
# keldro-cards' calls and plans on the edu cards and the i6300esb, before
# the cards tests change bindings.
check "${first##*/}-vm_calls" sh "$tree/tests/vm/calls.sh" "$tree" "$first"
# keldro-cards binds and unbinds the devices no other program uses; last, as
# it leaves them as it found them.
check "${first##*/}-vm_cards_tests" "$first/bin/vm_cards_tests" -o -,txt
# The benchmark once, from the first build that has it (64-bit only), after
# every test, which it would slow. Every e1000e raise, here and in the tests,
# ends the NIC's throttle timers first: a raise QEMU 7.2 postpones leaves it
# sending two MSI-X messages for each later one (testvm::EndE1000eThrottle).
while read -r build; do
    if [ -n "$build" ] && [ -x "$build/bin/vm_irq_rate" ]; then
        check "${build##*/}-vm_irq_rate" "$build/bin/vm_irq_rate"
        break
    fi
done <"$run/plan"

echo "CORVANE-VM RESULT passed=$passed failed=$failed"
