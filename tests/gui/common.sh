# Shared steps for driving the real Quillmate window under Xvfb (sourced by tests/gui/*.sh and
# bench/idle_cpu.sh). Needs: Xvfb, xdotool, xprop, ImageMagick's import and compare, zenity.
#
# Widgets are clicked by label, at the rectangle the program logged for them in its last frame
# ($QUILLMATE_ITEM_LOG, set by gui_script), and each step waits for something it can observe.

# Seconds a click holds each step: longer than one frame of the program on a busy machine (twice
# the longest seen with two loaded cores; see gui_click_item). GUI_FRAME in the environment wins.
GUI_FRAME=${GUI_FRAME:-0.1}

# gui_fail MESSAGE: report (with the program's standard error when GUI_STDERR names its file) and
# end the script (the EXIT trap cleans up).
gui_fail() {
    echo "FAIL: $*" >&2
    # What the window showed when it failed, beside the other screenshots.
    if [[ -n "${SHOTS:-}" && -n "${DISPLAY:-}" ]]; then
        import -window root "$SHOTS/failed-$(basename "$0" .sh).png" 2>/dev/null || true
    fi
    if [[ -n "${GUI_STDERR:-}" && -s "$GUI_STDERR" ]]; then
        echo "--- Quillmate's standard error:" >&2
        grep -v -e dconf -e '^$' "$GUI_STDERR" | tail -n 20 >&2
    fi
    exit 1
}

# gui_wait SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds or time runs out.
gui_wait() {
    local deadline=$(( $(gui_now) + $1 * 1000000 ))
    shift
    until "$@"; do
        (( $(gui_now) < deadline )) || return 1
        sleep 0.2
    done
}

# gui_now: microseconds since the epoch.
gui_now() {
    echo "${EPOCHREALTIME//[!0-9]/}"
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

# gui_dialog_window: prints the id of zenity's visible file chooser, if it is up.
gui_dialog_window() {
    local w WINDOW X Y WIDTH HEIGHT SCREEN # getwindowgeometry --shell assigns these
    for w in $(xdotool search --onlyvisible --class zenity 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if (( WIDTH > 100 )); then echo "$w"; return 0; fi
    done
    return 1
}

# gui_no_dialog: true while no file chooser of zenity is visible.
gui_no_dialog() {
    ! gui_dialog_window >/dev/null
}

# gui_has_focus WINDOW: true once X gives WINDOW the keyboard focus.
gui_has_focus() {
    [[ "$(xdotool getwindowfocus -f 2>/dev/null)" == "$1" ]]
}

# gui_open_library WINDOW PATH: clicks "Open Database" and answers zenity as a user would.
gui_open_library() {
    gui_click_item "$1" "Open Database"
    gui_answer_dialog "$2"
}

# gui_answer_dialog PATH: waits for zenity's file chooser to be mapped and focused, then picks PATH
# in its location entry. GTK handles the keys in order, so the entry opened by Ctrl+L gets the
# path typed right after it.
gui_answer_dialog() {
    local dialog
    gui_wait 20 gui_dialog_window >/dev/null || gui_fail "the file dialog did not appear"
    dialog=$(gui_dialog_window)
    xdotool windowfocus "$dialog"
    gui_wait 10 gui_has_focus "$dialog" || gui_fail "the file dialog did not take the keyboard focus"
    xdotool key --window "$dialog" ctrl+l
    xdotool type --delay 15 "$1"
    gui_wait 20 gui_dialog_accepted || gui_fail "the file dialog did not take the path"
}

# gui_dialog_accepted: presses Return; true once the dialog has gone. GTK ignores a Return that
# comes while it is still completing the typed path, so gui_answer_dialog repeats this.
gui_dialog_accepted() {
    xdotool key Return
    gui_wait 1 gui_no_dialog
}

# gui_quit WINDOW: File > Quit.
gui_quit() {
    gui_click_item "$1" "File"
    gui_click_item "$1" "Quit"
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

# gui_scroll_into_view WINDOW LABEL: turns the mouse wheel over the view, as a user would, until
# the widget LABEL lies inside the window (a short window shows the lower rows only when scrolled).
gui_scroll_into_view() {
    local x y HEIGHT WIDTH tries
    eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(WIDTH|HEIGHT)=')"
    for tries in $(seq 1 40); do
        read -r x y < <(gui_item_centre "$2") || return 0
        (( y > HEIGHT - 8 )) || return 0
        xdotool mousemove --window "$1" $((WIDTH / 4)) $((HEIGHT / 2)) click 5
        sleep "$GUI_FRAME"
        sleep "$GUI_FRAME"
    done
}

# gui_click_item WINDOW LABEL: waits up to 10 s for the widget LABEL, then clicks its centre.
gui_click_item() {
    gui_wait 10 gui_has_item "$2" || gui_fail "no widget labelled '$2' was drawn"
    local x y
    read -r x y < <(gui_item_centre "$2")
    xdotool getwindowname "$1" >/dev/null 2>&1 || gui_fail "the Quillmate window is gone"
    gui_scroll_into_view "$1" "$2"
    read -r x y < <(gui_item_centre "$2")
    # The toolkit samples the pointer once a frame and no frame shows from outside, so each step is
    # held for one: the hover (keys typed before it reach their field before the press moves the
    # focus), the press on the label, and the release while still on it (buttons fire on release).
    xdotool mousemove --window "$1" "$x" "$y"
    sleep "$GUI_FRAME"
    xdotool mousedown 1
    sleep "$GUI_FRAME"
    xdotool mouseup 1
    sleep "$GUI_FRAME"
}

# gui_screenshot FILE: the screen once two captures in a row agree, so no half-drawn frame.
gui_screenshot() {
    import -window root "$1" 2>/dev/null || return 0
    gui_wait 5 gui_capture_settled "$1" || true
}

# gui_capture_settled FILE: captures the screen again; true when it equals FILE, which it replaces.
gui_capture_settled() {
    local next="$1.next.png" same=1
    import -window root "$next" 2>/dev/null || return 1
    compare -metric AE "$1" "$next" null: >/dev/null 2>&1 && same=0
    mv "$next" "$1"
    return $same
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
    rm -f "$QUILLMATE_ITEM_LOG" # a previous run's last frame
    (cd "$WORK" && exec "$QUILLMATE" >"$WORK/$run.out" 2>"$WORK/$run.err") &
    APP_PID=$!
    gui_wait 30 gui_window_up || gui_fail "no window titled Quillmate; stderr: $(cat "$WORK/$run.err")"
    WINDOW=$(gui_find_window)
    gui_wait 20 gui_has_item "File" || gui_fail "the window drew no menu bar; stderr: $(cat "$WORK/$run.err")"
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

# gui_launch_and_search LIBRARY ROWS: starts Quillmate, opens LIBRARY (ROWS records) through the
# file dialog and presses "Search for Duplicates"; sets MARKED to the count the status line gives.
gui_launch_and_search() {
    gui_launch
    gui_open_library "$WINDOW" "$1"
    gui_wait 20 gui_has_item "$2 records" || gui_fail "the library did not open"
    gui_click_item "$WINDOW" "Search for Duplicates"
    gui_wait 30 grep -q ' total records marked for removal$' "$QUILLMATE_ITEM_LOG" ||
        gui_fail "no records were marked"
    MARKED=$(grep -o '[0-9]* total records marked for removal$' "$QUILLMATE_ITEM_LOG" | tail -n 1 | cut -d' ' -f1)
}
