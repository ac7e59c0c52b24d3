#!/usr/bin/env python3
"""palomir-convert --orient: NIfTI-1 files in ParaVision's patient frame or in the animal's own
axes, read back with nibabel.

Usage: orient_test.py PATH-TO-palomir-convert [unittest options]

A synthetic animal lies prone, head first: ParaVision's patient frame then has its nose
"superior" and its belly "anterior". Bright blocks mark its dorsal side, its rostral end and its
right side, placed by the world position of each voxel (first voxel centre plus the axis steps,
as visu_pars defines them), so the test knows the anatomy without asking the converter.
"""

import json
import os
import sys
import unittest

import nibabel
import numpy as np

import convert_test
from convert_test import Series, TempCase, check_with_readers, run

# Patient RAS to the animal's RAS: right stays, superior becomes rostral, anterior ventral.
PATIENT_TO_ANIMAL = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], float)

DORSAL, ROSTRAL, RIGHT, BACKGROUND = 1000, 2000, 3000, 10


def visu_entries(rows, size, step, subject_type="Quadruped", position="Head_Prone"):
    """A 2D stack of size[2] slices of size[0] x size[1] voxels of 1 mm, centred on the
    magnet's centre, with VisuCoreOrientation rows r0, r1, r2 and consecutive slices `step`
    (+1 or -1) mm along r2. Returns the entries and each voxel's LPS position (x, y, slice)."""
    r = np.array(rows, float)
    nx, ny, nz = size
    p0 = -((nx - 1) / 2 * r[0] + (ny - 1) / 2 * r[1] + (nz - 1) / 2 * step * r[2])
    positions = [p0 + k * step * r[2] for k in range(nz)]
    i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    lps = p0 + i[..., None] * r[0] + j[..., None] * r[1] + (k * step)[..., None] * r[2]
    entries = convert_test.stack_entries(size, r, positions)
    if subject_type:
        entries.append(("VisuSubjectType", subject_type))
    if position:
        entries.append(("VisuSubjectPosition", position))
    return entries, lps


def animal_voxels(lps):
    """The synthetic animal at each voxel's LPS position: dorsal = posterior (+y), rostral =
    superior (+z), the animal's right = the patient's right (-x)."""
    half = np.abs(lps).reshape(-1, 3).max(axis=0)
    u = lps / half  # -1 .. 1 along each world axis
    near = np.abs(u) <= 0.35
    values = np.full(lps.shape[:3], BACKGROUND, np.int16)
    values[(u[..., 1] > 0.5) & near[..., 0] & near[..., 2]] = DORSAL
    values[(u[..., 2] > 0.5) & near[..., 0] & near[..., 1]] = ROSTRAL
    values[(u[..., 0] < -0.5) & near[..., 1] & near[..., 2]] = RIGHT
    return values


def animal_series(rows, step, size=(12, 10, 8), **subject):
    entries, lps = visu_entries(rows, size, step, **subject)
    series = Series(x=size[0], y=size[1], slices=size[2], visu_pars=entries)
    # 2dseq frames are slices, rows along axis j, voxels along axis i.
    series.seq = animal_voxels(lps).transpose(2, 1, 0).astype("<i2").tobytes()
    return series


def where(img, value):
    """Centre of the voxels holding value, in the closest canonical (RAS) axes, -1 .. 1."""
    canonical = nibabel.as_closest_canonical(img)
    data = np.asarray(canonical.dataobj)
    centre = np.argwhere(data == value).mean(axis=0)
    return nibabel.aff2axcodes(canonical.affine), 2 * centre / (np.array(data.shape) - 1) - 1


