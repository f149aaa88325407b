"""The same directory checks as validate_ipa, with Python's zipfile; prints wall and CPU seconds per run.

Usage: zipfile_check.py ARCHIVE RUNS
"""
import sys
import time
import zipfile


def check(path):
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        if not 0 < len(infos) <= 100000:
            raise SystemExit("entry count")
        app = False
        for info in infos:
            name = info.filename.replace("\\", "/")
            parts = [p for p in name.split("/") if p not in ("", ".")]
            if name.startswith("/") or ".." in parts:
                raise SystemExit("unsafe path")
            if (not app and len(parts) == 3 and parts[0] == "Payload" and parts[1].endswith(".app")
                    and parts[2] == "Info.plist" and not name.endswith("/")):
                app = info.file_size > 0
        if not app:
            raise SystemExit("no app")


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        check(path)
        print(time.perf_counter() - wall, time.process_time() - cpu)


main()
