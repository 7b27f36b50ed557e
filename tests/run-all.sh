#!/bin/bash
# Builds every edition on both architectures, the sanitizer build, and runs
# all tests. Incremental: a second run rebuilds only what changed.
set -uo pipefail
cd "$(dirname "$0")/.."
sh tests/install-test-deps.sh || exit 1
export QT_QPA_PLATFORM=offscreen

# fuzz: the libFuzzer targets, bounded ctest runs of half a minute to a minute.
# tsan: the worker, hand-over and simulated library tests under ThreadSanitizer.
presets=(port-x64 bar-x64 port-i686 bar-i686 asan fuzz tsan)
passed=0 failed=0 broken=()
for preset in "${presets[@]}"; do
    echo "=== $preset"
    if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
        broken+=("$preset (build)")
        continue
    fi
    log=$(mktemp)
    ctest --preset "$preset" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    rm -f "$log"
    if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    fi
    [ "$status" -eq 0 ] || broken+=("$preset")
done

# Both editions' real programs in a real X server, driven by real input.
echo "=== end to end"
if bash tests/e2e/run-e2e.sh build/port-x64/bin build/bar-x64/bin build/e2e-screenshots; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    broken+=("end to end")
fi

# The four builds on emulated PCI devices and kernel watchdogs, in a VM whose
# kernel runs the 32-bit programs natively.
echo "=== virtual machine"
bash tests/vm/run-vm.sh build/port-x64 build/bar-x64 build/port-i686 build/bar-i686
case $? in
0) passed=$((passed + 1)) ;;
77) ;; # skipped, and said why; under CI a skip fails instead
*)
    failed=$((failed + 1))
    broken+=("virtual machine")
    ;;
esac

echo
if [ ${#broken[@]} -gt 0 ]; then
    echo "Failed: ${broken[*]}"
fi
echo "all presets: $passed passed, $failed failed"
[ ${#broken[@]} -eq 0 ]
