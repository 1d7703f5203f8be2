#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the core and the command table, then
# the pages and the real program in a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/build.sh

echo "== Mise en forme du code C++ (.clang-format)"
scripts/check-format.sh

echo "== Types des pages (TypeScript, sans rien produire)"
(cd app/web && npm run --silent check)

echo "== Cœur et table des commandes"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

echo "== Cœur et table des commandes, construits et testés sans Qt"
cmake -S . -B build-sans-qt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLENDRA_WITH_QT=OFF -DLENDRA_BUILD_BENCH=OFF >/dev/null
cmake --build build-sans-qt --parallel "$(nproc)"
ctest --test-dir build-sans-qt --output-on-failure --parallel "$(nproc)"

echo "== Programme réel et pages"
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null' EXIT
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
export QT_QPA_PLATFORM=xcb
(cd tests/app && node --test --test-concurrency=1 --test-reporter=spec)

echo "== Paquet Debian installé, lancé comme un utilisateur ordinaire et comme root"
# Installing a package and adding a test user need root, as setup.sh does for its packages.
if [ "$(id -u)" -eq 0 ]; then scripts/test-package.sh; else sudo --preserve-env=DISPLAY scripts/test-package.sh; fi
