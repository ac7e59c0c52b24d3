#!/usr/bin/env python3
"""Writes the synthetic example study under examples/series (standard library only).

The study holds a subject file and two scans laid out the way the scanner stores them:
  1/  anatomy: 32 x 32 voxels, 3 slices, 16-bit signed little-endian; each slice shows a
      bright disc (value 1000 x slice number) whose radius grows with the slice, over a
      diagonal ramp (x + y), so orientation and slice order are easy to check in a viewer.
  2/  diffusion: 16 x 16 voxels, 2 slices, 4 volumes (one b=0 volume and three gradient
      directions); method lists b-values and directions, so .bval and .bvec are written.
Each reconstruction also has a visu_pars describing it the same way (axial slices, head first
and prone, one slope of 1, FOV centred on the magnet's centre), so a NIfTI-1 conversion places
the image in the scanner's coordinates and writes a sidecar; scan 2's frames are a diffusion
frame group and its method names the gradient frame, so NIfTI-1 gets FSL tables too. The
Analyze conversion does not read visu_pars or the gradient frame: its results are unchanged.
Run it again after changing it; the output is byte-for-byte reproducible. An optional argument
writes the study into another folder instead (the test script compares the two).
"""

import os
import struct
import sys

ROOT = (sys.argv[1] if len(sys.argv) > 1 else
        os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "series"))

HEADER = (
    "##TITLE=Parameter List\n"
    "##JCAMPDX=4.24\n"
    "##DATATYPE=Parameter Values\n"
    "##ORIGIN=palomir example study\n"
    "##OWNER=nobody\n"
)


def param_file(*entries):
    """Scanner text form: single values as ##$KEY=value, arrays as ##$KEY=( size ) + values."""
    text = HEADER
    for entry in entries:
        if len(entry) == 2:
            key, value = entry
            text += "##$%s=%s\n" % (key, value)
        else:
            key, size, values = entry
            text += "##$%s=( %s )\n%s\n" % (key, size, values)
    return text + "##END=\n"


