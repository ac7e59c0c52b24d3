#!/usr/bin/env python3
"""Studies read from zip archives as a user runs them: the same files and messages as from the
folder in every command, and hostile archives refused with a message and nothing written.

Usage: zip_test.py PATH-TO-palomir-convert PATH-TO-examples/series [unittest options]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

CONVERT = None
EXAMPLES = None


def run(*args):
    p = subprocess.run([CONVERT, *args], capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def zip_folder(folder, dest, method, top, zip64=False):
    """folder's tree inside dest under top/ ("" for the zip's top level), folders as entries;
    zip64 gives every file member the zip64 sizes of an archive past 4 GiB."""
    with zipfile.ZipFile(dest, "w", method) as z:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            rel = os.path.relpath(root, folder).replace(os.sep, "/")
            inner = "/".join(p for p in (top, "" if rel == "." else rel) if p)
            if inner:
                z.write(root, inner + "/")
            for name in sorted(files):
                member = (inner + "/" if inner else "") + name
                if zip64:
                    with z.open(member, "w", force_zip64=True) as w, \
                            open(os.path.join(root, name), "rb") as r:
                        w.write(r.read())
                else:
                    z.write(os.path.join(root, name), member)


def tree(folder):
    """Every file below folder with its bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class Zipped(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-zip-")
        self.study = os.path.join(self.tmp, "study")
        shutil.copytree(EXAMPLES, self.study)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def compare(self, folder_args, zip_args, zip_root, out_name="out"):
        """Runs both argument lists (OUT in them is a fresh output folder) and compares files,
        exit status and messages, the zip's root written as the study folder."""
        results = []
        for args, root in ((folder_args, self.study), (zip_args, zip_root)):
            out = os.path.join(self.tmp, out_name)
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            code, stdout, stderr = run(*[a.replace("OUT", out) for a in args])
            name = lambda b: b.replace(root.encode(), b"STUDY")
            results.append((code, name(stdout), name(stderr), tree(out)))
        self.assertEqual(results[0], results[1])
        return results[0]

    def test_every_command_gives_the_folders_files_and_messages(self):
        forms = [
            ("single nii", ["IN/1", "OUT/a.nii"]),
            ("single analyze of a file", ["IN/2/pdata/1/2dseq", "OUT/b"]),
            ("split nii.gz", ["--split", "IN/2", "OUT/c.nii.gz"]),
            ("batch", ["--batch", "IN", "OUT/s.nii"]),
            ("batch of the subject file", ["--batch", "IN/subject", "OUT/s"]),
            ("bids", ["--bids", "OUT/ds", "IN"]),
            ("list", ["--list", "IN"]),
            ("list json", ["--list", "--json", "IN"]),
        ]
        for method, zip64 in ((zipfile.ZIP_STORED, False), (zipfile.ZIP_DEFLATED, False),
                              (zipfile.ZIP_DEFLATED, True)):
            archive = os.path.join(self.tmp, "study-%d-%d.zip" % (method, zip64))
            zip_folder(self.study, archive, method, "study", zip64)
            root = os.path.join(archive, "study")
            for label, args in forms:
                with self.subTest(method=method, zip64=zip64, form=label):
                    code, _, _, files = self.compare(
                        [a.replace("IN", self.study) for a in args],
                        [a.replace("IN", root) for a in args], root)
                    self.assertEqual(code, 0)
                    if not label.startswith("list"):
                        self.assertTrue(files)

    def test_the_only_top_folder_may_be_left_out_and_a_top_level_study_reads_too(self):
        nested = os.path.join(self.tmp, "nested.zip")
        flat = os.path.join(self.tmp, "flat.PvDatasets")
        zip_folder(self.study, nested, zipfile.ZIP_DEFLATED, "study")
        zip_folder(self.study, flat, zipfile.ZIP_STORED, "")
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        self.assertEqual(run(os.path.join(self.study, "1"), os.path.join(out, "a.img"))[0], 0)
        for path in (os.path.join(nested, "1"), os.path.join(flat, "1", "pdata", "1")):
            with self.subTest(path=path):
                code, _, stderr = run(path, os.path.join(out, "z.img"))
                self.assertEqual((code, stderr), (0, b""))
                for ext in (".img", ".hdr"):
                    with open(os.path.join(out, "a" + ext), "rb") as a, \
                            open(os.path.join(out, "z" + ext), "rb") as z:
                        self.assertEqual(a.read(), z.read())
                os.remove(os.path.join(out, "z.img"))
                os.remove(os.path.join(out, "z.hdr"))

    def test_an_archive_of_many_studies_lists_each(self):
        shutil.copytree(self.study, os.path.join(self.tmp, "lab", "rat1"))
        shutil.copytree(self.study, os.path.join(self.tmp, "lab", "group", "rat2"))
        archive = os.path.join(self.tmp, "lab.zip")
        zip_folder(os.path.join(self.tmp, "lab"), archive, zipfile.ZIP_DEFLATED, "")
        code, stdout, stderr = run("--list", "--studies", archive)
        self.assertEqual((code, stderr), (0, b""))
        self.assertEqual(stdout.decode().splitlines(),
                         [os.path.join(archive, "group", "rat2"), os.path.join(archive, "rat1")])
        # A line is a study that --bids takes.
        out = os.path.join(self.tmp, "ds")
        code, _, stderr = run("--bids", out, stdout.decode().splitlines()[0])
        self.assertEqual((code, stderr), (0, b""))

    def test_zip_files_in_a_folder_of_studies_are_listed_as_folders(self):
        lab = os.path.join(self.tmp, "lab")
        shutil.copytree(self.study, os.path.join(lab, "rat1"))
        zip_folder(self.study, os.path.join(lab, "rat10.zip"), zipfile.ZIP_STORED, "rat10")
        zip_folder(self.study, os.path.join(lab, "rat2.PvDatasets"), zipfile.ZIP_DEFLATED, "")
        expected = [os.path.join(lab, "rat1"), os.path.join(lab, "rat2.PvDatasets"),
                    os.path.join(lab, "rat10.zip", "rat10")]
        code, stdout, stderr = run("--list", "--studies", lab)
        self.assertEqual((code, stderr, stdout.decode().splitlines()), (0, b"", expected))
        # One that cannot be read is left out with its reason; the rest are still listed.
        with open(os.path.join(lab, "rat3.zip"), "wb") as f:
            f.write(b"PK\x03\x04 cut short")
        code, stdout, stderr = run("--list", "--studies", lab)
        self.assertEqual((code, stdout.decode().splitlines()), (1, expected))
        self.assertIn(b"rat3.zip", stderr)
        self.assertIn(b"its studies are not listed", stderr)


def patch(data, offset, fmt, value):
    return data[:offset] + struct.pack(fmt, value) + data[offset + struct.calcsize(fmt):]


def headers(data, name):
    """Offsets of the local and central headers of the member called name."""
    raw = name.encode()
    local = next(i for i in range(len(data)) if data.startswith(b"PK\x03\x04", i)
                 and data[i + 30:i + 30 + len(raw)] == raw)
    central = next(i for i in range(len(data)) if data.startswith(b"PK\x01\x02", i)
                   and data[i + 46:i + 46 + len(raw)] == raw)
    return local, central


class Hostile(unittest.TestCase):
    """Each archive below is refused: a message naming what is wrong, exit as for the same fault
    in a folder, and no file written."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-zip-hostile-")
        self.study = os.path.join(self.tmp, "study")
        shutil.copytree(EXAMPLES, self.study)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def base_zip(self, method=zipfile.ZIP_STORED, extra=()):
        path = os.path.join(self.tmp, "bad.zip")
        zip_folder(self.study, path, method, "study")
        with zipfile.ZipFile(path, "a") as z:
            for name, data, attr in extra:
                info = zipfile.ZipInfo(name)
                if attr is not None:
                    info.create_system = 3
                    info.external_attr = attr << 16
                z.writestr(info, data)
        with open(path, "rb") as f:
            return path, f.read()

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def cases(self):
        member = "study/2/pdata/1/2dseq"
        yield "dot dot", self.base_zip(extra=[("study/../../evil", b"x", None)])[0], \
            "leaves the archive"
        yield "absolute", self.base_zip(extra=[("/etc/evil", b"x", None)])[0], "absolute name"
        yield "backslash", self.base_zip(extra=[("study\\evil", b"x", None)])[0], "backslash"
        yield "drive", self.base_zip(extra=[("C:/evil", b"x", None)])[0], "drive"
        yield "link", self.base_zip(extra=[("study/1/pdata/1/link", b"/etc/passwd",
                                            0o120777)])[0], "is a link"
        yield "twice", self.base_zip(extra=[("study/1/acqp", b"##TITLE=x\n", None)])[0], \
            "twice"
        # The directory's packed size differs from the member's own header.
        path, data = self.base_zip()
        local, central = headers(data, member)
        self.write(path, patch(data, central + 20, "<I", 7))
        yield "sizes lie", path, "local header"
        # A stored member whose range runs past the end of the file.
        path, data = self.base_zip()
        local, central = headers(data, member)
        for at in (local + 18, local + 22, central + 20, central + 24):
            data = patch(data, at, "<I", 1 << 30)
        self.write(path, data)
        yield "past the end", path, "past the end"
        # A deflated 2dseq that inflates to far more than its directory (and the series) say.
        seq = os.path.join(self.study, "2", "pdata", "1", "2dseq")
        size = os.path.getsize(seq)
        with open(seq, "ab") as f:
            f.write(bytes(64 << 20))
        path, data = self.base_zip(zipfile.ZIP_DEFLATED)
        with open(seq, "rb+") as f:
            f.truncate(size)
        local, central = headers(data, member)
        data = patch(data, local + 22, "<I", size)
        data = patch(data, central + 24, "<I", size)
        self.write(path, data)
        yield "bomb", path, "more than its size"
        # Cut short: the directory at the end is gone.
        path, data = self.base_zip()
        self.write(path, data[:len(data) // 2])
        yield "truncated", path, "cut short"

    def test_hostile_archives_are_refused_with_nothing_written(self):
        for label, path, fragment in self.cases():
            for form in (["IN/2", "OUT/a.nii"], ["--batch", "IN", "OUT/s.nii"],
                         ["--bids", "OUT/ds", "IN"]):
                with self.subTest(case=label, form=form[0]):
                    out = os.path.join(self.tmp, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.mkdir(out)
                    args = [a.replace("IN", os.path.join(path, "study")).replace("OUT", out)
                            for a in form]
                    code, stdout, stderr = run(*args)
                    self.assertIn(fragment, (stdout + stderr).decode(), label)
                    self.assertNotEqual(code, 0)
                    written = [os.path.relpath(os.path.join(r, n), out)
                               for r, _, names in os.walk(out) for n in names]
                    if label == "bomb":
                        # Found while reading scan 2: what came before it stays, as when a
                        # file on disk fails, and nothing of scan 2 is written.
                        self.assertEqual([w for w in written if "dwi" in w or "s2x" in w
                                          or w.startswith("a.")], [])
                    else:
                        self.assertEqual(written, [])

    def test_a_2dseq_member_shorter_than_its_header_says_fails_as_on_disk(self):
        seq = os.path.join(self.study, "1", "pdata", "1", "2dseq")
        with open(seq, "rb+") as f:
            f.truncate(os.path.getsize(seq) // 2)
        for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            with self.subTest(method=method):
                archive = os.path.join(self.tmp, "short.zip")
                zip_folder(self.study, archive, method, "study")
                results = []
                for root in (self.study, os.path.join(archive, "study")):
                    out = os.path.join(self.tmp, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.mkdir(out)
                    code, _, stderr = run(os.path.join(root, "1"), os.path.join(out, "a.nii"))
                    results.append((code, stderr.replace(root.encode(), b"STUDY"),
                                    os.listdir(out)))
                self.assertEqual(results[0], results[1])
                self.assertNotEqual(results[0][0], 0)
                self.assertEqual(results[0][2], [])


if __name__ == "__main__":
    CONVERT = os.path.abspath(sys.argv[1])
    EXAMPLES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
