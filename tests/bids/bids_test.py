#!/usr/bin/env python3
"""palomir-convert --bids as a researcher meets it: whole studies in, a BIDS dataset out, checked
by the community's validator (bids-validator, run by Node) and read back with nibabel.

Usage: bids_test.py PATH-TO-palomir-convert PATH-TO-bids-validator BUILT-IN-MAP [unittest options]

Every case writes its own small studies (subject file, scan folders with acqp, method and
pdata/N/visu_pars + 2dseq) into a temporary folder: one series of every kind the built-in map
places, and one of every reason a series is left out.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import nibabel
import numpy as np

CONVERT = VALIDATOR = BUILT_IN_MAP = None  # set from argv

# Warnings the validator may still give on the integration dataset, each with why it is right.
ACCEPTED_WARNINGS = {
    # The fixture subjects were not scanned with the same protocols: a real difference.
    "INCONSISTENT_SUBJECTS": "the subjects have different series",
    # One subject comes back for a second session, the other does not.
    "MISSING_SESSION": "sub-M7 has no week-2 study",
    # The scanner does not record the dataset's authors; only the researcher can add them.
    "NO_AUTHORS": "ParaVision records no authors",
    # Recommended ASL keys ParaVision's FAIR does not record: no vascular crushing setting, no
    # sequence description beyond its name, no acquisition voxel size before reconstruction.
    "VASCULAR_CRUSHING_MUST_DEFINE": "no crushing setting recorded",
    "PULSE_SEQUENCE_DETAILS_MISSING": "the sequence is known by its name alone",
    "ACQUISITION_VOXELSIZE_MISSING": "not derived rather than guessed",
}


def param_file(entries, origin="Bruker BioSpin MRI GmbH"):
    """Scanner text form: (key, value) gives ##$key=value, (key, shape, values) an array."""
    lines = ["##TITLE=Parameter List, ParaVision 7.0.0", "##JCAMPDX=4.24",
             "##ORIGIN=" + origin]
    for entry in entries:
        if len(entry) == 2:
            lines.append("##$%s=%s" % entry)
        else:
            lines.append("##$%s=( %s )" % entry[:2])
            lines.append(entry[2])
    lines.append("##END=")
    return "\n".join(lines) + "\n"


def visu_pars(protocol, method, groups=(), te=10.0, tr=2000.0, echo_times=None, units=None,
              manufacturer=True, spectroscopic=False, sequence="SpinEcho",
              date="<2024-05-06T10:11:12,123+0200>", scan_time=96000, uids=None, slices=2,
              orientations=None, epi=False, extra=()):
    """A 16 x 12 voxel axial stack of 2 slices (1 x 2 mm voxels, 1.5 mm apart) or one; groups
    are (count, kind) or (count, kind, the visu_pars key it gives values to) frame groups after
    the slices (echoes, repetitions, diffusion experiments); orientations, one VisuCoreOrientation
    a slice, turn them."""
    volumes = 1
    for g in groups:
        volumes *= g[0]
    frames = slices * volumes
    deps = ["(<VisuCoreOrientation>, 0)", "(<VisuCorePosition>, 0)"]
    order = "(%d, <FG_SLICE>, <>, 0, 2)" % slices
    for g in groups:
        if len(g) == 3:
            order += " (%d, <%s>, <>, %d, 1)" % (g[0], g[1], len(deps))
            deps.append("(<%s>, 0)" % g[2])
        else:
            order += " (%d, <%s>, <>, %d, 0)" % (g[0], g[1], len(deps))
    orientations = orientations or ["1 0 0 0 1 0 0 0 1"] * slices
    entries = [
        ("VisuCoreFrameCount", str(frames)), ("VisuCoreDim", "2"),
        ("VisuCoreSize", "2", "16 12"),
        ("VisuCoreDimDesc", "2", "spectroscopic spatial" if spectroscopic else "spatial spatial"),
        ("VisuCoreExtent", "2", "16 24"), ("VisuCoreFrameThickness", "1", "1"),
        ("VisuCoreOrientation", "%d, 9" % slices, " ".join(orientations)),
        ("VisuCorePosition", "%d, 3" % slices, " ".join("-2 -3 %g" % (1.5 * k)
                                                         for k in range(slices))),
        ("VisuCoreWordType", "_16BIT_SGN_INT"), ("VisuCoreByteOrder", "littleEndian"),
        ("VisuCoreDataSlope", str(frames), " ".join(["1"] * frames)),
        ("VisuFGOrderDescDim", str(1 + len(groups))),
        ("VisuFGOrderDesc", str(1 + len(groups)), order),
        ("VisuGroupDepVals", str(len(deps)), " ".join(deps)),
        ("VisuSubjectType", "Quadruped"), ("VisuSubjectPosition", "Head_Prone"),
        ("VisuStation", "<BioSpec 94/20>"),
        ("VisuAcqImagingFrequency", "400.3"),
        ("VisuAcquisitionProtocol", "<%s>" % protocol),
        ("VisuAcqSequenceName", "<%s>" % method),
        ("VisuAcqEchoSequenceType", sequence),
        ("VisuAcqGradEncoding", "2", "read_enc phase_enc"),
        ("VisuAcqIsEpiSequence", "Yes" if epi else "No"),
        ("VisuAcqEchoTime", str(len(echo_times or [te])),
         " ".join("%g" % t for t in (echo_times or [te]))),
        ("VisuAcqRepetitionTime", "1", "%g" % tr),
        ("VisuAcqFlipAngle", "30"),
        ("VisuAcqScanTime", "%g" % scan_time),
        ("VisuAcqDate", date),
    ]
    if manufacturer:
        entries += [("VisuManufacturer", "<Bruker BioSpin MRI GmbH>"),
                    ("VisuAcqSoftwareVersion", "<7.0.0>")]
    if units:
        entries.append(("VisuCoreDataUnits", "1, 65", "<%s>" % units))
    if uids:  # (VisuStudyUid, VisuUid)
        entries += [("VisuStudyUid", "<%s>" % uids[0]), ("VisuUid", "<%s>" % uids[1])]
    return param_file(entries + list(extra)), frames


DIFFUSION_METHOD = [
    ("PVM_DwEffBval", "3", "5 1000 1000"),
    ("PVM_DwGradVec", "3, 3", "0 0 0 1 0 0 0 1 0"),
    ("PVM_SPackArrGradOrient", "1, 3, 3", "1 0 0 0 1 0 0 0 1"),
]


# An EPI readout: 2 slices acquired 1 then 0, two shots, in-plane acceleration 2, 3/4 of the
# phase lines; volumes of TR x shots x averages = 1.5 s x 2 x 1.
EPI_METHOD = [
    ("PVM_SpatDimEnum", "<2D>"), ("PVM_Matrix", "2", "16 12"), ("PVM_EpiEchoSpacing", "0.5"),
    ("PVM_EpiNShots", "2"), ("PVM_EncPpi", "2", "1 2"), ("PVM_EncPft", "2", "1 1.3333333333"),
    ("PVM_ObjOrderList", "2", "1 0"), ("PVM_NSPacks", "1"), ("PVM_RepetitionTime", "1500"),
    ("PVM_NAverages", "1"), ("PVM_DigDw", "0.005"),
]


# FAIR perfusion as ParaVision records it: each inversion time (a movie group) with a
# slice-selective and a non-selective inversion (FG_IRMODE, fastest), in one slice.
FAIR_METHOD = [("PVM_FairMode", "INTERLEAVED2"), ("PVM_FairTIR_Arr", "3", "15 300 1000"),
               ("PVM_FairInvSlabThick", "4"), ("PVM_SpatDimEnum", "2D")]


def fair_visu(modes=("Selective Inversion", "Non-selective Inversion")):
    return dict(slices=1, tr=5000, te=20, sequence="Both",
                groups=[(len(modes), "FG_IRMODE", "VisuFGElemComment"),
                        (3, "FG_MOVIE", "VisuAcqInversionTime")],
                extra=[("VisuFGElemComment", "%d, 65" % len(modes),
                        " ".join("<%s>" % m for m in modes)),
                       ("VisuAcqInversionTime", "3", "15 300 1000")])


class Study:
    """A study folder being written: a subject file (or none) and numbered scans."""

    def __init__(self, root, subject_id=None, study_name=None, sex=None, weight=None,
                 date="<2024-05-06T09:00:00,000+0200>"):
        self.root = root
        os.makedirs(root, exist_ok=True)
        if subject_id is not None:
            entries = [("SUBJECT_id", "<%s>" % subject_id), ("SUBJECT_date", date)]
            if study_name is not None:
                entries.append(("SUBJECT_study_name", "<%s>" % study_name))
            if sex:
                entries.append(("SUBJECT_sex", sex))
            if weight:
                entries.append(("SUBJECT_weight", str(weight)))
            self.write("subject", param_file(entries))

    def write(self, relative, data):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data.encode("ascii") if isinstance(data, str) else data)

    def scan(self, number, method, protocol, reco=1, method_extra=(), seq="full", **visu):
        text, frames = visu_pars(protocol, method, **visu)
        self.write("%d/acqp" % number, param_file([
            ("ACQ_protocol_name", "<%s>" % protocol), ("ACQ_method", "<%s>" % method),
            ("ACQ_sw_version", "<PV 7.0.0>")]))
        self.write("%d/method" % number,
                   param_file([("Method", "<%s>" % method)] + list(method_extra)))
        folder = "%d/pdata/%d/" % (number, reco)
        self.write(folder + "visu_pars", text)
        if seq == "full":
            # Noise, so that even gzipped the file is larger than a NIfTI header.
            values = np.random.default_rng(number).integers(0, 3000, 16 * 12 * frames)
            values = values.astype("<i2")
            self.write(folder + "2dseq", values.tobytes())
        elif seq == "empty":
            self.write(folder + "2dseq", b"")
        return self


