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


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("root")
    ap.add_argument("--x", type=int, default=128)
    ap.add_argument("--y", type=int, default=128)
    ap.add_argument("--slices", type=int, default=25)
    ap.add_argument("--volumes", type=int, default=1)
    ap.add_argument("--packages", type=int, default=0,
                    help="transposed series with this many packages (0: plain)")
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

    total = a.x * a.y * 2 * a.slices * volumes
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
