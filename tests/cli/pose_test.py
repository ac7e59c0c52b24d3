#!/usr/bin/env python3
"""palomir-convert --position and --subject-type: a pose entered wrongly at the console put
right, read back with nibabel.

Usage: pose_test.py PATH-TO-palomir-convert [unittest options]

A phantom lies in the magnet in some true pose, with six blocks of distinct values at its left,
right, head, feet, front and back. Its visu_pars is written as the scanner writes it for the
pose recorded at the console: the magnet's geometry in the subject coordinates of that pose.
Each pose is described here by where the subject's head, back and left point in the magnet, not
by the converter's own table of turns.
"""

import itertools
import json
import os
import sys
import unittest

import nibabel
import numpy as np

import convert_test
from convert_test import Series, TempCase, check_with_readers, run

POSES = ["Head_Supine", "Head_Prone", "Head_Left", "Head_Right",
         "Foot_Supine", "Foot_Prone", "Foot_Left", "Foot_Right"]

# The magnet's frame is that of a subject lying head first and supine (LPS): +x to its left,
# +y down (its back lies on the bed), +z into the bore (its head goes in first).
DOWN, UP, INTO = np.array([0, 1, 0]), np.array([0, -1, 0]), np.array([0, 0, 1])


def magnet_to_subject(pose):
    """Rows that take magnet coordinates to the subject's LPS in this pose."""
    first, lying = pose.split("_")
    head = INTO if first == "Head" else -INTO
    if lying in ("Supine", "Prone"):
        back = DOWN if lying == "Supine" else UP
        left = np.cross(back, head)  # LPS is right-handed: left x back = head
    else:
        left = DOWN if lying == "Left" else UP  # the side it lies on is the lower one
        back = np.cross(head, left)
    return np.array([left, back, head], float)


LEFT, RIGHT, HEAD, FEET, FRONT, BACK, BACKGROUND = 1000, 2000, 3000, 4000, 5000, 6000, 10
# Each block's direction in the subject's LPS.
BLOCKS = {LEFT: (1, 0, 0), RIGHT: (-1, 0, 0), BACK: (0, 1, 0), FRONT: (0, -1, 0),
          HEAD: (0, 0, 1), FEET: (0, 0, -1)}
LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0])
# The animal's RAS from the patient RAS: right stays, superior is rostral, posterior dorsal.
PATIENT_TO_ANIMAL = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], float)

# The stack in the magnet: 12 x 10 x 8 voxels of 1 mm, rows along the magnet's y, its -z and its
# x (every axis a different one), centred off the magnet's centre.
SIZE = (12, 10, 8)
ROWS = np.array([[0, 1, 0], [0, 0, -1], [1, 0, 0]], float)
CENTRE = np.array([3.0, -2.0, 5.0])


def magnet_voxels():
    """Each voxel's centre in the magnet's frame, and the first voxel of each slice."""
    nx, ny, nz = SIZE
    p0 = CENTRE - ((nx - 1) / 2 * ROWS[0] + (ny - 1) / 2 * ROWS[1] + (nz - 1) / 2 * ROWS[2])
    i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    xyz = p0 + i[..., None] * ROWS[0] + j[..., None] * ROWS[1] + k[..., None] * ROWS[2]
    return xyz, [p0 + k * ROWS[2] for k in range(nz)]


def phantom(true_pose):
    """The voxels of the phantom lying in true_pose: each block where the subject's own axes
    put it."""
    xyz, _ = magnet_voxels()
    s = (xyz - CENTRE) @ magnet_to_subject(true_pose).T
    u = s / np.abs(s).reshape(-1, 3).max(axis=0)  # -1 .. 1 along each of the subject's axes
    values = np.full(SIZE, BACKGROUND, np.int16)
    for value, direction in BLOCKS.items():
        d = np.array(direction)
        a = int(np.argmax(np.abs(d)))
        across = [b for b in range(3) if b != a]
        inside = (u[..., a] * d[a] > 0.5)
        for b in across:
            inside &= np.abs(u[..., b]) <= 0.4
        values[inside] = value
    return values


def recorded_series(recorded, voxels, subject_type="Quadruped"):
    """A 2D series whose visu_pars gives the magnet's geometry as a scanner told `recorded`
    writes it: in the subject coordinates of that pose."""
    turn = magnet_to_subject(recorded)
    rows = ROWS @ turn.T
    _, firsts = magnet_voxels()
    positions = [turn @ p for p in firsts]
    nx, ny, nz = SIZE
    entries = convert_test.stack_entries(SIZE, rows, positions) + [
        ("VisuSubjectPosition", recorded),
    ]
    if subject_type:
        entries.append(("VisuSubjectType", subject_type))
    series = Series(x=nx, y=ny, slices=nz, visu_pars=entries)
    series.seq = voxels.transpose(2, 1, 0).astype("<i2").tobytes()
    return series


