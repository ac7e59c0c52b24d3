#!/usr/bin/env python3
"""Writes a handful of small synthetic series into the folder given (standard library only), for
the cross-platform comparison in scripts/test-platforms.sh: each build converts them, and what it
writes must equal the native build's byte for byte. They cover what depends on the host: both
byte orders of stored voxels, every word type, intensity scales that stay in the header and
slopes that differ per frame (converted to float32), 4D series (whole and split), two transposed
slice packages (the one-pass transposed copy), and a series without visu_pars.

  scripts/make-fixtures.py FOLDER
"""

import importlib.util
import os
import struct
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("example", os.path.join(_here, "make-example.py"))
example = importlib.util.module_from_spec(_spec)
sys.argv = sys.argv[:1] + sys.argv[1:2]  # make-example.py reads its folder from argv[1] too
_spec.loader.exec_module(example)
param_file = example.param_file

WORD = {  # word type: struct code, size
    "_8BIT_UNSGN_INT": ("B", 1),
    "_16BIT_SGN_INT": ("h", 2),
    "_32BIT_SGN_INT": ("i", 4),
    "_32BIT_FLOAT": ("f", 4),
}


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("ascii")
    with open(path, "wb") as out:
        out.write(data)


def voxels(word, big, count, seed):
    code, _ = WORD[word]
    order = ">" if big else "<"
    values = []
    for i in range(count):
        v = (i * 37 + seed * 101) % 251
        values.append(v + 0.25 if code == "f" else v - (100 if code in "hi" else 0))
    return b"".join(struct.pack(order + code, v) for v in values)


def reco(word, big, x, y, slices, transposed=False):
    return param_file(
        ("RECO_wordtype", word),
        ("RECO_byte_order", "bigEndian" if big else "littleEndian"),
        ("RECO_size", "2", "%d %d" % (x, y)),
        ("RECO_transposition", str(slices), " ".join(["1" if transposed else "0"] * slices)),
        ("RECO_fov", "2", "2.4 1.6"),
    )


def acqp(slices, volumes, packages=1):
    return param_file(
        ("ACQ_slice_sepn", "1", "1.25"),
        ("ACQ_slice_sepn_mode", "Equidistant"),
        ("ACQ_slice_thick", "1"),
        ("ACQ_ns_list_size", str(packages)),
        ("NI", str(slices)),
        ("NR", str(volumes)),
        ("ACQ_nr_completed", str(volumes)),
    )


def visu(word, big, x, y, slices, volumes, slopes, offsets):
    frames = slices * volumes
    positions = " ".join("-11.5 -7.5 %g" % (1.25 * s) for s in range(slices))
    groups = "(%d, <FG_SLICE>, <>, 0, 2)" % slices
    if volumes > 1:
        groups += " (%d, <FG_MOVIE>, <>, 2, 0)" % volumes
    return param_file(
        ("VisuVersion", "3"),
        ("VisuCoreFrameCount", str(frames)),
        ("VisuCoreDim", "2"),
        ("VisuCoreSize", "2", "%d %d" % (x, y)),
        ("VisuCoreDimDesc", "2", "spatial spatial"),
        ("VisuCoreExtent", "2", "24 16"),
        ("VisuCoreFrameThickness", "1", "1"),
        ("VisuCoreUnits", "2", "<mm> <mm>"),
        # Oblique: a quarter turn about S, so x and y of the image swap axes.
        ("VisuCoreOrientation", "%d, 9" % slices, " ".join(["0 1 0 -1 0 0 0 0 1"] * slices)),
        ("VisuCorePosition", "%d, 3" % slices, positions),
        ("VisuCoreDataSlope", str(frames), " ".join(slopes(f) for f in range(frames))),
        ("VisuCoreDataOffs", str(frames), " ".join(offsets(f) for f in range(frames))),
        ("VisuCoreWordType", word),
        ("VisuCoreByteOrder", "bigEndian" if big else "littleEndian"),
        ("VisuFGOrderDescDim", "2" if volumes > 1 else "1"),
        ("VisuFGOrderDesc", "2" if volumes > 1 else "1", groups),
        ("VisuGroupDepVals", "2", "(<VisuCoreOrientation>, 0) (<VisuCorePosition>, 0)"),
        ("VisuSubjectType", "Quadruped"),
        ("VisuSubjectPosition", "Head_Supine"),
        ("VisuAcquisitionProtocol", "<fixture_%s>" % word.strip("_")),
        ("VisuAcqEchoTime", "1", "3.5"),
        ("VisuAcqRepetitionTime", "1", "250"),
    )


def series(root, scan, word, big, x, y, slices, volumes, slopes=None, offsets=None,
           with_visu=True, packages=1, transposed=False):
    _, size = WORD[word]
    write(root, "%d/acqp" % scan, acqp(slices, volumes, packages))
    write(root, "%d/method" % scan,
          param_file(("Method", "<FLASH>"), ("PVM_NSPACKS", str(packages))))
    write(root, "%d/pdata/1/reco" % scan, reco(word, big, x, y, slices, transposed))
    write(root, "%d/pdata/1/2dseq" % scan, voxels(word, big, x * y * slices * volumes, scan))
    if with_visu:
        write(root, "%d/pdata/1/visu_pars" % scan,
              visu(word, big, x, y, slices, volumes, slopes or (lambda f: "1"),
                   offsets or (lambda f: "0")))


def main():
    if len(sys.argv) != 2:
        sys.exit("Usage: make-fixtures.py FOLDER")
    root = sys.argv[1]
    write(root, "subject", param_file(("SUBJECT_id", "<fixtures>")))
    # Big-endian 32-bit integers, one scale shared by every frame: kept in the headers.
    series(root, 1, "_32BIT_SGN_INT", True, 12, 8, 3, 1, lambda f: "0.5", lambda f: "3")
    # Big-endian 16-bit, 4 volumes whose slopes differ: NIfTI-1 converts them to float32.
    series(root, 2, "_16BIT_SGN_INT", True, 10, 6, 2, 4, lambda f: "%g" % (0.25 * (1 + f)),
           lambda f: "%g" % (-f))
    # Little-endian floats and unsigned bytes, 3 volumes, without visu_pars.
    series(root, 3, "_32BIT_FLOAT", False, 8, 8, 2, 3, with_visu=False)
    series(root, 4, "_8BIT_UNSGN_INT", False, 16, 4, 4, 3, with_visu=False)
    # Two transposed slice packages of 3 slices each: the packages are cut apart.
    series(root, 5, "_16BIT_SGN_INT", False, 8, 6, 6, 1, with_visu=False, packages=2,
           transposed=True)


if __name__ == "__main__":
    main()
