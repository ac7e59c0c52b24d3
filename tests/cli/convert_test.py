#!/usr/bin/env python3
"""palomir-convert as a real client sees it: the files it writes are read back with nibabel.

Usage: convert_test.py PATH-TO-palomir-convert PATH-TO-examples/series [unittest options]

Every case builds its own small series in a temporary folder, laid out the scanner's way
(<scan>/acqp, <scan>/method, <scan>/pdata/1/reco, <scan>/pdata/1/2dseq). Conversions that must
succeed are rows of CONVERSIONS; each row names the images it expects through an `expect`
function, so new layouts (split volumes, transposed packages) are one row and one function.
"""

import gzip
import json
import os
import struct
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import nibabel
import numpy as np

CONVERT = None  # set from argv
EXAMPLES = None

# Word types as the scanner names them: bytes per voxel, numpy kind, nibabel's data type.
WORD_TYPES = {
    "_16BIT_SGN_INT": (2, "i2"),
    "_32BIT_SGN_INT": (4, "i4"),
    "_8BIT_UNSGN_INT": (1, "u1"),
    "_32BIT_FLOAT": (4, "f4"),
}


def param_text(entries, title="##TITLE=Parameter List"):
    """Parameter file text: (key, value) gives ##$key=value, (key, size, values) an array."""
    lines = [title]
    for entry in entries:
        if len(entry) == 2:
            lines.append("##$%s=%s" % entry)
        else:
            lines.append("##$%s=( %s )" % entry[:2])
            lines.append(entry[2])
    lines.append("##END=")
    return "\n".join(lines) + "\n"


def stack_entries(size, rows, positions):
    """The visu_pars entries of a 2D stack of size[2] slices of size[0] x size[1] voxels of
    1 mm, every slice with the VisuCoreOrientation rows given (3 x 3) and its first voxel at
    the LPS position of its row of positions."""
    nx, ny, nz = size
    return [
        ("VisuCoreFrameCount", str(nz)), ("VisuCoreDim", "2"),
        ("VisuCoreSize", "2", "%d %d" % (nx, ny)), ("VisuCoreDimDesc", "2", "spatial spatial"),
        ("VisuCoreExtent", "2", "%d %d" % (nx, ny)), ("VisuCoreFrameThickness", "1", "1"),
        ("VisuCoreOrientation", "%d, 9" % nz, " ".join(["%g" % v for v in rows.ravel()] * nz)),
        ("VisuCorePosition", "%d, 3" % nz, " ".join("%.6f" % v for p in positions for v in p)),
        ("VisuCoreWordType", "_16BIT_SGN_INT"), ("VisuCoreByteOrder", "littleEndian"),
        ("VisuFGOrderDescDim", "1"),
        ("VisuFGOrderDesc", "1", "(%d, <FG_SLICE>, <>, 0, 2)" % nz),
    ]


class Series:
    """A plain series: x * y voxels, `slices` slices, `volumes` volumes, FOV 3 x 3 cm (reco
    in cm; method in cm, which the reader turns into mm), slice separation 1.5 mm.
    `transposed` marks every slice as stored transposed; `packages` is acqp's slice package
    count."""

    def __init__(self, x=4, y=3, slices=2, volumes=1, word="_16BIT_SGN_INT",
                 byte_order="littleEndian", method=True, seq_volumes=None, acqp_extra=(),
                 method_extra=(), transposed=False, packages=1, visu_pars=None):
        self.x, self.y, self.slices, self.volumes = x, y, slices, volumes
        self.word, self.byte_order = word, byte_order
        self.bytes_per_voxel, kind = WORD_TYPES[word]
        self.dtype = np.dtype(kind).newbyteorder("<" if byte_order == "littleEndian" else ">")
        self.reco = param_text([
            ("RECO_wordtype", word),
            ("RECO_byte_order", byte_order),
            ("RECO_size", "2", "%d %d" % (x, y)),
            ("RECO_transposition", str(slices), " ".join(["1" if transposed else "0"] * slices)),
            ("RECO_fov", "2", "3 3"),
        ])
        self.acqp = param_text([
            ("ACQ_slice_sepn", "1", "1.5"),
            ("ACQ_slice_sepn_mode", "Equidistant"),
            ("ACQ_slice_thick", "1"),
            ("ACQ_ns_list_size", str(packages)),
            ("NI", str(slices)),
            ("NR", str(volumes)),
            ("ACQ_nr_completed", str(volumes)),
        ] + list(acqp_extra))
        self.method = (param_text([("PVM_FovCm", "2", "3 3")] + list(method_extra))
                       if method else None)
        # visu_pars beside reco: its entries, or None for none.
        self.visu_pars = param_text(visu_pars) if visu_pars is not None else None
        # 2dseq may hold another number of whole volumes than acqp says.
        self.seq_volumes = volumes if seq_volumes is None else seq_volumes
        n = x * y * slices * self.seq_volumes
        # Distinct, sign-carrying values, so swapped axes, bytes or slices show.
        values = (np.arange(n) * 37 - n // 2) % 251 - 100
        if word == "_8BIT_UNSGN_INT":
            values = np.arange(n) * 7 % 256
        if word == "_32BIT_FLOAT":
            values = values * 0.25
        self.seq = values.astype(self.dtype).tobytes()

    def write(self, root):
        self.root = root
        self.reco_folder = os.path.join(root, "pdata", "1")
        os.makedirs(self.reco_folder, exist_ok=True)
        files = {"acqp": (root, self.acqp), "method": (root, self.method),
                 "reco": (self.reco_folder, self.reco), "2dseq": (self.reco_folder, self.seq),
                 "visu_pars": (self.reco_folder, self.visu_pars)}
        for name, (folder, data) in files.items():
            if data is None:
                continue
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data.encode("ascii") if isinstance(data, str) else data)
        return self

    def voxels(self):
        """The 2dseq voxels as nibabel indexes them: x, y, slice, volume."""
        a = np.frombuffer(self.seq, dtype=self.dtype)
        a = a.reshape(self.seq_volumes, self.slices, self.y, self.x)
        return a.transpose(3, 2, 1, 0)


class Image:
    """One expected Analyze pair."""

    def __init__(self, path, shape, zooms, data, big_endian=False, seq_bytes=None):
        self.path, self.shape, self.zooms, self.data = path, shape, zooms, data
        self.big_endian, self.seq_bytes = big_endian, seq_bytes


def zooms(series, scale=10):
    return tuple(z * scale for z in (30 / series.x, 30 / series.y, 1.5))


def numbered(out, v):
    """The image of volume v (from 1) when volumes are split: the stem followed by v."""
    return out[:-len(".img")] + "%d.img" % v


def one_image(scale):
    """The whole series as one 3D or 4D pair."""
    def expect(series, out):
        data = series.voxels()
        if data.shape[3] == 1:
            data = data[:, :, :, 0]
        return [Image(out, data.shape, zooms(series, scale), data,
                      big_endian=series.byte_order != "littleEndian", seq_bytes=series.seq)]
    return expect


def split_volumes(series, out):
    # Volume v is the v-th run of whole volumes of 2dseq, unchanged.
    data = series.voxels()
    volume_bytes = len(series.seq) // series.seq_volumes
    return [Image(numbered(out, v + 1), data.shape[:3], zooms(series), data[:, :, :, v],
                  seq_bytes=series.seq[v * volume_bytes:(v + 1) * volume_bytes])
            for v in range(series.seq_volumes)]


def transposed_single(series, out):
    # One package: the header describes the slices as stored, x and y swapped.
    data = np.frombuffer(series.seq, dtype=series.dtype)
    data = data.reshape(series.slices, series.x, series.y).transpose(2, 1, 0)
    x, y, z = zooms(series)
    return [Image(out, data.shape, (y, x, z), data, seq_bytes=series.seq)]


def packages(count, split=False):
    """Transposed slices whose stored rows hold `count` packages side by side: package v is
    the v-th run of x // count voxels of every row (the rest of a row is dropped) and becomes
    volume v. Voxel sizes stay those of the undivided row."""
    def expect(series, out):
        rows = series.voxels()[:, :, :, 0]
        width = series.x // count
        volumes = [rows[v * width:(v + 1) * width] for v in range(count)]
        if split:
            return [Image(numbered(out, v + 1), data.shape, zooms(series), data)
                    for v, data in enumerate(volumes)]
        data = np.stack(volumes, axis=3)
        return [Image(out, data.shape, zooms(series), data)]
    return expect


