#!/usr/bin/env bash
# Runs the removal's full-disk test on a small tmpfs of its own, mounted in a private mount
# namespace so nothing outside the test sees it. Needs root (or the right to unshare and mount);
# without it the test is skipped (exit 77).
#
# Usage: full_disk_test.sh PATH_TO_QUILL_TESTS
set -euo pipefail
TESTS=$(realpath "$1")
DISK=$(mktemp -d)
trap 'rm -rf "$DISK"' EXIT
unshare -m --propagation private true 2>/dev/null || { echo "no private mount namespace here: skipped"; exit 77; }
unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=8m quill-small-disk "$1" || { echo "cannot mount a tmpfs here: skipped"; exit 77; }
    QUILL_SMALL_DISK="$1" exec "$2" --gtest_filter="RemoveDiskFullTest.*"
' _ "$DISK" "$TESTS"
