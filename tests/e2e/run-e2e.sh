#!/bin/bash
# Corvane end to end, the way a person uses it: both editions' real
# programs in a real X server with a window manager, driven by real mouse
# and keyboard events (xdotool). keldro-sim raises the interrupts and reads
# back the program's KELDRO calls, the oracle of every step; screenshots
# show the window at each step.
#
# run-e2e.sh PORT_BIN_DIR BAR_BIN_DIR [SCREENSHOT_DIR]
#   *_BIN_DIR: the bin folders of an x86-64 port and BAR build (program,
#   libKELDRO.so and keldro-sim side by side).
set -euo pipefail
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
PORT_BIN=$(cd "$1" && pwd)
BAR_BIN=$(cd "$2" && pwd)
SHOTS=${3:-$PWD/e2e-screenshots}
mkdir -p "$SHOTS"
SHOTS=$(cd "$SHOTS" && pwd)

WORK=$(mktemp -d)
export XDG_RUNTIME_DIR=$WORK/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
# shellcheck source=lib.sh
source "$E2E_DIR/lib.sh"
trap 'stop_x; rm -rf "$WORK"' EXIT

# Places in the window's client area, as designed (px scales them to the
# window as it opened). The BAR edition's register controls and the
# detection groups sit one row lower.
place_controls() {
    local row=$1
    WDG_GO=($(px 272) $(px 172))
    WDG_TEMP=($(px 272) $(px 244))
    WDG_STATUS=($(px 272) $(px 300))
    OFFSET=($(px 120) $(px $((66 + row))))
    DATA=($(px 120) $(px $((98 + row))))
    READ8=($(px 52) $(px $((195 + row))))
    WRITE8=($(px 132) $(px $((195 + row))))
    DETECT_GENERIC=($(px 92) $(px $((252 + row))))
    ABORT=($(px 92) $(px $((308 + row))))
    DETECT_COS=($(px 92) $(px $((364 + row))))
}

# Cards of the default bank.
COS1=0 COS2=1 WATCHDOG=3 RELAY=4