def write(relative, data):
    path = os.path.join(ROOT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("ascii")
    with open(path, "wb") as out:
        out.write(data)


def int16_le(values):
    return b"".join(struct.pack("<h", v) for v in values)


def reco(x, y, slices, fov_cm):
    return param_file(
        ("RECO_wordtype", "_16BIT_SGN_INT"),
        ("RECO_byte_order", "littleEndian"),
        ("RECO_size", "2", "%d %d" % (x, y)),
        ("RECO_transposition", str(slices), " ".join(["0"] * slices)),
        ("RECO_fov", "2", "%s %s" % (fov_cm, fov_cm)),
    )


def acqp(slices, volumes, sepn_mm):
    # The separation mode line is followed by a key that does not matter: the reader takes the
    # line after it as part of the mode.
    return param_file(
        ("ACQ_slice_sepn", "1", sepn_mm),
        ("ACQ_slice_sepn_mode", "Equidistant"),
        ("ACQ_slice_thick", "1"),
        ("ACQ_ns_list_size", "1"),
        ("NI", str(slices)),
        ("NR", str(volumes)),
        ("ACQ_nr_completed", str(volumes)),
    )


def visu_pars(x, y, slices, fov_mm, sepn_mm, volumes, protocol, method, te_ms, tr_ms):
    """An axial stack: rows along x (L), columns along y (P), slices along z (S) from the foot
    up; VisuCorePosition is the centre of each slice's first voxel (LPS, mm)."""
    frames = slices * volumes
    voxel = fov_mm / x
    first = -fov_mm / 2 + voxel / 2
    positions = " ".join("%g %g %g" % (first, first, (s - (slices - 1) / 2) * sepn_mm)
                         for s in range(slices))
    groups = "(%d, <FG_SLICE>, <>, 0, 2)" % slices
    if volumes > 1:
        groups += " (%d, <FG_DIFFUSION>, <>, 2, 0)" % volumes
    return param_file(
        ("VisuVersion", "3"),
        ("VisuCreator", "<palomir example study>"),
        ("VisuCoreFrameCount", str(frames)),
        ("VisuCoreDim", "2"),
        ("VisuCoreSize", "2", "%d %d" % (x, y)),
        ("VisuCoreDimDesc", "2", "spatial spatial"),
        ("VisuCoreExtent", "2", "%g %g" % (fov_mm, fov_mm)),
        ("VisuCoreFrameThickness", "1", "1"),
        ("VisuCoreUnits", "2", "<mm> <mm>"),
        ("VisuCoreOrientation", "%d, 9" % slices, " ".join(["1 0 0 0 1 0 0 0 1"] * slices)),
        ("VisuCorePosition", "%d, 3" % slices, positions),
        ("VisuCoreDataSlope", str(frames), " ".join(["1"] * frames)),
        ("VisuCoreDataOffs", str(frames), " ".join(["0"] * frames)),
        ("VisuCoreWordType", "_16BIT_SGN_INT"),
        ("VisuCoreByteOrder", "littleEndian"),
        ("VisuFGOrderDescDim", "2" if volumes > 1 else "1"),
        ("VisuFGOrderDesc", "2" if volumes > 1 else "1", groups),
        ("VisuGroupDepVals", "2", "(<VisuCoreOrientation>, 0) (<VisuCorePosition>, 0)"),
        ("VisuSubjectType", "Quadruped"),
        ("VisuSubjectPosition", "Head_Prone"),
        ("VisuManufacturer", "<Example Instruments>"),
        ("VisuStation", "<Example 9.4T>"),
        ("VisuAcqSoftwareVersion", "<6.0.1>"),
        ("VisuAcqImagingFrequency", "400.3"),
        ("VisuAcquisitionProtocol", "<%s>" % protocol),
        ("VisuAcqSequenceName", "<%s>" % method),
        ("VisuAcqEchoTime", "1", "%g" % te_ms),
        ("VisuAcqRepetitionTime", "1", "%g" % tr_ms),
        ("VisuAcqFlipAngle", "30" if method == "FLASH" else "90"),
        ("VisuAcqNumberOfAverages", "1"),
    )


def anatomy_voxels(x, y, slices):
    values = []
    for s in range(slices):
        radius = 6 + 3 * s
        for j in range(y):
            for i in range(x):
                inside = (i - x // 2) ** 2 + (j - y // 2) ** 2 <= radius * radius
                values.append(1000 * (s + 1) if inside else i + j)
    return values


def diffusion_voxels(x, y, slices, volumes):
    values = []
    for v in range(volumes):
        for s in range(slices):
            for j in range(y):
                for i in range(x):
                    if v == 0:
                        value = 2000
                    elif v == 1:
                        value = 800 if i % 4 < 2 else 200  # stripes across x
                    elif v == 2:
                        value = 800 if j % 4 < 2 else 200  # stripes across y
                    else:
                        value = 800 if (i // 4 + j // 4) % 2 == 0 else 200  # checkerboard
                    values.append(value + 10 * s)
    return values


def main():
    write("subject", param_file(("SUBJECT_id", "<phantom>"), ("SUBJECT_study_name", "<example>")))

    write("1/acqp", acqp(3, 1, "1.5"))
    write("1/method", param_file(("Method", "<FLASH>"), ("PVM_FovCm", "2", "3.2 3.2")))
    write("1/pdata/1/reco", reco(32, 32, 3, "3.2"))
    write("1/pdata/1/2dseq", int16_le(anatomy_voxels(32, 32, 3)))
    write("1/pdata/1/visu_pars", visu_pars(32, 32, 3, 32, 1.5, 1, "1_Localizer", "FLASH", 4, 100))

    write("2/acqp", acqp(2, 4, "2"))
    write(
        "2/method",
        param_file(
            ("Method", "<DtiStandard>"),
            ("PVM_FovCm", "2", "1.6 1.6"),
            ("PVM_DwEffBval", "4", "5.2 1000.4 999.6 1000"),
            ("PVM_DwGradVec", "4, 3", "0 0 0 1 0 0 0 1 0 0 0 1"),
            ("PVM_SPackArrGradOrient", "1, 3, 3", "1 0 0 0 1 0 0 0 1"),
        ),
    )
    write("2/pdata/1/reco", reco(16, 16, 2, "1.6"))
    write("2/pdata/1/2dseq", int16_le(diffusion_voxels(16, 16, 2, 4)))
    write("2/pdata/1/visu_pars", visu_pars(16, 16, 2, 16, 2, 4, "2_DTI", "DtiStandard", 20, 2000))


if __name__ == "__main__":
    main()