def full_study(root, subject_id, study_name, sex="MALE", weight=0.35):
    """One series of every kind the built-in map places, and one of every reason to skip."""
    s = Study(root, subject_id, study_name, sex, weight)
    s.scan(1, "Bruker:TriPilot", "1_Localizer")
    s.scan(2, "Bruker:RARE", "T2_TurboRARE", te=33)
    s.scan(2, "Bruker:RARE", "T2_TurboRARE", reco=2, te=33)
    s.scan(3, "Bruker:FLASH", "T1_FLASH", te=3, tr=250, sequence="GradientEcho",
           manufacturer=False)
    s.scan(4, "Bruker:RARE", "T2_TurboRARE", te=33)
    s.scan(5, "Bruker:RARE", "anatomy", te=8, tr=3000)  # PDw by its times
    s.scan(6, "Bruker:MSME", "T2map_MSME", groups=[(3, "FG_ECHO")], echo_times=[10, 20, 30])
    s.scan(7, "Bruker:MGE", "T2star_MGE", groups=[(2, "FG_ECHO")], echo_times=[3, 6],
           sequence="GradientEcho")
    s.scan(8, "Bruker:DtiEpi", "DTI_EPI", groups=[(3, "FG_DIFFUSION")],
           method_extra=DIFFUSION_METHOD + EPI_METHOD, te=20)
    s.scan(9, "Bruker:EPI", "fMRI_rest", groups=[(5, "FG_CYCLE")], te=15, tr=1500,
           sequence="GradientEcho", method_extra=EPI_METHOD)
    s.scan(10, "Bruker:FieldMap", "B0Map", units="Hz", sequence="GradientEcho")
    s.scan(10, "Bruker:FieldMap", "B0Map", reco=2, groups=[(2, "FG_ECHO")],
           echo_times=[2, 4], sequence="GradientEcho")
    s.scan(11, "Bruker:PRESS", "spectrum", spectroscopic=True)
    s.scan(12, "Bruker:RARE", "T2_lost", seq="none")
    s.scan(13, "Bruker:RARE", "T2_stopped", seq="empty")
    s.scan(14, "Bruker:FAIR_RARE", "Perfusion_FAIR", method_extra=FAIR_METHOD, **fair_visu())
    return s


def run(*args):
    r = subprocess.run([CONVERT] + list(args), capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def validate(dataset):
    """The validator's errors and warnings, as {code key: [files]}."""
    r = subprocess.run([VALIDATOR, "--json", dataset], capture_output=True, text=True)
    report = json.loads(r.stdout)
    def keyed(issues):
        return {i["key"]: sorted(f["file"]["relativePath"] for f in i["files"] if f.get("file"))
                for i in issues}
    return keyed(report["issues"]["errors"]), keyed(report["issues"]["warnings"])


def snapshot(folder):
    """Every entry below folder with its inode, size and modification time."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            out[os.path.relpath(path, folder)] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def skipped_lines(stdout, title="Skipped"):
    """{series: reason} of the report's section title ("Skipped", "Not written")."""
    lines = stdout.splitlines()
    if not any(l.startswith(title + " (") for l in lines):
        return {}
    start = next(i for i, l in enumerate(lines) if l.startswith(title + " ("))
    out = {}
    for line in lines[start + 1:]:
        if not line.startswith("  "):
            break
        series, reason = line.strip().split(": ", 1)
        out[series.split(" (")[0]] = reason
    return out


def read_json(path):
    with open(path) as f:
        return json.load(f)


def read_text(path):
    with open(path) as f:
        return f.read()


def read_tsv(path):
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


class TempCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-bids-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


SES1 = "sub-rat01/ses-baseline/"
# The animal's RAS from the patient RAS: right stays, superior is rostral, posterior dorsal.
PATIENT_TO_ANIMAL = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], float)
ANAT = SES1 + "anat/sub-rat01_ses-baseline_"
PLACED = sorted([
    ANAT + "run-1_T2w.nii.gz", ANAT + "rec-2_T2w.nii.gz", ANAT + "T1w.nii.gz",
    ANAT + "run-2_T2w.nii.gz", ANAT + "PDw.nii.gz",
    ANAT + "echo-1_MESE.nii.gz", ANAT + "echo-2_MESE.nii.gz", ANAT + "echo-3_MESE.nii.gz",
    ANAT + "echo-1_MEGRE.nii.gz", ANAT + "echo-2_MEGRE.nii.gz",
    SES1 + "dwi/sub-rat01_ses-baseline_dwi.nii.gz",
    SES1 + "func/sub-rat01_ses-baseline_task-rest_bold.nii.gz",
    SES1 + "fmap/sub-rat01_ses-baseline_fieldmap.nii.gz",
    SES1 + "fmap/sub-rat01_ses-baseline_magnitude.nii.gz",
    SES1 + "perf/sub-rat01_ses-baseline_asl.nii.gz",
])
SKIPPED = {
    "1": "localizer",
    "11": "spectroscopic",
    "12": "no 2dseq",
    "13": "2dseq is empty",
}


