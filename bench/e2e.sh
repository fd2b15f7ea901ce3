#!/usr/bin/env bash
# End to end: `quillmate-cli search LIB --stages S --json` to a file, as a user runs it, beside the
# sqlite3 shell reading the columns that stage needs, on generated libraries whose share of
# duplicates, spread and width vary. Whole processes, alternated run by run; medians of wall and
# CPU time, the largest peak RSS (GNU time). Writes a TSV of the medians and a Markdown table.
#
# Usage: bench/e2e.sh [--build DIR] [--no-build] [--cli PATH] [--runs R] [--sizes "250000 1000000"] [--large]
#                     [--shapes "18-adjacent-30 ..."] [--work DIR] [--out FILE.tsv] [--readme]
#   --cli PATH  times that quillmate-cli instead of the build's (an older build, to compare)
#   --large     adds 2,000,000 rows to the sizes
#   --shapes    SHARE-SPREAD-WIDTH: percent of rows in Basic's groups, adjacent or scattered,
#               columns (30 or more); Deep and Compare run on the first and the last shape only
#   --work DIR  keeps the generated libraries there for the next run (default: a temporary folder)
#   --readme    writes the table into bench/README.md under its e2e marker, above earlier rounds
# Needs: the sqlite3 shell and GNU time (Debian: sqlite3 time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
runs=3
sizes="250000 1000000"
shapes="18-adjacent-30 30-adjacent-30 60-adjacent-30 18-scattered-30 30-scattered-50 60-scattered-50"
work=""
out=""
cli=""
rebuild=1
readme=0
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-build) rebuild=0; shift ;;
    --cli) cli=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --large) sizes="$sizes 2000000"; shift ;;
    --shapes) shapes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --readme) readme=1; shift ;;
    *) echo "e2e.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e.sh: $tool is missing (see the header)" >&2; exit 1; }
done
if ((rebuild)); then cmake --build "$build" --target quillmate-cli gen_library >/dev/null; fi
[[ -n $cli ]] || cli=$build/quillmate-cli
gen=$build/tools/gen_library
if [[ -z $work ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/data" "$work/json"
work=$(cd "$work" && pwd)
export QUILLMATE_DATA_DIR=$work/data # the default settings, whatever the user stored
[[ -n $out ]] || out=$work/e2e.tsv
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# measure OUT CMD...: appends "wall cpu max_rss_kb" of one run of CMD (standard output to
# $work/stdout) to OUT.
measure() {
  local to=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/stdout" 2>"$work/stderr.txt" || {
    echo "e2e.sh: failed: $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$to"
}
median_of() { cut -d' ' -f"$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
max_of() { cut -d' ' -f"$1" | sort -n | tail -1; }

# library N SHAPE: the path of that library, generated when missing.
library() {
  local n=$1 shape=$2 share spread width
  IFS=- read -r share spread width <<<"$shape"
  local lib=$work/lib-$n-$shape.sqlite
  if [[ ! -s $lib ]]; then
    local flags=(--quiet --rows "$n" --seed 1 --dup-percent "$share" --columns "$width")
    [[ $spread == scattered ]] && flags+=(--scatter)
    echo "e2e.sh: generating $lib" >&2
    "$gen" "${flags[@]}" "$lib.tmp"
    mv "$lib.tmp" "$lib"
  fi
  echo "$lib"
}

# compare N SHAPE STAGE LIB: alternates quill's search and the shell's read; appends the medians.
compare() {
  local n=$1 shape=$2 stage=$3 lib=$4
  local args=(search "$lib" --stages "$stage" --json)
  [[ $stage == compare ]] && args+=(--compare "$lib.copy")
  # One run with the log on tells what the shell must read, and keeps the result to compare; one
  # more keeps the CSV of the groups, whose order of records the JSON does not show.
  "$cli" "${args[@]}" >"$work/json/$n-$shape-$stage.json" 2>"$work/log.txt"
  "$cli" "${args[@]}" --quiet --csv "$work/json/$n-$shape-$stage.csv" >/dev/null
  local sql
  case $stage in
    basic)
      sql=$(sed -n 's/^fetching rows: \(SELECT rowid, filename.*FROM wavlibmetadata\).*$/\1/p' "$work/log.txt" | tail -1)
      shell=(sqlite3 "$lib" "$sql") ;;
    deep)
      sql="SELECT $(grep -m1 '^rowid, filename, duration, filepath' "$work/log.txt") FROM wavlibmetadata"
      shell=(sqlite3 "$lib" "$sql") ;;
    compare)
      sql="SELECT rowid, filename, duration, filepath FROM wavlibmetadata"
      shell=(sqlite3 "$lib" "$sql" "ATTACH '$lib.copy' AS other" "${sql/wavlibmetadata/other.wavlibmetadata}") ;;
  esac
  [[ -n $sql && $sql != "SELECT  FROM wavlibmetadata" ]] || { echo "e2e.sh: no $stage statement in the log" >&2; exit 1; }
  rm -f "$work/q" "$work/s"
  for ((r = 0; r < runs; ++r)); do
    measure "$work/q" "$cli" "${args[@]}" --quiet
    cmp -s "$work/stdout" "$work/json/$n-$shape-$stage.json" || { echo "e2e.sh: $stage results differ between runs" >&2; exit 1; }
    measure "$work/s" "${shell[@]}"
  done
  local marked
  marked=$(grep -o '"marked":\[[^]]*\]' "$work/json/$n-$shape-$stage.json" | tr -cd ',' | wc -c)
  printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$n" "$shape" "$stage" \
    "$(median_of 1 <"$work/q")" "$(median_of 2 <"$work/q")" "$(max_of 3 <"$work/q")" \
    "$(median_of 1 <"$work/s")" "$(median_of 2 <"$work/s")" "$((marked + 1))" \
    "$(sha256sum "$work/json/$n-$shape-$stage.json" | cut -c1-12)" \
    "$(sha256sum "$work/json/$n-$shape-$stage.csv" | cut -c1-12)" >>"$out"
  echo "e2e.sh: $n $shape $stage done" >&2
}

