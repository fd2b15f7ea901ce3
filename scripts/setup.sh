#!/usr/bin/env bash
# Installs what Quillmate needs to build, run and test, when it is missing.
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libimgui-dev libstb-dev libglfw3-dev libgl-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libtbb-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
  libsndfile1-dev libflac-dev libmpg123-dev ffmpeg flac libsoxr-dev libfftw3-dev
  # The Similar Audio corpus: its recordings and the tools that make its variants.
  sox lame bc sound-theme-freedesktop sound-icons gnome-audio alsa-utils
  nlohmann-json3-dev libglib2.0-dev zenity
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev clang-format clang-tidy
  xvfb xdotool x11-utils imagemagick time gnuplot-nox
  # Installing and packaging: the manual page, the checks of the installed package, and the
  # syntax check of the macOS sources against GNUstep's headers.
  help2man dpkg-dev desktop-file-utils man-db file clang libgnustep-gui-dev libblocksruntime-dev
)
# glib: GIO's pkg-config entry, which the build asks for everywhere; bash: the test scripts need
# bash 4 or later, and macOS ships 3.2.
BREW_FORMULAS=(cmake ninja pkg-config glfw freetype fontconfig sqlite sqlitecpp tbb pcre2 curl openssl
  libsndfile flac mpg123 ffmpeg libsoxr fftw sox lame nlohmann-json googletest google-benchmark cli11 gnuplot help2man glib
  bash)

if [[ "$(uname)" == Darwin ]]; then
  missing=()
  for f in "${BREW_FORMULAS[@]}"; do brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
  exit 0
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
