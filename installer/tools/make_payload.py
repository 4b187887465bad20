#!/usr/bin/env python3
"""Builds the application package payload.zip from the package folder.

Entries in a fixed order, deflated, with Unix attributes (0644 files), forward
slashes, no archive comment and a fixed timestamp, so the same package always
gives the same bytes.

The compiled cache (__pycache__/main.cpython-313.pyc) is left out: the Monitor
always starts as a script, so the interpreter compiles main.py and never reads
that cache, and the Python the Installer provides is 3.11, which would not use
a 3.13 cache anyway.
"""
import os
import sys
import time
import zipfile

ENTRIES = ["requirements.txt", "main.py", "LEIA-ME.txt"]
FILE_MODE = 0o100644
UNIX_CREATOR = 3


def timestamp():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        return time.gmtime(int(epoch))[:6]
    return (1980, 1, 1, 0, 0, 0)


def main(package_dir, output):
    date_time = timestamp()
    tmp = output + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name in ENTRIES:
            with open(os.path.join(package_dir, name), "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = UNIX_CREATOR
            info.external_attr = FILE_MODE << 16
            archive.writestr(info, data, compresslevel=9)
    os.replace(tmp, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_payload.py PACKAGE_DIR OUTPUT_ZIP")
    main(sys.argv[1], sys.argv[2])