printf "rows\tshape\tstage\tquill_wall_s\tquill_cpu_s\tquill_peak_kb\tshell_wall_s\tshell_cpu_s\tmarked\tjson_sha256\tcsv_sha256\n" >"$out"
first=${shapes%% *}
last=${shapes##* }
for n in $sizes; do
  for shape in $shapes; do
    lib=$(library "$n" "$shape")
    cat "$lib" >/dev/null # both sides start with the file in the page cache
    compare "$n" "$shape" basic "$lib"
    if [[ $shape == "$first" || $shape == "$last" ]]; then
      compare "$n" "$shape" deep "$lib"
      cp "$lib" "$lib.copy"
      compare "$n" "$shape" compare "$lib"
      rm -f "$lib.copy"
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

table=$work/e2e.md
{
  echo "| rows | library (in groups, spread, columns) | stage | quill wall / CPU (s) | shell wall / CPU (s) | ratio wall / CPU | quill peak (MB) | marked |"
  echo "|---:|---|---|---:|---:|---:|---:|---:|"
  awk -F'\t' 'NR > 1 { printf "| %\047d | %s | %s | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.0f | %\047d |\n",
    $1, $2, $3, $4, $5, $7, $8, ($7 > 0 ? $4 / $7 : 0), ($8 > 0 ? $5 / $8 : 0), $6 / 1024, $9 }' "$out"
  echo
  echo "Medians of $runs alternating runs; load average $load_before before, $load_after after ($(nproc) cores)."
} >"$table"
cat "$table"
if ((readme)); then
  # At the top of bench/README.md's e2e section, above the earlier rounds, which stay as written.
  awk -v table="$table" '
    { print }
    /<!-- e2e table -->/ { while ((getline line < table) > 0) print line; print "" }' "$here/README.md" >"$work/README.md"
  cp "$work/README.md" "$here/README.md"
fi
