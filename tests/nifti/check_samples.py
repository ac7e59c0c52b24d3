#!/usr/bin/env python3
"""By hand, on real series: every stored frame of 2dseq is in exactly one plane of the NIfTI
files nifti_sample_tool writes, with its physical values, at the place visu_pars gives it.

Usage: check_samples.py PATH-TO-nifti_sample_tool OUT-FOLDER RECO-FOLDER...
PATH-TO-palomir-convert in place of the tool checks the whole run: each series is converted
with --no-scale to OUT-FOLDER/N/s.nii (a refusal is its message on standard error).
visu_pars is read here with a reader of its own, so the check does not lean on the one tested.
"""
import glob
import os
import re
import subprocess
import sys

import nibabel
import numpy as np

TYPES = {"_8BIT_UNSGN_INT": "u1", "_16BIT_SGN_INT": "i2", "_32BIT_SGN_INT": "i4",
         "_32BIT_FLOAT": "f4"}


def read_visu(path):
    text = open(path, encoding="latin-1").read()
    params = {}
    for m in re.finditer(r"^##\$(\w+)=(.*?)(?=^##|\Z)", text, re.S | re.M):
        value = re.sub(r"^\$\$.*$", "", m.group(2), flags=re.M).strip()
        shape = re.match(r"\( [\d, ]+ \)\s*\n", value + "\n")
        if shape:
            value = value[shape.end() - 1:].strip() if shape.end() <= len(value) else ""
        value = re.sub(r"@(\d+)\*\(([^)]*)\)", lambda r: " ".join([r.group(2)] * int(r.group(1))),
                       value)
        params[m.group(1)] = value
    return params


def nums(params, key, default=None):
    if key not in params:
        return default
    return [float(v) for v in params[key].split()]


def check(tool, out, reco):
    v = read_visu(os.path.join(reco, "visu_pars"))
    if os.path.basename(tool) == "palomir-convert":
        os.makedirs(out, exist_ok=True)
        run = subprocess.run([tool, "--no-scale", os.path.join(reco, "2dseq"),
                              os.path.join(out, "s.nii")], capture_output=True, text=True)
        if run.returncode != 0:
            return "refused: " + run.stderr.strip()
        if run.stderr:
            return "FAIL unexpected messages: " + run.stderr.strip()
        if sorted(run.stdout.split()) != sorted(glob.glob(os.path.join(out, "*.nii"))):
            return "FAIL printed names differ from the files written"
    else:
        run = subprocess.run([tool, reco, out], capture_output=True, text=True)
        if "REFUSED" in run.stdout:
            return "refused: " + run.stdout.strip().split("REFUSED ")[1]
    files = sorted(glob.glob(os.path.join(out, "*.nii")))
    n = [int(x) for x in nums(v, "VisuCoreSize")]
    dim = int(nums(v, "VisuCoreDim")[0])
    frames = int(nums(v, "VisuCoreFrameCount")[0])
    dtype = np.dtype(TYPES[v["VisuCoreWordType"]]).newbyteorder(
        ">" if v.get("VisuCoreByteOrder") == "bigEndian" else "<")
    per = int(np.prod(n))
    raw = np.fromfile(os.path.join(reco, "2dseq"), dtype=dtype, count=per * frames)
    slope = nums(v, "VisuCoreDataSlope", [1.0])
    offs = nums(v, "VisuCoreDataOffs", [0.0])
    slope = slope * frames if len(slope) == 1 else slope
    offs = offs * frames if len(offs) == 1 else offs
    groups = re.findall(r"\((\d+), <(\w*)>", v.get("VisuFGOrderDesc", ""))
    pos = np.array(nums(v, "VisuCorePosition")).reshape(-1, 3)
    ori = np.array(nums(v, "VisuCoreOrientation")).reshape(-1, 3, 3)
    reverse = "disk_reverse_slice_order" in v.get("VisuCoreDiskSliceOrder", "")

    def slice_of(f):
        stride = 1
        for count, kind in groups:
            if kind == "FG_SLICE":
                return (f // stride) % int(count)
            stride *= int(count)
        return 0

    # Every plane of every file: its flattened physical values and its world place.
    planes = []
    for path in files:
        img = nibabel.load(path)
        data = np.asarray(img.dataobj, dtype=np.float64)
        data = data.reshape(data.shape[:3] + (-1,))
        A = img.affine
        assert np.allclose(img.header.get_qform(), A, atol=1e-3), path
        for t in range(data.shape[3]):
            if dim == 3:
                planes.append((data[:, :, :, t].flatten("F"), A, path, t))
            else:
                for k in range(data.shape[2]):
                    planes.append((data[:, :, k, t].flatten("F"), A @ [0, 0, k, 1], path, (k, t)))
    lps_to_ras = np.array([-1, -1, 1])
    worst = 0.0
    for f in range(frames):
        phys = raw[f * per:(f + 1) * per].astype(np.float64) * slope[f] + offs[f]
        s = slice_of(f)
        p = pos[s if len(pos) > s else 0]
        R = ori[s if len(ori) > s else 0]
        hits = []
        for values, where, path, index in planes:
            if values.shape != phys.shape or not np.allclose(values, phys, rtol=1e-5, atol=1e-6 * (1 + abs(phys).max())):
                continue
            if dim == 3:
                # Stored plane k sits at p + k*dz*r2, or counted from the far end when the disk
                # order is reversed; in-plane steps are r0 and r1 times the voxel size.
                dz = v_ext(v)[2] / n[2]
                k0 = n[2] - 1 if reverse else 0
                place = where @ [0, 0, k0, 1]
                steps = [where @ e - where @ [0, 0, 0, 1] for e in ([1, 0, 0, 1], [0, 1, 0, 1], [0, 0, 1, 1])]
                expect = [lps_to_ras * R[0] * v_ext(v)[0] / n[0], lps_to_ras * R[1] * v_ext(v)[1] / n[1],
                          lps_to_ras * R[2] * dz * (-1 if reverse else 1)]
                err = max([np.abs(place[:3] - lps_to_ras * p).max()] +
                          [np.abs(a[:3] - b).max() for a, b in zip(steps, expect)])
            else:
                err = np.abs(where[:3] - lps_to_ras * p).max()
            if err < 1e-3:
                hits.append((path, index))
                worst = max(worst, err)
        if len(hits) != 1:
            return "FAIL frame %d found in %d planes %s" % (f, len(hits), hits[:3])
    shapes = " ".join("x".join(str(d) for d in nibabel.load(p).shape) for p in files)
    kinds = sorted({nibabel.load(p).get_data_dtype().name for p in files})
    return "ok: %d frames in %d file(s) [%s] %s, max position error %.2g mm" % (
        frames, len(files), shapes, "/".join(kinds), worst)


def v_ext(v):
    return nums(v, "VisuCoreExtent")


def main():
    tool, out = sys.argv[1], sys.argv[2]
    for i, reco in enumerate(sys.argv[3:]):
        target = os.path.join(out, str(i))
        subprocess.run(["rm", "-rf", target])
        print("%s: %s" % (reco, check(tool, target, reco)))


if __name__ == "__main__":
    main()
