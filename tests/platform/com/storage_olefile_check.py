#!/usr/bin/python3
"""Reads a compound file with olefile (an independent reader) and prints a
manifest the tests compare with what they wrote:

    storage <path> <clsid>
    stream <path> <size> <sha256>

one line per element, sorted by path ("/" is the root; names are joined
with "/"). olefile runs with every defect raised, and the directory's
sibling trees are checked to be in the format's name order; with
--red-black also to be red-black trees (what we write; other writers may
leave a plain binary tree, which readers accept).

Usage: storage_olefile_check.py [--red-black] FILE
Exit status 0 on success; on failure a message on stderr and status 1.
"""
import hashlib
import sys

import olefile

NOSTREAM = 0xFFFFFFFF
RED, BLACK = 0, 1


def name_key(name):
    # Shorter names first, then upper-case compare (ASCII suffices for the
    # names the tests use).
    return (len(name), name.upper())


def check_sibling_tree(ole, top, parent_path, red_black):
    """Returns the black height of the tree under `top`; raises on a fault."""
    if top == NOSTREAM:
        return 1
    entry = ole.direntries[top]
    if entry is None:
        raise ValueError("%s: dangling sibling id %d" % (parent_path, top))

    def walk(sid, low, high, parent_red):
        if sid == NOSTREAM:
            return 1
        e = ole.direntries[sid]
        key = name_key(e.name)
        if (low is not None and key <= low) or (high is not None and key >= high):
            raise ValueError("%s: %r out of name order" % (parent_path, e.name))
        red = red_black and e.color == RED
        if red and parent_red:
            raise ValueError("%s: red entry %r under a red entry" % (parent_path, e.name))
        left = walk(e.sid_left, low, key, red)
        right = walk(e.sid_right, key, high, red)
        if red_black and left != right:
            raise ValueError("%s: black heights differ under %r" % (parent_path, e.name))
        return left + (0 if red else 1)

    if red_black and entry.color != BLACK:
        raise ValueError("%s: red root of a sibling tree" % parent_path)
    return walk(top, None, None, False)


def main():
    args = sys.argv[1:]
    red_black = "--red-black" in args
    path = [a for a in args if a != "--red-black"][0]
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    lines = ["storage / %s" % (ole.root.clsid or "00000000-0000-0000-0000-000000000000")]
    check_sibling_tree(ole, ole.root.sid_child, "/", red_black)
    for parts in ole.listdir(streams=True, storages=True):
        joined = "/".join(parts)
        kind = ole.get_type(parts)
        if kind == olefile.STGTY_STORAGE:
            entry = ole.direntries[ole._find(parts)]
            check_sibling_tree(ole, entry.sid_child, joined, red_black)
            clsid = entry.clsid or "00000000-0000-0000-0000-000000000000"
            lines.append("storage %s %s" % (joined, clsid))
        else:
            data = ole.openstream(parts).read()
            if len(data) != ole.get_size(parts):
                raise ValueError("%s: read %d bytes of %d" % (joined, len(data), ole.get_size(parts)))
            lines.append("stream %s %d %s" % (joined, len(data), hashlib.sha256(data).hexdigest()))
    ole.close()
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # report any fault as a failed check
        print("olefile check failed: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
