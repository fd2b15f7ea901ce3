# Shared steps for driving the real Quillmate window under Xvfb (sourced by tests/gui/*.sh and
# bench/idle_cpu.sh). Needs: Xvfb, xdotool, xprop, ImageMagick's import, zenity.
#
# Coordinates are window-relative pixels of the 750 x 750 window at the default 14-point font:
# the menu bar along the top, the "Open Database" button centred below it.

OPEN_BUTTON_X=375
OPEN_BUTTON_Y=77
FILE_MENU_X=25
FILE_MENU_Y=12
QUIT_ITEM_X=45
QUIT_ITEM_Y=81

# gui_fail MESSAGE: report (with the program's standard error when GUI_STDERR names its file) and
# end the script (the EXIT trap cleans up).
gui_fail() {
    echo "FAIL: $*" >&2
    if [[ -n "${GUI_STDERR:-}" && -s "$GUI_STDERR" ]]; then
        echo "--- Quillmate's standard error:" >&2
        grep -v -e dconf -e '^$' "$GUI_STDERR" | tail -n 20 >&2
    fi
    exit 1
}

# gui_wait SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds or time runs out.
gui_wait() {
    local deadline=$(( $(date +%s) + $1 ))
    shift
    until "$@"; do
        (( $(date +%s) < deadline )) || return 1
        sleep 0.2
    done
}

# gui_start_xvfb WORKDIR: starts Xvfb on a display it picks itself; sets DISPLAY and XVFB_PID.
gui_start_xvfb() {
    local fd_file="$1/display"
    : > "$fd_file"
    Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$fd_file" >"$1/xvfb.log" 2>&1 &
    XVFB_PID=$!
    gui_wait 15 test -s "$fd_file" || gui_fail "Xvfb did not start: $(cat "$1/xvfb.log")"
    export DISPLAY=":$(tr -d '[:space:]' < "$fd_file")"
}

# gui_environment WORKDIR: a private home and data folder, quiet GTK, no network.
gui_environment() {
    mkdir -p "$1/home" "$1/data"
    export HOME="$1/home"
    export QUILLMATE_DATA_DIR="$1/data"
    export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
    # A closed loopback port: the version check at start-up fails at once, offline.
    export QUILLMATE_WEBSITE="http://127.0.0.1:9"
    unset XDG_DATA_HOME QUILLMATE_LOG
}

# gui_find_window: prints the id of the Quillmate window.
gui_find_window() {
    xdotool search --name '^Quillmate$' 2>/dev/null | head -n 1
}

# gui_window_up: true once the Quillmate window exists.
gui_window_up() {
    [[ -n "$(gui_find_window)" ]]
}

# gui_click WINDOW X Y: moves, lets a frame see the hover, then presses and releases.
gui_click() {
    xdotool getwindowname "$1" >/dev/null 2>&1 || gui_fail "the Quillmate window is gone"
    xdotool mousemove --window "$1" "$2" "$3"
    sleep 0.4
    xdotool click 1
    sleep 0.4
}

