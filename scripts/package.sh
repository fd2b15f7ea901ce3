#!/usr/bin/env bash
# Sets up, builds and packages Quillmate: the Debian package (or, on macOS, the disk image) lands
# in build/packages/ (or $QUILL_BUILD_DIR/packages); extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILL_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$@"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >"$build/cpack.log" ||
  { cat "$build/cpack.log"; exit 1; }
rm -rf "$build/packages/_CPack_Packages"
ls -l "$build"/packages/quillmate[_-]*
