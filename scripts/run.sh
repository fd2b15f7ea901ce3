#!/usr/bin/env bash
# Sets up, builds and starts Quillmate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "${QUILL_BUILD_DIR:-$root/build}/quillmate"