def block_directions(img):
    """Each block's centre less the stack's centre, in world coordinates (mm)."""
    data = np.asarray(img.dataobj)
    world = nibabel.affines.apply_affine(img.affine, np.argwhere(np.ones(data.shape, bool)))
    world = world.reshape(data.shape + (3,))
    middle = world.reshape(-1, 3).mean(axis=0)
    return {v: world[data == v].mean(axis=0) - middle for v in BLOCKS}


def pointing(vector):
    """The unit axis a vector mostly points along, when it clearly does; else None."""
    a = int(np.argmax(np.abs(vector)))
    if np.abs(vector[a]) < 2 * np.delete(np.abs(vector), a).max(initial=0) or \
            np.abs(vector[a]) < 1:
        return None
    out = np.zeros(3)
    out[a] = np.sign(vector[a])
    return out


class Pose(TempCase):
    def convert(self, series, name, *options):
        series.write(os.path.join(self.out, "series-" + name))
        out = os.path.join(self.out, name + ".nii")
        self.assertEqual(run(*options, series.root, out), (0, [out], []))
        return nibabel.load(out)

    def sidecar(self, name):
        with open(os.path.join(self.out, name + ".json")) as f:
            return json.load(f)

    def test_every_recorded_pose_put_right_to_every_true_one(self):
        for true_pose in POSES:
            voxels = phantom(true_pose)
            expected = self.convert(recorded_series(true_pose, voxels), "as-" + true_pose)
            # The block's anatomy read from the file recorded rightly: the left block at the
            # world's left and so on.
            got = block_directions(expected)
            for value, direction in BLOCKS.items():
                np.testing.assert_array_equal(pointing(got[value]),
                                              LPS_TO_RAS @ np.array(direction, float))
            for recorded in POSES:
                with self.subTest(recorded=recorded, true=true_pose):
                    name = "%s-as-%s" % (recorded, true_pose)
                    img = self.convert(recorded_series(recorded, voxels), name,
                                       "--position", true_pose)
                    np.testing.assert_allclose(img.affine, expected.affine, atol=1e-5)
                    np.testing.assert_allclose(img.header.get_qform(), img.header.get_sform(),
                                               atol=1e-5)
                    self.assertEqual((int(img.header["qform_code"]),
                                      int(img.header["sform_code"])), (1, 1))
                    np.testing.assert_array_equal(np.asarray(img.dataobj), voxels)
                    got = block_directions(img)
                    for value, direction in BLOCKS.items():
                        np.testing.assert_array_equal(pointing(got[value]),
                                                      LPS_TO_RAS @ np.array(direction, float),
                                                      err_msg=str(value))
                    sidecar = self.sidecar(name)
                    self.assertEqual(sidecar["SubjectPosition"], recorded)
                    self.assertEqual(sidecar.get("SubjectPositionUsed"),
                                     None if recorded == true_pose else true_pose)
                    self.assertNotIn("SubjectTypeUsed", sidecar)

    def test_without_the_option_a_wrong_pose_stays_wrong(self):
        # The phantom lies feet first and prone; the console said head first and supine.
        voxels = phantom("Foot_Prone")
        img = self.convert(recorded_series("Head_Supine", voxels), "wrong")
        got = block_directions(img)
        # Feet first read as head first: its head is where the feet should be, and prone read as
        # supine puts its back at the front.
        np.testing.assert_array_equal(pointing(got[HEAD]), [0, 0, -1])
        np.testing.assert_array_equal(pointing(got[BACK]), [0, 1, 0])
        np.testing.assert_array_equal(pointing(got[LEFT]), [-1, 0, 0])
        self.assertNotIn("SubjectPositionUsed", self.sidecar("wrong"))

    def test_the_animal_axes_follow_the_pose_used(self):
        for recorded, true_pose in [("Head_Prone", "Head_Supine"), ("Head_Supine", "Foot_Left"),
                                    ("Foot_Right", "Head_Prone"), ("Head_Left", "Head_Right")]:
            with self.subTest(recorded=recorded, true=true_pose):
                voxels = phantom(true_pose)
                name = "animal-%s-%s" % (recorded, true_pose)
                img = self.convert(recorded_series(recorded, voxels), name, "--position",
                                   true_pose, "--orient", "animal")
                scanner = self.convert(recorded_series(true_pose, voxels), name + "-direct")
                np.testing.assert_allclose(img.affine[:3], PATIENT_TO_ANIMAL @
                                           scanner.affine[:3], atol=1e-5)
                got = block_directions(img)
                # The animal's own axes: x right, y rostral (its head), z dorsal (its back).
                np.testing.assert_array_equal(pointing(got[RIGHT]), [1, 0, 0])
                np.testing.assert_array_equal(pointing(got[HEAD]), [0, 1, 0])
                np.testing.assert_array_equal(pointing(got[BACK]), [0, 0, 1])
                self.assertEqual(int(img.header["sform_code"]), 2)
                check_with_readers(self, img.get_filename())

    def test_subject_type(self):
        voxels = phantom("Head_Prone")
        cases = [
            # recorded type, options, animal axes written, SubjectTypeUsed, notice
            ("Biped", ["--subject-type", "Quadruped", "--orient", "animal"], True, "Quadruped",
             []),
            ("Quadruped", ["--subject-type", "Biped", "--orient", "animal"], False, "Biped",
             ["Travic: the subject type given is Biped, so the animal axes do not apply: the "
              "NIfTI-1 files keep the scanner's frame."]),
            ("", ["--subject-type", "Phantom"], False, "Phantom", []),
            ("Quadruped", ["--subject-type", "Quadruped", "--orient", "animal"], True, None, []),
            ("Biped", ["--subject-type", "OtherAnimal", "--position", "Foot_Supine", "--orient",
                       "animal"], True, "OtherAnimal", []),
        ]
        for n, (recorded_type, options, animal, used, notices) in enumerate(cases):
            with self.subTest(recorded=recorded_type, options=options):
                series = recorded_series("Head_Prone", voxels, subject_type=recorded_type)
                series.write(os.path.join(self.out, "t%d" % n))
                out = os.path.join(self.out, "t%d.nii" % n)
                self.assertEqual(run(*options, series.root, out), (0, [out], notices))
                img = nibabel.load(out)
                self.assertEqual(int(img.header["sform_code"]), 2 if animal else 1)
                sidecar = self.sidecar("t%d" % n)
                self.assertEqual(sidecar.get("SubjectType"), recorded_type or None)
                self.assertEqual(sidecar.get("SubjectTypeUsed"), used)
                self.assertEqual(sidecar["AnatomicalOrientation"],
                                 "animal" if animal else "scanner")

    def test_a_recorded_position_that_is_no_pose_cannot_be_turned(self):
        voxels = phantom("Head_Prone")
        for recorded in ["", "Tail_Up"]:
            with self.subTest(recorded=recorded):
                series = recorded_series("Head_Prone", voxels)
                series.visu_pars = series.visu_pars.replace(
                    "##$VisuSubjectPosition=Head_Prone\n",
                    "##$VisuSubjectPosition=%s\n" % recorded if recorded else "")
                root = os.path.join(self.out, "s" + recorded)
                series.write(root)
                out = os.path.join(self.out, "s.nii")
                code, stdout, stderr = run("--position", "Head_Supine", root, out)
                self.assertEqual((code, stdout), (1, []))
                self.assertEqual(len(stderr), 1)
                self.assertIn("VisuSubjectPosition " + ("is absent" if not recorded else
                                                        "'Tail_Up' is not a pose"), stderr[0])
                self.assertIn("cannot be turned to Head_Supine", stderr[0])
                self.assertFalse(os.path.exists(out))

    def test_usage_errors(self):
        series = recorded_series("Head_Prone", phantom("Head_Prone"))
        series.write(os.path.join(self.out, "s"))
        rat = os.path.join(self.out, "rat")
        analyze = ("palomir-convert: --position and --subject-type need a NIfTI-1 OUTPUT (.nii or "
                   ".nii.gz): %s would be Analyze, which has no world geometry")
        cases = [
            (["--position", "Head_Up", series.root, rat + ".nii"],
             "palomir-convert: --position takes Head_Supine, Head_Prone, Head_Left, Head_Right, "
             "Foot_Supine, Foot_Prone, Foot_Left or Foot_Right, not 'Head_Up'"),
            (["--position", "head_prone", series.root, rat + ".nii"],
             "palomir-convert: --position takes Head_Supine, Head_Prone, Head_Left, Head_Right, "
             "Foot_Supine, Foot_Prone, Foot_Left or Foot_Right, not 'head_prone'"),
            (["--subject-type", "Rat", series.root, rat + ".nii"],
             "palomir-convert: --subject-type takes Biped, Quadruped, Phantom, Other or "
             "OtherAnimal, not 'Rat'"),
            ([series.root, rat + ".nii", "--position"],
             "palomir-convert: --position needs a value"),
            (["--position", "Head_Supine", series.root, rat + ".img"], analyze % (rat + ".img")),
            (["--subject-type", "Biped", "--batch", series.root, rat], analyze % rat),
            (["--position", "Head_Supine", "--list", series.root],
             "palomir-convert: --position and --subject-type go with a conversion or --bids"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout, stderr),
                                 (2, [], [first, "Try 'palomir-convert --help'."]))
        self.assertEqual(os.listdir(self.out), ["s"])


if __name__ == "__main__":
    convert_test.CONVERT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
