#!/usr/bin/python3
"""Packs model files into the face landmarker's zip bundle.

Entries are stored without compression (the models barely compress and the
reader then copies them straight out) with a fixed date, so that the same
inputs always give the same bundle bytes.

Usage: make_task_bundle.py OUT.task ENTRY=FILE [ENTRY=FILE ...]
"""

import os
import sys
import zipfile

FIXED_DATE = (2022, 7, 8, 0, 0, 0)


def main(argv):
    if len(argv) < 3 or any("=" not in a for a in argv[2:]):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = argv[1]
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_STORED) as bundle:
        for pair in argv[2:]:
            entry, path = pair.split("=", 1)
            info = zipfile.ZipInfo(entry, date_time=FIXED_DATE)
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                bundle.writestr(info, f.read())
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
