#!/bin/bash
# The suites whose tests race threads against each other (interrupts through
# the library and the window, the close, the control socket, the watchdogs),
# each run 20 times or until it first fails, while stress-ng keeps every core
# busy. Long, so not part of run-all.sh; run it before a release.
#
#   bash tests/stress.sh [preset...]     (default: port-x64 asan)
set -uo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(port-x64 asan)
repeats=20
targets=(sim_irq_tests sim_socket_tests sim_watchdog_tests keldro-sim
         detection_tests close_tests watchdog_tests)
suites='^(sim_irq_tests|sim_irq_exit_while_blocked|sim_socket_tests|sim_watchdog_tests|detection_tests|close_tests|watchdog_tests)$'

# What the builds need, and stress-ng, which only this script uses; nothing
# when it is all there already.
sh cmake/install-deps.sh stress-ng || exit 2

# Built before the load starts: only the runs are measured under it.
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" --target "${targets[@]}" || exit 2
done

stress-ng --cpu "$(nproc)" --timeout 24h --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null' EXIT

# The presets side by side, each with its suites in parallel: the load is
# the point, and most of a run's time is spent waiting (child processes,
# the watchdog's real timer), which parallel runs overlap.
jobs=$(($(nproc) + 1))
pids=()
for preset in "${presets[@]}"; do
    log=build/$preset/stress.log
    echo "=== $preset: $repeats runs of each suite under stress-ng --cpu $(nproc); log in $log"
    # A whole suite may take many times its usual length under this load:
    # the runs' own checks, not ctest's usual timeout, decide.
    ctest --preset "$preset" -R "$suites" --repeat "until-fail:$repeats" -j "$jobs" \
        --timeout 3600 >"$log" 2>&1 &
    pids+=($!)
done
broken=()
start=$SECONDS
for i in "${!presets[@]}"; do
    wait "${pids[$i]}" || broken+=("${presets[$i]}")
    echo "=== ${presets[$i]}:"
    grep -E '^[[:space:]]*[0-9]+/[0-9]+ Test|tests passed|Failed|\*\*\*' "build/${presets[$i]}/stress.log"
done
echo "=== took $((SECONDS - start)) s"

if [ ${#broken[@]} -gt 0 ]; then
    echo "Failed under load: ${broken[*]}"
    exit 1
fi
echo "all suites passed $repeats times under load: ${presets[*]}"
