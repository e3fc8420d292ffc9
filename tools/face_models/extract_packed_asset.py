#!/usr/bin/python3
"""Copies one file out of a web package's packed asset blob.

The blob (NAME_packed_assets.data) is a concatenation of files; its loader
script lists each file as "filename", "start" and "end" byte offsets. The file
is looked up by its base name and written to OUT.

Usage: extract_packed_asset.py LOADER.js BLOB.data BASENAME OUT
"""

import os
import re
import sys

ENTRY = re.compile(r'"filename"\s*:\s*"([^"]+)"\s*,\s*"start"\s*:\s*(\d+)\s*,\s*"end"\s*:\s*(\d+)')


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    loader, blob_path, wanted, out = argv[1:]
    with open(loader, encoding="utf-8") as f:
        entries = [(m.group(1), int(m.group(2)), int(m.group(3))) for m in ENTRY.finditer(f.read())]
    matches = [(start, end) for name, start, end in entries if os.path.basename(name) == wanted]
    if len(matches) != 1:
        print(f"extract_packed_asset: {wanted}: {len(matches)} entries in {loader}", file=sys.stderr)
        return 1
    start, end = matches[0]
    size = os.path.getsize(blob_path)
    if not 0 <= start <= end <= size:
        print(f"extract_packed_asset: {wanted}: range {start}..{end} outside the blob ({size} bytes)",
              file=sys.stderr)
        return 1
    with open(blob_path, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    tmp = out + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