class Dataset(TempCase):
    def test_whole_studies_make_a_dataset_the_validator_accepts(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        b = Study(self.path("rat01_b"), "rat_01", "week 2").scan(1, "Bruker:RARE", "T2_RARE")
        c = Study(self.path("mouse"), "M#7", "baseline", sex="FEMALE", weight=0.025)
        c.scan(1, "Bruker:FLASH", "T1_FLASH", te=3, tr=250)
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, a.root, b.root, c.root)
        self.assertEqual((code, stderr), (0, ""))
        written = sorted(os.path.relpath(l, ds) for l in stdout.splitlines() if l.startswith("/"))
        self.assertEqual(written, sorted(PLACED + [
            "sub-rat01/ses-week2/anat/sub-rat01_ses-week2_T2w.nii.gz",
            "sub-M7/ses-baseline/anat/sub-M7_ses-baseline_T1w.nii.gz"]))
        # Each reason appears with its series.
        self.assertEqual(skipped_lines(stdout),
                         {"rat01_a/%s/pdata/1" % k: v for k, v in SKIPPED.items()})

        errors, warnings = validate(ds)
        self.assertEqual(errors, {})
        self.assertEqual(set(warnings), set(ACCEPTED_WARNINGS), warnings)

        desc = read_json(os.path.join(ds, "dataset_description.json"))
        self.assertEqual((desc["BIDSVersion"], desc["DatasetType"], desc["GeneratedBy"][0]["Name"]),
                         ("1.9.0", "raw", "palomir-convert"))
        self.assertEqual(read_tsv(os.path.join(ds, "participants.tsv")), [
            {"participant_id": "sub-M7", "species": "n/a", "sex": "F", "weight": "0.025"},
            {"participant_id": "sub-rat01", "species": "n/a", "sex": "M", "weight": "0.35"}])
        scans = read_tsv(os.path.join(ds, SES1, "sub-rat01_ses-baseline_scans.tsv"))
        self.assertEqual(sorted(r["filename"] for r in scans),
                         sorted(p[len(SES1):] for p in PLACED))
        self.assertEqual({r["acq_time"] for r in scans}, {"2024-05-06T10:11:12"})

    def test_sidecars_carry_the_keys_bids_asks_for_in_its_units(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, a.root)[0], 0)
        side = lambda name: read_json(os.path.join(ds, SES1, name))
        t2 = side("anat/sub-rat01_ses-baseline_run-1_T2w.json")
        self.assertEqual((t2["ScanningSequence"], t2["EchoTime"], t2["RepetitionTime"],
                          t2["SliceThickness"], t2["FlipAngle"], t2["Manufacturer"],
                          t2["SoftwareVersions"], t2["AcquisitionDuration"]),
                         ("SE", 0.033, 2.0, 1, 30, "Bruker BioSpin MRI GmbH", "7.0.0", 96.0))
        self.assertEqual(side("anat/sub-rat01_ses-baseline_rec-2_T2w.json")
                         ["ReconstructionNumber"], 2)
        # Without VisuManufacturer and VisuAcqSoftwareVersion: ##ORIGIN and acqp's version.
        t1 = side("anat/sub-rat01_ses-baseline_T1w.json")
        self.assertEqual((t1["ScanningSequence"], t1["Manufacturer"], t1["SoftwareVersions"]),
                         ("GR", "Bruker BioSpin MRI GmbH", "PV 7.0.0"))
        # One file per echo, each with its own scalar echo time.
        for k, te in [(1, 0.01), (2, 0.02), (3, 0.03)]:
            name = "anat/sub-rat01_ses-baseline_echo-%d_MESE" % k
            self.assertEqual(side(name + ".json")["EchoTime"], te)
            self.assertEqual(nibabel.load(os.path.join(ds, SES1, name + ".nii.gz")).shape,
                             (16, 12, 2))
        bold = os.path.join(ds, SES1, "func/sub-rat01_ses-baseline_task-rest_bold")
        meta, img = read_json(bold + ".json"), nibabel.load(bold + ".nii.gz")
        self.assertEqual((meta["TaskName"], img.shape), ("rest", (16, 12, 2, 5)))
        self.assertEqual(meta["RepetitionTime"], float(img.header["pixdim"][4]))
        # VisuAcqScanTime is the whole series, not a volume's time as BIDS means it for func.
        self.assertNotIn("AcquisitionDuration", meta)
        fmap = side("fmap/sub-rat01_ses-baseline_fieldmap.json")
        self.assertEqual(fmap["Units"], "Hz")
        dwi = os.path.join(ds, SES1, "dwi/sub-rat01_ses-baseline_dwi")
        with open(dwi + ".bval") as f:
            self.assertEqual(f.read().split(), ["5", "1000", "1000"])
        # FAIR: each volume's inversion in the context table, the inversion times as delays.
        asl = os.path.join(ds, SES1, "perf/sub-rat01_ses-baseline_asl")
        self.assertEqual(read_text(os.path.join(ds, SES1, "perf/sub-rat01_ses-baseline_aslcontext.tsv")),
                         "volume_type\n" + "control\nlabel\n" * 3)
        meta = read_json(asl + ".json")
        self.assertEqual(nibabel.load(asl + ".nii.gz").shape, (16, 12, 1, 6))
        self.assertEqual({k: meta.get(k) for k in [
            "ArterialSpinLabelingType", "PASLType", "PostLabelingDelay", "LabelingSlabThickness",
            "M0Type", "TotalAcquiredPairs", "RepetitionTimePreparation", "BackgroundSuppression",
            "BolusCutOffFlag", "MRAcquisitionType", "SliceTiming", "RepetitionTime",
            "InversionTime"]}, {
                "ArterialSpinLabelingType": "PASL", "PASLType": "FAIR",
                "PostLabelingDelay": [0.015, 0.015, 0.3, 0.3, 1.0, 1.0],
                "LabelingSlabThickness": 4, "M0Type": "Absent", "TotalAcquiredPairs": 3,
                "RepetitionTimePreparation": 5.0, "BackgroundSuppression": False,
                "BolusCutOffFlag": False, "MRAcquisitionType": "2D", "SliceTiming": [0],
                "RepetitionTime": None, "InversionTime": None})
        # Millimetres, whatever the command line's other defaults; the animal's axes.
        np.testing.assert_allclose(img.header.get_zooms()[:3], [1, 2, 1.5], rtol=1e-6)
        self.assertEqual((meta["AnatomicalOrientation"], int(img.header["sform_code"])),
                         ("animal", 2))

    def test_epi_series_carry_their_timing_and_encoding_and_their_field_map(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, a.root)[0], 0)
        side = lambda name: read_json(os.path.join(ds, SES1, name))
        bold = os.path.join(ds, SES1, "func/sub-rat01_ses-baseline_task-rest_bold")
        meta, h = read_json(bold + ".json"), nibabel.load(bold + ".nii.gz").header
        # TR 1.5 s x 2 shots; echo spacing 0.5 ms / (2 shots x 2); 11 lines after the first.
        self.assertEqual({k: meta[k] for k in [
            "RepetitionTime", "SliceTiming", "SliceEncodingDirection", "MRAcquisitionType",
            "PhaseEncodingDirection", "EffectiveEchoSpacing", "TotalReadoutTime", "NumberShots",
            "PartialFourier", "ParallelReductionFactorInPlane", "DwellTime", "B0FieldSource"]},
            {"RepetitionTime": 3.0, "SliceTiming": [0.75, 0], "SliceEncodingDirection": "k",
             "MRAcquisitionType": "2D", "PhaseEncodingDirection": "j",
             "EffectiveEchoSpacing": 0.000125, "TotalReadoutTime": 0.001375, "NumberShots": 2,
             "PartialFourier": 0.75, "ParallelReductionFactorInPlane": 2, "DwellTime": 5e-06,
             "B0FieldSource": "fmap10"})
        # The same in the header: slice 1 first (descending), read i, phase j, slices k.
        self.assertEqual((float(h["pixdim"][4]), int(h["slice_code"]), int(h["slice_start"]),
                          int(h["slice_end"]), float(h["slice_duration"]), int(h["dim_info"])),
                         (3.0, 2, 0, 1, 0.75, 1 | 2 << 2 | 3 << 4))
        self.assertEqual(side("dwi/sub-rat01_ses-baseline_dwi.json")["B0FieldSource"], "fmap10")
        for name in ["fieldmap", "magnitude"]:
            self.assertEqual(side("fmap/sub-rat01_ses-baseline_%s.json" % name)
                             ["B0FieldIdentifier"], "fmap10")
        # Not an EPI readout: no readout keys, no field map.
        t2 = side("anat/sub-rat01_ses-baseline_run-1_T2w.json")
        self.assertEqual([k for k in ["TotalReadoutTime", "SliceTiming", "B0FieldSource"]
                          if k in t2], [])

    def test_an_epi_series_takes_the_last_field_map_before_it_or_what_the_map_says(self):
        def fmap(s, number, date):
            s.scan(number, "Bruker:FieldMap", "B0Map", units="Hz", date=date)
            s.scan(number, "Bruker:FieldMap", "B0Map", reco=2, date=date)

        def epi(s, number, date):
            s.scan(number, "Bruker:EPI", "fMRI", groups=[(3, "FG_CYCLE")], date=date,
                   method_extra=EPI_METHOD)

        s = Study(self.path("rat"), "rat_01", "base")
        fmap(s, 1, "<2024-05-06T10:00:00,000+0200>")
        epi(s, 2, "<2024-05-06T09:00:00,000+0200>")  # before every field map
        epi(s, 3, "<2024-05-06T10:30:00,000+0200>")
        fmap(s, 4, "<2024-05-06T11:00:00,000+0200>")
        epi(s, 5, "<2024-05-06T11:30:00,000+0200>")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, s.root)[0], 0)
        ses = os.path.join(ds, "sub-rat01/ses-base")
        source = lambda run_: read_json(os.path.join(
            ses, "func/sub-rat01_ses-base_task-rest_run-%d_bold.json" % run_)).get("B0FieldSource")
        self.assertEqual([source(1), source(2), source(3)], [None, "fmap1", "fmap4"])
        self.assertEqual(validate(ds)[0], {})
        # The map names the links instead: a field map's identifier, an EPI series' source.
        with open(self.path("map.txt"), "w") as f:
            f.write("FieldMap * fmap/fieldmap b0=shim\nEPI * func/bold b0=none\n")
        ds = self.path("ds2")
        self.assertEqual(run("--bids", ds, "--bids-map", self.path("map.txt"), s.root)[0], 0)
        ses = os.path.join(ds, "sub-rat01/ses-base")
        self.assertEqual([source(1), source(2), source(3)], [None, None, None])
        self.assertEqual(read_json(os.path.join(ses, "fmap/sub-rat01_ses-base_run-1_magnitude.json"))
                         ["B0FieldIdentifier"], "shim")

    def test_the_scanner_frame_on_request_and_options_a_dataset_does_not_use_refused(self):
        a = Study(self.path("rat"), "rat_01", "base").scan(1, "Bruker:RARE", "T2_RARE")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, "--orient", "scanner", a.root)[0], 0)
        img = nibabel.load(os.path.join(ds, "sub-rat01/ses-base/anat/sub-rat01_ses-base_T2w.nii.gz"))
        self.assertEqual(int(img.header["sform_code"]), 1)
        for option in ["--x10", "--no-scale", "--split", "--epi-bigendian"]:
            code, _, stderr = run("--bids", self.path("other"), option, a.root)
            self.assertEqual(code, 2, option)
            self.assertIn(option + " does not go with --bids", stderr)

    def test_a_rerun_writes_nothing_and_a_new_study_adds_its_session(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, a.root)[0], 0)
        before = snapshot(ds)
        code, stdout, stderr = run("--bids", ds, a.root)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(snapshot(ds), before)
        self.assertFalse([l for l in stdout.splitlines() if l.startswith("/")], stdout)
        self.assertIn("Already in the dataset (12):", stdout)
        self.assertEqual(skipped_lines(stdout),
                         {"rat01_a/%s/pdata/1" % k: v for k, v in SKIPPED.items()})
        # Another study of the subject: a second session, the first left as it was.
        b = Study(self.path("rat01_b"), "rat_01", "week 2").scan(1, "Bruker:RARE", "T2_RARE")
        code, stdout, _ = run("--bids", ds, b.root)
        self.assertEqual(code, 0)
        self.assertEqual(stdout.splitlines()[0],
                         os.path.join(ds, "sub-rat01/ses-week2/anat/sub-rat01_ses-week2_T2w.nii.gz"))
        after = snapshot(ds)
        for name, entry in before.items():
            if not name.startswith("participants") and name != "sub-rat01":
                self.assertEqual(after[name], entry, name)
        # A map that places one more series adds it, and the session's scans table its row.
        table = self.path("map.txt")
        with open(table, "w") as f:
            f.write("TriPilot  *  anat/T1w  acq=pilot\n")
        code, stdout, stderr = run("--bids", "--bids-map", table, ds, a.root)
        self.assertEqual((code, stderr), (0, ""))
        fair = "anat/sub-rat01_ses-baseline_acq-pilot_T1w.nii.gz"
        self.assertEqual([l for l in stdout.splitlines() if l.startswith("/")],
                         [os.path.join(ds, SES1, fair)])
        scans = read_tsv(os.path.join(ds, SES1, "sub-rat01_ses-baseline_scans.tsv"))
        self.assertEqual(sorted(r["filename"] for r in scans),
                         sorted([p[len(SES1):] for p in PLACED] + [fair]))

    def test_two_runs_at_once_keep_both_sessions_and_both_participants(self):
        for attempt in range(4):
            ds = self.path("ds%d" % attempt)
            studies = []
            for n in range(2):
                s = Study(self.path("s%d_%d" % (attempt, n)), "rat%d" % n, "one")
                for scan in range(1, 9):
                    s.scan(scan, "Bruker:RARE", "T2_RARE")
                studies.append(s)
            procs = [subprocess.Popen([CONVERT, "--bids", ds, s.root], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for s in studies]
            for p in procs:
                p.communicate()
                self.assertEqual(p.returncode, 0)
            self.assertEqual([r["participant_id"]
                              for r in read_tsv(os.path.join(ds, "participants.tsv"))],
                             ["sub-rat0", "sub-rat1"])
            for n in range(2):
                anat = os.path.join(ds, "sub-rat%d/ses-one/anat" % n)
                self.assertEqual(len([f for f in os.listdir(anat) if f.endswith(".nii.gz")]), 8)
            self.assertEqual(validate(ds)[0], {})

    def test_bids_index_rebuilds_the_participants_tables_alone(self):
        c = Study(self.path("mouse"), "m1", "s", sex="FEMALE").scan(1, "Bruker:FLASH", "T1")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, c.root)[0], 0)
        with open(os.path.join(ds, "participants.tsv")) as f:
            table = f.read()
        os.remove(os.path.join(ds, "participants.tsv"))
        os.remove(os.path.join(ds, "participants.json"))
        self.assertEqual(run("--bids-index", ds), (0, "", ""))
        with open(os.path.join(ds, "participants.tsv")) as f:
            self.assertEqual(f.read(), table)
        self.assertTrue(os.path.exists(os.path.join(ds, "participants.json")))


