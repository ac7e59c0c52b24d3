#!/usr/bin/env python3
"""nibabel reads what the plan executor writes: small series built here (two packages with
mixed transposition, a reversed 3D slab, differing slopes), each checked by check_samples'
frame-by-frame search (physical values and world place of every stored frame).

Usage: nibabel_fixture_test.py PATH-TO-nifti_sample_tool
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_samples  # noqa: E402


def visu(entries):
    lines = ["##TITLE=Parameter List, ParaVision 6.0.1"]
    for key, shape, value in entries:
        lines.append("##$%s=%s" % (key, value) if shape is None else "##$%s=( %s )\n%s" % (key, shape, value))
    return "\n".join(lines + ["##END="]) + "\n"


def series(folder, entries, frames, dtype):
    os.makedirs(folder)
    open(os.path.join(folder, "visu_pars"), "w").write(visu(entries))
    rng = np.random.default_rng(7)
    rng.integers(-300, 300, size=frames).astype(dtype).tofile(os.path.join(folder, "2dseq"))


CASES = {
    "packages": ([
        ("VisuCoreFrameCount", None, "4"), ("VisuCoreDim", None, "2"),
        ("VisuCoreSize", "2", "5 3"), ("VisuCoreExtent", "2", "10 4.5"),
        ("VisuCoreOrientation", "4, 9", "@2*(1 0 0 0 1 0 0 0 1) @2*(1 0 0 0 0 -1 0 1 0)"),
        ("VisuCorePosition", "4, 3", "-5 -2 0 -5 -2 1.5 -2 7 4 -2 6 4"),
        ("VisuCoreTransposition", "4", "0 0 1 1"),
        ("VisuCoreSlicePacksSlices", "2", "(0, 2) (2, 2)"),
        ("VisuCoreDataSlope", "4", "@4*(0.25)"),
        ("VisuCoreWordType", None, "_16BIT_SGN_INT"), ("VisuCoreByteOrder", None, "littleEndian"),
        ("VisuFGOrderDesc", "1", "(4, <FG_SLICE>, <>, 0, 2)")], 60, "<i2"),
    "reversed slab": ([
        ("VisuCoreFrameCount", None, "2"), ("VisuCoreDim", None, "3"),
        ("VisuCoreSize", "3", "4 3 5"), ("VisuCoreExtent", "3", "4 6 10"),
        ("VisuCoreOrientation", "1, 9", "1 0 0 0 0 -1 0 1 0"),
        ("VisuCorePosition", "1, 3", "-2 -5 3"),
        ("VisuCoreDiskSliceOrder", None, "disk_reverse_slice_order"),
        ("VisuCoreWordType", None, "_32BIT_SGN_INT"), ("VisuCoreByteOrder", None, "littleEndian"),
        ("VisuFGOrderDesc", "1", "(2, <FG_ECHO>, <>, 0, 0)")], 120, "<i4"),
    "differing slopes": ([
        ("VisuCoreFrameCount", None, "6"), ("VisuCoreDim", None, "2"),
        ("VisuCoreSize", "2", "4 4"), ("VisuCoreExtent", "2", "8 8"),
        ("VisuCoreOrientation", "3, 9", "@3*(0.6 0.8 0 -0.8 0.6 0 0 0 1)"),
        ("VisuCorePosition", "3, 3", "1 1 1 1 1 0 1 1 -1"),
        ("VisuCoreDataSlope", "6", "1 2 3 4 5 6"), ("VisuCoreDataOffs", "6", "0 0 0 1 1 1"),
        ("VisuCoreWordType", None, "_16BIT_SGN_INT"), ("VisuCoreByteOrder", None, "bigEndian"),
        ("VisuFGOrderDesc", "2", "(3, <FG_SLICE>, <>, 0, 2) (2, <FG_MOVIE>, <>, 0, 0)")],
        96, ">i2"),
}


def main():
    tool = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="palomir-nifti-") as tmp:
        for i, (name, (entries, voxels, dtype)) in enumerate(CASES.items()):
            folder = os.path.join(tmp, "in%d" % i)
            series(folder, entries, voxels, dtype)
            result = check_samples.check(tool, os.path.join(tmp, "out%d" % i), folder)
            # The other readers open the same files without a complaint.
            for nii in sorted(glob.glob(os.path.join(tmp, "out%d" % i, "*.nii"))):
                for cmd in (["nifti_tool", "-check_hdr", "-infiles", nii], ["mrinfo", nii]):
                    if not shutil.which(cmd[0]):
                        continue
                    run = subprocess.run(cmd, capture_output=True, text=True)
                    said = (run.stdout + run.stderr).lower()
                    if run.returncode or "warning" in said or "error" in said:
                        result = "FAIL %s: %s" % (" ".join(cmd[:2]), said.strip())
            failed += not result.startswith("ok")
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