# Stacks as ParaVision writes them for a prone rodent, head first.
STACKS = [
    # Slices across the body (the animal's coronal), as in the rodent series of the samples.
    ("patient-axial", [[-1, 0, 0], [0, -1, 0], [0, 0, 1]], 1),
    # Slices along the body and the spine (the animal's sagittal).
    ("patient-sagittal", [[0, 1, 0], [0, 0, -1], [1, 0, 0]], 1),
    # The animal's horizontal slices, stacked against r2 as ParaVision's coronal stacks are.
    ("patient-coronal", [[1, 0, 0], [0, 0, -1], [0, 1, 0]], -1),
]


class Orient(TempCase):
    def convert(self, series, name, *options):
        series.write(os.path.join(self.out, "series-" + name))
        out = os.path.join(self.out, name + ".nii")
        self.assertEqual(run(*options, series.root, out), (0, [out], []))
        return nibabel.load(out)

    def test_animal_axes_put_the_dorsal_side_up_and_the_nose_forward(self):
        # Block, then where its centre lies (RAS, -1 .. 1) in each frame.
        expected = {
            "scanner": {DORSAL: (0, -1, 0), ROSTRAL: (0, 0, 1), RIGHT: (1, 0, 0)},
            "animal": {DORSAL: (0, 0, 1), ROSTRAL: (0, 1, 0), RIGHT: (1, 0, 0)},
        }
        for stack, rows, step in STACKS:
            series = animal_series(rows, step)
            images = {}
            for frame in ("scanner", "animal"):
                with self.subTest(stack=stack, frame=frame):
                    img = images[frame] = self.convert(series, stack + "-" + frame,
                                                       "--orient", frame)
                    for block, axis in expected[frame].items():
                        codes, centre = where(img, block)
                        self.assertEqual(codes, ("R", "A", "S"))
                        axis = np.array(axis)
                        # Well off centre along its axis, near the middle across it.
                        self.assertGreater(centre @ axis, 0.5, (block, centre))
                        self.assertLess(np.abs(centre - (centre @ axis) * axis).max(), 0.2,
                                        (block, centre))
                    code = 2 if frame == "animal" else 1
                    self.assertEqual((int(img.header["qform_code"]),
                                      int(img.header["sform_code"])), (code, code))
                    np.testing.assert_allclose(img.header.get_qform(), img.header.get_sform(),
                                               atol=1e-5)
                    check_with_readers(self, img.get_filename())
            with self.subTest(stack=stack, frame="animal against scanner"):
                scanner, animal = images["scanner"], images["animal"]
                np.testing.assert_allclose(animal.affine[:3], PATIENT_TO_ANIMAL @
                                           scanner.affine[:3], atol=1e-5)
                self.assertEqual(np.sign(np.linalg.det(animal.affine[:3, :3])),
                                 np.sign(np.linalg.det(scanner.affine[:3, :3])))
                np.testing.assert_array_equal(np.asarray(animal.dataobj),
                                              np.asarray(scanner.dataobj))
                self.assertIn("animal axes", animal.header["descrip"].tobytes().decode())

    def test_sidecar_names_the_frame_beside_the_subject(self):
        cases = [
            # subject type, options, AnatomicalOrientation
            ("Quadruped", [], "scanner"),
            ("Quadruped", ["--orient", "scanner"], "scanner"),
            ("Quadruped", ["--orient", "animal"], "animal"),
            ("", ["--orient", "animal"], "animal"),  # the user's word: an animal
        ]
        for n, (subject_type, options, frame) in enumerate(cases):
            with self.subTest(subject_type=subject_type, options=options):
                series = animal_series(STACKS[0][1], 1, subject_type=subject_type)
                img = self.convert(series, "s%d" % n, *options)
                with open(os.path.join(self.out, "s%d.json" % n)) as f:
                    sidecar = json.load(f)
                keys = list(sidecar)
                self.assertEqual(sidecar["AnatomicalOrientation"], frame)
                self.assertEqual(keys.index("AnatomicalOrientation"),
                                 keys.index("SubjectPosition") + 1)
                self.assertEqual(sidecar.get("SubjectType"), subject_type or None)
                self.assertEqual(int(img.header["sform_code"]), 2 if frame == "animal" else 1)

    def test_a_biped_keeps_the_scanners_file_with_one_notice(self):
        series = animal_series(STACKS[0][1], 1, subject_type="Biped", position="Head_Supine")
        series.write(os.path.join(self.out, "biped"))
        scanner, animal = (os.path.join(self.out, n + ".nii") for n in ("scanner", "animal"))
        self.assertEqual(run(series.root, scanner), (0, [scanner], []))
        self.assertEqual(run("--orient", "animal", series.root, animal), (0, [animal], [
            "Travic: VisuSubjectType is Biped, so the animal axes do not apply: the NIfTI-1 "
            "files keep the scanner's frame."]))
        with open(scanner, "rb") as f, open(animal, "rb") as g:
            self.assertEqual(g.read(), f.read())
        with open(os.path.join(self.out, "animal.json")) as f:
            self.assertEqual(json.load(f)["AnatomicalOrientation"], "scanner")

    def test_without_visu_pars_nothing_to_relabel_and_the_one_notice(self):
        series = Series().write(os.path.join(self.out, "old"))
        out = os.path.join(self.out, "old.nii")
        code, stdout, stderr = run("--orient", "animal", series.root, out)
        self.assertEqual((code, stdout, len(stderr)), (0, [out], 1))
        self.assertIn("orientation is unknown", stderr[0])
        img = nibabel.load(out)
        self.assertEqual((int(img.header["qform_code"]), int(img.header["sform_code"])), (0, 0))
        with open(os.path.join(self.out, "old.json")) as f:
            self.assertNotIn("AnatomicalOrientation", json.load(f))

    def test_batch_relabels_every_scan(self):
        subject = os.path.join(self.out, "subject")
        os.makedirs(subject)
        open(os.path.join(subject, "subject"), "w").close()
        for n in ("1", "2"):
            animal_series(STACKS[1][1], 1).write(os.path.join(subject, n))
        out = os.path.join(self.out, "rat.nii.gz")
        names = [os.path.join(self.out, "rat%sx.nii.gz" % n) for n in ("1", "2")]
        self.assertEqual(run("--orient", "animal", "--batch", subject, out), (0, names, []))
        for path in names:
            self.assertEqual(where(nibabel.load(path), DORSAL)[1].round().tolist(), [0, 0, 1])

    def test_usage_errors(self):
        series = animal_series(STACKS[0][1], 1).write(os.path.join(self.out, "s"))
        rat = os.path.join(self.out, "rat")
        cases = [
            (["--orient", "animal", series.root, rat + ".img"],
             "palomir-convert: --orient animal needs a NIfTI-1 OUTPUT (.nii or .nii.gz): " +
             rat + ".img would be Analyze, which has no orientation"),
            (["--orient", "animal", series.root, rat],
             "palomir-convert: --orient animal needs a NIfTI-1 OUTPUT (.nii or .nii.gz): " +
             rat + " would be Analyze, which has no orientation"),
            (["--orient", "animal", "--batch", series.root, rat],
             "palomir-convert: --orient animal needs a NIfTI-1 OUTPUT (.nii or .nii.gz): " +
             rat + " would be Analyze, which has no orientation"),
            (["--orient", "dorsal", series.root, rat + ".nii"],
             "palomir-convert: --orient takes scanner or animal, not 'dorsal'"),
            ([series.root, rat + ".nii", "--orient"], "palomir-convert: --orient needs a value"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout, stderr),
                                 (2, [], [first, "Try 'palomir-convert --help'."]))
        self.assertEqual(os.listdir(self.out), ["s"])
        # The patient frame is Analyze's only one: saying so is no error.
        self.assertEqual(run("--orient", "scanner", series.root, rat + ".img"),
                         (0, [rat + ".img"], []))


if __name__ == "__main__":
    convert_test.CONVERT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
