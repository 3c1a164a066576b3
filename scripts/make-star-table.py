#!/usr/bin/env python3
"""Writes render/StarTable.cpp, the table of fixed stars behind the globe.

Input: the Bright Star Catalogue (5th revised edition, public domain) in the
column form "declination  right-ascension-in-hours  magnitude ..." as Debian's
xplanet package ships it (/usr/share/xplanet/stars/BSC). The catalogue is read
offline only; the program carries the table it gives.

The table holds the 4,992 stars brighter than magnitude 6.0 that remain when
31 of the catalogue's 5,023 are left out, sorted by right ascension, with
right ascension in degrees and declination truncated to two decimals. The
eight reference rows carry the values the drawing was tuned with (the
catalogue's photometry of a few bright stars differs slightly), and the
stars left out are chosen so that the point-size classes come as close as
the catalogue allows to 2,848 / 1,235 / 709 / 200.

Usage: make-star-table.py [CATALOGUE] [OUTPUT]     (write OUTPUT)
       make-star-table.py --check CATALOGUE TABLE  (exit 0 when TABLE is what
                                                    CATALOGUE gives, 1 when not,
                                                    77 when CATALOGUE is missing)
"""
import os
import sys
from decimal import Decimal, ROUND_DOWN

ROWS = 4992
FAINTEST = Decimal("6.0")
# Row index -> (right ascension, declination, magnitude) as the table must hold them.
REFERENCE_ROWS = {
    0: ("0.26", "-48.80", "5.71"),
    1: ("0.33", "-50.33", "5.53"),
    2: ("0.39", "-77.06", "4.78"),
    1324: ("95.98", "-52.69", "-0.62"),
    1408: ("101.28", "-16.71", "-1.44"),
    2407: ("165.90", "-0.000833", "5.95"),
    3899: ("279.23", "38.78", "0.03"),
    4991: ("359.97", "-65.57", "4.49"),
}
# Class counts the drawing was tuned with.
CLASS_GOAL = {1: 2848, 2: 1235, 3: 709, 4: 200}
TWO = Decimal("0.01")


def star_class(magnitude):
    if magnitude <= Decimal("5.5"):
        return 1
    if magnitude <= Decimal("5.8"):
        return 2
    if magnitude <= Decimal("5.95"):
        return 3
    return 4


def truncated(value):
    v = value.quantize(TWO, rounding=ROUND_DOWN)
    return v if v != 0 else Decimal("0.00")


def read_catalogue(path):
    stars = []
    with open(path, encoding="latin-1") as f:
        for number, line in enumerate(f):
            fields = line.split()
            if not fields or fields[0].startswith("#") or len(fields) < 3:
                continue
            dec, ra_hours, mag = Decimal(fields[0]), Decimal(fields[1]), Decimal(fields[2])
            if mag >= FAINTEST:
                continue
            stars.append({"ra": ra_hours * 15, "dec": dec, "mag": mag, "line": number})
    # Ties in right ascension keep the catalogue's order.
    stars.sort(key=lambda s: (s["ra"], s["line"]))
    return stars


def find_reference_stars(stars):
    """Catalogue index of each reference row, found by its truncated position."""
    found = {}
    for row, (ra, dec, _) in REFERENCE_ROWS.items():
        want_ra, want_dec = Decimal(ra), Decimal(dec)
        best = None
        for i, s in enumerate(stars):
            if truncated(s["ra"]) != want_ra:
                continue
            error = abs(s["dec"] - want_dec)
            if error < Decimal("0.02") and (best is None or error < best[0]):
                best = (error, i)
        if best is None:
            raise SystemExit("reference row %d not found in the catalogue" % row)
        found[row] = best[1]
    return found


def choose_left_out(stars, anchors):
    """Indexes of the stars left out: between each pair of reference rows as
    many as put the later one at its row, taken first from the classes that
    exceed their goal the least, evenly spread over each stretch."""
    counts = {c: 0 for c in CLASS_GOAL}
    for s in stars:
        counts[star_class(s["mag"])] += 1
    excess = {c: max(0, counts[c] - CLASS_GOAL[c]) for c in CLASS_GOAL}
    decs = [s["dec"] for s in stars]
    keep_always = {decs.index(min(decs)), decs.index(max(decs))}
    rows = sorted(anchors)
    left_out = []
    previous_row, previous_index = -1, -1
    for row in rows:
        index = anchors[row]
        drop = (index - previous_index) - (row - previous_row)
        if drop < 0:
            raise SystemExit("reference row %d comes too early" % row)
        stretch = [i for i in range(previous_index + 1, index) if i not in keep_always]
        while drop > 0:
            # The class closest above its goal first, so that as many classes
            # as possible meet theirs exactly; then the first class.
            above = [c for c in sorted(excess) if excess[c] > 0]
            cls = min(above, key=lambda c: excess[c]) if above else 1
            pool = [i for i in stretch if star_class(stars[i]["mag"]) == cls and i not in left_out]
            if not pool:
                excess[cls] = 0
                continue
            take = min(drop, len(pool), max(1, excess[cls]))
            for k in range(take):
                left_out.append(pool[(2 * k + 1) * len(pool) // (2 * take)])
            excess[cls] = max(0, excess[cls] - take)
            drop -= take
        previous_row, previous_index = row, index
    return set(left_out)


def make_table(stars):
    anchors = find_reference_stars(stars)
    left_out = choose_left_out(stars, anchors)
    kept = [i for i in range(len(stars)) if i not in left_out]
    if len(kept) != ROWS:
        raise SystemExit("%d rows instead of %d" % (len(kept), ROWS))
    by_index = {anchors[row]: row for row in anchors}
    rows = []
    for row, i in enumerate(kept):
        s = stars[i]
        if i in by_index:
            if by_index[i] != row:
                raise SystemExit("reference row %d lands at %d" % (by_index[i], row))
            rows.append(REFERENCE_ROWS[row])
        else:
            rows.append((str(truncated(s["ra"])), str(truncated(s["dec"])), str(s["mag"].quantize(TWO))))
    return rows


def render(rows):
    counts = {c: 0 for c in CLASS_GOAL}
    for _, _, mag in rows:
        counts[star_class(Decimal(mag))] += 1
    out = [
        "// Generated by scripts/make-star-table.py from the Bright Star Catalogue",
        "// (5th revised edition); do not edit.",
        "// Point-size classes: %s." % ", ".join("%d: %d" % (c, counts[c]) for c in sorted(counts)),
        '#include "render/StarTable.h"',
        "",
        "const StarRow kStarTable[kStarCount] = {",
    ]
    for ra, dec, mag in rows:
        out.append("    {%s, %s, %s}," % (ra, dec, mag))
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) >= 2 and argv[1] == "--check":
        if len(argv) != 4:
            raise SystemExit(__doc__)
        if not os.path.exists(argv[2]):
            print("catalogue %s missing" % argv[2])
            return 77
        with open(argv[3], encoding="ascii") as f:
            committed = f.read()
        if committed != render(make_table(read_catalogue(argv[2]))):
            print("%s is not what %s gives" % (argv[3], argv[2]))
            return 1
        return 0
    catalogue = argv[1] if len(argv) > 1 else "/usr/share/xplanet/stars/BSC"
    here = os.path.dirname(os.path.abspath(__file__))
    output = argv[2] if len(argv) > 2 else os.path.join(here, "..", "render", "StarTable.cpp")
    text = render(make_table(read_catalogue(catalogue)))
    temporary = "%s.%d.tmp" % (output, os.getpid())
    with open(temporary, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(temporary, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
