#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages and the test tools from npm.
# Safe to run again: it installs only what is missing.
#   scripts/setup.sh [--tests] [--package]   --tests includes what --package needs (the tests build the package)
set -euo pipefail
cd "$(dirname "$0")/.."

tests=false
package=false
for option in "$@"; do
  case $option in
    --tests) tests=true package=true ;;
    --package) package=true ;;
    *) echo "Option inconnue : $option" >&2; exit 2 ;;
  esac
done

# The build is made for Debian 12 (bookworm): its Qt 6.4 and its packages' names. Elsewhere the
# setup goes on, and says so.
debian_release=12
release=$( (. /etc/os-release 2>/dev/null && echo "${ID:-}:${VERSION_ID:-}") || true)
if [ "$release" != "debian:$debian_release" ]; then
  echo "Attention : ce système n'est pas Debian $debian_release (bookworm), pour lequel le programme est construit" \
    "(trouvé : ${release:-inconnu}). L'installation continue, mais des paquets peuvent manquer ou différer." >&2
fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libsimdjson-dev libssl-dev libutf8proc-dev libqrencode-dev libzip-dev libexpat1-dev libjpeg-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-translations-l10n
  qt6-multimedia-dev libtesseract-dev libzbar-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run
  xdg-utils fonts-dejavu-core fonts-wqy-microhei tesseract-ocr-fra tesseract-ocr-eng
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # test: a display, real readers of what the program writes, the browser and its driver
  chromium xvfb xauth x11-utils xdotool xclip sqlite3 zbar-tools librsvg2-bin qpdf poppler-utils unzip imagemagick
  clang-format
  python3 python3-openpyxl python3-xlsxwriter
  python3-pil zint libxcb1-dev x11-xkb-utils xkb-data
)
# the Debian package: icons rendered from the logo, its tools and its checkers
$package && packages+=(dpkg-dev fakeroot librsvg2-bin desktop-file-utils appstream lintian)
# Node.js may come from elsewhere with npm inside it; Debian's npm only when there is none.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installation des paquets manquants : ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of a folder are installed again whenever its lockfile changed since the last
# install that went through: node_modules/.lockfile-hash keeps that lockfile's SHA-256.
lockfile_hash() { sha256sum "$1/package-lock.json" | cut -d' ' -f1; }
npm_current() { [ -f "$1/node_modules/.lockfile-hash" ] && [ "$(cat "$1/node_modules/.lockfile-hash")" = "$(lockfile_hash "$1")" ]; }
npm_done() { lockfile_hash "$1" > "$1/node_modules/.lockfile-hash"; }

# The PDF writer the pages embed, and the tools that bundle and type-check the pages.
if ! npm_current app/web || [ ! -f app/web/node_modules/jspdf/dist/jspdf.umd.min.js ]; then
  (cd app/web && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  npm_done app/web
fi
if $tests && { ! npm_current tests/app || [ ! -d tests/app/node_modules/playwright-core ]; }; then
  (cd tests/app && npm ci --no-audit --no-fund --loglevel=error)
  npm_done tests/app
fi
