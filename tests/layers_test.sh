#!/usr/bin/env bash
# Fails when a file includes one of ours that its layer may not use. Each folder of src/ may include
# only the folders its row below lists; on top of that, only views (*_view.*) and the shell include
# Dear ImGui, GLFW or a view, so the work itself never depends on drawing, and the command line
# never includes the window's pipeline state. Inside src/duplicates/ the same holds between its
# folders, in the order the search runs: rules, stages, the search that unites them, removal and
# the review of its result, and the window's pipeline over all of them.
#
# Usage: layers_test.sh PATH_TO_SRC
set -euo pipefail
SRC=$(realpath "$1")
declare -A may=(
  [lib]="lib"
  [platform]="lib platform"
  [audio]="lib platform audio"
  [duplicates]="lib platform audio duplicates ui"
  [find_replace]="lib platform find_replace ui"
  [ui]="lib ui"
  [app]="lib platform audio duplicates find_replace ui app"
  [cli]="lib platform audio duplicates find_replace cli"
  [shell]="lib platform audio duplicates find_replace ui app shell"
)
declare -A may_within_duplicates=(
  [rules]="rules"
  [stages]="rules stages"
  [search]="rules stages search"
  [removal]="rules stages search removal"
  [review]="rules stages search review"
  [pipeline]="rules stages search removal review pipeline"
)
status=0
fail() {
  echo "$1"
  status=1
}
while IFS= read -r file; do
  rel=${file#"$SRC"/}
  folder=${rel%%/*}
  [[ $rel == main.cpp ]] && folder=shell
  if [[ $rel != */* && $rel != main.cpp ]]; then
    fail "$rel: a source file loose in src/"
    continue
  fi
  allowed=${may[$folder]:-}
  if [[ -z $allowed ]]; then
    fail "$rel: src/$folder has no row in this test's table"
    continue
  fi
  view=false
  [[ $rel == *_view.* || $folder == shell ]] && view=true
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    top=${target%%/*}
    [[ $target == */* ]] || continue
    [[ -d $SRC/$top ]] || continue # a library's header, not ours
    if [[ " $allowed " != *" $top "* ]]; then
      fail "$rel includes $target: src/$folder may not use src/$top"
    elif [[ $folder == duplicates && $top == duplicates ]] &&
      within=${rel#duplicates/} && within=${within%%/*} && sub=${target#duplicates/} && sub=${sub%%/*} &&
      [[ " ${may_within_duplicates[$within]:-} " != *" $sub "* ]]; then
      fail "$rel includes $target: src/duplicates/$within may not use src/duplicates/$sub"
    elif [[ $view == false && $target == *_view.h ]]; then
      fail "$rel includes $target: only views and the shell include a view"
    elif [[ $folder == cli && $target == duplicates/pipeline/duplicates.h ]]; then
      fail "$rel includes $target: the command line runs the search, not the window's pipeline"
    fi
  done < <(grep -E '^#include "' "$file" || true)
  if [[ $view == false ]] && grep -qE '^#include [<"](imgui|backends/|GLFW/)' "$file"; then
    fail "$rel includes the window toolkit: only views and the shell draw"
  fi
done < <(find "$SRC" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.mm' \) | sort)
exit $status
