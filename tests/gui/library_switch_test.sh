#!/usr/bin/env bash
# Two things a user runs into through the real window under Xvfb: opening a second library after
# a search of the first must leave nothing of the first to remove, and a search that fails (a match
# column dropped by another program) must end and say why instead of spinning for good.
#
# Usage: library_switch_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"

FIRST="$WORK/First.sqlite"
SECOND="$WORK/Second.sqlite"
"$GEN_LIBRARY" --rows 600 --seed 1 --quiet "$FIRST"
"$GEN_LIBRARY" --rows 500 --seed 2 --quiet "$SECOND"
checksum=$(sha256sum "$SECOND" | cut -d' ' -f1)

gui_launch
gui_open_library "$WINDOW" "$FIRST"
gui_wait 20 gui_has_item "600 records" || gui_fail "the first library did not open"
gui_click_item "$WINDOW" "Search for Duplicates"
gui_wait 30 gui_has_item "Remove Duplicates" || gui_fail "the search of the first library marked nothing"

# The title opens another library, as File > Open does.
gui_click_item "$WINDOW" "First.sqlite"
gui_answer_dialog "$SECOND"
gui_wait 20 gui_has_item "500 records" || gui_fail "the second library did not open"
gui_screenshot "$SHOTS/5-second-library.png"
! gui_has_item "Remove Duplicates" || gui_fail "the first library's marks are offered for removal in the second"
! grep -q 'total records marked for removal$' "$QUILLMATE_ITEM_LOG" || gui_fail "the first library's marks are still counted"
[[ $(sha256sum "$SECOND" | cut -d' ' -f1) == "$checksum" ]] || gui_fail "the second library changed"
[[ ! -e "$WORK/Second_thinned.sqlite" ]] || gui_fail "a thinned copy of the second library appeared"

# Another program drops a match column while the library is open.
sqlite3 "$SECOND" "ALTER TABLE wavlibmetadata DROP COLUMN Channels"
gui_click_item "$WINDOW" "Search for Duplicates"
gui_wait 30 gui_has_item "Search failed: no such column: Channels" || gui_fail "the failed search did not say why"
gui_wait 10 gui_has_item "Search for Duplicates" || gui_fail "the failed search still counts as running"
! gui_has_item "Cancel" || gui_fail "Cancel is still offered after the search failed"
gui_screenshot "$SHOTS/6-search-failed.png"

gui_quit_and_wait
grep -q "no such column: Channels" "$WORK/app.err" || gui_fail "standard error does not name the failure"
echo "the second library kept nothing of the first; the failed search said why and ended"