class SuffixRules(TempCase):
    def test_a_series_its_suffix_cannot_take_is_left_out_with_the_reason(self):
        s = Study(self.path("rules"), "r", "s")
        s.scan(1, "Bruker:EPI", "fMRI_one")
        s.scan(2, "Bruker:MSME", "T2map_MSME", groups=[(2, "FG_ECHO"), (2, "FG_CYCLE")],
               echo_times=[10, 20])
        s.scan(3, "Bruker:DtiEpi", "DTI_EPI", groups=[(3, "FG_DIFFUSION")])
        s.scan(4, "Bruker:FieldMap", "B0Map", units="Hz")
        s.scan(5, "Bruker:FieldMap", "B0Map", units="Hz", groups=[(2, "FG_CYCLE")])
        s.scan(5, "Bruker:FieldMap", "B0Map", reco=2)
        s.scan(6, "Bruker:FieldMap", "B0Map", units="ppm")
        s.scan(7, "Bruker:MGE", "T2star_MGE", groups=[(2, "FG_ECHO")], echo_times=[3, 6])
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, s.root)
        self.assertEqual((code, stderr), (0, ""))
        skipped = skipped_lines(stdout)
        self.assertTrue(skipped.pop("rules/3/pdata/1").startswith("no diffusion tables"), stdout)
        self.assertEqual(skipped, {
            "rules/1/pdata/1": "one volume, not a time series",
            "rules/2/pdata/1": "its echoes come with other volumes (repetitions)",
            "rules/4/pdata/1":
                "a field map without a magnitude reconstruction of its scan (BIDS needs both)",
            "rules/5/pdata/1": "a field map of more than one volume",
            "rules/5/pdata/2": "magnitude images without a field map reconstruction of their scan",
            "rules/6/pdata/1": "a field map in ppm, not Hz or rad/s",
        })
        self.assertEqual([l for l in stdout.splitlines() if l.startswith("/")],
                         [os.path.join(ds, "sub-r/ses-s/anat/sub-r_ses-s_echo-%d_MEGRE.nii.gz" % k)
                          for k in (1, 2)])


ORTHOGONAL = ["1 0 0 0 1 0 0 0 1", "0 1 0 0 0 1 1 0 0", "1 0 0 0 0 1 0 -1 0"]
KIND_SKIPPED = "several volumes of no kind BIDS names (not echoes, inversions, diffusion " \
               "experiments or an EPI time series)"


class Placement(TempCase):
    """Series the map does not name, placed by what their parameters say they are."""

    def kinds(self, root):
        s = Study(root, "r", "s")
        s.scan(1, "mic_flash", "01 mic_flash_ortho", slices=3, orientations=ORTHOGONAL,
               sequence="GradientEcho")
        s.scan(2, "User:epi_TriggerV2", "EPI_trig", groups=[(4, "FG_CYCLE")], epi=True,
               sequence="GradientEcho", te=15, tr=1500)
        s.scan(3, "User:epi_TriggerV2", "EPI_one", epi=True, sequence="GradientEcho")
        s.scan(4, "User:cpoMSME", "cpo", groups=[(3, "FG_ECHO")], echo_times=[10, 20, 30])
        s.scan(5, "User:myMGE", "mge", groups=[(2, "FG_ECHO")], echo_times=[3, 6],
               sequence="GradientEcho")
        s.scan(6, "User:dwEpi", "dw", groups=[(3, "FG_DIFFUSION")], epi=True,
               method_extra=DIFFUSION_METHOD)
        s.scan(7, "Bruker:RAREVTR", "T1map_RARE", groups=[(3, "FG_MOVIE")])
        s.scan(8, "mic_msme", "mic_msme(modified)", te=6, tr=800)
        s.scan(9, "Bruker:FAIR_RARE", "FAIR_nonsel", method_extra=FAIR_METHOD,
               **fair_visu(["Non-selective Inversion"]))
        s.scan(10, "Bruker:FAIR_RARE", "FAIR_sel", method_extra=FAIR_METHOD,
               **fair_visu(["Selective Inversion"]))
        s.scan(11, "Bruker:FAIR_RARE", "FAIR", method_extra=FAIR_METHOD, **fair_visu())
        return s

    def test_each_kind_goes_where_bids_has_it_and_the_validator_accepts_them(self):
        s = self.kinds(self.path("kinds"))
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, s.root)
        self.assertEqual((code, stderr), (0, ""))
        prefix = os.path.join(ds, "sub-r/ses-s/")
        written = [os.path.relpath(l, prefix) for l in stdout.splitlines() if l.startswith("/")]
        self.assertEqual(sorted(written), sorted([
            "func/sub-r_ses-s_task-rest_bold.nii.gz",
            "anat/sub-r_ses-s_echo-1_MESE.nii.gz", "anat/sub-r_ses-s_echo-2_MESE.nii.gz",
            "anat/sub-r_ses-s_echo-3_MESE.nii.gz",
            "anat/sub-r_ses-s_echo-1_MEGRE.nii.gz", "anat/sub-r_ses-s_echo-2_MEGRE.nii.gz",
            "dwi/sub-r_ses-s_dwi.nii.gz",
            "anat/sub-r_ses-s_T1w.nii.gz",
            "anat/sub-r_ses-s_inv-1_IRT1.nii.gz", "anat/sub-r_ses-s_inv-2_IRT1.nii.gz",
            "anat/sub-r_ses-s_inv-3_IRT1.nii.gz",
            "perf/sub-r_ses-s_asl.nii.gz",
        ]))
        self.assertEqual(skipped_lines(stdout), {
            "kinds/1/pdata/1": "localizer",
            "kinds/3/pdata/1": "one volume, not a time series",
            "kinds/7/pdata/1": KIND_SKIPPED,
            "kinds/10/pdata/1":
                "perfusion without both selective and non-selective inversions recorded per volume",
        })
        for k, ti in [(1, 0.015), (2, 0.3), (3, 1.0)]:
            self.assertEqual(read_json(prefix + "anat/sub-r_ses-s_inv-%d_IRT1.json" % k)
                             ["InversionTime"], ti)
        self.assertEqual(read_json(prefix + "func/sub-r_ses-s_task-rest_bold.json")["TaskName"],
                         "rest")
        errors, warnings = validate(ds)
        self.assertEqual(errors, {})
        # A rerun knows every series again, the inversions' files included.
        code, stdout, _ = run("--bids", ds, s.root)
        self.assertEqual(code, 0)
        self.assertIn("Already in the dataset (7):", stdout)

    def test_the_map_still_wins_and_gives_other_epis_its_task(self):
        s = self.kinds(self.path("kinds"))
        table = self.path("map.txt")
        with open(table, "w") as f:
            f.write("mic_msme  *  skip  not wanted\n"
                    "EPI  *  func/bold  task=whisker\n")
        ds = self.path("ds")
        code, stdout, _ = run("--bids", "--bids-map", table, ds, s.root)
        self.assertEqual(code, 0)
        self.assertEqual(skipped_lines(stdout)["kinds/8/pdata/1"], "not wanted")
        self.assertIn(os.path.join(ds, "sub-r/ses-s/func/sub-r_ses-s_task-whisker_bold.nii.gz"),
                      stdout.splitlines())


    def test_a_reconstruction_with_or_without_its_reco_is_placed_alike(self):
        # The fixtures' reconstructions have no reco; here reco 1 of the same series has one.
        s = Study(self.path("study"), "r", "s").scan(2, "Bruker:RARE", "T2_TurboRARE")
        s.scan(2, "Bruker:RARE", "T2_TurboRARE", reco=2)
        s.write("2/pdata/1/reco", param_file([("RECO_wordtype", "_16BIT_SGN_INT")]))
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, s.root)
        self.assertEqual((code, stderr), (0, ""))
        anat = os.path.join(ds, "sub-r/ses-s/anat/sub-r_ses-s_")
        self.assertEqual(stdout.splitlines(), [anat + "T2w.nii.gz", anat + "rec-2_T2w.nii.gz"])
        with open(anat + "T2w.nii.gz", "rb") as a, open(anat + "rec-2_T2w.nii.gz", "rb") as b:
            self.assertEqual(a.read(), b.read())

