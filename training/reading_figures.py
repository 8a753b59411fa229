"""Figures of plate readings against their labels, as the gate sees them:
how many are read exactly, how many the monitor would accept (confidence
above 0.85 and the plate pattern, lpr_recognize's "accepted"), and how many
accepted readings are right; for whole plates, for the province (the first
character) alone and for the rest of the plate, and per plate colour."""

import collections

import realdata

Reading = collections.namedtuple("Reading", "truth text accepted colour")

PARTS = (("plate", lambda s: s), ("province", lambda s: s[:1]), ("rest", lambda s: s[1:]))


def figures(readings):
    """[(row name, plates, exact, accepted, right among accepted)] for the
    whole plate, the province alone, the rest, and each plate colour."""
    rows = []

    def add(name, subset, part):
        exact = sum(part(r.text) == part(r.truth) for r in subset)
        accepted = [r for r in subset if r.accepted]
        right = sum(part(r.text) == part(r.truth) for r in accepted)
        rows.append((name, len(subset), exact, len(accepted), right))

    for name, part in PARTS:
        add(name, readings, part)
    for colour in realdata.COLOURS:
        add("%s plates" % colour, [r for r in readings if r.colour == colour], PARTS[0][1])
    return rows


def table(readings):
    """The figures as text lines."""
    def share(k, n):
        return "%5.1f %%" % (100.0 * k / n) if n else "    -  "

    lines = ["%-14s %6s  %-16s %-16s %s" % ("", "plates", "exact", "accepted", "right among accepted")]
    for name, n, exact, accepted, right in figures(readings):
        lines.append("%-14s %6d  %s (%4d)   %s (%4d)   %s (%d of %d)" % (
            name, n, share(exact, n), exact, share(accepted, n), accepted, share(right, accepted), right, accepted))
    return lines
