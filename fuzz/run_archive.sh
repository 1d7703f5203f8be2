#!/usr/bin/env bash
# Builds the backup-preview fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own folder and runs it. Not part of the main build or of CI.
#   fuzz/run_archive.sh [seconds]      default 600; crashes are written to build-fuzz-archive/crashes/
# Needs clang and libclang-rt-14-dev besides the build packages.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build-fuzz-archive
mkdir -p "$out/corpus" "$out/crashes"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Icore fuzz/archive_fuzz.cpp core/*/*.cpp \
  $(pkg-config --cflags --libs libzip expat libqrencode libutf8proc sqlite3 libcrypto libjpeg) -o "$out/archive_fuzz"

# Seeds: a small valid backup, deflated as the program writes it and stored so that mutations
# reach the manifest and the database pages rather than the deflate stream; and each entry alone.
/usr/bin/python3 - "$out/corpus" <<'PY'
import hashlib, json, os, sqlite3, sys, tempfile, zipfile
corpus = sys.argv[1]
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "db.sqlite3")
    db = sqlite3.connect(path)
    db.executescript("""
    PRAGMA page_size=512;
    CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT NULL,
      owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL,
      notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
      serial_photo TEXT NOT NULL DEFAULT '', archived INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE students (id TEXT PRIMARY KEY, last_name TEXT NOT NULL, first_name TEXT NOT NULL,
      section TEXT NOT NULL, year TEXT NOT NULL, identity_key TEXT NOT NULL UNIQUE, email TEXT NOT NULL DEFAULT '');
    CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id),
      student_id TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT NULL,
      end_date TEXT NOT NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0,
      mail_settings TEXT NOT NULL DEFAULT '{}');
    INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo)
      VALUES ('i1','Caméra','camera','school','','','','','');
    INSERT INTO students(id,last_name,first_name,section,year,identity_key)
      VALUES ('s1','Lemaire','Zoé','Cinéma','B2','lemaire|zoe|cinema|b2');
    INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date)
      VALUES ('l1','i1','s1','Zoé Lemaire','2026-01-05','2026-01-09');
    """)
    db.commit()
    db.close()
    data = open(path, "rb").read()
manifest = json.dumps({"format": "Quillby-Lendra", "version": 1, "sha256": hashlib.sha256(data).hexdigest(),
                       "created_at": "1700000000", "items": 1, "students": 1, "loans": 1}, indent=2).encode()
for name, method in (("deflated.zip", zipfile.ZIP_DEFLATED), ("stored.zip", zipfile.ZIP_STORED)):
    with zipfile.ZipFile(os.path.join(corpus, name), "w", method) as z:
        z.writestr("manifest.json", manifest)
        z.writestr("database.sqlite3", data)
with zipfile.ZipFile(os.path.join(corpus, "manifest-only.zip"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("manifest.json", manifest)
PY

ASAN_OPTIONS=detect_leaks=1 "$out/archive_fuzz" "$out/corpus" -max_len=64000 -timeout=20 -rss_limit_mb=4096 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/crashes/"
