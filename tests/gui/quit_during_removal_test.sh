#!/usr/bin/env bash
# File > Quit while a removal runs, through the real window under Xvfb: the removal is stopped
# before the program ends, and every output under its final name is complete or absent.
#
# Usage: quit_during_removal_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"

LIBRARY="$WORK/Big.sqlite"
"$GEN_LIBRARY" --rows 300000 --quiet "$LIBRARY"
checksum=$(sha256sum "$LIBRARY" | cut -d' ' -f1)

gui_launch
gui_open_library "$WINDOW" "$LIBRARY"
gui_wait 30 gui_has_item "300000 records" || gui_fail "the library did not open"
gui_click_item "$WINDOW" "Search for Duplicates"
gui_wait 120 gui_has_item "Remove Duplicates" || gui_fail "the search marked nothing"
marked=$(grep -o '[0-9]* total records marked for removal$' "$QUILLMATE_ITEM_LOG" | tail -n 1 | cut -d' ' -f1)
gui_click_item "$WINDOW" "Remove Duplicates"
gui_quit "$WINDOW"
# The window stays until the removal has stopped (a stop lands within a fraction of a second, so
# "Finishing removal…" may be up for a frame or two only; the headless tests check its text).
gui_wait 60 bash -c "! kill -0 $APP_PID 2>/dev/null" || true
! kill -0 "$APP_PID" 2>/dev/null || gui_fail "Quillmate did not end after Quit"
wait "$APP_PID" || gui_fail "Quillmate ended with status $?"
APP_PID=""

[[ $(sha256sum "$LIBRARY" | cut -d' ' -f1) == "$checksum" ]] || gui_fail "the library changed"
rows() { sqlite3 "$1" "SELECT COUNT(*) FROM wavlibmetadata"; }
thinned="$WORK/Big_thinned.sqlite"
dupes="$WORK/Big_dupes.sqlite"
[[ ! -e $thinned || $(rows "$thinned") -eq $((300000 - marked)) ]] || gui_fail "an incomplete thinned copy was left"
[[ ! -e $dupes || $(rows "$dupes") -eq $marked ]] || gui_fail "an incomplete duplicates copy was left"
! ls "$WORK"/*.partial* >/dev/null 2>&1 || gui_fail "partial outputs were left: $(ls "$WORK")"
echo "Quit during the removal of $marked records left every output complete or absent"