class NothingPlaced(TempCase):
    def test_a_new_dataset_of_nothing_is_not_made(self):
        s = Study(self.path("pilot"), "r", "s").scan(1, "Bruker:TriPilot", "1_TriPilot")
        empty = Study(self.path("empty"), "r", "s")
        for name, study, why in [("skipped", s, "nothing could be placed (1 left out"),
                                 ("no series", empty, "the studies hold no reconstruction")]:
            with self.subTest(name):
                for ds in [self.path("ds"), self.path("made")]:
                    os.makedirs(self.path("made"), exist_ok=True)
                    code, stdout, stderr = run("--bids", ds, study.root)
                    self.assertEqual(code, 1)
                    self.assertIn("palomir-convert: No dataset made at %s: %s" % (ds, why),
                                  stderr)
                    self.assertFalse(os.path.exists(self.path("ds")))
                    self.assertEqual(os.listdir(self.path("made")), [])
        # A dataset already there is a dataset still: nothing new is no failure.
        r = Study(self.path("rare"), "r", "t").scan(1, "Bruker:RARE", "T2_RARE")
        self.assertEqual(run("--bids", self.path("ds"), r.root)[0], 0)
        code, stdout, _ = run("--bids", self.path("ds"), s.root)
        self.assertEqual(code, 0)
        self.assertEqual(skipped_lines(stdout), {"pilot/1/pdata/1": "localizer"})


class Participants(TempCase):
    LAB = ("\ufeffparticipant_id\tspecies\tstrain\tsex\r\n"
           "rat_01\tRattus norvegicus\tWistar\t\r\n"
           "sub-rat02\tRattus norvegicus\tn/a\tfemale\r\n"
           "rat_09\tMus musculus\tC57BL/6\tM\r\n")

    def test_the_labs_table_comes_first_and_the_subject_files_fill_the_rest(self):
        a = Study(self.path("a"), "rat_01", "s", sex="MALE", weight=0.35)
        a.scan(1, "Bruker:RARE", "T2_RARE")
        b = Study(self.path("b"), "rat_02", "s", weight=0.3).scan(1, "Bruker:RARE", "T2_RARE")
        lab = self.path("animals.tsv")
        with open(lab, "w", encoding="utf-8", newline="") as f:
            f.write(self.LAB)
        ds = self.path("ds")
        code, _, stderr = run("--bids", "--bids-participants", lab, ds, a.root, b.root)
        self.assertEqual((code, stderr), (0, ""))
        rows = [
            {"participant_id": "sub-rat01", "species": "Rattus norvegicus", "sex": "M",
             "weight": "0.35", "strain": "Wistar"},
            {"participant_id": "sub-rat02", "species": "Rattus norvegicus", "sex": "F",
             "weight": "0.3", "strain": "n/a"},
        ]
        self.assertEqual(read_tsv(os.path.join(ds, "participants.tsv")), rows)
        self.assertIn("strain", read_json(os.path.join(ds, "participants.json")))
        self.assertEqual(validate(ds)[0], {})
        # A later run without the table, and a rebuild, keep what it gave.
        c = Study(self.path("c"), "rat_03", "s").scan(1, "Bruker:RARE", "T2_RARE")
        self.assertEqual(run("--bids", ds, c.root)[0], 0)
        rows.append({"participant_id": "sub-rat03", "species": "n/a", "sex": "n/a",
                     "weight": "n/a", "strain": "n/a"})
        self.assertEqual(read_tsv(os.path.join(ds, "participants.tsv")), rows)
        self.assertEqual(run("--bids-index", ds)[0], 0)
        self.assertEqual(read_tsv(os.path.join(ds, "participants.tsv")), rows)

    def tables(self, ds):
        return {n: read_text(os.path.join(ds, n)) for n in ("participants.tsv", "participants.json")}

    def rebuilt(self, ds):
        """The tables --bids-index makes of a copy of the dataset."""
        copy = self.path("rebuilt")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(ds, copy)
        self.assertEqual(run("--bids-index", copy), (0, "", ""))
        return self.tables(copy)

    def test_each_task_leaves_the_tables_a_rebuild_makes(self):
        lab = self.path("lab.tsv")
        with open(lab, "w") as f:  # new columns, and a sex only for a subject file without one
            f.write("participant_id\tstrain\tsex\tgenotype\n"
                    "rat10\tWistar\t\tWT\nrat5\tLewis\tF\tn/a\nrat99\tWistar\tM\tKO\n")
        def study(name, subject, session, **facts):
            return Study(self.path(name), subject, session, **facts).scan(
                1, "Bruker:RARE", "T2_RARE").root
        steps = [
            # what the task is, its arguments before the study
            ("a first subject", [], study("a", "rat10", "s1", sex="MALE", weight=0.3)),
            ("a subject before it in natural order", [], study("b", "rat2", "s1", weight=0.25)),
            ("the same study again", [], self.path("a")),
            ("the first subject's second session", [], study("c", "rat10", "s2", sex="MALE")),
            ("the lab's table with its columns", ["--bids-participants", lab], study("d", "rat5", "s1")),
            ("a subject after the others", [], study("e", "rat30", "s1", sex="FEMALE")),
            ("the lab's table again over a present study", ["--bids-participants", lab],
             self.path("b")),
        ]
        ds = self.path("ds")
        for name, options, root in steps:
            with self.subTest(name):
                self.assertEqual(run("--bids", *options, ds, root)[0], 0)
                self.assertEqual(self.tables(ds), self.rebuilt(ds))
        self.assertEqual([r["participant_id"] for r in read_tsv(os.path.join(ds, "participants.tsv"))],
                         ["sub-rat2", "sub-rat5", "sub-rat10", "sub-rat30"])

    def test_a_table_edited_by_hand_changes_as_a_rewrite_of_every_row_would(self):
        # A table ended by a blank line is rewritten whole (its blank line dropped): the reference
        # for the same table without it, whose rows a task changes in place.
        a = Study(self.path("a"), "rat1", "s", sex="MALE").scan(1, "Bruker:RARE", "T2_RARE").root
        b = Study(self.path("b"), "rat3", "s", weight=0.2).scan(1, "Bruker:RARE", "T2_RARE").root
        new = Study(self.path("new"), "rat2", "s").scan(1, "Bruker:RARE", "T2_RARE").root
        lab = self.path("lab.tsv")
        with open(lab, "w") as f:
            f.write("participant_id\tsex\tcage\nrat2\tF\t7\nrat3\tM\t8\n")
        head = "participant_id\tspecies\tsex\tweight"
        edits = [
            # name, the table a hand left
            ("a column added", head + "\tnotes\nsub-rat1\tn/a\tM\tn/a\tcalm\n"
             "sub-rat3\tn/a\tn/a\t0.2\tn/a\n"),
            ("a row of an animal with no folder", head + "\nsub-rat0\trat\tF\t0.4\n"
             "sub-rat1\tn/a\tM\tn/a\nsub-rat3\tn/a\tn/a\t0.2\n"),
            ("rows out of order", head + "\nsub-rat3\tn/a\tn/a\t0.2\nsub-rat1\tn/a\tM\tn/a\n"),
            ("rows in the order of their bytes", head + "\nsub-rat1\tn/a\tM\tn/a\n"
             "sub-rat10\tn/a\tn/a\tn/a\nsub-rat3\tn/a\tn/a\t0.2\n"),
            ("rows in natural order", head + "\nsub-rat1\tn/a\tM\tn/a\n"
             "sub-rat3\tn/a\tn/a\t0.2\nsub-rat010\tn/a\tn/a\tn/a\nsub-rat10\tn/a\tn/a\tn/a\n"),
            ("a row short of a value", head + "\nsub-rat1\tn/a\tM\nsub-rat3\tn/a\tn/a\t0.2\n"),
            ("the same row twice", head + "\nsub-rat1\tn/a\tM\tn/a\nsub-rat1\tx\tM\tn/a\n"
             "sub-rat3\tn/a\tn/a\t0.2\n"),
            ("Windows line ends", head + "\r\nsub-rat1\tn/a\tM\tn/a\r\n"),
            ("a value edited", head + "\nsub-rat1\tRattus\tM\tn/a\nsub-rat3\tn/a\tn/a\t0.2\n"),
        ]
        tasks = [("a new subject", [new]), ("a present subject", [a]),
                 ("the lab's table", ["--bids-participants", lab, new])]
        for edit, text in edits:
            for task, args in tasks:
                with self.subTest(edit=edit, task=task):
                    results = []
                    for ending in ("", "\n"):
                        ds = self.path("ds%d" % len(ending))
                        shutil.rmtree(ds, ignore_errors=True)
                        self.assertEqual(run("--bids", ds, a, b)[0], 0)
                        with open(os.path.join(ds, "participants.tsv"), "w", newline="") as f:
                            f.write(text + ending)
                        self.assertEqual(run("--bids", *args[:-1], ds, args[-1])[0], 0)
                        results.append(self.tables(ds))
                    self.assertEqual(results[0], results[1])

    def test_a_table_that_does_not_read_is_refused_naming_its_line(self):
        s = Study(self.path("s"), "r", "s").scan(1, "Bruker:RARE", "T2_RARE")
        cases = [
            ("id\tspecies\n", "line 1: the header has no participant_id column"),
            ("participant_id\tmy strain\n", 'line 1: a column name is letters, digits and _'),
            ("participant_id\tspecies\n\nrat1\n", "line 3: the row has 1 values, the header 2"),
            ("participant_id\nr_1\nsub-r1\n", "line 3: sub-r1 is on line 2 already"),
            ("participant_id\tsex\nr1\tyes\n", "line 2: sex is M, F or O"),
            ("participant_id\n-_-\n", "line 2: the participant_id has no letters or digits"),
        ]
        table = self.path("animals.tsv")
        for text, message in cases:
            with self.subTest(message):
                with open(table, "w") as f:
                    f.write(text)
                code, stdout, stderr = run("--bids", "--bids-participants", table,
                                           self.path("ds"), s.root)
                self.assertEqual((code, stdout), (2, ""))
                self.assertIn("The participants table %s %s" % (table, message), stderr)
                self.assertFalse(os.path.exists(self.path("ds")))
        # Only a regular file is read.
        code, _, stderr = run("--bids", "--bids-participants", self.tmp, self.path("ds"), s.root)
        self.assertEqual(code, 2, stderr)
        self.assertFalse(os.path.exists(self.path("ds")))


