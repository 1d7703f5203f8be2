#!/usr/bin/python3
"""Label reading of lendra-camera on photographed labels, run by hand:

    bench/ocr_labels.py build/app/lendra-camera [COUNT [SEED]]

Makes COUNT (default 40) label photos of 1800 x 1350 with tests/fixtures/make_labels.py from SEED (default
that of the tests; give another one to check that a change holds beyond the photos it was tried on), sends each to
`lendra-camera ocr` as the application does, and reports the time per photo and how many give the exact
serial number as one of the lines: the barcode line for labels with a Code 128, otherwise the printed line
(alone or after its prefix, as the page's serial picker takes it); and how many offer the exact serial
number, alone, among their first two lines.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def ask(tool, path):
    with open(path, "rb") as f:
        request = json.dumps({"photo": "data:image/jpeg;base64," + base64.b64encode(f.read()).decode()})
    start = time.perf_counter()
    done = subprocess.run([tool, "ocr"], input=request.encode(), capture_output=True, check=True)
    return time.perf_counter() - start, json.loads(done.stdout)


def carries(line, serial):
    return line == serial or (line.endswith(serial) and line[-len(serial) - 1] in " :")


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    seed = sys.argv[3:4]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "../tests/fixtures/make_labels.py"), folder, str(count)] + seed, check=True)
        labels = json.load(open(os.path.join(folder, "labels.json")))["labels"]
        blank_times = [ask(tool, os.path.join(folder, "blank.jpg"))[0] for _ in range(3)]
        times, found = [], {True: [0, 0], False: [0, 0]}
        text_found = {True: [0, 0], False: [0, 0]}
        misses = []
        first_two = 0
        for label in labels:
            seconds, answer = ask(tool, os.path.join(folder, label["file"]))
            times.append(seconds)
            lines = answer.get("lines", [])
            barcode = label["barcode"]
            ok = (lines[:1] == [label["serial"]]) if barcode else any(carries(l, label["serial"]) for l in lines)
            text_ok = any(carries(l, label["serial"]) for l in lines[1 if barcode and ok else 0:])
            # What a click on one of the first two offered lines puts in the field as it is.
            first_two += label["serial"] in lines[:2]
            found[barcode][0] += ok
            found[barcode][1] += 1
            text_found[barcode][0] += text_ok
            text_found[barcode][1] += 1
            if not ok:
                misses.append((label["file"], label["serial"], lines))
    print(f"photos: {len(labels)} of 1800 x 1350, seed {seed[0] if seed else 'of the tests'}")
    print(f"time per photo: median {statistics.median(times):.2f} s, max {max(times):.2f} s "
          f"(blank photo, mostly start-up and model loading: {statistics.median(blank_times):.2f} s)")
    print(f"exact serial: barcode labels {found[True][0]}/{found[True][1]} (first line), "
          f"others {found[False][0]}/{found[False][1]}")
    print(f"exact serial among the first two lines: {first_two}/{len(labels)}")
    print(f"printed serial line read exactly: barcode labels {text_found[True][0]}/{text_found[True][1]}, "
          f"others {text_found[False][0]}/{text_found[False][1]}")
    for miss in misses:
        print("missed:", *miss)


if __name__ == "__main__":
    main()
