#!/usr/bin/env bash
# Fails when a file of a lower layer includes one of a higher layer: src/lib includes nothing of
# ours but src/lib, src/platform nothing above src/lib, src/audio nothing above src/platform, no
# file outside the views and the shell includes Dear ImGui or GLFW, and the command line includes
# no view and nothing of the shell.
#
# Usage: layers_test.sh PATH_TO_SRC
set -euo pipefail
SRC=$(realpath "$1")
status=0
check() { # check WHAT FILES... (reads the pattern from $pattern)
    local what=$1 found
    shift
    found=$(grep -nE "$pattern" "$@" /dev/null || true)
    if [[ -n $found ]]; then
        echo "$what:"
        echo "$found"
        status=1
    fi
}
mapfile -t lib < <(find "$SRC/lib" -name '*.h' -o -name '*.cpp')
pattern='#include "(platform|audio|app|duplicates|shell|ui|ui_view|find_replace|app_view)[/._]'
check "src/lib includes a higher layer" "${lib[@]}"
mapfile -t platform < <(find "$SRC/platform" -name '*.h' -o -name '*.cpp' -o -name '*.mm')
pattern='#include "(audio|app|duplicates|shell|ui|ui_view|find_replace|app_view)[/._]'
check "src/platform includes a higher layer" "${platform[@]}"
mapfile -t audio < <(find "$SRC/audio" -name '*.h' -o -name '*.cpp')
pattern='#include "(app|duplicates|shell|ui|ui_view|find_replace|app_view)[/._]'
check "src/audio includes a higher layer" "${audio[@]}"
mapfile -t core < <(find "$SRC" \( -name '*.h' -o -name '*.cpp' \) ! -name '*_view.*' ! -path '*/shell/*' ! -name main.cpp)
pattern='#include [<"](imgui|backends/|GLFW/)'
check "a file outside the views and the shell includes the window toolkit" "${core[@]}"
mapfile -t cli < <(find "$SRC/cli" -name '*.h' -o -name '*.cpp')
pattern='#include "([a-z_/]*_view\.h|shell/)'
check "src/cli includes a view or the shell" "${cli[@]}"
exit $status
