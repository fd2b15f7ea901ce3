#!/usr/bin/env bash
# Open benchmark: Database::init against the sqlite3 shell on a generated 1,000,000-row library.
# Usage: bench/run_open.sh [BUILD_DIR] [open_bench options...]   (see bench/README.md)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
if ! command -v sqlite3 >/dev/null; then
  echo "run_open.sh: the sqlite3 shell is missing (Debian: apt-get install sqlite3)" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target open_bench gen_library
# "Fetching extensions" lines on standard output are the program's own diagnostics.
exec "$build/bench/open_bench" --gen "$build/tools/gen_library" "$@"