# gui_dialog_window: prints the id of zenity's visible file chooser, if it is up.
gui_dialog_window() {
    local w WINDOW X Y WIDTH HEIGHT SCREEN # getwindowgeometry --shell assigns these
    for w in $(xdotool search --onlyvisible --class zenity 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if (( WIDTH > 100 )); then echo "$w"; return 0; fi
    done
    return 1
}

# gui_open_library WINDOW PATH: clicks "Open Database" and answers zenity as a user would.
gui_open_library() {
    gui_click "$1" "$OPEN_BUTTON_X" "$OPEN_BUTTON_Y"
    gui_answer_dialog "$2"
}

# gui_answer_dialog PATH: waits for zenity's file chooser and picks PATH in it.
gui_answer_dialog() {
    local dialog
    gui_wait 20 gui_dialog_window >/dev/null || gui_fail "the file dialog did not appear"
    dialog=$(gui_dialog_window)
    sleep 1 # let GTK finish mapping before it gets keys
    xdotool windowfocus "$dialog"
    xdotool key --window "$dialog" ctrl+l
    sleep 0.5
    xdotool type --delay 15 "$1"
    sleep 0.5
    xdotool key Return
}

# gui_quit WINDOW: File > Quit.
gui_quit() {
    gui_click "$1" "$FILE_MENU_X" "$FILE_MENU_Y"
    gui_click "$1" "$QUIT_ITEM_X" "$QUIT_ITEM_Y"
}

# gui_item_centre LABEL: prints "X Y", the centre of the widget LABEL in the last frame, from the
# item log Quillmate keeps in $QUILLMATE_ITEM_LOG; fails when no such widget was drawn.
gui_item_centre() {
    [[ -f "$QUILLMATE_ITEM_LOG" ]] || return 1
    local at
    at=$(awk -v want="$1" '{ label = $0; sub(/^[-0-9]+ [-0-9]+ [-0-9]+ [-0-9]+ /, "", label);
                             if (label == want) print int(($1 + $3) / 2), int(($2 + $4) / 2) }' \
         "$QUILLMATE_ITEM_LOG" | tail -n 1)
    [[ -n "$at" ]] && echo "$at"
}

# gui_has_item LABEL: true when the last frame drew a widget LABEL.
gui_has_item() {
    gui_item_centre "$1" >/dev/null
}

# gui_click_item WINDOW LABEL: waits up to 10 s for the widget LABEL, then clicks its centre.
gui_click_item() {
    gui_wait 10 gui_has_item "$2" || gui_fail "no widget labelled '$2' was drawn"
    local x y
    read -r x y < <(gui_item_centre "$2")
    gui_click "$1" "$x" "$y"
}

# gui_session: a temporary WORK folder, a private environment and a fresh Xvfb; on exit the
# program ($APP_PID), Xvfb and the folder go.
gui_session() {
    WORK=$(mktemp -d)
    APP_PID=""
    XVFB_PID=""
    trap gui_cleanup EXIT
    gui_environment "$WORK"
    gui_start_xvfb "$WORK"
}

gui_cleanup() {
    [[ -n "$APP_PID" ]] && kill "$APP_PID" 2>/dev/null || true
    [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}

# gui_launch [RUN]: starts Quillmate in WORK (output in WORK/RUN.out and RUN.err, RUN being "app"
# unless given) and waits for its window; sets APP_PID and WINDOW.
gui_launch() {
    local run=${1:-app}
    GUI_STDERR="$WORK/$run.err"
    (cd "$WORK" && exec "$QUILLMATE" >"$WORK/$run.out" 2>"$WORK/$run.err") &
    APP_PID=$!
    gui_wait 30 gui_window_up || gui_fail "no window titled Quillmate; stderr: $(cat "$WORK/$run.err")"
    WINDOW=$(gui_find_window)
    sleep 1 # the first frames: fonts uploaded, the view drawn
}

# gui_quit_and_wait: File > Quit, then waits for the program to end; sets APP_STATUS to its exit
# status.
gui_quit_and_wait() {
    gui_quit "$WINDOW"
    gui_wait 15 bash -c "! kill -0 $APP_PID 2>/dev/null" || gui_fail "Quillmate did not end after Quit"
    APP_STATUS=0
    wait "$APP_PID" || APP_STATUS=$?
    APP_PID=""
}

# gui_script PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY: the start of a script that drives the window by
# widget label: sets QUILLMATE, GEN_LIBRARY and SHOTS (the screenshot folder beside the program),
# starts the session and the item log.
gui_script() {
    QUILLMATE=$(realpath "$1")
    GEN_LIBRARY=$(realpath "$2")
    SHOTS="$(dirname "$QUILLMATE")/gui-screenshots"
    mkdir -p "$SHOTS"
    gui_session
    export QUILLMATE_ITEM_LOG="$WORK/items.txt"
}
