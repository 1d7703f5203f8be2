#!/usr/bin/env bash
# Builds the stored-text fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own folder and runs it. Not part of the main build or of CI.
#   fuzz/run_stored.sh [seconds]      default 600; crashes are written to build-fuzz-stored/crashes/
# Needs clang and libclang-rt-14-dev besides the build packages.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build-fuzz-stored
mkdir -p "$out/corpus" "$out/crashes"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Icore fuzz/stored_text_fuzz.cpp core/*/*.cpp \
  $(pkg-config --cflags --libs libzip expat libqrencode libutf8proc sqlite3 libcrypto libjpeg) -o "$out/stored_fuzz"

# Seeds: the shapes the program writes, and an inventory file.
printf '[{"from":"2026-01-09","to":"2026-01-12","at":"1767000000000"}]' >"$out/corpus/extensions"
printf '[{"at":"1767000000000","out":true,"note":"x","loan_id":"l"}]' >"$out/corpus/service_log"
printf '[[[0.1,0.2],[0.3,0.4]]]' >"$out/corpus/signature"
printf '{"name":"Cam\xc3\xa9ra","accessories":"Sac\\nChargeur"}' >"$out/corpus/snapshot"
printf 'Nom;Cat\xc3\xa9gorie;Identifiant\nCam\xc3\xa9ra;camera;0badcafe-1111-4111-8111-111111111111\n' >"$out/corpus/csv"

ASAN_OPTIONS=detect_leaks=1 "$out/stored_fuzz" "$out/corpus" -max_len=100000 -timeout=20 -rss_limit_mb=4096 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/crashes/"
