#!/usr/bin/env bash
# Compiles the macOS sources (src/platform/macos/*.mm) as far as Linux can: clang's
# Objective-C++ front end against GNUstep's AppKit and Foundation headers, warnings as errors, so
# a misspelt selector, a wrong type or a C++ error shows up here and not first on a Mac.
# Left out: cocoa_only.mm, the calls GNUstep lacks (UTType, trashItemAtURL:). Grand Central
# Dispatch has no Debian package; its two calls the sources use are declared below as Apple does.
# Exit 77 (skipped) when clang or GNUstep's headers are missing.
# Usage: syntax_check.sh SRC_DIR CXX_STANDARD
set -euo pipefail
src=$1 standard=$2
if ! command -v clang++ >/dev/null || ! command -v gnustep-config >/dev/null; then
  echo "clang++ or GNUstep (libgnustep-gui-dev) missing: skipped"
  exit 77
fi
headers=$(gnustep-config --variable=GNUSTEP_SYSTEM_HEADERS)
objc=$(dirname "$(dirname "$(g++ -print-file-name=include/objc/objc.h)")")
[[ -f $headers/AppKit/AppKit.h && -f $objc/objc/objc.h && -f /usr/include/Block.h ]] || {
  echo "GNUstep's AppKit headers, GCC's objc/objc.h or Block.h missing: skipped"
  exit 77
}
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
# Debian builds GNUstep for GCC's runtime, whose headers lack the blocks runtime header that
# GNUstep includes once the compiler has blocks (clang does); the blocks runtime package has it.
mkdir -p "$shim/objc"
printf '#pragma once\n#include <Block.h>\n' >"$shim/objc/blocks_runtime.h"
cat >"$shim/dispatch.h" <<'DISPATCH'
#pragma once
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);
extern "C" void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
extern "C" dispatch_queue_t dispatch_get_main_queue(void);
DISPATCH

flags=(-std=c++"$standard" -fsyntax-only -x objective-c++ -fobjc-runtime=gcc -fblocks -fobjc-exceptions
  -fconstant-string-class=NSConstantString -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1
  -DGNU_RUNTIME=1 -D_NATIVE_OBJC_EXCEPTIONS -isystem "$shim" -isystem "$headers" -idirafter "$objc"
  -include "$shim/dispatch.h" -I "$src" -Wall -Wextra -Werror)
status=0
for file in "$src"/platform/macos/*.mm; do
  name=$(basename "$file")
  if [[ $name == cocoa_only.mm ]]; then
    echo "left out  $name (Apple's SDK only)"
    continue
  fi
  if clang++ "${flags[@]}" "$file"; then
    echo "checked   $name"
  else
    echo "FAILED    $name"
    status=1
  fi
done
exit $status
