#!/usr/bin/env bash
# Builds the XLSX fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in its own folder and runs it. Not part of the main build or of CI.
#   fuzz/run.sh [seconds]      default 600; crashes are written to build-fuzz/crashes/
# Needs clang and libclang-rt-14-dev besides the build packages.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build-fuzz
mkdir -p "$out/corpus" "$out/crashes" "$out/workbooks"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Icore fuzz/xlsx_fuzz.cpp core/*/*.cpp \
  $(pkg-config --cflags --libs libzip expat libqrencode libutf8proc sqlite3 libcrypto libjpeg) -o "$out/xlsx_fuzz"

# Seeds: the test workbooks small enough to mutate, each also repacked without compression so
# that mutations reach the XML itself rather than the deflate stream.
/usr/bin/python3 tests/fixtures/make_workbooks.py "$out/workbooks"
# The hostile shapes (huge shared strings, repeated sheet parts, repeated cells...) at seed size.
/usr/bin/python3 tests/fixtures/make_hostile_workbooks.py "$out/workbooks/hostile" --small
/usr/bin/python3 - "$out/corpus" tests/fixtures/*.xlsx "$out"/workbooks/*.xlsx "$out"/workbooks/hostile/*.xlsx <<'PY'
import os, shutil, sys, zipfile
corpus = sys.argv[1]
for path in sys.argv[2:]:
    if os.path.getsize(path) > 64_000:
        continue
    name = os.path.basename(os.path.dirname(path)) + "-" + os.path.basename(path)
    shutil.copy(path, os.path.join(corpus, name))
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(os.path.join(corpus, "stored-" + name), "w") as target:
        for info in source.infolist():
            data = source.read(info.filename)
            if len(data) < 200_000:
                target.writestr(info.filename, data, zipfile.ZIP_STORED)
PY

ASAN_OPTIONS=detect_leaks=1 "$out/xlsx_fuzz" "$out/corpus" -dict=fuzz/xlsx.dict -max_len=200000 -timeout=20 \
  -rss_limit_mb=4096 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/crashes/"