def without_method(series, out):
    # RECO_FOV is taken as it stands (3 over x and y voxels), then scaled.
    data = series.voxels()[:, :, :, 0]
    zooms = (3 / series.x * 10, 3 / series.y * 10, 15.0)
    return [Image(out, data.shape, zooms, data, seq_bytes=series.seq)]


# name, series, options, how INPUT names the series, expected images, expected stderr lines
CONVERSIONS = [
    ("16-bit little-endian, scaled", dict(), [], "folder", one_image(10), []),
    ("16-bit, --no-scale", dict(), ["--no-scale"], "2dseq", one_image(1), []),
    ("16-bit big-endian", dict(byte_order="bigEndian"), [], "reco", one_image(10), []),
    ("32-bit integer, 4D", dict(word="_32BIT_SGN_INT", volumes=3), [], "acqp",
     one_image(10), []),
    ("8-bit unsigned", dict(word="_8BIT_UNSGN_INT", x=5), [], "folder", one_image(10), []),
    ("32-bit float", dict(word="_32BIT_FLOAT"), [], "folder", one_image(10), []),
    ("no method: field of view from reco", dict(method=False), [], "folder", without_method,
     []),
    ("2dseq holds more volumes than acqp", dict(volumes=1, seq_volumes=4), [], "folder",
     one_image(10), []),
    ("a warning does not fail the run",
     dict(acqp_extra=[("ACQ_slice_sepn_mode", "Var_Angle"), ("ACQ_slice_thick", "1")]), [],
     "folder", one_image(10),
     ["Acqp file suggests the slices are not equidistant. "
      "Analyze images assume equidistant slices."]),
    ("--split: one pair per volume", dict(volumes=3), ["--split"], "folder", split_volumes,
     []),
    ("--split numbers a single volume too", dict(), ["--split"], "folder", split_volumes, []),
    ("transposed, one package: x and y swap", dict(x=6, y=4, transposed=True), [], "folder",
     transposed_single, []),
    ("transposed, 2 packages from acqp", dict(x=8, transposed=True, packages=2), [], "folder",
     packages(2), []),
    ("transposed, 2 packages from method, --split",
     dict(x=8, transposed=True, method_extra=[("PVM_NSPacks", "2")]), ["--split"], "folder",
     packages(2, split=True), []),
    ("transposed, row not a multiple of the packages", dict(x=9, transposed=True, packages=2),
     [], "folder", packages(2), []),
]


def run(*args):
    result = subprocess.run([CONVERT] + list(args), capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.splitlines(), result.stderr.splitlines()


def input_path(series, kind):
    if kind == "folder":
        return series.root
    folder = series.root if kind == "acqp" else series.reco_folder
    return os.path.join(folder, kind)


class TempCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="palomir-cli-")
        self.tmp = self._tmp.name
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.out)

    def tearDown(self):
        self._tmp.cleanup()

    def check_image(self, image):
        hdr_path = image.path[:-len(".img")] + ".hdr"
        img = nibabel.AnalyzeImage.from_filename(hdr_path)
        header = img.header
        self.assertEqual(img.shape, image.shape)
        # Readers that take the volume count from dim[4] alone must see 1 in a 3D pair.
        self.assertEqual(header["dim"][4], image.shape[3] if len(image.shape) == 4 else 1)
        self.assertEqual(header.get_data_dtype().newbyteorder("="),
                         image.data.dtype.newbyteorder("="))
        self.assertEqual(header.endianness, ">" if image.big_endian else "<")
        np.testing.assert_allclose(header.get_zooms()[:3], image.zooms, rtol=1e-6)
        np.testing.assert_array_equal(np.asarray(img.dataobj), image.data)
        with open(image.path, "rb") as f:
            written = f.read()
        self.assertEqual(len(written), image.data.size * image.data.dtype.itemsize)
        if image.seq_bytes is not None:
            # The voxel bytes are copied, never converted; surplus 2dseq bytes are not.
            self.assertEqual(written, image.seq_bytes[:len(written)])


class Conversions(TempCase):
    def test_table(self):
        for name, shape, options, kind, expect, warnings in CONVERSIONS:
            with self.subTest(name):
                stem = re.sub(r"[^A-Za-z0-9]+", "_", name)
                series = Series(**shape).write(os.path.join(self.tmp, stem))
                # A folder of its own per case, so stray files (an unnumbered pair beside
                # split volumes) show.
                folder = os.path.join(self.out, stem)
                os.makedirs(folder)
                out = os.path.join(folder, "scan.hdr")
                images = expect(series, out[:-len(".hdr")] + ".img")
                code, stdout, stderr = run(*options, input_path(series, kind), out)
                self.assertEqual((code, stderr), (0, warnings))
                self.assertEqual(stdout, [i.path for i in images])
                pairs = [os.path.basename(i.path)[:-len(".img")] + ext
                         for i in images for ext in (".hdr", ".img")]
                self.assertEqual(sorted(os.listdir(folder)), sorted(pairs))
                for image in images:
                    self.check_image(image)

    def test_epi_option_marks_data_big_endian(self):
        series = Series(acqp_extra=[("BLIP_EPI", "Yes")]).write(os.path.join(self.tmp, "epi"))
        plain = os.path.join(self.out, "plain")
        code, _, stderr = run(series.root, plain)
        self.assertEqual((code, stderr), (0, []))
        self.assertEqual(nibabel.AnalyzeImage.from_filename(plain + ".hdr").header.endianness,
                         "<")
        epi = os.path.join(self.out, "epi")
        code, _, stderr = run("--epi-bigendian", series.root, epi)
        self.assertEqual((code, stderr), (0, ["blip" + os.path.join(series.root, "acqp")]))
        self.assertEqual(nibabel.AnalyzeImage.from_filename(epi + ".hdr").header.endianness,
                         ">")
        with open(epi + ".img", "rb") as f:
            self.assertEqual(f.read(), series.seq)

    def test_diffusion_tables_beside_the_image(self):
        series = Series(volumes=3, method_extra=[
            ("PVM_DwEffBval", "3", "0 1000.4 999.5"),
            ("PVM_DwGradVec", "3, 3", "0 0 0 1 0 0 0.6 0.8 0")]).write(os.path.join(self.tmp, "d"))
        out = os.path.join(self.out, "dti.img")
        self.assertEqual(run(series.root, out)[0], 0)
        with open(os.path.join(self.out, "dti.bval"), "rb") as f:
            self.assertEqual(f.read(), b"0 1000 1000 \r\n")
        with open(os.path.join(self.out, "dti.bvec"), "rb") as f:
            self.assertEqual(f.read(), b"0 -1 -0.6 \r\n0 0 0.8 \r\n0 0 0 \r\n")


class IntensityScale(TempCase):
    """nibabel.load opens a .hdr the way the SPM family of readers does: offset 112 is the
    scale and 116 the intercept, so it must show the scanner's values."""

    def test_load_gives_the_scanners_values(self):
        frames = lambda v: " ".join([v] * 2)
        cases = [
            ("slope and offset", [("VisuCoreDataSlope", "2", frames("2.5")),
                                  ("VisuCoreDataOffs", "2", frames("-3"))], 2.5, -3.0),
            ("run-length slope", [("VisuCoreDataSlope", "2", "@2*(0.000245341790903415)")],
             np.float32(0.000245341790903415), 0.0),
            ("slopes differ", [("VisuCoreDataSlope", "2", "2.5 3")], 1.0, 0.0),
            ("no visu_pars", None, 1.0, 0.0),
        ]
        for name, visu, slope, offset in cases:
            with self.subTest(name):
                stem = re.sub(r"[^A-Za-z0-9]+", "_", name)
                series = Series(visu_pars=visu).write(os.path.join(self.tmp, stem))
                out = os.path.join(self.out, stem)
                self.assertEqual(run(series.root, out), (0, [out + ".img"], []))
                img = nibabel.load(out + ".hdr")
                stored = series.voxels()[:, :, :, 0]
                np.testing.assert_array_equal(np.asarray(img.dataobj.get_unscaled()), stored)
                np.testing.assert_allclose(img.get_fdata(), stored * np.float64(slope) + offset,
                                           rtol=1e-6)
                if visu is None:
                    np.testing.assert_array_equal(img.get_fdata(), stored)


