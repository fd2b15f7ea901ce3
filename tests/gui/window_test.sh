#!/usr/bin/env bash
# The real program under Xvfb. Without a display it ends with "Error: ..." and status 1. With
# one, the window opens at 750 x 750 with a 620 x 620 minimum, a 740 x 740 icon and the title
# "Quillmate"; a library whose path holds spaces is opened through the real zenity dialog; File >
# Quit ends the program with status 0 after saving its settings; the next run comes back at the
# saved place, and quitting while the file dialog is open closes the dialog too; a stored size far
# beyond the screen opens, and is saved again, fitted to the screen. Screenshots go to
# gui-screenshots/ beside the program.
#
# Usage: window_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"
# The program's output goes beside the screenshots, for a look.
trap 'cp "$WORK"/*.out "$WORK"/*.err "$SHOTS"/ 2>/dev/null || true; gui_cleanup' EXIT

# [SECTION] No display: the window cannot be made
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$QUILLMATE" >"$WORK/nodisplay.out" 2>"$WORK/nodisplay.err" || status=$?
[[ $status -eq 1 ]] || gui_fail "without a display the exit status is $status, expected 1"
grep -q '^Error: .' "$WORK/nodisplay.err" || gui_fail "no 'Error: ' line: $(cat "$WORK/nodisplay.err")"

LIBRARY="$WORK/lib dir/Test Library.sqlite"
mkdir -p "$(dirname "$LIBRARY")"
"$GEN_LIBRARY" --rows 500 --quiet "$LIBRARY"

# [SECTION] First run: window, size hints, opening a library, Quit
gui_launch run1
eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
[[ "${WIDTH}x${HEIGHT}" == "750x750" ]] || gui_fail "first-run size ${WIDTH}x${HEIGHT}, expected 750x750"
xprop -id "$WINDOW" WM_NORMAL_HINTS | grep -q "program specified minimum size: 620 by 620" ||
    gui_fail "minimum size hint missing: $(xprop -id "$WINDOW" WM_NORMAL_HINTS)"
xprop -len 8 -id "$WINDOW" _NET_WM_ICON | grep -q "Icon (740 x 740)" || gui_fail "window icon is not 740 x 740"
gui_screenshot "$SHOTS/1-start.png"

gui_open_library "$WINDOW" "$LIBRARY"
gui_wait 20 grep -qxF "Opening Database $LIBRARY" "$WORK/run1.out" ||
    gui_fail "no 'Opening Database' line; stdout: $(cat "$WORK/run1.out"); stderr: $(cat "$WORK/run1.err")"
gui_wait 20 gui_has_item "500 records" || gui_fail "the window does not show the library"
xdotool mousemove 1200 1000 # away from the window: no hover highlight in the picture
gui_screenshot "$SHOTS/2-library-open.png"
# The start-up version check fails against the closed loopback port on purpose; any other failure counts.
if grep -v "^Task Results Error HashSet" "$WORK/run1.err" | grep -q "Failed"; then gui_fail "failure reported: $(cat "$WORK/run1.err")"; fi
differing=$(compare -metric AE "$SHOTS/1-start.png" "$SHOTS/2-library-open.png" null: 2>&1 || true)
(( ${differing%% *} > 1000 )) || gui_fail "the window did not change after opening the library"

# Without a window manager nothing moves the window; place it so the next run can restore it.
kill -0 "$APP_PID" 2>/dev/null || gui_fail "Quillmate ended early; stderr: $(cat "$WORK/run1.err")"
xdotool windowmove --sync "$WINDOW" 90 60
gui_quit_and_wait
[[ $APP_STATUS -eq 0 ]] || gui_fail "exit status $APP_STATUS"
python3 - "$QUILLMATE_DATA_DIR/settings.json" <<'PY' || gui_fail "settings not saved as expected"
import json, sys
stored = json.load(open(sys.argv[1]))
app = json.loads(stored["app"])
assert "duplicates" in app and "find_replace" in app, app.keys()
window = json.loads(stored["window"])
assert (window["x"], window["y"], window["w"], window["h"]) == (90, 60, 750, 750), window
assert stored["theme"] in ("System", "Light", "Dark"), stored["theme"]
assert "imgui" in stored
PY
[[ -z "$(ls -A "$QUILLMATE_DATA_DIR" | grep -v '^settings.json$')" ]] || gui_fail "stray files in the data folder"

# [SECTION] Second run: the saved place comes back; Quit with the file dialog still open
gui_launch run2
eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
[[ "$X,$Y ${WIDTH}x${HEIGHT}" == "90,60 750x750" ]] || gui_fail "restored geometry $X,$Y ${WIDTH}x${HEIGHT}"
gui_screenshot "$SHOTS/3-second-run.png"
gui_click_item "$WINDOW" "Open Database"
gui_wait 20 gui_dialog_window >/dev/null || gui_fail "the file dialog did not appear"
xdotool windowmove --sync "$(gui_dialog_window)" 150 870 # off the menu bar
gui_quit_and_wait
[[ $APP_STATUS -eq 0 ]] || gui_fail "exit status $APP_STATUS"
gui_wait 10 gui_no_dialog || gui_fail "the file dialog outlived the program"

# [SECTION] Third run: a stored geometry far larger than the screen is fitted to it
python3 - "$QUILLMATE_DATA_DIR/settings.json" <<'PY'
import json, sys
stored = json.load(open(sys.argv[1]))
stored["window"] = json.dumps({"x": 90, "y": 60, "w": 620, "h": 100000000})
json.dump(stored, open(sys.argv[1], "w"))
PY
gui_launch run3
eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
(( X >= 0 && Y >= 0 && X + WIDTH <= 1280 && Y + HEIGHT <= 1024 && WIDTH >= 620 && HEIGHT >= 620 )) ||
    gui_fail "an oversized stored window opened at $X,$Y ${WIDTH}x${HEIGHT} on a 1280x1024 screen"
gui_screenshot "$SHOTS/4-oversized-stored.png"
gui_quit_and_wait
[[ $APP_STATUS -eq 0 ]] || gui_fail "exit status $APP_STATUS"
python3 - "$QUILLMATE_DATA_DIR/settings.json" <<'PY' || gui_fail "the saved geometry does not fit the screen"
import json, sys
w = json.loads(json.load(open(sys.argv[1]))["window"])
assert w["x"] >= 0 and w["y"] >= 0 and w["x"] + w["w"] <= 1280 and w["y"] + w["h"] <= 1024, w
assert w["w"] >= 620 and w["h"] >= 620, w
PY

echo "gui.window: passed (screenshots in $SHOTS)"
