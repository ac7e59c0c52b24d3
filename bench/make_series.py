#!/usr/bin/env python3
"""Writes a synthetic scanner series for the benchmark: <root>/acqp, <root>/method,
<root>/pdata/1/reco and <root>/pdata/1/2dseq, 16-bit little-endian voxels.

Plain:      X x Y voxels, SLICES slices, VOLUMES repetitions.
Transposed: reco transposition 1 and PACKAGES slice packages side by side in every row; the
            2dseq then holds one set of SLICES full slices (the packages are the volumes).
"""
import argparse
import os
import random


def param_text(lines):
    return "##TITLE=Parameter List\n" + "".join(l + "\n" for l in lines) + "##END=\n"


def visu_pars(x, y, slices, volumes):
    """A description of a plain series: 30 mm field of view, 1.5 mm slices along z, slope 1."""
    frames = slices * volumes
    orientation = " ".join(["1 0 0 0 1 0 0 0 1"] * slices)
    position = " ".join("-15 -15 %g" % (1.5 * k) for k in range(slices))
    groups = "(%d, <FG_SLICE>, <>, 0, 2)" % slices
    if volumes > 1:
        groups += " (%d, <FG_CYCLE>, <>, 2, 0)" % volumes
    return param_text([
        "##$VisuVersion=3", "##$VisuCoreFrameCount=%d" % frames, "##$VisuCoreDim=2",
        "##$VisuCoreSize=( 2 )", "%d %d" % (x, y), "##$VisuCoreExtent=( 2 )", "30 30",
        "##$VisuCoreFrameThickness=( 1 )", "1",
        "##$VisuCoreOrientation=( %d, 9 )" % slices, orientation,
        "##$VisuCorePosition=( %d, 3 )" % slices, position,
        "##$VisuCoreDataSlope=( %d )" % frames, "@%d*(1)" % frames,
        "##$VisuCoreDataOffs=( %d )" % frames, "@%d*(0)" % frames,
        "##$VisuCoreWordType=_16BIT_SGN_INT", "##$VisuCoreByteOrder=littleEndian",
        "##$VisuFGOrderDescDim=%d" % (2 if volumes > 1 else 1),
        "##$VisuFGOrderDesc=( %d )" % (2 if volumes > 1 else 1), groups,
        "##$VisuGroupDepVals=( 2 )", "(<VisuCoreOrientation>, 0) (<VisuCorePosition>, 0)",
        "##$VisuSubjectType=Quadruped", "##$VisuSubjectPosition=Head_Prone",
        "##$VisuManufacturer=<Bench>", "##$VisuAcquisitionProtocol=<bench>",
        "##$VisuAcqEchoTime=( 1 )", "10", "##$VisuAcqRepetitionTime=( 1 )", "1000",
    ])


def mri_slices(x, y, count):
    """count magnitude slices of x by y 16-bit voxels: an ellipse of smoothly varying tissue in
    a background of noise only, scaled to most of the 16-bit range as reconstructions are."""
    import numpy as np
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:y, 0:x]
    u, v = (xx - x / 2) / (0.4 * x), (yy - y / 2) / (0.45 * y)
    inside = u * u + v * v < 1
    out = []
    for k in range(count):
        tissue = 14000 + 5000 * np.sin(3 * u + k * 0.05) * np.cos(2 * v)
        signal = np.where(inside, tissue, 0.0)
        noise = rng.normal(0, 600, (2, y, x))
        magnitude = np.hypot(signal + noise[0], noise[1])
        out.append(np.clip(magnitude, 0, 32767).astype("<i2"))
    return np.stack(out).tobytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("root")
    ap.add_argument("--x", type=int, default=128)
    ap.add_argument("--y", type=int, default=128)
    ap.add_argument("--slices", type=int, default=25)
    ap.add_argument("--volumes", type=int, default=1)
    ap.add_argument("--packages", type=int, default=0,
                    help="transposed series with this many packages (0: plain)")
    ap.add_argument("--content", choices=["random", "mri"], default="random",
                    help="voxels: random bytes, or magnitude images (an object in a noisy "
                         "background, as a scanner stores them; needs numpy)")
    ap.add_argument("--visu", action="store_true",
                    help="also a visu_pars (axial slices, one shared slope), as ParaVision 5.1 "
                         "and later write, so that NIfTI-1 output has its geometry")
    a = ap.parse_args()

    transposed = a.packages > 1
    volumes = 1 if transposed else a.volumes
    reco_dir = os.path.join(a.root, "pdata", "1")
    os.makedirs(reco_dir, exist_ok=True)
    with open(os.path.join(reco_dir, "reco"), "w", newline="\n") as f:
        f.write(param_text([
            "##$RECO_wordtype=_16BIT_SGN_INT",
            "##$RECO_byte_order=littleEndian",
            "##$RECO_size=( 2 )", f"{a.x} {a.y}",
            f"##$RECO_transposition=( {a.slices} )",
            " ".join(["1" if transposed else "0"] * min(a.slices, 16)),
            "##$RECO_fov=( 2 )", "3 3",
        ]))
    with open(os.path.join(a.root, "acqp"), "w", newline="\n") as f:
        f.write(param_text([
            "##$ACQ_slice_sepn_mode=Equidistant",
            "##$ACQ_slice_sepn=( 1 )", "1.5",
            f"##$ACQ_ns_list_size={a.packages if transposed else 1}",
            f"##$NI={a.slices}",
            f"##$NR={volumes}",
            f"##$ACQ_nr_completed={volumes}",
        ]))
    with open(os.path.join(a.root, "method"), "w", newline="\n") as f:
        f.write(param_text(["##$PVM_FovCm=( 2 )", "3 3"]))

    if a.visu and not transposed:
        with open(os.path.join(reco_dir, "visu_pars"), "w", newline="\n") as f:
            f.write(visu_pars(a.x, a.y, a.slices, volumes))

    total = a.x * a.y * 2 * a.slices * volumes
    if a.content == "mri":
        block = mri_slices(a.x, a.y, max(1, (8 << 20) // (a.x * a.y * 2)))
    else:
        rng = random.Random(1)
        block = bytes(rng.getrandbits(8) for _ in range(1 << 16)) * 16  # 1 MiB, not all zeros
    with open(os.path.join(reco_dir, "2dseq"), "wb") as f:
        left = total
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    print(total)


if __name__ == "__main__":
    main()
