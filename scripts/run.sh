#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillby-Lendra on the user's own data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/app/quillby-lendra "$@"