class Labels(TempCase):
    def test_labels(self):
        cases = [
            # name, subject file (id, study name) or None, options, session folder
            ("letters and digits only", ("Rat_0-1 x", "Base line!"), [],
             "sub-Rat01x/ses-Baseline"),
            ("no study name: the study's date", ("r2", None), [], "sub-r2/ses-20240506T090000"),
            ("no subject file: the folder's name, no session", None, [], "sub-mystudy01"),
            ("given labels", ("r3", "x"), ["--bids-subject", "Rat #9", "--bids-session", "pre-op"],
             "sub-Rat9/ses-preop"),
        ]
        for name, subject, options, folder in cases:
            with self.subTest(name):
                root = self.path(name.replace(" ", "_"), "my_study.01")
                s = Study(root, *subject) if subject else Study(root)
                s.scan(1, "Bruker:RARE", "T2_RARE")
                ds = self.path(name.replace(" ", "_"), "ds")
                code, stdout, stderr = run("--bids", *options, ds, root)
                self.assertEqual(code, 0, stderr)
                prefix = folder.replace("/", "_")
                self.assertEqual(stdout.splitlines()[0],
                                 os.path.join(ds, folder, "anat", prefix + "_T2w.nii.gz"))
                if subject is None:
                    self.assertEqual(stderr.count("has no subject file"), 1, stderr)
                    self.assertIn("sub-mystudy01", stderr)
                else:
                    self.assertEqual(stderr, "")

    def test_given_labels_take_one_study(self):
        code, _, stderr = run("--bids", "--bids-subject", "a", self.path("ds"), self.tmp, self.tmp)
        self.assertEqual(code, 2)
        self.assertIn("--bids-subject and --bids-session take one STUDY", stderr)


class Map(TempCase):
    def test_an_override_moves_one_series_and_places_a_skipped_one(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        table = self.path("map.txt")
        with open(table, "w") as f:
            f.write("TriPilot  *  anat/T1w  acq=fair\n"
                    "RARE  anatomy  anat/T2w  acq=moved\n")
            with open(BUILT_IN_MAP) as built_in:
                f.write(built_in.read())
        ds = self.path("ds")
        code, stdout, _ = run("--bids", "--bids-map", table, ds, a.root)
        self.assertEqual(code, 0)
        anat = os.path.join(ds, SES1, "anat", "sub-rat01_ses-baseline_")
        self.assertIn(anat + "acq-fair_T1w.nii.gz", stdout.splitlines())
        self.assertIn(anat + "acq-moved_T2w.nii.gz", stdout.splitlines())
        self.assertNotIn(anat + "PDw.nii.gz", stdout.splitlines())
        self.assertNotIn("rat01_a/1/pdata/1", skipped_lines(stdout))
        self.assertEqual(validate(ds)[0], {})

    def test_a_pose_rule_puts_a_recorded_pose_right_and_the_command_line_wins(self):
        # Two studies of one lab: the first was recorded prone where the rat lay supine.
        studies = [Study(self.path(name), label, "base").scan(1, "Bruker:RARE", "T2_RARE")
                   for name, label in [("rat01_wrong", "rat_01"), ("rat02_right", "rat_02")]]
        table = self.path("map.txt")
        with open(table, "w") as f:
            f.write("RARE|FLASH  *  pose  position=Head_Supine  study=rat01_*\n"
                    "*  T2_RARE  pose  subject-type=Biped  study=nobody\n")
            with open(BUILT_IN_MAP) as built_in:
                f.write(built_in.read())

        def convert(name, *options):
            ds = self.path(name)
            self.assertEqual(run("--bids", ds, *options, *[s.root for s in studies])[0], 0)
            files = {}
            for sub in ("rat01", "rat02"):
                stem = os.path.join(ds, "sub-%s/ses-base/anat/sub-%s_ses-base_T2w" % (sub, sub))
                files[sub] = (nibabel.load(stem + ".nii.gz"), read_json(stem + ".json"))
            return ds, files

        _, plain = convert("plain")
        ds, mapped = convert("mapped", "--bids-map", table)
        _, given = convert("given", "--bids-map", table, "--position", "Foot_Prone")
        # Prone to supine: half a turn about the bore, in the patient frame, before the
        # animal's axes.
        turn = np.diag([-1.0, -1.0, 1.0])
        np.testing.assert_allclose(mapped["rat01"][0].affine[:3], PATIENT_TO_ANIMAL @ turn @
                                   PATIENT_TO_ANIMAL.T @ plain["rat01"][0].affine[:3], atol=1e-5)
        np.testing.assert_array_equal(np.asarray(mapped["rat01"][0].dataobj),
                                      np.asarray(plain["rat01"][0].dataobj))
        self.assertEqual((mapped["rat01"][1]["SubjectPosition"],
                          mapped["rat01"][1]["SubjectPositionUsed"]), ("Head_Prone", "Head_Supine"))
        self.assertEqual(mapped["rat01"][1]["AnatomicalOrientation"], "animal")
        # The other study's name matches no pose rule: as converted without the map.
        np.testing.assert_allclose(mapped["rat02"][0].affine, plain["rat02"][0].affine)
        self.assertEqual(mapped["rat02"][1], plain["rat02"][1])
        # The command line's position wins over the map's, for every series.
        for sub in ("rat01", "rat02"):
            self.assertEqual(given[sub][1]["SubjectPositionUsed"], "Foot_Prone")
        self.assertEqual(validate(ds)[0], {})

    def test_a_subject_type_from_the_map_decides_the_animal_axes(self):
        a = Study(self.path("rat"), "rat_01", "base").scan(1, "Bruker:RARE", "T2_RARE")
        table = self.path("map.txt")
        with open(table, "w") as f:
            f.write("RARE  T2_*  pose  subject-type=Biped\n")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, "--bids-map", table, a.root)[0], 0)
        stem = os.path.join(ds, "sub-rat01/ses-base/anat/sub-rat01_ses-base_T2w")
        self.assertEqual(int(nibabel.load(stem + ".nii.gz").header["sform_code"]), 1)
        sidecar = read_json(stem + ".json")
        self.assertEqual((sidecar["SubjectType"], sidecar["SubjectTypeUsed"]),
                         ("Quadruped", "Biped"))
        self.assertNotIn("SubjectPositionUsed", sidecar)

    def test_an_invalid_line_is_an_error_naming_it(self):
        cases = [
            ("RARE * anat/T9w\n", "line 1: no suffix T9w for anat"),
            ("RARE * pose\n", "line 1: a pose rule gives position=POS, subject-type=TYPE or both"),
            ("RARE * pose position=Head_Up\n", "line 1: position= takes one of Head_Supine "
             "Head_Prone Head_Left Head_Right Foot_Supine Foot_Prone Foot_Left Foot_Right"),
            ("RARE * pose acq=x\n",
             "line 1: a pose option is position=POS, subject-type=TYPE, study=PATTERN or "
             "scan=PATTERN"),
            ("# comment\nRARE *\n", "line 2: a rule is METHOD PROTOCOL PLACE"),
            ("EPI * func/bold task=a-b\n", "line 1: task takes letters and digits only"),
            ("X * pet/pet\n", "line 1: the datatype is anat, dwi, func, fmap or perf"),
        ]
        for text, message in cases:
            with self.subTest(message):
                table = self.path("bad.txt")
                with open(table, "w") as f:
                    f.write(text)
                code, stdout, stderr = run("--bids", "--bids-map", table, self.path("ds"),
                                           self.tmp)
                self.assertEqual((code, stdout), (2, ""))
                self.assertIn("The BIDS map %s %s" % (table, message), stderr)
                self.assertFalse(os.path.exists(self.path("ds")))

    def test_a_byte_order_mark_before_the_first_rule_is_no_part_of_it(self):
        a = Study(self.path("s"), "r", "s").scan(1, "Bruker:FAIR_RARE", "Perfusion_FAIR")
        table = self.path("map.txt")
        with open(table, "wb") as f:
            f.write(b"\xef\xbb\xbfFAIR_RARE  *  anat/T1w  acq=fair\n")
        code, stdout, _ = run("--bids", "--bids-map", table, self.path("ds"), a.root)
        self.assertEqual(code, 0)
        self.assertEqual([l for l in stdout.splitlines() if l.startswith("/")],
                         [self.path("ds", "sub-r/ses-s/anat/sub-r_ses-s_acq-fair_T1w.nii.gz")])

    def test_the_built_in_map_prints_as_shipped(self):
        code, stdout, _ = run("--bids-print-map")
        with open(BUILT_IN_MAP) as f:
            self.assertEqual((code, stdout), (0, f.read()))

    def test_a_folder_that_is_not_our_dataset_is_refused(self):
        ds = self.path("other")
        os.makedirs(ds)
        with open(os.path.join(ds, "notes.txt"), "w") as f:
            f.write("mine\n")
        code, _, stderr = run("--bids", ds, self.tmp)
        self.assertEqual(code, 2)
        self.assertIn("not a dataset that palomir-convert wrote", stderr)

    def test_a_study_that_cannot_be_read_fails_and_the_others_are_converted(self):
        good = Study(self.path("good"), "g", "s").scan(1, "Bruker:RARE", "T2")
        bad = Study(self.path("bad"))
        bad.write("subject", "not a parameter file\n")
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, bad.root, good.root)
        self.assertEqual(code, 1)
        self.assertIn("palomir-convert: the subject file of " + bad.root, stderr)
        self.assertTrue(stdout.startswith(os.path.join(ds, "sub-g/ses-s/anat/")), stdout)


