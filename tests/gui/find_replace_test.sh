#!/usr/bin/env bash
# Find and replace through the real window under Xvfb: open a library through the real file
# dialog, choose Action > "Find and Replace", type a find text and a replacement, press "Find
# Records" and "Replace Records", and check the library file itself afterwards.
#
# Usage: find_replace_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"

LIBRARY="$WORK/Replace Me.sqlite"
"$GEN_LIBRARY" --rows 300 --quiet "$LIBRARY"
count() { sqlite3 "$LIBRARY" "SELECT COUNT(*) FROM wavlibmetadata WHERE $1"; }
before=$(count "instr(FilePath, 'Door') > 0")
(( before > 0 )) || gui_fail "the generated library has no path holding Door"

gui_launch

gui_open_library "$WINDOW" "$LIBRARY"
gui_wait 20 gui_has_item "300 records" || gui_fail "the library did not open"

gui_click_item "$WINDOW" "Action"
gui_click_item "$WINDOW" "Find and Replace"
gui_click_item "$WINDOW" "##find"
xdotool type --delay 30 "Door"
gui_click_item "$WINDOW" "##replace"
xdotool type --delay 30 "Gate"
gui_click_item "$WINDOW" "Find Records"
gui_wait 20 gui_has_item "Replace Records" || gui_fail "the count did not arrive"
gui_click_item "$WINDOW" "Replace Records"
gui_wait 20 grep -q ' records replaced$' "$QUILLMATE_ITEM_LOG" || gui_fail "no 'records replaced' label"
shown=$(grep -o '[0-9]* records replaced$' "$QUILLMATE_ITEM_LOG" | tail -n 1 | cut -d' ' -f1)

gui_quit_and_wait

[[ $(count "instr(FilePath, 'Door') > 0") -eq 0 ]] || gui_fail "FilePath still holds Door"
[[ $(count "instr(Pathname || Filename, 'Door') > 0") -eq 0 ]] || gui_fail "Pathname or Filename still holds Door"
[[ "$shown" -eq "$before" ]] || gui_fail "the label says $shown records replaced, the file changed $before"
echo "replaced Door with Gate in $before records through the window"
