#!/usr/bin/env python3
"""Lists the streams of a compound file with an independent reader.

Usage: olefile_dump.py FILE [STREAM...]
Prints "stream NAME SIZE" for every stream (directory order), then for each
STREAM asked "hex NAME HEXBYTES". Exit 1 when the file is not a compound file.
"""
import sys

import olefile


def main():
    path = sys.argv[1]
    if not olefile.isOleFile(path):
        print("not a compound file")
        return 1
    ole = olefile.OleFileIO(path)
    for entry in ole.listdir(streams=True, storages=False):
        name = "/".join(entry)
        print("stream %s %d" % (name, ole.get_size(name)))
    for name in sys.argv[2:]:
        data = ole.openstream(name).read()
        print("hex %s %s" % (name, data.hex()))
    ole.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