class Refusals(TempCase):
    """Series the run stops on: exit status 1, the run's messages alone on stderr."""

    def test_table(self):
        def missing(name):
            def change(series):
                folder = series.root if name in ("acqp", "method") else series.reco_folder
                os.remove(os.path.join(folder, name))
            return change

        def seq_bytes(n):
            def change(series):
                with open(os.path.join(series.reco_folder, "2dseq"), "r+b") as f:
                    f.truncate(n)
            return change

        def bad_title(series):
            with open(os.path.join(series.reco_folder, "reco"), "w") as f:
                f.write(series.reco.replace("Parameter List", "Parameter Lists"))

        seq = lambda s: os.path.join(s.reco_folder, "2dseq")
        start = lambda s: s.reco_folder + "/"
        cases = [
            ("missing acqp", missing("acqp"), lambda s: [
                "Travic error: Unable to find the file named 'acqp' in the path " + start(s)]),
            ("missing reco", missing("reco"), lambda s: [
                "Travic error: Unable to find the file named 'reco' in the path " + start(s)]),
            ("empty 2dseq", seq_bytes(0),
             lambda s: ["Travic Error: No slices to convert: 2dseq is empty."]),
            ("2dseq one byte short", seq_bytes(4 * 3 * 2 * 2 - 1),
             lambda s: ["The image file is smaller than expected." + seq(s)]),
            ("reco title", bad_title, lambda s: [
                "Travic error: 'recon' file should start with 'TITLE=PARAMETER LIST'."]),
        ]
        for name, change, messages in cases:
            with self.subTest(name):
                series = Series().write(os.path.join(self.tmp, name.replace(" ", "_")))
                change(series)
                out = os.path.join(self.out, name.replace(" ", "_"))
                code, stdout, stderr = run(seq(series), out)
                self.assertEqual((code, stdout, stderr), (1, [], messages(series)))
                self.assertFalse(os.path.exists(out + ".img"))
                self.assertFalse(os.path.exists(out + ".hdr"))

    def test_study_files_that_are_not_regular_files(self):
        """Never a blocking open or an endless read: a message naming the file, exit 1."""
        def fifo(path):
            os.mkfifo(path)

        def link(target):
            return lambda path: os.symlink(target, path)

        cases = [("reco", fifo, "a FIFO"), ("reco", link("/dev/zero"), "a device"),
                 ("method", link("/dev/urandom"), "a device")]
        for name, make, kind in cases:
            with self.subTest(name + " is " + kind):
                series = Series().write(os.path.join(self.tmp, name + kind.replace(" ", "_")))
                folder = series.root if name == "method" else series.reco_folder
                path = os.path.join(folder, name)
                os.remove(path)
                make(path)
                out = os.path.join(self.out, name + kind.replace(" ", "_"))
                code, stdout, stderr = run(series.root, out)
                self.assertEqual((code, stdout), (1, []))
                self.assertEqual(stderr[-1], 'Cannot open "%s": it is %s, not a regular file'
                                 % (path, kind))
                self.assertEqual(os.listdir(self.out), [])

    def test_existing_image_is_kept(self):
        series = Series().write(os.path.join(self.tmp, "s"))
        out = os.path.join(self.out, "taken.img")
        with open(out, "wb") as f:
            f.write(b"keep")
        self.assertEqual(run(series.root, out), (1, [], ["An image file exists named " + out]))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_number_list_that_does_not_convert_fails_the_series_before_it_writes(self):
        # The diffusion tables are read with the plan: nothing of the series is written.
        series = Series(volumes=2, method_extra=[("PVM_DwEffBval", "2", "0 E")])
        series.write(os.path.join(self.tmp, "s"))
        out = os.path.join(self.out, "bad")
        self.assertEqual(run(series.root, out),
                         (1, [], ["Travic Error: PVM_DwEffBval: 'E' is not a valid floating "
                                  "point value"]))
        self.assertEqual(os.listdir(self.out), [])


def snapshot(folder):
    """Every entry of a folder: a link by its target, a file by its bytes."""
    entries = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            entries[name] = "-> " + os.readlink(path)
        else:
            with open(path, "rb") as f:
                entries[name] = f.read()
    return entries