port_edition() {
    note "port edition"
    KELDRO_SIM=$PORT_BIN/keldro-sim
    start_app "$PORT_BIN/corvane"
    place_controls 0
    expect_calls 'GetNumCards()'
    expect_calls "WDGInit($WATCHDOG)"

    note "choose a change-of-state card, detect, raise from the tool"
    choose_card $COS2
    click "${DETECT_COS[@]}"
    expect_calls "COSWaitForIRQ($COS2, 2)"
    expect_state $COS2 'wait pending'
    sim cos $COS2 1 12 34 56 >/dev/null
    expect_calls "COSWaitForIRQ($COS2, 2)" 2 # took it and waits again
    expect_state $COS2 'delivered 1, wait pending; inputs 00 00 00 | 12 34 56'
    shot port-cos-detect

    note "register write and read on that card"
    fill "${OFFSET[@]}" 4
    fill "${DATA[@]}" 5A
    click "${WRITE8[@]}"
    expect_calls "RelOutPortB($COS2, 4, 90)"
    fill "${DATA[@]}" 0
    click "${READ8[@]}"
    expect_calls "RelInPortB($COS2, 4)"
    # Port A of group 1 is a loopback: the write reached the card's inputs.
    expect_state $COS2 'inputs 00 00 00 | 5A 34 56'
    shot port-cos-card

    note "abort the detection"
    click "${ABORT[@]}"
    expect_calls "AbortRequest($COS2)"
    expect_state $COS2 'no wait'

    note "generic detection: 1000 interrupts from the tool, then abort"
    choose_card $RELAY
    click "${DETECT_GENERIC[@]}"
    expect_calls "WaitForIRQ($RELAY)"
    expect_state $RELAY 'wait pending'
    sim raise $RELAY 1000 >/dev/null
    expect_state $RELAY 'latched 0, delivered 1000, wait pending'
    expect_calls "WaitForIRQ($RELAY)" 1001
    shot port-generic-1000
    click "${ABORT[@]}"
    expect_calls "AbortRequest($RELAY)"
    expect_state $RELAY 'no wait'

    note "invalid data text: error box, dismissed"
    local writes
    writes=$(calls "RelOutPortB($RELAY, .*")
    fill "${DATA[@]}" XYZ
    click "${WRITE8[@]}"
    local box
    box=$(wait_for_error_box)
    # The error report is titled with the program's name.
    [ "$(xdotool getwindowname "$box")" = corvane ] || fail "error box titled \"$(xdotool getwindowname "$box")\""
    shot port-invalid-data
    [ "$(calls "RelOutPortB($RELAY, .*")" -eq "$writes" ] || fail "a write was made from an invalid text"
    keys Return
    eventually "error box dismissed" sh -c "! xdotool search --onlyvisible --pid $APP_PID --name . | grep -qx $box"

    note "close the window with detections running on two cards"
    choose_card $COS1
    click "${DETECT_COS[@]}"
    expect_state $COS1 'wait pending'
    choose_card $RELAY
    click "${DETECT_GENERIC[@]}"
    expect_state $RELAY 'wait pending'
    shot port-before-close
    close_window
}

bar_edition() {
    note "BAR edition"
    KELDRO_SIM=$BAR_BIN/keldro-sim
    start_app "$BAR_BIN/corvane-bar"
    place_controls 32
    expect_calls 'GetNumCards()'

    note "choose the watchdog card, read and write in BAR 2 (Main)"
    choose_card $WATCHDOG
    fill "${OFFSET[@]}" 10
    fill "${DATA[@]}" 7E
    click "${WRITE8[@]}"
    expect_calls "OutBAR8($WATCHDOG, 2, 16, 126)"
    click "${READ8[@]}"
    expect_calls "InBAR8($WATCHDOG, 2, 16)"

    note "watchdog timing test, to its timeout"
    sim watchdog $WATCHDOG --temp 41.5 >/dev/null
    click "${WDG_GO[@]}"
    expect_calls "WDGSetTimeout($WATCHDOG, 2000, 2.08333)"
    expect_calls "WDGStart($WATCHDOG)"
    expect_state $WATCHDOG 'running'
    expect_calls "WDGPet($WATCHDOG)" 3
    # Two seconds after the last pet the card times out; the test sees it
    # on its next status read and stops reading. That read may still come
    # after the state says so (later still on a loaded machine), but no
    # other: a test that goes on reads ten times a second.
    expect_state $WATCHDOG 'stopped, timed out'
    local reads
    reads=$(calls "RelInPortB($WATCHDOG, 4)")
    sleep 1
    [ "$(calls "RelInPortB($WATCHDOG, 4)")" -le $((reads + 1)) ] || fail "the timing test goes on reading after the timeout"
    [ "$(calls "WDGPet($WATCHDOG)")" -eq 3 ] || fail "not three pets"
    click "${WDG_TEMP[@]}"
    expect_calls "WDGReadTemp($WATCHDOG)"
    click "${WDG_STATUS[@]}"
    expect_calls "WDGReadStatus($WATCHDOG)"
    shot bar-watchdog-card

    note "invalid data text: error box, dismissed"
    local box
    fill "${DATA[@]}" 1G
    click "${WRITE8[@]}"
    box=$(wait_for_error_box)
    [ "$(xdotool getwindowname "$box")" = corvane-bar ] || fail "error box titled \"$(xdotool getwindowname "$box")\""
    [ "$(calls "OutBAR8($WATCHDOG, .*")" -eq 1 ] || fail "a write was made from an invalid text"
    keys Return
    eventually "error box dismissed" sh -c "! xdotool search --onlyvisible --pid $APP_PID --name . | grep -qx $box"

    note "close the window with a detection running"
    choose_card $RELAY
    click "${DETECT_GENERIC[@]}"
    expect_state $RELAY 'wait pending'
    close_window
}

# The error report box: a second visible window of the program.
wait_for_error_box() {
    local deadline=$((SECONDS + E2E_PATIENCE)) box=
    while [ -z "$box" ]; do
        box=$(xdotool search --onlyvisible --pid "$APP_PID" --name . 2>/dev/null | grep -vx "$WINDOW" | head -n 1 || true)
        [ -n "$box" ] || { [ $SECONDS -lt $deadline ] || fail "no error box"; sleep 0.1; }
    done
    echo "$box"
}

# Alt+F4, as a user closes a window: the program must end, and cleanly.
close_window() {
    focus_window
    keys alt+F4
    local deadline=$((SECONDS + E2E_PATIENCE))
    while kill -0 "$APP_PID" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the program did not end after its window closed"
        sleep 0.1
    done
    local status=0
    wait "$APP_PID" || status=$?
    APP_PID=
    [ "$status" -eq 0 ] || { cat "$WORK/app.log"; fail "the program ended with status $status"; }
    note "closed; exit status 0"
}

start_x
port_edition
bar_edition
echo "end to end: passed (screenshots in $SHOTS)"
