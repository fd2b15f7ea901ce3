#!/usr/bin/env bash
# Fails when a C++ source differs from .clang-format, or when clang-tidy (.clang-tidy's checks)
# warns about a file under src/, tests/, tools/ or bench/ in a way tools/tidy_baseline.txt does not
# already list, or with any bugprone-* or clang-analyzer-* finding at all. Reads the compile
# commands of a configured build (scripts/build.sh).
#
# Usage: lint.sh [--format-only | --update-baseline]
#   --format-only      checks formatting only (seconds; .ci/run does this on every run)
#   --update-baseline  rewrites the baseline with today's style warnings
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILL_BUILD_DIR:-$root/build}
baseline=$root/tools/tidy_baseline.txt
cd "$root"

mapfile -t sources < <(git ls-files 'src/*' 'tests/*' 'tools/*' 'bench/*' | grep -E '\.(cpp|h)$')
echo "== clang-format (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}"
[[ ${1:-} == --format-only ]] && exit 0

echo "== clang-tidy (src/ tests/ tools/ bench/)"
log=$build/clang-tidy.log
run-clang-tidy -quiet -p "$build" -j"$(nproc)" "$root/(src|tests|tools|bench)/" >"$log" 2>&1 || true
if grep -qE '^(Error while|.*error: )' "$log"; then
  grep -E 'error: ' "$log" | sort -u
  echo "clang-tidy could not check every file"
  exit 1
fi
# One line per distinct warning: file, check and message, without the line and column, so code
# moving within a file does not count as new. A message over several lines (the analyzer's padding
# advice) is joined up to its [check] name, so it is judged by its check like any other.
current=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
  awk '/^\/.*: warning: / { w = $0 } w == "" { next } w != $0 { w = w " " $0 }
       /\[[a-z][A-Za-z0-9.,-]*\]$/ { print w; w = "" }' |
  sed -E "s|^$root/||; s|:[0-9]+:[0-9]+: warning: | |" | sort -u)
# Bug-risk and analyzer findings are never baselined: fix them, or silence one with a NOLINT
# comment that says why it is not a fault.
risk='\[([^],]*,)*(bugprone|clang-analyzer)-[^]]*\]$'
risky=$(printf '%s\n' "$current" | grep -E "$risk" || true)
if [[ ${1:-} == --update-baseline ]]; then
  printf '%s\n' "$current" | grep -vE "$risk" >"$baseline" || true
  echo "wrote $(wc -l <"$baseline") warnings to $baseline"
fi
if [[ -n $risky ]]; then
  echo "Bug-risk clang-tidy findings (fix them; see $log for where):"
  printf '%s\n' "$risky"
  exit 1
fi
[[ ${1:-} == --update-baseline ]] && exit 0
new=$(comm -23 <(printf '%s\n' "$current") <(sort -u "$baseline"))
if [[ -n $new ]]; then
  echo "New clang-tidy warnings (fix them; see $log for where):"
  printf '%s\n' "$new"
  exit 1
fi
echo "clang-format and clang-tidy: no new findings"