class SafeOutputs(TempCase):
    """No file is written through a link, none replaced, none left half written."""

    def setUp(self):
        super().setUp()
        self.user = os.path.join(self.tmp, "user")
        os.makedirs(self.user)
        with open(os.path.join(self.user, "notes.txt"), "wb") as f:
            f.write(b"the user's own file")

    def test_a_taken_name_is_refused_and_every_file_stays_as_it_was(self):
        notes = os.path.join(self.user, "notes.txt")

        def link(name, target):
            return lambda out: os.symlink(target, os.path.join(out, name))

        def file(name):
            def make(out):
                with open(os.path.join(out, name), "wb") as f:
                    f.write(b"older " + name.encode())
            return make

        cases = [  # name, options, what is there, the name the message gives
            ("header links to a user file", [], link("x.hdr", notes), "x.hdr"),
            ("header is a dangling link", [], link("x.hdr", os.path.join(self.user, "new")),
             "x.hdr"),
            ("header exists without its image", [], file("x.hdr"), "x.hdr"),
            ("--split: a numbered image exists", ["--split"], file("x2.img"), "x2.img"),
        ]
        series = Series(volumes=3).write(os.path.join(self.tmp, "s"))
        for name, options, make, taken in cases:
            with self.subTest(name):
                out = os.path.join(self.out, re.sub(r"[^A-Za-z0-9]+", "_", name))
                os.makedirs(out)
                make(out)
                before, user_before = snapshot(out), snapshot(self.user)
                code, stdout, stderr = run(*options, series.root, os.path.join(out, "x"))
                self.assertEqual((code, stdout, stderr),
                                 (1, [], ["An image file exists named " +
                                          os.path.join(out, taken)]))
                self.assertEqual(snapshot(out), before)
                self.assertEqual(snapshot(self.user), user_before)

    def test_an_existing_table_is_kept_the_images_stay_and_the_run_fails(self):
        series = Series(volumes=2, method_extra=[
            ("PVM_DwEffBval", "2", "0 1000"),
            ("PVM_DwGradVec", "2, 3", "1 0 0 0 1 0")]).write(os.path.join(self.tmp, "d"))
        bval = os.path.join(self.out, "dti.bval")
        with open(bval, "wb") as f:
            f.write(b"older table")
        code, stdout, stderr = run(series.root, os.path.join(self.out, "dti"))
        self.assertEqual((code, stdout, stderr),
                         (1, [os.path.join(self.out, "dti.img")],
                          ["Error: file exists named " + bval]))
        self.assertEqual(snapshot(self.out)["dti.bval"], b"older table")
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["dti.bval", "dti.bvec", "dti.hdr", "dti.img"])

    def test_two_runs_racing_for_one_name_leave_one_consistent_pair(self):
        # Two different series, big enough that the copies overlap.
        small = Series(x=128, y=128, slices=16).write(os.path.join(self.tmp, "a"))
        large = Series(x=256, y=128, slices=16).write(os.path.join(self.tmp, "b"))
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                folder = os.path.join(self.out, str(attempt))
                os.makedirs(folder)
                out = os.path.join(folder, "race.img")
                runs = [subprocess.Popen([CONVERT, s.root, out], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                        for s in (small, large)]
                results = [(p.wait(timeout=60), p.stdout.read(), p.stderr.read()) for p in runs]
                for p in runs:
                    p.stdout.close()
                    p.stderr.close()
                codes = sorted(code for code, _, _ in results)
                self.assertEqual(codes, [0, 1], results)
                loser = next(r for r in results if r[0] == 1)
                self.assertEqual(loser[1:], ("", "An image file exists named " + out + "\n"))
                self.assertEqual(sorted(os.listdir(folder)), ["race.hdr", "race.img"])
                winner = small if results[0][0] == 0 else large
                img = nibabel.AnalyzeImage.from_filename(out[:-4] + ".hdr")
                self.assertEqual(img.shape, (winner.x, winner.y, winner.slices))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), winner.seq)

    def test_an_interrupted_copy_leaves_nothing(self):
        # The image being written: a hidden temporary in the folder, or where the system has
        # them a temporary without a name, seen only among the process's open files.
        def partial_image_bytes(pid, folder):
            largest = 0
            candidates = [entry.path for entry in os.scandir(folder)
                          if entry.name.endswith(".img.%d-2.part" % pid)]
            fds = "/proc/%d/fd" % pid
            try:
                for fd in os.listdir(fds):
                    target = os.readlink(os.path.join(fds, fd))
                    if target.startswith(folder + "/") and target.endswith(" (deleted)"):
                        candidates.append(os.path.join(fds, fd))
            except OSError:
                pass
            for path in candidates:
                try:
                    largest = max(largest, os.stat(path).st_size)
                except OSError:
                    pass
            return largest

        # A sparse 2dseq of 384 MiB: 768 slices of 512 x 512 16-bit voxels.
        size = 512 * 512 * 2 * 768
        if os.statvfs(self.out).f_bavail * os.statvfs(self.out).f_frsize < 2 * size:
            self.skipTest("needs %d free bytes in %s" % (2 * size, self.out))
        series = Series(x=512, y=512, slices=1)
        series.acqp = series.acqp.replace("##$NI=1\n", "##$NI=768\n")
        series.seq = b""
        series.write(os.path.join(self.tmp, "big"))
        os.truncate(os.path.join(series.reco_folder, "2dseq"), size)
        threshold = 16 << 20
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                folder = os.path.join(self.out, sig.name)
                os.makedirs(folder)
                p = subprocess.Popen([CONVERT, series.root, os.path.join(folder, "big")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                sent = False
                while p.poll() is None and not sent:
                    if partial_image_bytes(p.pid, folder) >= threshold:
                        p.send_signal(sig)
                        sent = True
                    time.sleep(0.001)
                code = p.wait(timeout=60)
                p.stderr.close()
                self.assertTrue(sent, "the copy ended before it could be interrupted")
                self.assertEqual(code, 128 + sig)
                self.assertEqual(os.listdir(folder), [])


class Batch(TempCase):
    def test_every_scan_folder_in_name_order(self):
        subject = os.path.join(self.tmp, "study")
        for scan in ("10", "2", "1"):
            Series(x=2 + int(scan)).write(os.path.join(subject, scan))
        os.remove(os.path.join(subject, "2", "acqp"))
        os.makedirs(os.path.join(subject, ".hidden"))
        with open(os.path.join(subject, "subject"), "w") as f:
            f.write(param_text([("SUBJECT_id", "<rat>")]))
        save = os.path.join(self.out, "rat.hdr")
        code, stdout, stderr = run("--batch", os.path.join(subject, "subject"), save)
        self.assertEqual(code, 1)
        self.assertEqual(stdout, [os.path.join(self.out, "rat1x.img"),
                                  os.path.join(self.out, "rat10x.img")])
        # Each message line starts with the series folder it is about.
        self.assertEqual(stderr, [os.path.join(subject, "2", "pdata", "1") + ": "
                                  "Travic error: Unable to find the file named 'acqp' in the path "
                                  + os.path.join(subject, "2") + "/"])
        for name, x in (("rat1x", 3), ("rat10x", 12)):
            img = nibabel.AnalyzeImage.from_filename(os.path.join(self.out, name + ".hdr"))
            self.assertEqual(img.shape, (x, 3, 2))
        # The subject folder itself names the same batch; every image now exists.
        code, stdout, stderr = run("--batch", subject, save)
        self.assertEqual((code, stdout), (1, []))
        self.assertEqual(stderr[0], os.path.join(subject, "1", "pdata", "1") +
                         ": An image file exists named " + os.path.join(self.out, "rat1x.img"))
        self.assertEqual(stderr[-1], "palomir-convert: the batch converted no series in " +
                         subject)


class ExampleStudy(TempCase):
    """The study shipped in examples/series converts as the README says."""

    def test_batch_with_split(self):
        save = os.path.join(self.out, "study.hdr")
        code, stdout, stderr = run("--split", "--batch", EXAMPLES, save)
        self.assertEqual((code, stderr), (0, []))
        self.assertEqual(stdout, [os.path.join(self.out, n) for n in
                                  ["study1x1.img"] + ["study2x%d.img" % v for v in range(1, 5)]])
        anatomy = nibabel.AnalyzeImage.from_filename(os.path.join(self.out, "study1x1.hdr"))
        self.assertEqual(anatomy.shape, (32, 32, 3))
        np.testing.assert_allclose(anatomy.header.get_zooms(), (10, 10, 15))
        data = np.asarray(anatomy.dataobj)
        self.assertEqual(list(data[16, 16, :]), [1000, 2000, 3000])
        self.assertEqual(data[31, 0, 0], 31)
        b0 = nibabel.AnalyzeImage.from_filename(os.path.join(self.out, "study2x1.hdr"))
        self.assertEqual((b0.shape, int(np.asarray(b0.dataobj)[0, 0, 1])), ((16, 16, 2), 2010))
        with open(os.path.join(self.out, "study2x4.bval"), "rb") as f:
            self.assertEqual(f.read(), b"5 1000 1000 1000 \r\n")

    def test_nifti_in_the_scanners_frame_with_sidecar_and_tables(self):
        anatomy, dwi = os.path.join(self.out, "a.nii"), os.path.join(self.out, "d.nii.gz")
        self.assertEqual(run("--no-scale", os.path.join(EXAMPLES, "1"), anatomy),
                         (0, [anatomy], []))
        self.assertEqual(run("--no-scale", os.path.join(EXAMPLES, "2"), dwi), (0, [dwi], []))
        img = nibabel.load(anatomy)
        self.assertEqual(nibabel.aff2axcodes(img.affine), ("L", "P", "S"))
        # The FOV is centred: the middle of the middle slice is the magnet's centre.
        np.testing.assert_allclose(img.affine @ [15.5, 15.5, 1, 1], [0, 0, 0, 1], atol=1e-5)
        with open(os.path.join(self.out, "a.json")) as f:
            self.assertEqual(json.load(f)["ProtocolName"], "1_Localizer")
        with open(os.path.join(self.out, "d.bvec")) as f:
            self.assertEqual(f.read(), "0 -1 0 0\n0 0 1 0\n0 0 0 1\n")


def visu_entries(slopes, offsets=None):
    """visu_pars of a 4 x 3, two-slice, two-echo axial series (frames echo fastest) with the
    given per-frame slopes: voxels 1 x 2 mm, slices 1.5 mm apart, first voxel at LPS (-2, -3, 0)."""
    entries = [
        ("VisuCoreFrameCount", "4"), ("VisuCoreDim", "2"),
        ("VisuCoreSize", "2", "4 3"), ("VisuCoreDimDesc", "2", "spatial spatial"),
        ("VisuCoreExtent", "2", "4 6"), ("VisuCoreFrameThickness", "1", "1"),
        ("VisuCoreOrientation", "4, 9", " ".join(["1 0 0 0 1 0 0 0 1"] * 4)),
        ("VisuCorePosition", "4, 3", "-2 -3 0 -2 -3 0 -2 -3 1.5 -2 -3 1.5"),
        ("VisuCoreWordType", "_16BIT_SGN_INT"), ("VisuCoreByteOrder", "littleEndian"),
        ("VisuFGOrderDescDim", "2"),
        ("VisuFGOrderDesc", "2", "(2, <FG_ECHO>, <>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)"),
        ("VisuCoreDataSlope", "4", " ".join(str(v) for v in slopes)),
    ]
    if offsets:
        entries.append(("VisuCoreDataOffs", "4", " ".join(str(v) for v in offsets)))
    return entries


# The RAS affine the entries above give, in mm.
VISU_AFFINE = np.array([[-1, 0, 0, 2], [0, -2, 0, 3], [0, 0, 1.5, 0], [0, 0, 0, 1]], float)


def physical(series, slopes, offsets):
    """Physical values as x, y, slice, echo: 2dseq frame echo + 2 * slice, scaled."""
    raw = np.frombuffer(series.seq, dtype=series.dtype).reshape(2, 2, 3, 4).astype(float)
    out = np.empty((4, 3, 2, 2))
    for s in range(2):
        for e in range(2):
            f = e + 2 * s
            out[:, :, s, e] = raw[s, e].T * slopes[f] + offsets[f]
    return out


def check_with_readers(test, path, orientation_known=True):
    """nifti_tool and mrinfo open the file without a warning (each only when installed). A file
    whose codes say the orientation is unknown gets mrinfo's one note that it makes one up."""
    if shutil.which("nifti_tool"):
        r = subprocess.run(["nifti_tool", "-check_hdr", "-infiles", path],
                           capture_output=True, text=True)
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertIn("header IS GOOD", r.stdout + r.stderr)
        test.assertNotIn("WARNING", (r.stdout + r.stderr).upper())
    if shutil.which("mrinfo"):
        r = subprocess.run(["mrinfo", path], capture_output=True, text=True)
        made_up = "transform matrix contains invalid entries - resetting to sane defaults"
        lines = [line for line in r.stderr.splitlines()
                 if orientation_known or made_up not in line]
        test.assertEqual((r.returncode, lines), (0, []))


class Nifti(TempCase):
    def test_table(self):
        shared, differing = [2.5] * 4, [1, 2, 3, 4]
        cases = [
            # name, options, output, slopes, offsets, expected files (name, shape, stored dtype)
            ("one slope: stored int16 + scl_slope", ["--no-scale"], "a.nii", shared, [1] * 4,
             [("a.nii", (4, 3, 2, 2), np.int16)], 1),
            ("slopes differ: float32", ["--no-scale"], "b.nii", differing, None,
             [("b.nii", (4, 3, 2, 2), np.float32)], 1),
            ("--x10 scales the whole affine", ["--x10"], "c.nii.gz", shared, None,
             [("c.nii.gz", (4, 3, 2, 2), np.int16)], 10),
            ("millimetres by default", [], "e.nii", shared, None,
             [("e.nii", (4, 3, 2, 2), np.int16)], 1),
            ("--x10 with --split: every file says so", ["--x10", "--split"], "f.nii", shared,
             None, [("f1.nii", (4, 3, 2), np.int16), ("f2.nii", (4, 3, 2), np.int16)], 10),
            ("--split: one 3D file per echo", ["--split", "--no-scale"], "d.nii", differing, None,
             [("d1.nii", (4, 3, 2), np.float32), ("d2.nii", (4, 3, 2), np.float32)], 1),
        ]
        for name, options, output, slopes, offsets, files, scale in cases:
            with self.subTest(name):
                series = Series(volumes=2, visu_pars=visu_entries(slopes, offsets))
                series.write(os.path.join(self.out, "series-" + output.split(".")[0]))
                out = os.path.join(self.out, output)
                code, stdout, stderr = run(*options, series.root, out)
                paths = [os.path.join(self.out, f[0]) for f in files]
                self.assertEqual((code, stdout, stderr), (0, paths, []))
                want = physical(series, slopes, offsets or [0] * 4)
                for (fname, shape, dtype), path in zip(files, paths):
                    img = nibabel.load(path)
                    self.assertEqual(img.shape, shape)
                    self.assertEqual(img.get_data_dtype().newbyteorder("="), np.dtype(dtype))
                    affine = VISU_AFFINE.copy()
                    affine[:3] *= scale
                    np.testing.assert_allclose(img.affine, affine, atol=1e-5)
                    np.testing.assert_allclose(img.header.get_zooms()[:3],
                                               np.array([1, 2, 1.5]) * scale, rtol=1e-6)
                    self.assertEqual((int(img.header["qform_code"]),
                                      int(img.header["sform_code"])), (1, 1))
                    # x10 is said in the sidecar and in descrip; millimetres need no word.
                    with open(re.sub(r"\.nii(\.gz)?$", ".json", path)) as f:
                        sidecar = json.load(f)
                    descrip = bytes(img.header["descrip"]).rstrip(b"\0").decode()
                    if scale == 10:
                        self.assertEqual(sidecar["VoxelSizeScaleFactor"], 10)
                        self.assertIn("x10", descrip)
                    else:
                        self.assertNotIn("VoxelSizeScaleFactor", sidecar)
                        self.assertNotIn("x10", descrip)
                    echo = int(fname[1]) - 1 if len(shape) == 3 else None
                    expected = want if echo is None else want[..., echo]
                    np.testing.assert_allclose(img.get_fdata(), expected, rtol=1e-6)
                    check_with_readers(self, path)

    def test_without_visu_pars_voxel_sizes_only_and_one_notice(self):
        series = Series(volumes=2).write(os.path.join(self.out, "old"))
        out = os.path.join(self.out, "old.nii")
        code, stdout, stderr = run(series.root, out)
        self.assertEqual((code, stdout, len(stderr)), (0, [out], 1))
        self.assertIn("orientation is unknown", stderr[0])
        img = nibabel.load(out)
        self.assertEqual(img.shape, (4, 3, 2, 2))
        np.testing.assert_allclose(img.header.get_zooms()[:3], zooms(series, 1), rtol=1e-6)
        self.assertEqual((int(img.header["qform_code"]), int(img.header["sform_code"])), (0, 0))
        np.testing.assert_array_equal(np.asarray(img.dataobj), series.voxels())
        check_with_readers(self, out, orientation_known=False)

    def test_large_stored_voxels_start_64_kib_in_small_ones_at_352(self):
        # 16 MiB of voxels and more are copied by the kernel at an aligned offset; readers
        # follow vox_offset, and the bytes between are zero.
        for x, offset in ((1024, 65536), (4, 352)):
            series = Series(x=x, y=1024 if x > 4 else 3, slices=8 if x > 4 else 2)
            series.write(os.path.join(self.out, "s%d" % x))
            out = os.path.join(self.out, "v%d.nii" % x)
            code, stdout, stderr = run(series.root, out)
            self.assertEqual((code, stdout), (0, [out]), stderr)
            with open(out, "rb") as f:
                head = f.read(offset)
            self.assertEqual(struct.unpack("<f", head[108:112])[0], float(offset))
            self.assertEqual(head[348:], bytes(offset - 348))
            self.assertEqual(os.path.getsize(out), offset + len(series.seq))
            img = nibabel.load(out)
            np.testing.assert_array_equal(np.asarray(img.dataobj), series.voxels()[..., 0])
            check_with_readers(self, out, orientation_known=False)

    def test_a_spectroscopic_series_is_refused_and_nothing_written(self):
        entries = [e if e[0] != "VisuCoreDimDesc" else (e[0], "2", "spectroscopic spatial")
                   for e in visu_entries([1] * 4)]
        series = Series(volumes=2, visu_pars=entries).write(os.path.join(self.out, "mrs"))
        code, stdout, stderr = run(series.root, os.path.join(self.out, "mrs.nii"))
        self.assertEqual((code, stdout, len(stderr)), (1, [], 1))
        self.assertTrue(stderr[0].startswith("Travic Error: visu_pars: "), stderr)
        self.assertEqual(sorted(os.listdir(self.out)), ["mrs"])

    def test_batch_keeps_the_chosen_extension(self):
        subject = os.path.join(self.out, "subject")
        os.makedirs(subject)
        open(os.path.join(subject, "subject"), "w").close()
        for n in ("1", "2"):
            Series(volumes=2, visu_pars=visu_entries([1] * 4)).write(os.path.join(subject, n))
        out = os.path.join(self.out, "rat.nii.gz")
        code, stdout, stderr = run("--batch", subject, out)
        names = [os.path.join(self.out, "rat%sx.nii.gz" % n) for n in ("1", "2")]
        self.assertEqual((code, stdout, stderr), (0, names, []))
        for path in names:
            self.assertEqual(nibabel.load(path).shape, (4, 3, 2, 2))


    def test_batch_goes_on_past_a_descriptive_value_that_does_not_read(self):
        subject = os.path.join(self.out, "subject")
        os.makedirs(subject)
        open(os.path.join(subject, "subject"), "w").close()
        for n, echo in (("1", "4 n/a"), ("2", "4")):
            Series(volumes=2, visu_pars=visu_entries([1] * 4) + [("VisuAcqEchoTime", echo)]
                   ).write(os.path.join(subject, n))
        out = os.path.join(self.out, "rat.nii")
        code, stdout, stderr = run("--batch", subject, out)
        names = [os.path.join(self.out, "rat%sx.nii" % n) for n in ("1", "2")]
        self.assertEqual((code, stdout, stderr), (0, names, [
            os.path.join(subject, "1", "pdata", "1") + ": "
            "Travic: VisuAcqEchoTime is not a number list ('4 n/a'); EchoTime is left out of "
            "the sidecar."]))
        with open(os.path.join(self.out, "rat1x.json")) as f:
            self.assertNotIn("EchoTime", json.load(f))
        with open(os.path.join(self.out, "rat2x.json")) as f:
            self.assertEqual(json.load(f)["EchoTime"], 0.004)

class NiftiCompanions(TempCase):
    """What lies beside a NIfTI-1 file: the sidecar, and FSL tables for a diffusion scan; and
    the compressed file as any gzip reader sees it."""

    ACQUISITION = [
        ("VisuManufacturer", "<Bruker BioSpin MRI GmbH>"), ("VisuStation", "<Biospec >"),
        ("VisuAcqImagingFrequency", "400.3"), ("VisuAcquisitionProtocol", "<T2_TurboRARE>"),
        ("VisuAcqRepetitionTime", "1", "2500"), ("VisuAcqEchoTime", "2", "11 33"),
        ("VisuAcqFlipAngle", "90"), ("VisuSubjectType", "Quadruped"),
    ]

    def test_compressed_output_is_the_plain_file_gzipped(self):
        series = Series(volumes=2, visu_pars=visu_entries([1] * 4)).write(
            os.path.join(self.out, "study", "7"))
        plain, packed = os.path.join(self.out, "a.nii"), os.path.join(self.out, "z.nii.gz")
        self.assertEqual(run(series.root, plain), (0, [plain], []))
        self.assertEqual(run(series.root, packed), (0, [packed], []))
        self.assertEqual(subprocess.run(["gzip", "-t", packed]).returncode, 0)
        with open(plain, "rb") as f, gzip.open(packed, "rb") as g:
            self.assertEqual(g.read(), f.read())
        self.assertEqual(nibabel.load(packed).shape, (4, 3, 2, 2))
        check_with_readers(self, packed)
        # The sidecar's stem drops the whole ".nii.gz".
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["a.json", "a.nii", "study", "z.json", "z.nii.gz"])

    def test_sidecar_keys_in_the_fields_units(self):
        series = Series(volumes=2, visu_pars=visu_entries([1] * 4) + self.ACQUISITION,
                        method_extra=[("Method", "<Bruker:RARE>")])
        series.write(os.path.join(self.out, "20240501_rat", "7"))
        out = os.path.join(self.out, "t2.nii")
        self.assertEqual(run(series.root, out), (0, [out], []))
        with open(os.path.join(self.out, "t2.json"), encoding="utf-8") as f:
            sidecar = json.load(f)
        self.assertEqual(sidecar, {
            "Manufacturer": "Bruker BioSpin MRI GmbH", "ManufacturersModelName": "Biospec",
            "MagneticFieldStrength": 9.402, "ImagingFrequency": 400.3,
            "ProtocolName": "T2_TurboRARE", "PulseSequenceName": "Bruker:RARE",
            "RepetitionTime": 2.5, "EchoTime": [0.011, 0.033], "FlipAngle": 90,
            "SliceThickness": 1, "SlicePackage": 1, "SubjectType": "Quadruped",
            "AnatomicalOrientation": "scanner", "StudyFolder": "20240501_rat", "ScanFolder": "7",
            "ConversionSoftware": "palomir-convert",
            "ConversionSoftwareVersion": sidecar.get("ConversionSoftwareVersion")})
        self.assertRegex(sidecar["ConversionSoftwareVersion"], r"^\d+\.\d+")

    def test_diffusion_tables_read_by_mrtrix(self):
        # Axial, volume 1 a b0, volume 2 a slice gradient: (0, 0, 1) in the image's axes.
        entries = [e if e[0] != "VisuFGOrderDesc" else
                   (e[0], "2", "(2, <FG_DIFFUSION>, <>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)")
                   for e in visu_entries([1] * 4)]
        method = [("PVM_DwEffBval", "2", "5.5 1000.25"), ("PVM_DwGradVec", "2, 3", "0 0 0 0 0 0.8"),
                  ("PVM_SPackArrGradOrient", "1, 3, 3", "1 0 0 0 1 0 0 0 1")]
        series = Series(volumes=2, visu_pars=entries, method_extra=method)
        series.write(os.path.join(self.out, "dwi"))
        out = os.path.join(self.out, "dwi.nii.gz")
        self.assertEqual(run(series.root, out), (0, [out], []))
        stem = os.path.join(self.out, "dwi")
        with open(stem + ".bval") as f:
            self.assertEqual(f.read(), "5.5 1000.25\n")
        with open(stem + ".bvec") as f:
            self.assertEqual(f.read(), "0 0\n0 0\n0 1\n")
        if shutil.which("mrinfo"):
            r = subprocess.run(["mrinfo", "-fslgrad", stem + ".bvec", stem + ".bval", "-dwgrad",
                                out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = [[float(v) for v in line.split()] for line in r.stdout.splitlines()]
            self.assertEqual(len(rows), 2)
            # b-values below its b=0 threshold (10) count as 0 in mrinfo.
            self.assertEqual(rows[0], [0, 0, 0, 0])
            # mrinfo turns the image-axis vector into scanner space: +-z for an axial series.
            np.testing.assert_allclose(np.abs(rows[1]), [0, 0, 1, 1000.25], atol=1e-6)


class Inputs(TempCase):
    """INPUT names one reconstruction; --batch takes a study. A fixture study: scan 1 with one
    reconstruction (4 voxels wide), scan 2 with two (pdata/1 6 wide, pdata/2 8 wide)."""

    def setUp(self):
        super().setUp()
        self.study = os.path.join(self.tmp, "studies", "study")
        Series(x=4).write(os.path.join(self.study, "1"))
        Series(x=6).write(os.path.join(self.study, "2"))
        other = Series(x=8).write(os.path.join(self.tmp, "other"))
        shutil.copytree(other.reco_folder, os.path.join(self.study, "2", "pdata", "2"))
        with open(os.path.join(self.study, "subject"), "w") as f:
            f.write(param_text([("SUBJECT_id", "<rat>")]))

    def candidates(self, given, folders):
        """The refusal: a line naming INPUT, the --list lines of the candidates, a hint; in a
        study folder, a last line that points to the forms that convert a whole study."""
        rows = ["\t".join([os.path.join(self.study, scan), reco]) for scan, reco in folders]
        hint = ["palomir-convert: name one of them as INPUT, for example " +
                os.path.join(self.study, folders[0][0], "pdata", folders[0][1])]
        if len(set(scan for scan, _ in folders)) > 1:
            hint.append("palomir-convert: or convert the whole study: palomir-convert --batch "
                        "%s OUTPUT (the first reconstruction of each scan), or palomir-convert "
                        "--bids DATASET %s (every one)" % (self.study, self.study))
        return (["palomir-convert: INPUT holds %d reconstructions, not one: %s"
                 % (len(folders), given)], rows, hint)

    def test_table(self):
        s = lambda *parts: os.path.join(self.study, *parts)
        out = os.path.join(self.out, "rat")
        # Studies two levels below a folder, as an archive keeps them by year.
        archive = os.path.join(self.tmp, "archive")
        for year in ("2024", "2025"):
            shutil.copytree(self.study, os.path.join(archive, year, "rat" + year))
        studies = os.path.dirname(self.study)
        cases = [
            # name, arguments, exit code, stdout, stderr (a list, or the refusal's candidates)
            ("missing scan", [s("99"), out], 2, [],
             ["palomir-convert: INPUT does not exist: " + s("99")]),
            ("missing reco", [s("2", "pdata", "9"), out], 2, [],
             ["palomir-convert: INPUT does not exist: " + s("2", "pdata", "9")]),
            ("study folder", [self.study, out], 2, [],
             [("1", "1"), ("2", "1"), ("2", "2")]),
            ("a file of the study folder", [s("subject"), out], 2, [],
             [("1", "1"), ("2", "1"), ("2", "2")]),
            ("scan with two reconstructions", [s("2"), out], 2, [], [("2", "1"), ("2", "2")]),
            ("its acqp", [s("2", "acqp"), out], 2, [], [("2", "1"), ("2", "2")]),
            ("a file inside one reconstruction", [s("2", "pdata", "2", "2dseq"), out], 0,
             [out + ".img"], []),
            ("its folder", [s("2", "pdata", "2"), out], 0, [out + ".img"], []),
            ("scan with one reconstruction", [s("1", "acqp"), out], 0, [out + ".img"], []),
            ("--batch on a scan folder", ["--batch", s("1"), out], 2, [],
             ["palomir-convert: SUBJECT is a scan folder, not a study: " + s("1") +
              "; give its study folder %s to --batch, or this scan as INPUT" % self.study]),
            ("--batch on a reconstruction", ["--batch", s("2", "pdata", "2"), out], 2, [],
             ["palomir-convert: SUBJECT is a reconstruction folder, not a study: " +
              s("2", "pdata", "2") + "; give its study folder %s to --batch, or this "
              "reconstruction as INPUT" % self.study]),
            ("--batch on a folder of studies", ["--batch", studies, out], 2, [],
             ["palomir-convert: SUBJECT is a folder of 1 study, not a study: " + studies +
              "; give one of them to --batch (study): palomir-convert --list --studies " +
              studies + " lists them"]),
            ("--batch two levels above the studies", ["--batch", archive, out], 2, [],
             ["palomir-convert: SUBJECT is a folder of 2 studies, not a study: " + archive +
              "; give one of them to --batch (2024/rat2024, 2025/rat2025): palomir-convert "
              "--list --studies " + archive + " lists them"]),
            ("a folder of studies as INPUT", [archive, out], 2, [],
             ["palomir-convert: INPUT is a folder of 2 studies, not one reconstruction: " +
              archive + "; palomir-convert --list --studies " + archive +
              " lists them, to give to --batch or --bids"]),
            ("--batch takes the first reconstruction of each scan", ["--batch", self.study, out],
             0, [out + "1x.img", out + "2x.img"], []),
        ]
        widths = {"a file inside one reconstruction": 8, "its folder": 8,
                  "scan with one reconstruction": 4}
        for name, args, code, stdout, stderr in cases:
            with self.subTest(name):
                for f in os.listdir(self.out):
                    os.remove(os.path.join(self.out, f))
                got = run(*args)
                if stderr and isinstance(stderr[0], tuple):
                    first, rows, hint = self.candidates(args[0], stderr)
                    self.assertEqual(got[:2], (code, stdout))
                    lines = got[2]
                    self.assertEqual(lines[:1] + lines[-len(hint):], first + hint)
                    self.assertEqual(lines[1].split("\t")[:2], ["SCAN", "RECO"])
                    self.assertEqual(["\t".join(r.split("\t")[:2])
                                      for r in lines[2:-len(hint)]], rows)
                else:
                    self.assertEqual(got, (code, stdout, stderr))
                written = sorted(os.listdir(self.out))
                self.assertEqual(written, sorted(
                    os.path.basename(p)[:-len(".img")] + e for p in stdout
                    for e in (".hdr", ".img")))
                if name in widths:
                    img = nibabel.AnalyzeImage.from_filename(out + ".hdr")
                    self.assertEqual(img.shape[0], widths[name])

    def test_a_batch_that_converts_nothing_fails_and_says_so(self):
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        Series(seq_volumes=0).write(os.path.join(self.tmp, "nothing", "1"))
        nothing = os.path.join(self.tmp, "nothing")
        cases = [
            ("no scan folders", empty, []),
            ("every series stops", nothing,
             [os.path.join(nothing, "1", "pdata", "1") +
              ": Travic Error: No slices to convert: 2dseq is empty."]),
        ]
        for name, subject, messages in cases:
            with self.subTest(name):
                self.assertEqual(run("--batch", subject, os.path.join(self.out, "rat")),
                                 (1, [], messages + [
                                     "palomir-convert: the batch converted no series in " +
                                     subject]))
                self.assertEqual(os.listdir(self.out), [])


class WithoutReco(TempCase):
    """A reconstruction with visu_pars and 2dseq but no reco (a computed map) converts to
    NIfTI-1 from visu_pars alone, as the same series with its reco does; Analyze, which is read
    by reco, is refused saying so; the listing, the batch and the plain run agree."""

    def setUp(self):
        super().setUp()
        # Scan 1 keeps its reco in pdata/1; pdata/2 is the same reconstruction without reco.
        self.study = os.path.join(self.tmp, "study")
        self.series = Series(volumes=2, visu_pars=visu_entries([2.5] * 4))
        self.series.write(os.path.join(self.study, "1"))
        self.with_reco = self.series.reco_folder
        self.without = os.path.join(self.study, "1", "pdata", "2")
        shutil.copytree(self.with_reco, self.without)
        os.remove(os.path.join(self.without, "reco"))

    def test_nifti_has_the_bytes_of_the_series_with_its_reco(self):
        for output, given in ((".nii", "folder"), (".nii.gz", "2dseq"), (".nii", "visu_pars")):
            with self.subTest(output=output, given=given):
                outs = []
                for folder, stem in ((self.with_reco, "reco"), (self.without, "visu")):
                    out = os.path.join(self.out, stem + "-" + given + output)
                    source = folder if given == "folder" else os.path.join(folder, given)
                    self.assertEqual(run(source, out), (0, [out], []))
                    outs.append(out)
                with open(outs[0], "rb") as a, open(outs[1], "rb") as b:
                    self.assertEqual(a.read(), b.read())
                img = nibabel.load(outs[1])
                self.assertEqual(img.shape, (4, 3, 2, 2))
                np.testing.assert_allclose(img.affine, VISU_AFFINE, atol=1e-5)
                self.assertEqual((int(img.header["qform_code"]),
                                  int(img.header["sform_code"])), (1, 1))
                np.testing.assert_allclose(img.get_fdata(),
                                           physical(self.series, [2.5] * 4, [0] * 4), rtol=1e-6)
                check_with_readers(self, outs[1])

    def test_acqp_and_method_are_not_needed(self):
        for name in ("acqp", "method"):
            os.remove(os.path.join(self.study, "1", name))
        out = os.path.join(self.out, "map.nii")
        self.assertEqual(run(self.without, out), (0, [out], []))
        np.testing.assert_allclose(nibabel.load(out).affine, VISU_AFFINE, atol=1e-5)

    def test_analyze_is_refused_saying_nifti_converts_it(self):
        out = os.path.join(self.out, "map.img")
        self.assertEqual(run(self.without, out), (1, [], [
            "Travic Error: The reconstruction in " + self.without + "/ has no reco file, which "
            "Analyze output is read by; Palomir converts it to NIfTI-1 from its "
            "visu_pars: choose a .nii or .nii.gz output."]))
        self.assertEqual(os.listdir(self.out), [])

    def test_the_listing_says_what_the_run_does(self):
        # A 2dseq with neither reco nor visu_pars converts to nothing, and the listing says so.
        bare = Series().write(os.path.join(self.study, "2"))
        os.remove(os.path.join(bare.reco_folder, "reco"))
        code, stdout, stderr = run("--list", self.study)
        self.assertEqual((code, stderr), (0, []))
        rows = [line.split("\t") for line in stdout[1:]]
        self.assertEqual([(r[1], r[8], r[14]) for r in rows],
                         [("1", "yes", ""), ("2", "yes", ""), ("1", "no", "no reco or visu_pars")])
        out = os.path.join(self.out, "bare.nii")
        self.assertEqual(run(bare.reco_folder, out), (1, [], [
            "Travic error: Unable to find the file named 'reco' in the path " +
            bare.reco_folder + "/"]))
        # Scan 1 now holds two reconstructions that convert: naming the scan is a guess.
        code, _, stderr = run(os.path.join(self.study, "1"), out)
        self.assertEqual(code, 2)
        self.assertIn("INPUT holds 2 reconstructions, not one", stderr[0])

    def test_batch_converts_it_to_nifti_and_names_it_refusing_analyze(self):
        # Scan 2's only reconstruction has no reco.
        second = os.path.join(self.study, "2")
        shutil.copytree(self.without, os.path.join(second, "pdata", "1"))
        stem = os.path.join(self.out, "rat")
        code, stdout, stderr = run("--batch", self.study, stem + ".nii")
        self.assertEqual((code, stdout, stderr), (0, [stem + "1x.nii", stem + "2x.nii"], []))
        code, stdout, stderr = run("--batch", self.study, stem)
        self.assertEqual((code, stdout), (1, [stem + "1x.img"]))
        self.assertEqual(stderr, [
            os.path.join(second, "pdata", "1") + ": Travic Error: The reconstruction in " +
            os.path.join(second, "pdata", "1") + "/ has no reco file, which Analyze output is "
            "read by; Palomir converts it to NIfTI-1 from its visu_pars: choose a .nii or "
            ".nii.gz output."])


class Names(TempCase):
    """The OUTPUT name: the format whatever the case, other dots kept, '-' refused, and the
    sidecar that a .nii and a .nii.gz of one name share."""

    def test_table(self):
        series = Series(volumes=2, visu_pars=visu_entries([1] * 4)).write(
            os.path.join(self.tmp, "s"))
        o = lambda name: os.path.join(self.out, name)
        cases = [
            # OUTPUT, exit code, images printed, files in the folder afterwards
            ("out.NII", 0, ["out.nii"], ["out.json", "out.nii"]),
            ("out.nii.GZ", 0, ["out.nii.gz"], ["out.json", "out.nii.gz"]),
            ("rat.HDR", 0, ["rat.img"], ["rat.hdr", "rat.img"]),
            ("lb_140721.Bq1_1", 0, ["lb_140721.Bq1_1.img"],
             ["lb_140721.Bq1_1.hdr", "lb_140721.Bq1_1.img"]),
            ("rat.v2.img", 0, ["rat.v2.img"], ["rat.v2.hdr", "rat.v2.img"]),
            ("rat.", 0, ["rat.img"], ["rat.hdr", "rat.img"]),
        ]
        for output, code, images, files in cases:
            with self.subTest(output):
                for f in os.listdir(self.out):
                    os.remove(os.path.join(self.out, f))
                got = run(series.root, o(output))
                self.assertEqual(got, (code, [o(i) for i in images], []))
                self.assertEqual(sorted(os.listdir(self.out)), files)
                if images[0].endswith(".gz"):
                    with open(o(images[0]), "rb") as f:
                        self.assertEqual(f.read(2), b"\x1f\x8b")
                # NIfTI-1 for either case of the extension: nibabel reads it as such.
                self.assertEqual(isinstance(nibabel.load(o(images[0])), nibabel.Nifti1Image),
                                 ".nii" in images[0])

    def test_dash_is_refused(self):
        series = Series().write(os.path.join(self.tmp, "s"))
        with tempfile.TemporaryDirectory() as cwd:
            r = subprocess.run([CONVERT, series.root, "-"], capture_output=True, text=True,
                               cwd=cwd, timeout=60)
            self.assertEqual((r.returncode, r.stdout, r.stderr.splitlines()), (2, "", [
                "palomir-convert: OUTPUT '-' is not standard output: give a file name"]))
            self.assertEqual(os.listdir(cwd), [])

    def test_nii_and_nii_gz_of_one_name_meet_at_their_sidecar(self):
        series = Series(volumes=2, visu_pars=visu_entries([1] * 4)).write(
            os.path.join(self.tmp, "s"))
        first = os.path.join(self.out, "rat.nii")
        self.assertEqual(run(series.root, first), (0, [first], []))
        self.assertEqual(run(series.root, first + ".gz"), (1, [], [
            "A sidecar exists named " + os.path.join(self.out, "rat.json") +
            "; the .nii and .nii.gz files of one name share it: give another OUTPUT, or remove "
            "the old files."]))
        self.assertEqual(sorted(os.listdir(self.out)), ["rat.json", "rat.nii"])


class InterruptedSplit(TempCase):
    def test_sigint_keeps_whole_pairs_and_says_how_far(self):
        # 20000 volumes of one 16 x 16 slice: long enough, as 40000 files, to be caught midway.
        volumes = 20000
        series = Series(x=16, y=16, slices=1, volumes=volumes)
        series.seq = bytes(16 * 16 * 2 * volumes)
        series.write(os.path.join(self.tmp, "many"))
        out = os.path.join(self.out, "v")
        p = subprocess.Popen([CONVERT, "--split", series.root, out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        sent = False
        deadline = time.monotonic() + 60
        while p.poll() is None and not sent and time.monotonic() < deadline:
            if os.path.exists(out + "3.hdr"):
                p.send_signal(signal.SIGINT)
                sent = True
            time.sleep(0.0005)
        stdout, stderr = p.communicate(timeout=60)
        self.assertTrue(sent, "the run ended before it could be interrupted")
        self.assertEqual(p.returncode, 128 + signal.SIGINT)
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, lines)
        m = re.fullmatch(r"Travic: The run ended after (\d+) of %d volumes; the complete pairs "
                         r"end with (.*)\." % volumes, lines[0])
        self.assertIsNotNone(m, lines[0])
        done = int(m.group(1))
        self.assertTrue(3 <= done < volumes, done)
        self.assertEqual(m.group(2), out + "%d.img" % done)
        images = [out + "%d.img" % v for v in range(1, done + 1)]
        self.assertEqual(stdout.splitlines(), images)
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted(os.path.basename(i)[:-len(".img")] + e for i in images
                                for e in (".hdr", ".img")))


class CommandLine(unittest.TestCase):
    def test_usage(self):
        # A usage error is its problem and where to look, never the whole text.
        cases = [
            ([], 2, "missing operand"), (["only-one"], 2, "missing operand"),
            (["a", "b", "c"], 2, "too many operands"), (["--bogus", "a", "b"], 2,
                                                        "unknown option --bogus"),
            (["--x10", "--no-scale", "a", "b"], 2, "--x10 and --no-scale do not go together"),
            (["--json", "a", "b"], 2, "--json goes with --list"),
            (["--help"], 0, None), (["--version"], 0, None),
            # Every combination rule, and which one speaks when several refuse: the first.
            (["--list", "--batch", "--bids", "a"], 2, "--list and --batch do not go together"),
            (["--list", "--bids", "a", "b"], 2, "--batch, --list, --bids, --bids-index and "
                                                "--bids-print-map do not go together"),
            (["--bids-map", "m", "--task", "1", "a", "b"], 2,
             "--bids-map, --bids-participants, --bids-subject and --bids-session go with --bids"),
            (["--bids-participants", "p", "a", "b"], 2,
             "--bids-map, --bids-participants, --bids-subject and --bids-session go with --bids"),
            (["--bids-print-map", "x"], 2, "too many operands"),
            (["--bids-index"], 2, "missing operand"), (["--bids-index", "a", "b"], 2,
                                                       "too many operands"),
            (["--task", "1", "--json", "a", "b"], 2, "--task-list and --task go with --bids"),
            (["--bids", "--task", "1", "--split", "d", "s"], 2, "--task needs --task-list"),
            (["--bids", "--task-list", "f", "d"], 2, "--task-list needs --task"),
            (["--bids", "--task-list", "f", "--task", "1"], 2, "missing operand"),
            (["--bids", "--task-list", "f", "--task", "1", "--bids-subject", "x", "d", "s"], 2,
             "--task-list takes DATASET alone: its study comes from the list"),
            (["--bids", "--task-list", "f", "--task", "1", "--bids-session", "x", "d"], 2,
             "--bids-subject and --bids-session do not go with --task-list"),
            (["--studies", "--json", "a"], 2, "--json goes with --list"),
            (["--studies", "a"], 2, "--studies goes with --list"),
            (["--list", "--studies", "--json", "a"], 2, "--json does not go with --studies"),
            (["--list", "--studies"], 2, "missing operand"),
            (["--bids"], 2, "missing operand"), (["--bids", "--split", "d"], 2, "missing STUDY"),
            (["--bids", "--split", "d", "s"], 2, "--split does not go with --bids"),
            (["--bids", "--bids-subject", "x", "d", "s", "t"], 2,
             "--bids-subject and --bids-session take one STUDY"),
            (["--x10", "--no-scale", "a"], 2, "missing operand"),
            (["--orient", "frontal", "a", "b"], 2,
             "--orient takes scanner or animal, not 'frontal'"),
            (["a", "b", "--orient"], 2, "--orient needs a value"),
        ]
        for args, expected, problem in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual(code, expected)
                if expected == 2:
                    self.assertEqual(stderr, ["palomir-convert: " + problem,
                                              "Try 'palomir-convert --help'."])
                    self.assertEqual(stdout, [])
                else:
                    self.assertEqual(stderr, [])
                    self.assertTrue(stdout)
        self.assertTrue(run("--help")[1][0].startswith("Usage: palomir-convert"))

    def test_the_readmes_usage_block_is_the_help_text(self):
        readme = os.path.join(os.path.dirname(os.path.dirname(EXAMPLES)), "README.md")
        with open(readme) as f:
            text = f.read()
        block = text.split("## Command-line usage\n\n```\n", 1)[1].split("```\n", 1)[0]
        help_lines = run("--help")[1]
        lines = block.splitlines()
        # The README shows the help's own lines, in its order (the help adds its description).
        at = 0
        for line in lines:
            self.assertIn(line, help_lines[at:], "README line not in --help: %r" % line)
            at = help_lines.index(line, at) + 1

    def test_paths_that_cannot_work_are_one_line_usage_errors(self):
        with tempfile.TemporaryDirectory(prefix="palomir-cli-") as tmp:
            series = Series().write(os.path.join(tmp, "s"))
            missing = os.path.join(tmp, "no", "such")
            locked = os.path.join(tmp, "locked")
            os.makedirs(locked, mode=0o555)
            cases = [
                (["", os.path.join(tmp, "x")], "palomir-convert: INPUT is empty"),
                ([series.root, ""], "palomir-convert: OUTPUT is empty"),
                ([series.root, os.path.join(missing, "x")],
                 "palomir-convert: the folder of OUTPUT does not exist: " + missing + "/"),
                (["--batch", tmp, os.path.join(missing, "x")],
                 "palomir-convert: the folder of OUTPUT does not exist: " + missing + "/"),
                (["--batch", "/no/such/subject", os.path.join(tmp, "x")],
                 "palomir-convert: SUBJECT does not exist: /no/such/subject"),
            ]
            if os.geteuid() != 0:  # root may write anywhere
                cases.append(([series.root, os.path.join(locked, "x")],
                              "palomir-convert: the folder of OUTPUT cannot be written: " +
                              locked + "/: Permission denied"))
            for args, line in cases:
                with self.subTest(args=args):
                    self.assertEqual(run(*args), (2, [], [line]))
            self.assertEqual(os.listdir(locked), [])
        self.assertRegex(run("--version")[1][0], r"^palomir-convert \d+\.\d+")


if __name__ == "__main__":
    CONVERT = os.path.abspath(sys.argv.pop(1))
    EXAMPLES = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
