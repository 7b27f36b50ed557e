# Shared by the end-to-end scripts: an X server with a window manager, the
# program under test, real input through xdotool, and keldro-sim as the
# oracle. Sourced, not run.

E2E_PATIENCE=${E2E_PATIENCE:-30} # seconds any one expected change may take

fail() {
    echo "FAIL: $*" >&2
    shot failure || true
    for log in "$WORK"/*.log; do
        [ -s "$log" ] && { echo "== $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
    exit 1
}
note() { echo "--- $*"; }

# Runs a command until it succeeds, for up to E2E_PATIENCE seconds.
eventually() {
    local what=$1
    shift
    local deadline=$((SECONDS + E2E_PATIENCE))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "$what: not within ${E2E_PATIENCE} s"
        sleep 0.1
    done
}

# Starts Xvfb on a free display and a window manager in it.
start_x() {
    local fifo=$WORK/display
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" 2>"$WORK/xvfb.log" &
    XVFB_PID=$!
    read -r display <"$fifo"
    export DISPLAY=:$display
    openbox >"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
    eventually "window manager up" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
    # Announced before it manages windows: a window mapped in between may
    # stay unmanaged. Its client list appears once it is ready.
    eventually "window manager ready" sh -c 'xprop -root _NET_CLIENT_LIST | grep -q "window id"'
}

stop_x() {
    for pid in ${APP_PID:-} ${WM_PID:-} ${XVFB_PID:-}; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

# Starts a program on the default simulated bank; sets APP_PID and WINDOW.
start_app() {
    local program=$1
    env -u KELDRO_BANK -u KELDRO_SIM_CONFIG -u KELDRO_SIM_SOCKET -u QT_QPA_PLATFORM \
        "$program" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    eventually "$(basename "$program") opens its simulated cards" test -S "$XDG_RUNTIME_DIR/keldro-sim/$APP_PID.sock"
    WINDOW=
    local deadline=$((SECONDS + E2E_PATIENCE))
    while [ -z "$WINDOW" ]; do
        WINDOW=$(xdotool search --onlyvisible --pid "$APP_PID" --name 'KELDRO Sample' 2>/dev/null | head -n 1 || true)
        [ $SECONDS -lt $deadline ] || fail "no window of $program"
        [ -n "$WINDOW" ] || sleep 0.1
    done
    focus_window
    sleep 0.5 # the window's first paint
    CLIENT_WIDTH=$(xdotool getwindowgeometry --shell "$WINDOW" | sed -n 's/^WIDTH=//p')
}

# A place of the design (its client area is 592 wide) in the window as it
# opened: the program scales the whole design by one factor to its font.
px() {
    local width=${CLIENT_WIDTH:-592}
    echo $((($1 * width * 2 + 592) / (592 * 2)))
}

# Raises and focuses the main window, as a click on it would.
focus_window() {
    xdotool windowactivate --sync "$WINDOW" >/dev/null 2>&1 || xdotool windowfocus --sync "$WINDOW"
}

sim() { "$KELDRO_SIM" --pid "$APP_PID" "$@"; }

# The journal, one call a line; and how many lines match a pattern.
journal() { sim journal; }
calls() { journal | grep -cx -- "$1" || true; }
# Waits until the journal has at least n calls matching the pattern.
expect_calls() {
    local pattern=$1 n=${2:-1}
    eventually "$n x $pattern in the journal" sh -c "[ \$(\"$KELDRO_SIM\" --pid $APP_PID journal | grep -cx -- '$pattern') -ge $n ]"
}
# The state line of a card, from keldro-sim list.
card_state() { sim list | awk -v card="$1" '$1 == card { getline; print; exit }'; }
expect_state() {
    local card=$1 text=$2
    eventually "card $card: $text" sh -c "\"$KELDRO_SIM\" --pid $APP_PID list | awk -v card=$card '\$1 == card { getline; print; exit }' | grep -qF -- '$text'"
}

# Input, at places in the window's client area.
click() {
    xdotool mousemove --window "$WINDOW" "$1" "$2" click 1
    sleep 0.2
}
keys() { xdotool key --clearmodifiers --delay 50 "$@"; sleep 0.2; }
type_text() { xdotool type --delay 50 "$1"; sleep 0.2; }
# Replaces the text of the field at x, y.
fill() {
    click "$1" "$2"
    keys ctrl+a
    type_text "$3"
}
# Chooses entry n (from 0) of the card list: open it, walk from the top.
choose_card() {
    click "$(px 300)" "$(px 18)"
    keys Home
    for ((i = 0; i < $1; i++)); do keys Down; done
    keys Return
}

# The screen as the user sees it, trimmed to the windows, into SHOTS.
shot() {
    import -window root -trim +repage "$SHOTS/$1.png"
    echo "screenshot: $SHOTS/$1.png"
}
