#!/usr/bin/env bash
# Search and removal through the real window under Xvfb: open a library through the real file
# dialog, press "Search for Duplicates", then "Remove Duplicates", and check the files: the library
# unchanged, the "_thinned" copy without the marked rows, the "_dupes" copy with only them.
#
# Usage: search_remove_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"

LIBRARY="$WORK/Sound Effects.sqlite"
"$GEN_LIBRARY" --rows 600 --quiet "$LIBRARY"
checksum=$(sha256sum "$LIBRARY" | cut -d' ' -f1)

gui_launch_and_search "$LIBRARY" 600
marked=$MARKED
gui_screenshot "$SHOTS/4-marked.png"
gui_click_item "$WINDOW" "Remove Duplicates"
gui_wait 60 gui_has_item "Removed $marked duplicates" || gui_fail "the removal did not finish"

gui_quit_and_wait

rows() { sqlite3 "$1" "SELECT COUNT(*) FROM wavlibmetadata"; }
[[ $(sha256sum "$LIBRARY" | cut -d' ' -f1) == "$checksum" ]] || gui_fail "the open library changed"
[[ $(rows "$WORK/Sound Effects_thinned.sqlite") -eq $((600 - marked)) ]] || gui_fail "the thinned copy is wrong"
[[ $(rows "$WORK/Sound Effects_dupes.sqlite") -eq $marked ]] || gui_fail "the duplicates copy is wrong"
echo "marked and removed $marked of 600 records through the window"
