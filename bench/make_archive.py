#!/usr/bin/env python3
"""Writes a synthetic archive of tiny studies for the benchmark: COUNT study folders under ROOT
(ROOT/NNNN/subjNNNNN), each a subject file of its own animal and two scans (16 x 12 x 2 int16:
a T2-weighted RARE and a T1-weighted FLASH), the study fixture of the BIDS tests.

Usage: make_archive.py ROOT COUNT [--sessions K]
With --sessions K, K studies a subject (sessions ses-s1 .. ses-sK) instead of one.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "bids"))
import bids_test  # noqa: E402  (the study fixture of the BIDS tests)


def make(root, count, sessions=1):
    for i in range(count):
        subject = "rat%05d" % (i // sessions)
        name = "s%d" % (i % sessions + 1) if sessions > 1 else "baseline"
        folder = os.path.join(root, "%04d" % (i // 1000), "%s_%s" % (subject, name))
        s = bids_test.Study(folder, subject, name, "MALE" if i % 2 else "FEMALE", 0.3)
        s.scan(1, "Bruker:RARE", "T2_TurboRARE", te=33)
        s.scan(2, "Bruker:FLASH", "T1_FLASH", te=3, tr=250, sequence="GradientEcho")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("count", type=int)
    p.add_argument("--sessions", type=int, default=1)
    a = p.parse_args()
    make(a.root, a.count, a.sessions)


if __name__ == "__main__":
    main()
