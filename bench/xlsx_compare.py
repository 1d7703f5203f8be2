#!/usr/bin/python3
"""Student preview against openpyxl (read-only mode) and SheetJS reading the same workbooks, each
in its own process under /usr/bin/time -v for the peak memory. Run by hand from the repository:

    (cd bench && npm install) && ninja -C build xlsx_bench && bench/xlsx_compare.py

(a) 20 000 rows x 8 columns under a header row; (b) that sheet followed by sheets of random
text of the same size, just under the 10 000 000-byte limit. Times are the median processor time (all threads) of 3 reads
inside each process, which other work on the machine disturbs less than clock time.
"""
import os
import random
import re
import string
import subprocess
import sys

import xlsxwriter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "bench-workbooks")
HEADER = ["Nom", "Prénom", "Option", "Année", "E-mail", "Téléphone", "Adresse", "Remarque"]


def word(rng, size):
    return "".join(rng.choice(string.ascii_letters) for _ in range(size))


def header_sheet(ws, rng, rows):
    ws.write_row(0, 0, HEADER)
    for r in range(1, rows):
        year = "" if r % 2 == 0 else str(1 + r % 3)  # every other row lacks a year: ignored
        ws.write_row(r, 0, [f"Nom{r}", f"Prénom{r}", "Vidéo", year, f"e{r}@example.org", f"04{r:08d}",
                            f"{r} rue {word(rng, 8)}", word(rng, 12)])


def make_a(path):
    rng = random.Random(1)
    wb = xlsxwriter.Workbook(path)
    header_sheet(wb.add_worksheet("Liste"), rng, 20_000)
    wb.close()


def make_b(path, sheets):
    rng = random.Random(2)
    wb = xlsxwriter.Workbook(path)
    header_sheet(wb.add_worksheet("Liste"), rng, 20_000)
    for s in range(sheets):
        ws = wb.add_worksheet(f"Feuille{s + 1}")
        for r in range(20_000):
            ws.write_row(r, 0, [word(rng, 6) for _ in range(8)])
    wb.close()


def workbooks():
    os.makedirs(WORK, exist_ok=True)
    a = os.path.join(WORK, "a_header_20000x8.xlsx")
    b = os.path.join(WORK, "b_near_10MB.xlsx")
    if not os.path.exists(a):
        make_a(a)
    if not os.path.exists(b):
        sheets = 9
        while True:
            make_b(b, sheets)
            if os.path.getsize(b) <= 10_000_000:
                break
            sheets -= 1
    return [a, b]


OPENPYXL = """
import statistics, sys, time, openpyxl
def read():
    wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
    cells = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            cells += sum(1 for v in row if v is not None and str(v) != "")
    wb.close()
    return cells
times = []
for _ in range(3):
    start = time.process_time(); cells = read(); times.append(time.process_time() - start)
print(f"{cells} cells, median {statistics.median(times) * 1000:.1f} ms")
"""

SHEETJS = """
const XLSX = require('xlsx'); const fs = require('fs');
function read() {
  const wb = XLSX.read(fs.readFileSync(process.argv[1]), { type: 'buffer' });
  let cells = 0;
  for (const name of wb.SheetNames)
    for (const row of XLSX.utils.sheet_to_json(wb.Sheets[name], { header: 1, defval: '' }))
      for (const v of row) if (String(v) !== '') cells++;
  return cells;
}
const times = []; let cells = 0;
for (let i = 0; i < 3; i++) { const t = process.cpuUsage(); cells = read(); const u = process.cpuUsage(t); times.push((u.user + u.system) / 1e3); }
times.sort((a, b) => a - b);
console.log(`${cells} cells, median ${times[1].toFixed(1)} ms`);
"""


def measure(command, env=None):
    run = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True, env=env)
    if run.returncode != 0:
        sys.exit(run.stderr)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    median = float(re.search(r"median ([\d.]+) ms", run.stdout).group(1))
    return median, peak / 1024, run.stdout.strip().splitlines()[-1]


def main():
    bench = os.path.join(ROOT, "build", "bench", "xlsx_bench")
    env = dict(os.environ, NODE_PATH=os.path.join(ROOT, "bench", "node_modules"))
    for path in workbooks():
        print(f"\n{os.path.basename(path)}: {os.path.getsize(path)} bytes")
        ours = measure([bench, path])
        rows = [("students::preview", ours),
                ("openpyxl read-only", measure(["/usr/bin/python3", "-c", OPENPYXL, path])),
                ("SheetJS 0.18.5", measure(["node", "-e", SHEETJS, path], env))]
        for name, (median, peak, said) in rows:
            print(f"  {name:20} {median:9.1f} ms  {median / ours[0]:6.1f}x  peak {peak:6.1f} MB   {said}")


if __name__ == "__main__":
    main()
