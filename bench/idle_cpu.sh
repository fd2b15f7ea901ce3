#!/usr/bin/env bash
# Idle CPU of the real window: opens a generated library through the file dialog under Xvfb,
# leaves the window alone, and reports the program's CPU time over a sampling period as a
# percentage of one core (the goal is below 2 %). Xvfb renders in software, so this is an upper
# bound for a machine with a GPU.
#
# Usage: idle_cpu.sh PATH_TO_QUILLMATE PATH_TO_GEN_LIBRARY [SECONDS (default 10)]
set -euo pipefail

SECONDS_TO_SAMPLE=${3:-10}
source "$(dirname "$(realpath "$0")")/../tests/gui/common.sh"

gui_script "$1" "$2"
LIBRARY="$WORK/library/Idle Library.sqlite"
mkdir -p "$(dirname "$LIBRARY")"
"$GEN_LIBRARY" --rows 5000 --quiet "$LIBRARY"

gui_launch

# cpu_ticks: user + system clock ticks of Quillmate so far (fields 14 and 15 of /proc/PID/stat;
# the name field is "(quillmate)" without spaces, so plain field splitting holds).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$APP_PID/stat"; }

# sample LABEL: CPU use over SECONDS_TO_SAMPLE, as a percentage of one core.
sample() {
    local hz before after
    hz=$(getconf CLK_TCK)
    before=$(cpu_ticks)
    sleep "$SECONDS_TO_SAMPLE"
    after=$(cpu_ticks)
    awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_TO_SAMPLE" -v label="$1" \
        'BEGIN { printf "%-24s %5.2f %% of one core (%d ticks in %d s)\n", label, 100 * t / hz / s, t, s }'
}

# settle: the pointer off the window, then a second, twice the time the program keeps its busy
# frame pace after the last input (nothing outside shows that pace ending).
settle() {
    xdotool mousemove 1200 1000
    sleep 1
}

settle
sample "idle, no library:"

gui_open_library "$WINDOW" "$LIBRARY"
gui_wait 20 gui_has_item "5000 records" || gui_fail "the library did not open"
# The file-type query that the open starts says when it begins; on 5000 rows it ends in moments.
gui_wait 20 grep -qxF "Fetching extensions" "$WORK/app.out" || gui_fail "the file-type query did not start"
settle
sample "idle, library open:"

gui_quit_and_wait
