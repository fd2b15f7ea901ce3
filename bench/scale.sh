#!/usr/bin/env bash
# Scale harness: quillmate-cli beside the sqlite3 shell doing the same statements on the same
# generated libraries, from 100,000 to 2,000,000 rows. Writes bench/results/scale.md (table),
# bench/results/scale.tsv (raw medians) and bench/results/scale.png (plot).
#
# Usage: bench/scale.sh [--build DIR] [--no-build] [--runs R] [--sizes "100000 300000 1000000 2000000"]
#                       [--work DIR] [--report-only]   (--report-only: table and plot from scale.tsv)
# Needs: the sqlite3 shell, GNU time (/usr/bin/time), gnuplot (Debian: sqlite3 time gnuplot-nox).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
runs=3
sizes="100000 300000 1000000 2000000"
work=""
rebuild=1
measuring=1
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-build) rebuild=0; shift ;;
    --report-only) measuring=0; rebuild=0; shift ;;
    --sizes) sizes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "scale.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in sqlite3 /usr/bin/time gnuplot; do
  command -v "$tool" >/dev/null || { echo "scale.sh: $tool is missing (see the header)" >&2; exit 1; }
done
if ((rebuild)); then cmake --build "$build" --target quillmate-cli gen_library >/dev/null; fi
cli=$build/quillmate-cli
gen=$build/tools/gen_library
results=$here/results
mkdir -p "$results"
if [[ -z $work ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
export QUILLMATE_DATA_DIR=$work/data # no stored settings of the user

# The settings record: Basic on Filename, Duration, Channels; a Pathname holding LIBRARY first.
settings=$work/settings.json
cat >"$settings" <<'EOF'
{"duplicates":{"basic":{"enabled":true,"match_criteria":{"list":["Channels","Duration","Filename"]},"match_null":false},
 "order":{"list":[{"column":"Pathname","operator":"Contains","variable":"LIBRARY"},
                  {"column":"Description","operator":"IsNotEmpty","variable":""}]}}}
EOF

# measure OUT CMD...: appends "seconds max_rss_kb" of one run of CMD to OUT.
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "scale.sh: failed: $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  }
  cat "$work/time.txt" >>"$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
max_col2() { awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }'; }

# The statements quill runs, for the shell to run too.
open_sql="SELECT COUNT(*) FROM wavlibmetadata; PRAGMA table_info(wavlibmetadata);"
count_sql="SELECT COUNT(rowid) FROM wavlibmetadata WHERE \"Description\" LIKE ?1 ESCAPE '\\';"

if ((measuring)); then
printf "rows\toperation\tquill_s\tshell_s\tquill_peak_kb\n" >"$results/scale.tsv"
for n in $sizes; do
  lib=$work/lib.sqlite
  echo "== $n rows" >&2
  "$gen" --quiet --rows "$n" --seed 1 "$lib"
  cat "$lib" >/dev/null # both sides start with the file in the page cache

  # The shell's side of Basic: every row with the columns quill reads (quill reads them only for
  # rows that share a criteria hash, by row id, with the statement it prints), and the marked ids.
  "$cli" search "$lib" --settings "$settings" --stages basic --json >"$work/marked.json" 2>"$work/search.err"
  query=$(sed -n 's/^fetching rows: \(SELECT rowid, filename.* FROM wavlibmetadata\) WHERE rowid .*$/\1/p' "$work/search.err" | tail -1)
  [[ -n $query ]] || { echo "scale.sh: the search printed no read of its candidates" >&2; exit 1; }
  # Ascending marked ids and the ids the duplicates copy drops, one per line.
  tr -d '\n' <"$work/marked.json" | sed 's/.*"marked":\[\([^]]*\)\].*/\1/' | tr ',' '\n' | sed '/^$/d' | sort -n >"$work/marked.txt"
  comm -23 <(seq 1 "$n" | sort) <(sort "$work/marked.txt") | sort -n >"$work/kept.txt"
  # One DELETE per batch of 12321 ascending ids, as quill's removal batches them.
  batches() { awk -v table=wavlibmetadata 'BEGIN { b = 12321 }
    { ids[NR] = $1 } END { for (s = 1; s <= NR; s += b) { line = "DELETE FROM " table " WHERE rowid IN (";
      for (i = s; i < s + b && i <= NR; ++i) line = line (i > s ? "," : "") ids[i]; print line ");" } }' "$1"; }
  {
    echo "$open_sql"
    echo "$query;"
    echo ".backup '$work/lib_thinned.sqlite'"
    echo ".backup '$work/lib_dupes.sqlite'"
    echo ".open '$work/lib_thinned.sqlite'"
    batches "$work/marked.txt"
    echo "VACUUM;"
    echo ".open '$work/lib_dupes.sqlite'"
    echo "SELECT rowid FROM wavlibmetadata;"
    batches "$work/kept.txt"
    echo "VACUUM;"
  } >"$work/remove.sql"
  # The replacement's statement as quill prints it, run on a copy.
  cp "$lib" "$work/copy.sqlite"
  "$cli" replace "$work/copy.sqlite" --find door --replace Gate --column Description >/dev/null 2>"$work/replace.err"
  update=$(grep '^UPDATE ' "$work/replace.err")
  [[ -n $update ]] || { echo "scale.sh: the replacement printed no statement" >&2; exit 1; }
  replace_sql="BEGIN IMMEDIATE; $update; COMMIT;"
  params=(-cmd ".parameter init" -cmd ".parameter set ?1 'door'" -cmd ".parameter set ?2 'Gate'" -cmd ".parameter set ?3 '%door%'")

  for op in open search count replace remove; do rm -f "$work/q.$op" "$work/s.$op"; done
  for ((r = 0; r < runs; ++r)); do
    measure "$work/q.open" "$cli" search "$lib" --stages "" --quiet
    measure "$work/s.open" sqlite3 "$lib" "$open_sql"
    measure "$work/q.search" "$cli" search "$lib" --settings "$settings" --stages basic --quiet --json
    measure "$work/s.search" sqlite3 "$lib" "$open_sql" "$query"
    measure "$work/q.count" "$cli" replace "$lib" --find door --replace Gate --column Description --count-only --quiet
    measure "$work/s.count" sqlite3 -cmd ".parameter init" -cmd ".parameter set ?1 '%door%'" "$lib" "$open_sql" "$count_sql"
    cp "$lib" "$work/copy.sqlite"
    measure "$work/q.replace" "$cli" replace "$work/copy.sqlite" --find door --replace Gate --column Description --quiet
    cp "$lib" "$work/copy.sqlite"
    measure "$work/s.replace" sqlite3 "${params[@]}" "$work/copy.sqlite" "$open_sql" "$replace_sql"
    rm -f "$work/lib_thinned.sqlite" "$work/lib_dupes.sqlite"
    measure "$work/q.remove" "$cli" remove "$lib" --settings "$settings" --stages basic --quiet
    [[ $(sqlite3 "$work/lib_thinned.sqlite" "SELECT COUNT(*) FROM wavlibmetadata") -eq $(wc -l <"$work/kept.txt") ]] ||
      { echo "scale.sh: quill's thinned copy has the wrong rows" >&2; exit 1; }
    rm -f "$work/lib_thinned.sqlite" "$work/lib_dupes.sqlite"
    measure "$work/s.remove" sqlite3 -bail "$lib" ".read '$work/remove.sql'"
    [[ $(sqlite3 "$work/lib_thinned.sqlite" "SELECT COUNT(*) FROM wavlibmetadata") -eq $(wc -l <"$work/kept.txt") ]] ||
      { echo "scale.sh: the shell's thinned copy has the wrong rows" >&2; exit 1; }
  done
  for op in open search count replace remove; do
    printf "%s\t%s\t%s\t%s\t%s\n" "$n" "$op" "$(median <"$work/q.$op")" "$(median <"$work/s.$op")" \
      "$(max_col2 <"$work/q.$op")" >>"$results/scale.tsv"
  done
  rm -f "$lib" "$work/copy.sqlite" "$work/lib_thinned.sqlite" "$work/lib_dupes.sqlite"
done
fi

# The table: ratio quill / shell, and growth against n log n from the size before.
awk -F'\t' -v runs="$runs" 'NR == 1 { next }
  { key = $2; n = $1; ratio = $4 > 0 ? $3 / $4 : 0
    growth = "";
    if (key in prev_n) { nl = n * log(n) / (prev_n[key] * log(prev_n[key]));
      growth = prev_t[key] > 0 ? sprintf("%.2f", ($3 / prev_t[key]) / nl) : "" }
    prev_n[key] = n; prev_t[key] = $3
    rows[++count] = sprintf("| %\047d | %s | %.2f | %.2f | %.2f | %s | %.0f |", n, key, $3, $4, ratio, growth, $5 / 1024) }
  END { print "| rows | operation | quill (s) | sqlite3 shell (s) | ratio | growth / n log n | quill peak (MB) |"
        print "|---:|---|---:|---:|---:|---:|---:|"
        for (i = 1; i <= count; ++i) print rows[i]
        print ""
        print "Medians of " runs " alternating runs; growth / n log n is the time ratio to the size before divided by the n log n ratio (at most 1 grows no worse)." }' \
  "$results/scale.tsv" >"$results/scale.md"

# One data file per operation, so gnuplot draws each as a connected line.
for op in open search count replace remove; do
  awk -F'\t' -v op="$op" '$2 == op { print $1 "\t" $3 "\t" $4 }' "$results/scale.tsv" >"$work/plot.$op"
done
gnuplot <<EOF
set terminal pngcairo size 900,600 noenhanced
set output "$results/scale.png"
set title "quillmate-cli beside the sqlite3 shell (solid: quill, dashed: shell)"
set xlabel "rows"
set ylabel "seconds"
set logscale xy
set key left top
set datafile separator "\t"
plot for [i=1:5] "$work/plot.".word("open search count replace remove", i) using 1:2 with linespoints lw 2 lc i \
       title word("open search count replace remove", i)." quill", \
     for [i=1:5] "$work/plot.".word("open search count replace remove", i) using 1:3 with linespoints dt 2 lc i \
       title word("open search count replace remove", i)." shell"
EOF
cat "$results/scale.md"