class Levels(TempCase):
    """A STUDY of another level (a folder of studies, a scan, a reconstruction) is refused before
    anything is written, naming the command that fits."""

    def test_a_study_of_another_level_is_refused(self):
        for relative in ("studies/rat01", "studies/rat02", "archive/2024/rat03"):
            Study(self.path(relative), relative[-5:], "s").scan(5, "Bruker:RARE", "T2")
        study = self.path("studies", "rat01")
        scan = os.path.join(study, "5")
        with open(self.path("tasks.txt"), "w") as f:
            f.write(self.path("studies") + "\n")
        listing = "palomir-convert --list --studies %s lists them"
        cases = [
            # name, operands after DATASET, the refusal
            ("a folder of studies", [self.path("studies")],
             "STUDY is a folder of 2 studies, not a study: %s; give each of them to --bids "
             "(rat01, rat02): " % self.path("studies") + listing % self.path("studies")),
            ("a folder two levels above a study", [self.path("archive")],
             "STUDY is a folder of 1 study, not a study: %s; give each of them to --bids "
             "(2024/rat03): " % self.path("archive") + listing % self.path("archive")),
            ("a scan folder", [scan],
             "STUDY is a scan folder, not a study: %s; give its study folder %s to --bids, or "
             "this scan as INPUT" % (scan, study)),
            ("a scan's pdata folder", [os.path.join(scan, "pdata")],
             "STUDY is a scan folder, not a study: %s; give its study folder %s to --bids, or "
             "this scan as INPUT" % (os.path.join(scan, "pdata"), study)),
            ("a reconstruction", [os.path.join(scan, "pdata", "1")],
             "STUDY is a reconstruction folder, not a study: %s; give its study folder %s to "
             "--bids, or this reconstruction as INPUT" % (os.path.join(scan, "pdata", "1"), study)),
            ("a study, then a scan folder", [study, scan],
             "STUDY is a scan folder, not a study: %s; give its study folder %s to --bids, or "
             "this scan as INPUT" % (scan, study)),
            ("a task list's line", ["--task-list", self.path("tasks.txt"), "--task", "1"],
             "STUDY is a folder of 2 studies, not a study: %s; give each of them to --bids "
             "(rat01, rat02): " % self.path("studies") + listing % self.path("studies")),
        ]
        ds = self.path("ds")
        for name, operands, refusal in cases:
            with self.subTest(name):
                self.assertEqual(run("--bids", ds, *operands),
                                 (2, "", "palomir-convert: " + refusal + "\n"))
                self.assertFalse(os.path.exists(ds))
        code, stdout, _ = run("--bids", ds, study)
        self.assertEqual(code, 0)
        self.assertEqual(images(ds), ["sub-rat01/ses-s/anat/sub-rat01_ses-s_T2w.nii.gz"])


def images(ds):
    """Every image below ds, relative to it."""
    return sorted(os.path.relpath(os.path.join(base, n), ds) for base, _, files in os.walk(ds)
                  for n in files if n.endswith(".nii.gz"))


def hidden(ds):
    """Every hidden entry below ds (a temporary left behind)."""
    return [os.path.join(base, n) for base, dirs, files in os.walk(ds)
            for n in dirs + files if n.startswith(".")]


T2 = "sub-r/ses-s/anat/sub-r_ses-s_%sT2w.nii.gz"


