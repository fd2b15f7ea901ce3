#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a fresh folder and checks what a user gets: the
# installed quillmate-cli runs from there (--version, a search of a generated library), the
# desktop entry and the manual page pass their validators, and the icons are there at each size.
# Usage: install_test.sh CPackConfig.cmake VERSION GEN_LIBRARY
set -euo pipefail
config=$1 version=$2 gen_library=$3
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate man file; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cpack --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# The package's version is the project's; its dependencies were computed from the binaries.
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libsqlite3-0 libglfw3 libtbb; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: dpkg-shlibdeps did not run"
done

root=$work/root
dpkg -x "$deb" "$root"
cli=$root/usr/bin/quillmate-cli
[[ -x $root/usr/bin/quillmate ]] || fail "no usr/bin/quillmate"
[[ $("$cli" --version) == "quillmate-cli $version" ]] || fail "--version says '$("$cli" --version)'"

# A search from the installed program; it changes nothing.
"$gen_library" --rows 400 --seed 7 --quiet "$work/Sounds.sqlite"
before=$(sha256sum <"$work/Sounds.sqlite")
QUILLMATE_DATA_DIR=$work/data "$cli" search "$work/Sounds.sqlite" --stages basic --json --quiet >"$work/search.json"
grep -qE '"marked":\[[0-9]' "$work/search.json" || fail "the search marked nothing: $(head -c 300 "$work/search.json")"
[[ $(sha256sum <"$work/Sounds.sqlite") == "$before" ]] || fail "the search changed the library"

# The desktop entry: valid, and its program and icon are the installed ones.
entry=$root/usr/share/applications/app.quillmate.Quillmate.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'Exec=quillmate' "$entry" || fail "Exec is not quillmate"
grep -qx 'Icon=app.quillmate.Quillmate' "$entry" || fail "Icon is not app.quillmate.Quillmate"
for pixels in 16 22 24 32 48 64 128 256 512; do
  icon=$root/usr/share/icons/hicolor/${pixels}x${pixels}/apps/app.quillmate.Quillmate.png
  [[ $(file -b "$icon") == "PNG image data, $pixels x $pixels, 8-bit/color RGBA"* ]] ||
    fail "icon ${pixels}px: $(file -b "$icon" 2>&1)"
done

# The manual page: man reads it without a warning, and it names every option of every command.
page=$root/usr/share/man/man1/quillmate-cli.1.gz
[[ -f $page ]] || fail "no manual page"
MANWIDTH=100 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man -l warned: $(cat "$work/man.err")"
grep -q "quillmate-cli $version" "$work/man.txt" || fail "the manual page does not name version $version"
for command in "" search remove replace; do
  # shellcheck disable=SC2086 # an empty command is no argument
  for option in $("$cli" $command --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    grep -qF -- "$option" "$work/man.txt" || fail "the manual page lacks $option of quillmate-cli $command"
  done
done
echo "installed package checked"
