#!/usr/bin/env bash
# Speed of the Similar Audio stage beside Waveforms on the same files: `quillmate-cli search LIB
# --stages S` on a library whose rows name every file of the corpus that bench/similar_corpus.sh
# made, each run with its own empty data folder (a first run) and Similar Audio once more over its
# cache (a second run). Whole processes; medians of wall and CPU (user + sys) time over the runs.
# Usage: bench/similar_speed.sh LIST.tsv [--build DIR] [--runs R]
# Needs: the sqlite3 shell and GNU time (Debian: sqlite3 time).
set -euo pipefail
list=${1:?list.tsv of similar_corpus.sh}
shift
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
runs=3
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "similar_speed.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
cli=$(cd "$build" && pwd)/quillmate-cli
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # Waveforms writes its log in the working directory

lib=$work/lib.sqlite
rows=$(wc -l < "$list")
"$build/tools/gen_library" --rows "$rows" --quiet "$lib"
{
  echo "BEGIN;"
  n=0
  while IFS=$'\t' read -r path _; do
    n=$((n + 1))
    echo "UPDATE wavlibmetadata SET FilePath = '${path//\'/\'\'}' WHERE rowid = $n;"
  done < "$list"
  echo "COMMIT;"
} | sqlite3 "$lib"

# Prints "wall cpu" of one run of the stage with data folder $2.
timed() {
  local stage=$1 data=$2
  QUILLMATE_DATA_DIR=$data /usr/bin/time -f "%e %U %S" -o "$work/time" \
    "$cli" search "$lib" --stages "$stage" --quiet > /dev/null
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A wall cpu
for ((r = 0; r < runs; ++r)); do
  for what in waves similar similar_again; do
    case $what in
      waves) rm -rf "$work/dw"; read -r w c < <(timed waves "$work/dw") ;;
      similar) rm -rf "$work/ds"; read -r w c < <(timed similar "$work/ds") ;;
      similar_again) read -r w c < <(timed similar "$work/ds") ;;
    esac
    wall[$what]+="$w "
    cpu[$what]+="$c "
  done
done
echo "files: $rows; runs: $runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| run | wall (s) | CPU (s) |\n|---|---:|---:|\n'
for what in waves similar similar_again; do
  printf '| %s | %s | %s |\n' "$what" "$(tr ' ' '\n' <<< "${wall[$what]}" | grep . | median)" \
    "$(tr ' ' '\n' <<< "${cpu[$what]}" | grep . | median)"
done