class Identity(TempCase):
    """A series is known by where it came from, not by the name it was given."""

    def test_a_rerun_adds_what_is_new_with_the_next_run_and_renames_nothing(self):
        cases = [
            # name, the study's scans first (number, 2dseq), then, the scans changed or added
            ("a skipped series mended", [(2, "full"), (4, "empty")], [(4, "full")]),
            ("a scan added to the study", [(2, "full")], [(4, "full")]),
            ("two scans, then a third", [(2, "full"), (3, "full")], [(4, "full")]),
        ]
        for name, first, then in cases:
            with self.subTest(name):
                s = Study(self.path(name.replace(" ", "_"), "study"), "r", "s")
                for number, seq in first:
                    s.scan(number, "Bruker:RARE", "T2_RARE", seq=seq)
                ds = self.path(name.replace(" ", "_"), "ds")
                self.assertEqual(run("--bids", ds, s.root)[0], 0)
                before = snapshot(ds)
                placed = images(ds)
                for number, seq in then:
                    s.scan(number, "Bruker:RARE", "T2_RARE", seq=seq)
                code, stdout, stderr = run("--bids", ds, s.root)
                self.assertEqual((code, stderr), (0, ""))
                # Files in place stay as they were; the new scan takes the next free run.
                for image in placed:
                    self.assertEqual(snapshot(ds)[image], before[image], image)
                after = images(ds)
                self.assertEqual(len(after), len(first) + len(then) - sum(
                    1 for n, q in first if q == "empty"), after)
                new = [os.path.relpath(l, ds) for l in stdout.splitlines() if l.startswith("/")]
                self.assertEqual(new, [T2 % ("run-%d_" % len(after))])
                self.assertIn("Already in the dataset (%d):" % len(placed), stdout)
                scans = read_tsv(os.path.join(ds, "sub-r/ses-s/sub-r_ses-s_scans.tsv"))
                self.assertEqual(sorted("sub-r/ses-s/" + r["filename"] for r in scans), after)
                # Once more: nothing new.
                code, stdout, _ = run("--bids", ds, s.root)
                self.assertEqual((code, images(ds)), (0, after))
                self.assertFalse([l for l in stdout.splitlines() if l.startswith("/")])

    def test_series_written_before_sources_were_recorded_are_known_by_their_folders(self):
        a = full_study(self.path("rat01_a"), "rat_01", "base-line")
        ds = self.path("ds")
        self.assertEqual(run("--bids", ds, a.root)[0], 0)
        for base, _, files in os.walk(ds):
            for name in files:
                if name.endswith(".json") and name.startswith("sub-"):
                    path = os.path.join(base, name)
                    sidecar = read_json(path)
                    del sidecar["Source"]
                    with open(path, "w") as f:
                        json.dump(sidecar, f)
        scans = read_text(os.path.join(ds, SES1, "sub-rat01_ses-baseline_scans.tsv"))
        code, stdout, stderr = run("--bids", ds, a.root)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(images(ds), sorted(PLACED))
        self.assertIn("Already in the dataset (12):", stdout)
        # Their rows keep the times the table gave them.
        self.assertEqual(read_text(os.path.join(ds, SES1, "sub-rat01_ses-baseline_scans.tsv")),
                         scans)

    def test_another_study_with_the_same_labels_is_a_clash(self):
        later = "<2025-03-01T08:00:00,000+0100>"
        cases = [
            # name, (folder, subject file date, visu_pars UIDs) of the first and second study
            ("other folders, one subject file", ("ratA", None, None), ("ratB", None, None)),
            ("one folder name, another year", ("2024/rat01", None, None),
             ("2025/rat01", later, None)),
            ("one folder name and date, other UIDs", ("2024/rat01", None, ("1.2.1", "1.2.1.1")),
             ("2025/rat01", None, ("1.2.2", "1.2.2.1"))),
        ]
        for name, (folder1, date1, uid1), (folder2, date2, uid2) in cases:
            with self.subTest(name):
                top = self.path(name.replace(" ", "_").replace(",", ""))
                studies = []
                for folder, date, uids in [(folder1, date1, uid1), (folder2, date2, uid2)]:
                    s = Study(os.path.join(top, folder), "r", "s",
                              **({"date": date} if date else {}))
                    s.scan(1, "Bruker:RARE", "T2_RARE", uids=uids,
                           date=(date or "<2024-05-06T10:11:12,123+0200>"))
                    studies.append(s)
                ds = os.path.join(top, "ds")
                self.assertEqual(run("--bids", ds, studies[0].root)[0], 0)
                before = snapshot(ds)
                code, stdout, stderr = run("--bids", ds, studies[1].root)
                self.assertEqual(code, 1, stdout + stderr)
                self.assertIn(studies[1].root, stderr)
                self.assertIn(os.path.basename(folder1), stderr.split(studies[1].root, 1)[1])
                self.assertIn("--bids-session", stderr)
                self.assertEqual(skipped_lines(stdout, "Not written"), {
                    "rat%s/1/pdata/1" % folder2[-2:] if "/" in folder2 else folder2 + "/1/pdata/1":
                    "its session sub-r/ses-s holds another study"})
                self.assertEqual(snapshot(ds), before)
                # Given its own session, it goes in beside the first.
                code, _, stderr = run("--bids", "--bids-session", "second", ds, studies[1].root)
                self.assertEqual((code, stderr), (0, ""))
                self.assertEqual(images(ds), [T2 % "", "sub-r/ses-second/anat/sub-r_ses-second_T2w.nii.gz"])

    def test_eight_runs_of_one_study_at_once_write_it_once_and_list_every_file(self):
        s = Study(self.path("study"), "r", "s")
        for number in range(1, 5):
            s.scan(number, "Bruker:RARE", "T2_RARE")
        for attempt in range(5):
            ds = self.path("ds%d" % attempt)
            procs = [subprocess.Popen([CONVERT, "--bids", ds, s.root], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for _ in range(8)]
            for p in procs:
                _, err = p.communicate()
                self.assertEqual(p.returncode, 0, err)
            self.assertEqual(images(ds), [T2 % ("run-%d_" % k) for k in range(1, 5)])
            scans = read_tsv(os.path.join(ds, "sub-r/ses-s/sub-r_ses-s_scans.tsv"))
            self.assertEqual(sorted("sub-r/ses-s/" + r["filename"] for r in scans), images(ds))
            self.assertEqual([r["participant_id"]
                              for r in read_tsv(os.path.join(ds, "participants.tsv"))], ["sub-r"])
            self.assertEqual(hidden(ds), [])


class DerivedTables(TempCase):
    def test_a_run_mends_the_tables_of_what_it_touches(self):
        scans_tsv = "sub-r/ses-s/sub-r_ses-s_scans.tsv"
        def drop_row(relative, prefix):
            path = os.path.join(ds, relative)
            with open(path) as f:
                kept = [l for l in f if not l.startswith(prefix)]
            with open(path, "w") as f:
                f.writelines(kept)
        cases = [
            # name, what an interrupted or earlier run left
            ("participants.tsv without the subject", lambda: drop_row("participants.tsv", "sub-r\t")),
            ("no participants tables", lambda: [os.remove(os.path.join(ds, n)) for n in
                                                ("participants.tsv", "participants.json")]),
            ("no scans table", lambda: os.remove(os.path.join(ds, scans_tsv))),
            ("a scans table short of a row", lambda: drop_row(scans_tsv, "anat/sub-r_ses-s_run-2")),
        ]
        s = Study(self.path("study"), "r", "s", sex="FEMALE")
        s.scan(1, "Bruker:RARE", "T2_RARE")
        s.scan(2, "Bruker:RARE", "T2_RARE")
        other = Study(self.path("other"), "q", "s").scan(1, "Bruker:RARE", "T2_RARE")
        for name, damage in cases:
            with self.subTest(name):
                ds = self.path(name.replace(" ", "_"))
                self.assertEqual(run("--bids", ds, s.root, other.root)[0], 0)
                tables = {n: read_text(os.path.join(ds, n))
                          for n in ("participants.tsv", "participants.json", scans_tsv)}
                damage()
                code, stdout, stderr = run("--bids", ds, s.root)
                self.assertEqual((code, stderr), (0, ""))
                self.assertIn("Already in the dataset (2):", stdout)
                for table, text in tables.items():
                    self.assertEqual(read_text(os.path.join(ds, table)), text, table)

    def test_a_stray_entry_is_passed_over_with_a_notice(self):
        s = Study(self.path("study"), "r", "s", sex="MALE").scan(1, "Bruker:RARE", "T2_RARE")
        anat = "sub-r/ses-s/anat/"
        cases = [
            # name, how the entry is made (path relative to the dataset), whether a run over
            # sub-r meets it (a run reads its own subjects' folders only)
            ("a FIFO named like a sidecar", anat + "sub-r_ses-s_acq-x_T2w.json", os.mkfifo, True),
            ("a dangling link in the subject folder", "sub-r/notes.json",
             lambda p: os.symlink("/nonexistent/x.json", p), True),
            ("a subject folder that links outside", "sub-q",
             lambda p: os.symlink(self.path("outside"), p), False),
        ]
        os.makedirs(self.path("outside", "ses-s", "anat"))
        for name, relative, make, met in cases:
            with self.subTest(name):
                ds = self.path(name.replace(" ", "_"))
                self.assertEqual(run("--bids", ds, s.root)[0], 0)
                tables = {n: read_text(os.path.join(ds, n))
                          for n in ("participants.tsv", "sub-r/ses-s/sub-r_ses-s_scans.tsv")}
                make(os.path.join(ds, relative))
                for args in (["--bids-index", ds], ["--bids", ds, s.root]):
                    code, _, stderr = run(*args)
                    self.assertEqual(code, 0, stderr)
                    notice = "palomir-convert: passed over " + os.path.join(ds, relative)
                    if met or args[0] == "--bids-index":
                        self.assertIn(notice, stderr)
                    for table, text in tables.items():
                        self.assertEqual(read_text(os.path.join(ds, table)), text, table)

    def test_no_file_is_written_through_a_folder_link_inside_the_dataset(self):
        cases = ["sub-r", "sub-r/ses-s", "sub-r/ses-s/anat"]
        s = Study(self.path("study"), "r", "s").scan(1, "Bruker:RARE", "T2_RARE")
        other = Study(self.path("other"), "q", "s").scan(1, "Bruker:RARE", "T2_RARE")
        for link in cases:
            with self.subTest(link):
                top = self.path(link.replace("/", "_"))
                ds, outside = os.path.join(top, "ds"), os.path.join(top, "outside")
                self.assertEqual(run("--bids", ds, other.root)[0], 0)
                os.makedirs(outside)
                os.makedirs(os.path.dirname(os.path.join(ds, link)), exist_ok=True)
                os.symlink(outside, os.path.join(ds, link))
                code, stdout, stderr = run("--bids", ds, s.root)
                self.assertEqual(code, 1, stdout)
                self.assertIn("a link inside the dataset", stderr + stdout)
                self.assertIn("study/1/pdata/1", skipped_lines(stdout, "Not written"))
                self.assertEqual(os.listdir(outside), [])


class NotWritten(TempCase):
    """A series that should have been written and was not fails the run, named with why."""

    def test_a_disk_too_small_for_a_series(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        disk = self.path("disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk]).returncode:
            self.skipTest("no tmpfs mount here")
        try:
            s = Study(self.path("study"), "r", "s")
            s.scan(1, "Bruker:RARE", "T2_RARE")
            s.scan(2, "Bruker:EPI", "fMRI_rest", groups=[(400, "FG_CYCLE")], tr=1500)
            ds = os.path.join(disk, "ds")
            code, stdout, stderr = run("--bids", ds, s.root)
            self.assertEqual(code, 1, stdout + stderr)
            self.assertEqual(images(ds), [T2 % ""])
            self.assertEqual(skipped_lines(stdout, "Not written"),
                             {"study/2/pdata/1": "it was not written (see the message above)"})
            self.assertEqual(hidden(ds), [])
        finally:
            subprocess.run(["umount", disk])

    def test_a_scan_folder_that_cannot_be_read(self):
        s = Study(self.path("study"), "r", "s")
        s.scan(1, "Bruker:RARE", "T2_RARE")
        s.scan(2, "Bruker:RARE", "T2_RARE")
        os.chmod(self.tmp, 0o755)
        os.makedirs(self.path("out"))
        os.chmod(self.path("out"), 0o777)
        os.chmod(os.path.join(s.root, "2"), 0)
        # Root reads every folder: the run is another user's, as on a shared archive.
        as_user = {"user": 65534, "group": 65534} if os.geteuid() == 0 else {}
        ds = self.path("out", "ds")
        try:
            r = subprocess.run([CONVERT, "--bids", ds, s.root], capture_output=True, text=True,
                               **as_user)
        finally:
            os.chmod(os.path.join(s.root, "2"), 0o755)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(images(ds), [T2 % ""])
        self.assertEqual(skipped_lines(r.stdout, "Not written"),
                         {"study/2": "its folder cannot be read"})


if __name__ == "__main__":
    CONVERT, VALIDATOR, BUILT_IN_MAP = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
