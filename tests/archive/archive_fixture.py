"""The fixture archive of the archive tests: five studies of three subjects at several depths,
one of them with a subject file that does not read, so its task fails until it is mended."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bids"))
import bids_test  # noqa: E402  (the study fixture and the validator call of the BIDS tests)

# (folder below the archive, subject id, study name, subject folder, session folder)
GOOD = [
    ("2024/rat01_baseline", "rat01", "baseline", "sub-rat01", "ses-baseline"),
    ("2024/rat01_week2", "rat01", "week2", "sub-rat01", "ses-week2"),
    ("2025/cohort B/rat02_baseline", "rat02", "baseline", "sub-rat02", "ses-baseline"),
    ("2025/cohort B/mouse03", "mouse03", "baseline", "sub-mouse03", "ses-baseline"),
]
BROKEN = ("2025/rat04_baseline", "rat04", "baseline", "sub-rat04", "ses-baseline")


def study(root, relative, subject, session):
    s = bids_test.Study(os.path.join(root, relative), subject, session)
    s.scan(1, "Bruker:RARE", "T2_TurboRARE", te=33)
    s.scan(2, "Bruker:FLASH", "T1_FLASH", te=3, tr=250, sequence="GradientEcho")
    return s


def make_archive(root):
    """The archive under root; returns the study folders in the order of the work list."""
    for relative, subject, session, _, _ in GOOD + [BROKEN]:
        study(root, relative, subject, session)
    with open(os.path.join(root, BROKEN[0], "subject"), "w") as f:
        f.write("not a parameter file\n")
    return [os.path.join(root, s[0]) for s in (GOOD[:2] + [GOOD[3], GOOD[2], BROKEN])]


def mend(root):
    """Gives the broken study its real subject file."""
    relative, subject, session, _, _ = BROKEN
    study(root, relative, subject, session)
