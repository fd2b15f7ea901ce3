#!/usr/bin/env bash
# Reviewing before removal through the real window under Xvfb: search, open the records window,
# switch to "Groups", keep one marked record, close the window and remove. The kept record is in
# the "_thinned" copy and not in the "_dupes" copy; every other marked record went.
#
# Usage: review_test.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY
set -euo pipefail

source "$(dirname "$(realpath "$0")")/common.sh"
gui_script "$@"

LIBRARY="$WORK/Sound Effects.sqlite"
"$GEN_LIBRARY" --rows 600 --quiet "$LIBRARY"

gui_launch_and_search "$LIBRARY" 600
marked=$MARKED

gui_click_item "$WINDOW" "Show Records"
gui_click_item "$WINDOW" "Groups"
gui_wait 10 grep -q ' Keep##[0-9]*$' "$QUILLMATE_ITEM_LOG" || gui_fail "the Groups tab shows no marked record"
id=$(grep -o ' Keep##[0-9]*$' "$QUILLMATE_ITEM_LOG" | head -n 1 | cut -d'#' -f3)
gui_click_item "$WINDOW" "Keep##$id"
gui_wait 10 gui_has_item "Undo##$id" || gui_fail "keeping record $id did not take"
gui_wait 10 gui_has_item "$((marked - 1)) total records marked for removal" || gui_fail "the total did not follow"
gui_screenshot "$SHOTS/review-groups.png"
gui_click_item "$WINDOW" "Close"

gui_click_item "$WINDOW" "Remove Duplicates"
gui_wait 60 gui_has_item "Removed $((marked - 1)) duplicates" || gui_fail "the removal did not finish"

gui_quit_and_wait

count() { sqlite3 "$1" "SELECT COUNT(*) FROM wavlibmetadata ${2:-}"; }
path=$(sqlite3 "$LIBRARY" "SELECT FilePath FROM wavlibmetadata WHERE rowid = $id")
same="WHERE FilePath = '${path//\'/\'\'}'"
[[ $(count "$WORK/Sound Effects_thinned.sqlite" "$same") -eq 1 ]] || gui_fail "the kept record is not in the thinned copy"
[[ $(count "$WORK/Sound Effects_dupes.sqlite" "$same") -eq 0 ]] || gui_fail "the kept record is in the duplicates copy"
[[ $(count "$WORK/Sound Effects_thinned.sqlite") -eq $((600 - marked + 1)) ]] || gui_fail "the thinned copy is wrong"
echo "kept record $id of $marked marked and removed the rest through the window"
