// The NIfTI-1 run: the format chosen by the output name, the file names of packages and split
// volumes, sidecars and FSL tables beside the images, every name checked before anything is
// written, refusals that leave nothing, a series without visu_pars, compressed output and
// progress.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conversion/batch.h"
#include "conversion/formats.h"
#include "conversion/travic.h"
#include "nifti/nifti1.h"
#include "nifti/nifti_names.h"
#include "nifti/visu_fixture.h"
#include "support/fixture.h"

namespace palomir {
namespace {

using test::FolderNames;
using test::ReadFile;
using test::RecordingServices;
using test::TempDir;
using test::VisuFields;
namespace fs = std::filesystem;

TEST(OutputFormat, FollowsTheNameAndKeepsEachFormatsNamingRule) {
  struct Case {
    // The last column is the name for package index 0 of 2 and volume index 1: NIfTI writes the
    // package as _p1 and the volume as _2, Analyze only the volume as 2.
    std::string name;
    const char* extension;  // which format the name chose
    std::string image, batch3, volume2Package1Of2;
  };
  // Only the end of the last path component counts, in any letter case, and the extension is
  // written in lower case. rat.nii.bak is thus an Analyze name whose .bak is replaced, and the
  // folder o.nii has no say. A bare .nii has no stem in front of the extension, so it is taken as
  // the stem of an Analyze pair.
  const std::vector<Case> cases = {
      {"/o/rat.nii", ".nii", "/o/rat.nii", "/o/rat3x.nii", "/o/rat_p1_2.nii"},
      {"/o/rat.nii.gz", ".nii.gz", "/o/rat.nii.gz", "/o/rat3x.nii.gz", "/o/rat_p1_2.nii.gz"},
      {"/o/RAT.NII.GZ", ".nii.gz", "/o/RAT.nii.gz", "/o/RAT3x.nii.gz", "/o/RAT_p1_2.nii.gz"},
      {"/o/rat.hdr", ".img", "/o/rat.img", "/o/rat3x.img", "/o/rat2.img"},
      {"/o/rat", ".img", "/o/rat.img", "/o/rat3x.img", "/o/rat2.img"},
      {"/o/rat.nii.bak", ".img", "/o/rat.nii.img", "/o/rat.nii3x.img", "/o/rat.nii2.img"},
      {"/o/rat.gz", ".img", "/o/rat.img", "/o/rat3x.img", "/o/rat2.img"},
      {"/o.nii/rat", ".img", "/o.nii/rat.img", "/o.nii/rat3x.img", "/o.nii/rat2.img"},
      {"/o/.nii", ".img", "/o/.nii.img", "/o/.nii3x.img", "/o/.nii2.img"},
  };
  for (const auto& c : cases) {
    const OutputChoice output = ChooseOutput(c.name);
    EXPECT_EQ(output.format->Extension(), c.extension) << c.name;
    EXPECT_EQ(output.ImageName(), c.image) << c.name;
    EXPECT_EQ(BatchOutput(output, "3").ImageName(), c.batch3) << c.name;
    // Analyze numbers a split run's volumes and has no packages of its own.
    EXPECT_EQ(output.Name({0, 2, 1, FileRole::Image}), c.volume2Package1Of2) << c.name;
  }
  const OutputChoice nifti = ChooseOutput("/o/rat.nii");
  // A slot holds the package index, the package count, the volume index and the role. Indexes
  // count from 0 and names from 1; a count of 1 leaves out the _p part, and volume -1 means a file
  // that holds every volume, so it gets no volume number.
  EXPECT_EQ(nifti.Name({0, 1, 2, FileRole::Image}), "/o/rat3.nii");
  EXPECT_EQ(nifti.Name({1, 2, -1, FileRole::Image}), "/o/rat_p2.nii");
  EXPECT_EQ(nifti.Name({1, 2, 0, FileRole::Sidecar}), "/o/rat_p2_1.json");
  EXPECT_EQ(nifti.Name({0, 1, -1, FileRole::Bvec}), "/o/rat.bvec");
  // Only .hdr is removed, which leaves the stem rat.v1. Volume index 4 then adds 5 with no
  // separator, giving rat.v15.
  const OutputChoice analyze = ChooseOutput("/o/rat.v1.hdr");
  EXPECT_EQ(analyze.Name({0, 1, 4, FileRole::Header}), "/o/rat.v15.hdr");
  EXPECT_EQ(analyze.Name({0, 1, -1, FileRole::Bval}), "/o/rat.v1.bval");
}

// The command line keeps an extension that no format takes; the chooser replaces any.
TEST(OutputFormat, ACommandLineNameKeepsAnExtensionNoFormatTakes) {
  struct Case {
    std::string name, commandLine, chooser;
  };
  // .v1 is the only row where the two sources differ. Known extensions match in any letter case, a
  // lone trailing dot is dropped, and .nii.gz without a stem loses just its .gz, so both sources
  // arrive at .nii.img.
  const std::vector<Case> cases = {
      {"/o/rat.v1", "/o/rat.v1.img", "/o/rat.img"}, {"/o/rat.HDR", "/o/rat.img", "/o/rat.img"},
      {"/o/rat.Img", "/o/rat.img", "/o/rat.img"},   {"/o/rat.", "/o/rat.img", "/o/rat.img"},
      {"/o/rat", "/o/rat.img", "/o/rat.img"},       {"/o/rat.nii", "/o/rat.nii", "/o/rat.nii"},
      {"/o/.nii.gz", "/o/.nii.img", "/o/.nii.img"}, {"/o/.hdr", "/o/.hdr.img", "/o/.hdr.img"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseOutput(c.name, NameSource::CommandLine).ImageName(), c.commandLine) << c.name;
    // Without a NameSource the chooser's rule applies, so the runs below that pass a bare name use
    // that one too.
    EXPECT_EQ(ChooseOutput(c.name).ImageName(), c.chooser) << c.name;
  }
}

// A scanner-style series whose pdata/1 also holds visu_pars: 4 x 3 voxels, 16-bit, 4 slices in
// two packages of different orientation, two echoes (frames echo-fastest), 2dseq a pattern.
struct Described {
  TempDir tmp;
  test::Series series;
  // The description as written to visu_pars, after the test's own change.
  VisuFields visu;
  // Ends in a slash, so that a test can append a file name directly.
  std::string out;

  // diffusion: the two volumes are a b0 and a slice-gradient experiment (FG_DIFFUSION, method's
  // tables, one PVM_SPackArrGradOrient for each package, equal to its orientation).
  explicit Described(const std::function<void(VisuFields&)>& change = {}, bool diffusion = false) {
    test::SeriesShape shape;
    shape.slices = 4;
    shape.volumes = 2;
    series = test::MakeSeries(tmp.path() / "scan", shape);
    // A pattern in place of the series' own bytes lets a test tell which frames a file holds and
    // in what order. The size stays as MakeSeries chose it.
    series.seq = test::PatternBytes(series.seq.size());
    // The second vector, 0 0 0.6, lies along the slice axis and is not of unit length; the tables
    // are expected to hold 1 or -1 there. The two 3 x 3 matrices stand one after the other,
    // package 1 first.
    if (diffusion)
      series.method =
          test::ParamText()
              .Array("PVM_FovCm", "2", "3 3")
              .Array("PVM_DwEffBval", "2", "0 1000")
              .Array("PVM_DwGradVec", "2, 3", "0 0 0 0 0 0.6")
              .Array("PVM_SPackArrGradOrient", "2, 3, 3", "1 0 0 0 1 0 0 0 1 1 0 0 0 0 -1 0 1 0")
              .str();
    // 2 echoes times 4 slices. With the echo fastest, frame = echo + 2 * slice, so frame 5 is the
    // second echo of the third slice.
    visu.frames = 8;
    visu.groups = "(2, <FG_ECHO>, <>, 0, 0) (4, <FG_SLICE>, <>, 0, 2)";
    visu.groupCount = 2;
    visu.orientationEntries = 4;
    // One 3 x 3 matrix for each slice: the first two are the identity, the last two have their
    // normal (the third row) along y.
    visu.orientation = "1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 1 0 0 0 0 -1 0 1 0 1 0 0 0 0 -1 0 1 0";
    visu.positionEntries = 4;
    // Package 1 steps from z = 0 to z = 1, along its normal. Package 2 steps from y = 5 to y = 3,
    // against its normal, which is what turns the sign of its gradients in the tables.
    visu.position = "-2 -3 0 -2 -3 1 -3 5 2 -3 3 2";
    visu.packs = "(0, 2) (2, 2)";
    visu.packCount = 2;
    // Same count and same place in the order as the echo group, so every frame keeps its slice and
    // volume.
    if (diffusion) visu.groups = "(2, <FG_DIFFUSION>, <>, 0, 0) (4, <FG_SLICE>, <>, 0, 2)";
    // Runs after all defaults are set and before anything is written, so a test states only what
    // differs and can even replace the diffusion group.
    if (change) change(visu);
    test::WriteSeries(series);
    test::WriteFile(series.recoFolder / "visu_pars", test::VisuText(visu));
    fs::create_directories(tmp.path() / "out");
    out = tmp.str("out/");
  }
  std::string Seq() const { return (series.recoFolder / "2dseq").string(); }
  // The stored bytes of 2dseq frames, in the order given.
  std::string Frames(const std::vector<int>& frames) const {
    std::string bytes;
    // A frame is 4 x 3 voxels of 2 bytes, 24 bytes in all; frame 2 therefore starts at byte 48.
    for (int f : frames) bytes += series.seq.substr(static_cast<std::size_t>(f) * 24, 24);
    return bytes;
  }
};

Nifti1Header HeaderOf(const std::string& file) {
  // Stays all zero when the file is too short, so the caller's checks fail on the values instead
  // of reading past the end.
  Nifti1Header h{};
  EXPECT_GE(file.size(), sizeof h);
  if (file.size() >= sizeof h) std::memcpy(&h, file.data(), sizeof h);
  // In the file's byte order, which sizeof_hdr tells: the record is in the host's.
  if (h.sizeof_hdr != 348) SwapNifti1Header(h);
  return h;
}

TEST(NiftiRun, OneFilePerPackageAndPerVolumeWithSplitEachHoldingItsFrames) {
  struct Case {
    bool split;
    std::vector<std::pair<std::string, std::vector<int>>> files;  // name, 2dseq frames
  };
  // The stored frames run echo first, the written ones slice first. Package 1 holds frames 0 to 3:
  // volume 1 takes 0 and 2, volume 2 takes 1 and 3. Package 2 does the same from frame 4, and a
  // split run cuts the same sequence into one file a volume.
  const std::vector<Case> cases = {
      {false, {{"rat_p1.nii", {0, 2, 1, 3}}, {"rat_p2.nii", {4, 6, 5, 7}}}},
      {true,
       {{"rat_p1_1.nii", {0, 2}},
        {"rat_p1_2.nii", {1, 3}},
        {"rat_p2_1.nii", {4, 6}},
        {"rat_p2_2.nii", {5, 7}}}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since the folder listing below must show the files of one run
    // only.
    Described d;
    RecordingServices ws;
    std::vector<WrittenFile> written;
    ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + "rat.nii"), ConvertOptions{c.split, false},
                       &written))
        << (ws.messages.empty() ? "" : ws.messages[0]);
    EXPECT_TRUE(ws.messages.empty());
    std::vector<std::string> names;
    std::vector<WrittenFile> expected;
    for (const auto& [name, frames] : c.files) {
      // Cuts the four characters of .nii.
      const std::string sidecar = name.substr(0, name.size() - 4) + ".json";
      names.push_back(name);
      names.push_back(sidecar);
      // Image first, then its sidecar, file by file: the written list is compared unsorted, so
      // this order is part of the check, unlike the names, which are sorted to match the folder
      // listing.
      expected.push_back({d.out + name, OutputKind::Image});
      expected.push_back({d.out + sidecar, OutputKind::Table});
      const std::string file = ReadFile(d.out + name);
      const Nifti1Header h = HeaderOf(file);
      EXPECT_EQ(h.dim[0], c.split ? 3 : 4) << name;
      EXPECT_EQ(h.dim[3], 2) << name;
      // Code 1 is NIfTI's scanner coordinates; both transforms carry it because visu_pars gives
      // the position and orientation.
      EXPECT_EQ((std::pair{h.qform_code, h.sform_code}),
                (std::pair<std::int16_t, std::int16_t>{1, 1}));
      // In a single-file NIfTI-1 image the voxels start at byte 352: 348 bytes of header and 4
      // that flag extensions.
      EXPECT_EQ(file.substr(352), d.Frames(frames)) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(d.out), names);
    EXPECT_EQ(written, expected);
    // Progress moves once per slice of every file, then returns to 0.
    std::vector<int> positions;
    // 2 packages of 2 slices in 2 volumes make 8 steps, whether they go to two files or to four.
    for (int i = 1; i <= 8; ++i) positions.push_back(i);
    positions.push_back(0);
    EXPECT_EQ(ws.positions, positions);
    EXPECT_EQ(ws.progressMax, 8);
    EXPECT_EQ(ws.pumps, 8);
    EXPECT_EQ(ws.statusTexts.back(), "");
  }
}

// The names of a run are its output's: a namer of another placement (a dataset's entities)
// names every image and every file beside it, and nothing else changes.
TEST(NiftiRun, AnotherNamerNamesEveryFileOfThePlan) {
  Described d({}, true);
  // Takes the format and the stem directly, without ChooseOutput, so that the namer alone decides
  // what follows the stem.
  OutputChoice placed = Nifti1GzFormat().Output(d.out + "sub-01");
  placed.namer = [](const std::string& stem, const FileSlot& slot) {
    // Indexed by the integer value of FileRole, so the entries must keep the order of that enum.
    // The .hdr entry only holds its place: no such file is expected from a NIfTI run.
    const char* ends[] = {"_dwi.nii.gz", "_dwi.hdr", "_dwi.json", "_dwi.bval", "_dwi.bvec"};
    // Both indexes count from 0. The run below is split, so the volume is 0 or 1 and never the -1
    // of an unsplit file.
    return stem + "_chunk-" + std::to_string(slot.package + 1) + "_vol-" +
           std::to_string(slot.volume + 1) + ends[static_cast<int>(slot.role)];
  };
  RecordingServices ws;
  std::vector<WrittenFile> written;
  ASSERT_TRUE(Travic(ws, d.Seq(), placed, ConvertOptions{true, false}, &written));
  std::vector<std::string> names, images;
  for (const char* package : {"1", "2"})
    for (const char* volume : {"1", "2"}) {
      const std::string stem = std::string("sub-01_chunk-") + package + "_vol-" + volume + "_dwi";
      for (const char* end : {".bval", ".bvec", ".json", ".nii.gz"}) names.push_back(stem + end);
      images.push_back(d.out + stem + ".nii.gz");
    }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(FolderNames(d.out), names);
  std::vector<std::string> writtenImages;
  for (const WrittenFile& file : written)
    if (file.kind == OutputKind::Image) writtenImages.push_back(file.path);
  // Not sorted on either side: the images come package by package, with the volumes inside each.
  EXPECT_EQ(writtenImages, images);
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a bare zlib stream
  // would fail here.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  // Everything is inflated in a single call, so the buffer must hold the whole result. The files
  // compared here have 352 bytes before the voxels and 96 bytes of voxels, far below 64 KiB.
  std::string out(1 << 16, '\0');
  // The cast is needed because zlib declares next_in without const by default; inflate only reads
  // from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that the stream is complete, that its checksum matched and that the output
  // fitted; a truncated file gives another code.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(NiftiRun, CompressedFilesInflateToThePlainOnes) {
  Described d;
  RecordingServices ws;
  // Both runs share one folder under different stems, so neither finds a name of the other taken.
  ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + "a.nii"), ConvertOptions{}));
  ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + "z.nii.gz"), ConvertOptions{}));
  EXPECT_EQ(FolderNames(d.out),
            (std::vector<std::string>{"a_p1.json", "a_p1.nii", "a_p2.json", "a_p2.nii", "z_p1.json",
                                      "z_p1.nii.gz", "z_p2.json", "z_p2.nii.gz"}));
  for (const char* p : {"_p1", "_p2"}) {
    const std::string a = d.out + "a" + p, z = d.out + "z" + p;
    EXPECT_EQ(Gunzip(ReadFile(z + ".nii.gz")), ReadFile(a + ".nii")) << p;
    EXPECT_EQ(ReadFile(z + ".json"), ReadFile(a + ".json")) << p;
  }
}

// Beside every file: its sidecar, and the FSL tables of the volumes it holds. Package 1 is
// axial, so the slice gradient of volume 2 is (0, 0, 1) in its axes; package 2 (slices along y)
// stores its slices against its normal, so the same gradient is (0, 0, -1) in its axes.
TEST(NiftiRun, SidecarsAndTablesBesideEachFileOfAnyForm) {
  struct File {
    std::string stem;
    int package, volume;  // volume 0 when the file holds both
    std::string bval, bvec;
  };
  struct Case {
    std::string name;
    bool split;
    std::string ext;
    std::vector<File> files;
  };
  // One row for each image axis and one column for each volume. The first column is the b0, with
  // no direction; the second is the slice gradient.
  const std::string both = "0 0\n0 0\n0 1\n", against = "0 0\n0 0\n0 -1\n";
  const std::vector<Case> cases = {
      {"rat.nii",
       false,
       ".nii",
       {{"rat_p1", 1, 0, "0 1000\n", both}, {"rat_p2", 2, 0, "0 1000\n", against}}},
      {"rat.nii.gz",
       false,
       ".nii.gz",
       {{"rat_p1", 1, 0, "0 1000\n", both}, {"rat_p2", 2, 0, "0 1000\n", against}}},
      {"rat.nii",
       true,
       ".nii",
       {{"rat_p1_1", 1, 1, "0\n", "0\n0\n0\n"},
        {"rat_p1_2", 1, 2, "1000\n", "0\n0\n1\n"},
        {"rat_p2_1", 2, 1, "0\n", "0\n0\n0\n"},
        {"rat_p2_2", 2, 2, "1000\n", "0\n0\n-1\n"}}},
  };
  for (const auto& c : cases) {
    Described d({}, true);
    RecordingServices ws;
    std::vector<WrittenFile> written;
    ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + c.name), ConvertOptions{c.split, false},
                       &written));
    // The streamed message is evaluated only when the check fails, and then there is at least one
    // to show.
    EXPECT_TRUE(ws.messages.empty()) << ws.messages[0];
    std::vector<std::string> names;
    std::vector<WrittenFile> expected;
    for (const File& f : c.files) {
      const std::string at = d.out + f.stem;
      // The order in which the files of one image are reported: the image, its sidecar, then the
      // two tables. The unsorted comparison with the written list depends on it.
      for (const std::string& ext :
           {c.ext, std::string(".json"), std::string(".bval"), std::string(".bvec")}) {
        names.push_back(f.stem + ext);
        expected.push_back({at + ext, ext == c.ext ? OutputKind::Image : OutputKind::Table});
      }
      EXPECT_EQ(ReadFile(at + ".bval"), f.bval) << f.stem;
      EXPECT_EQ(ReadFile(at + ".bvec"), f.bvec) << f.stem;
      const auto json = nlohmann::ordered_json::parse(ReadFile(at + ".json"));
      EXPECT_EQ(json.value("SlicePackage", 0), f.package) << f.stem;
      // A missing key reads as the default 0, so the 0 of an unsplit file also stands for a
      // sidecar without a Volume key.
      EXPECT_EQ(json.value("Volume", 0), f.volume) << f.stem;
      EXPECT_EQ(json.value("ScanFolder", ""), "scan") << f.stem;
      EXPECT_EQ(json.value("SubjectPosition", ""), "Head_Prone") << f.stem;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(d.out), names) << c.name;
    EXPECT_EQ(written, expected) << c.name;
  }
}

// Tables that cannot be tied to the volumes: one warning line, the images and sidecars stay and
// the run succeeds.
TEST(NiftiRun, ATablesReasonIsOneWarningAndTheRunGoesOn) {
  // FG_ECHO where the experiments should be.
  Described d(
      [](VisuFields& s) { s.groups = "(2, <FG_ECHO>, <>, 0, 0) (4, <FG_SLICE>, <>, 0, 2)"; }, true);
  // Without visu_pars the gradients cannot be placed at all.
  Described plain({}, true);
  // The packages are described there too, so this series gives a single rat.nii instead of one
  // file for each package.
  fs::remove(plain.series.recoFolder / "visu_pars");
  const std::vector<std::pair<Described*, std::vector<std::string>>> cases = {
      {&d, {"rat_p1.json", "rat_p1.nii", "rat_p2.json", "rat_p2.nii"}},
      {&plain, {"rat.json", "rat.nii"}},
  };
  for (const auto& [series, names] : cases) {
    RecordingServices ws;
    ASSERT_TRUE(Travic(ws, series->Seq(), ChooseOutput(series->out + "rat.nii"), ConvertOptions{}));
    // Searched by its prefix because other messages may stand beside it: the series without
    // visu_pars also reports its unknown orientation.
    const auto warning = std::find_if(ws.messages.begin(), ws.messages.end(), [](auto& m) {
      return m.rfind("Travic: No .bval and .bvec beside the NIfTI-1 files: ", 0) == 0;
    });
    ASSERT_NE(warning, ws.messages.end());
    // One line for the run, even though the first series has two images that go without tables.
    EXPECT_EQ(std::count(ws.messages.begin(), ws.messages.end(), *warning), 1);
    EXPECT_EQ(FolderNames(series->out), names);
  }
}

TEST(NiftiRun, ATakenNameOfAnyFileStopsTheRunBeforeAnythingIsWritten) {
  // Images and side files, from the first package and the last. A check made just before each
  // write would have left earlier files behind when rat_p2_2.nii is the taken one.
  for (const std::string taken :
       {"rat_p2_2.nii", "rat_p1_1.nii", "rat_p2_2.json", "rat_p1_1.bval", "rat_p2_1.bvec"}) {
    Described d({}, true);
    test::WriteFile(d.out + taken, "older");
    RecordingServices ws;
    std::vector<WrittenFile> written;
    EXPECT_FALSE(Travic(ws, d.Seq(), ChooseOutput(d.out + "rat.nii"), ConvertOptions{true, false},
                        &written));
    EXPECT_EQ(ws.messages, std::vector<std::string>{"An image file exists named " + d.out + taken});
    // Only the older file is in the folder, so the run left neither an image nor a side file.
    EXPECT_EQ(FolderNames(d.out), std::vector<std::string>{taken});
    EXPECT_EQ(ReadFile(d.out + taken), "older");
    EXPECT_TRUE(written.empty());
  }
}

TEST(NiftiRun, ThePlannedNamesOfAChosenNameAreCheckedAndTheChooserAskedAgain) {
  Described d;
  test::WriteFile(d.out + "first_p2.nii", "older");
  RecordingServices ws;
  // Answers for the output prompt, used in turn. first.nii itself is free, but the plan for two
  // packages needs first_p2.nii.
  ws.outputAnswers = {d.out + "first.nii", d.out + "second.nii"};
  // No output name is passed, which makes the run ask for one.
  ASSERT_TRUE(Travic(ws, d.Seq(), std::nullopt, ConvertOptions{}));
  EXPECT_EQ(ws.messages,
            std::vector<std::string>{"An image file exists named " + d.out + "first_p2.nii"});
  // No first_p1.nii: the free half of the rejected plan was not written either.
  EXPECT_EQ(FolderNames(d.out),
            (std::vector<std::string>{"first_p2.nii", "second_p1.json", "second_p1.nii",
                                      "second_p2.json", "second_p2.nii"}));
}

TEST(NiftiRun, ARefusedDescriptionEndsWithItsMessageAndWritesNothing) {
  // Nine frames cannot be matched with the groups, which count 2 * 4 = 8.
  const std::vector<std::pair<std::function<void(VisuFields&)>, std::string>> cases = {
      {[](VisuFields& s) { s.dimDesc = "spectroscopic spatial"; }, "spectroscopic"},
      {[](VisuFields& s) { s.frames = 9; }, "VisuCoreFrameCount"},
  };
  for (const auto& [change, word] : cases) {
    Described d(change);
    RecordingServices ws;
    EXPECT_FALSE(Travic(ws, d.Seq(), ChooseOutput(d.out + "rat.nii"), ConvertOptions{}));
    ASSERT_EQ(ws.messages.size(), 1u);
    EXPECT_EQ(ws.messages[0].rfind("Travic Error: visu_pars: ", 0), 0u) << ws.messages[0];
    EXPECT_NE(ws.messages[0].find(word), std::string::npos) << ws.messages[0];
    EXPECT_TRUE(FolderNames(d.out).empty());
    // The status line is cleared after a refusal as well as after a success.
    EXPECT_EQ(ws.statusTexts.back(), "");
  }
}

// A value that a header's 32-bit float cannot hold (or that would read as 0), or a converted
// voxel that would overflow, ends the run before anything is written, naming the parameter.
TEST(NiftiRun, NumbersAHeaderCannotHoldEndTheRunNamingTheParameter) {
  struct Case {
    const char* name;
    std::function<void(VisuFields&)> change;
    std::vector<std::string> named;  // in the message
    // Writes the voxel sizes times ten, which can push a size that fits past the limit.
    bool scaleX10 = false;
  };
  // A 32-bit float ends near 3.4E38. An extent of 2E38 over 4 voxels is 5E37 and fits, but times
  // ten it is 5E38 and does not. A slope shared by all frames goes into scl_slope and must fit
  // there; slopes that differ are applied to the voxels, so 1E35 itself fits but -32768 * 1E35
  // does not. The position appears as -1E39 because x changes sign on the way to the NIfTI axes.
  const std::vector<Case> cases = {
      {"extent too large",
       [](VisuFields& s) { s.extent = "1e300 6"; },
       {"VisuCoreExtent 1E300", "pixdim[1]"}},
      {"extent too small",
       [](VisuFields& s) { s.extent = "4 1e-300"; },
       {"VisuCoreExtent 1E-300", "pixdim[2]"}},
      {"extent times ten",
       [](VisuFields& s) { s.extent = "2e38 6"; },
       {"VisuCoreExtent 2E38", "pixdim[1] 5E38"},
       true},
      {"slice step",
       [](VisuFields& s) { s.position = "-2 -3 0 -2 -3 1e39 -3 5 2 -3 3 2"; },
       {"VisuCorePosition", "pixdim[3]"}},
      {"position",
       [](VisuFields& s) { s.position = "1e39 -3 0 1e39 -3 1 1e39 5 2 1e39 3 2"; },
       {"VisuCorePosition", "qoffset_x -1E39"}},
      {"shared slope",
       [](VisuFields& s) { s.slope = "@8*(1e300)"; },
       {"VisuCoreDataSlope", "scl_slope 1E300"}},
      {"shared slope that reads as 0",
       [](VisuFields& s) { s.slope = "@8*(1e-300)"; },
       {"VisuCoreDataSlope", "scl_slope 1E-300"}},
      {"shared offset",
       [](VisuFields& s) { s.offset = "@8*(-1e39)"; },
       {"VisuCoreDataOffs", "scl_inter -1E39"}},
      {"a frame's slope",
       [](VisuFields& s) { s.slope = "1 1 1e300 1 1 1 1 1"; },
       {"VisuCoreDataSlope 1E300", "frame 2"}},
      {"converted values overflow",
       [](VisuFields& s) { s.slope = "1 1 1 1 1 1 1 1e35"; },
       {"VisuCoreDataSlope 1E35", "frame 7", "stored value -32768"}},
      {"repetition time",
       [](VisuFields& s) {
         // The value text begins with the array size, and the number follows on the next line.
         s.extra.push_back({"VisuAcqRepetitionTime", "( 1 )\n1e300"});
       },
       {"VisuAcqRepetitionTime 1E300", "pixdim[4]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Described d(c.change);
    // The second run can use the same folder because the first must have left it empty.
    for (const char* name : {"rat.nii", "rat.nii.gz"}) {
      RecordingServices ws;
      EXPECT_FALSE(
          Travic(ws, d.Seq(), ChooseOutput(d.out + name), ConvertOptions{false, c.scaleX10}));
      ASSERT_EQ(ws.messages.size(), 1u);
      EXPECT_EQ(ws.messages[0].rfind("Travic Error: visu_pars: ", 0), 0u) << ws.messages[0];
      for (const std::string& word : c.named)
        EXPECT_NE(ws.messages[0].find(word), std::string::npos) << ws.messages[0];
      EXPECT_TRUE(FolderNames(d.out).empty());
    }
  }
  // The same extent in true millimetres fits.
  Described fits([](VisuFields& s) { s.extent = "2e38 6"; });
  RecordingServices ws;
  EXPECT_TRUE(Travic(ws, fits.Seq(), ChooseOutput(fits.out + "rat.nii"), ConvertOptions{}));

  // Sizes from reco and method: the NIfTI-1 file without visu_pars and the Analyze pair.
  for (const char* name : {"rat.nii", "rat.img"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    test::Series s = test::MakeSeries(tmp.path() / "scan");
    // 3E38 cm is 3E39 mm; over 4 voxels and times ten that makes 7.5E39, beyond a 32-bit float.
    s.method = test::ParamText().Array("PVM_FovCm", "2", "3" + std::string(38, '0') + " 3").str();
    test::WriteSeries(s);
    fs::create_directories(tmp.path() / "out");
    RecordingServices w;
    EXPECT_FALSE(Travic(w, (s.recoFolder / "2dseq").string(), ChooseOutput(tmp.str("out/") + name),
                        ConvertOptions{false, true}));
    ASSERT_FALSE(w.messages.empty());
    // The last message is the one that counts: a notice about the missing visu_pars may come
    // before it.
    EXPECT_EQ(w.messages.back().rfind("Travic Error: ", 0), 0u) << w.messages.back();
    EXPECT_NE(w.messages.back().find("voxel size"), std::string::npos) << w.messages.back();
    EXPECT_TRUE(FolderNames(tmp.path() / "out").empty());
  }
}

// More slices in one package than dim[3] holds (or any size beyond 16 bits) is refused, never
// wrapped: by the description for FG_SLICE, by the plan for any description.
TEST(NiftiRun, SizesBeyondSixteenBitsAreRefused) {
  VisuFields v;
  // A NIfTI-1 dim entry is a signed 16-bit number and ends at 32767.
  v.frames = 40000;
  v.groups = "(40000, <FG_SLICE>, <>, 0, 2)";
  v.positionEntries = 1;
  v.position = "0 0 0";
  // With a 2dseq that holds them, and without one (--list): before any per-slice table.
  for (const std::uint64_t seqBytes : {std::uint64_t{40000} * 24, ~std::uint64_t{0}}) {
    const SeriesLoad load = test::Describe(v, seqBytes);
    EXPECT_FALSE(load.series);
    EXPECT_NE(load.message.find("FG_SLICE counts 40000 slices"), std::string::npos) << load.message;
  }

  // Filled in by hand to get past the check on FG_SLICE, so that the plan's own check is what
  // refuses the size.
  SeriesDescription s;
  s.coreDim = 3;
  s.size = {4, 3, 2};
  s.frameBytes = 4 * 3 * 2 * 2;
  s.slope = {1};
  s.offset = {0};
  s.packages = {SlicePackage{}};
  for (int axis = 0; axis < 3; ++axis) {
    StackGeometry g;
    g.size = {4, 3, 2};
    // One axis at a time goes over the limit while the others stay small, so each of the three has
    // to be checked by itself.
    g.size[axis] = 40000;
    g.spacing = {1, 1, 1};
    g.axis = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    s.geometry = {g};
    const test::EveryFilePlan r = test::PlanEveryFile(s, {});
    EXPECT_FALSE(r.ok()) << axis;
    EXPECT_NE(r.message.find("40000"), std::string::npos) << r.message;
  }
}

// The float at offset 112 of a 348-byte header (the Analyze funused1, the NIfTI-1 scl_slope)
// in the byte order the file's sizeof_hdr shows.
float HeaderFloat112(const std::string& file) {
  EXPECT_GE(file.size(), 348u);
  if (file.size() < 348) return 0;
  std::int32_t size;
  std::memcpy(&size, file.data(), 4);
  std::string bytes = file.substr(112, 4);
  // The size field reads as 348 only in the host's byte order; otherwise the four bytes of the
  // float are turned round before they are read as a number.
  if (size != 348) std::reverse(bytes.begin(), bytes.end());
  float v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

TEST(NiftiRun, TheAnalyzeHeaderAndTheNiftiFileCarryTheSameScale) {
  // A comment after the values is no value: both readers take the slope before it.
  for (const std::string order : {"littleEndian", "bigEndian"}) {
    SCOPED_TRACE(order);
    Described d([&](VisuFields& v) {
      v.byteOrder = order;
      // All eight values are equal, so they count as one shared slope that the headers can carry.
      v.slope = "2.5 2.5 2.5 2.5 2.5 2.5 2.5 2.5 $$ one value for every frame";
      v.offset = "@8*(-3)";
    });
    RecordingServices ws;
    ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + "rat.img"), ConvertOptions{}));
    ASSERT_TRUE(Travic(ws, d.Seq(), ChooseOutput(d.out + "rat.nii"), ConvertOptions{}));
    EXPECT_TRUE(ws.messages.empty()) << ws.messages[0];
    const float analyze = HeaderFloat112(ReadFile(fs::path(d.out) / "rat.hdr"));
    // 2.5 has an exact binary form, so an exact comparison is right here.
    EXPECT_EQ(analyze, 2.5f);
    for (const char* name : {"rat_p1.nii", "rat_p2.nii"})
      EXPECT_EQ(HeaderFloat112(ReadFile(fs::path(d.out) / name)), analyze) << name;
  }
}

TEST(NiftiRun, AMalformedDescriptiveValueLeavesItsKeyOutAndTheBatchGoesOn) {
  TempDir tmp;
  for (const std::string scan : {"1", "2"}) {
    const test::Series s = test::MakeSeries(tmp.path() / "subject" / scan);
    test::WriteSeries(s);
    VisuFields visu;
    // Scan 1 has a second entry that is no number, which spoils the whole list; scan 2 has the
    // same key in good form.
    visu.extra = {{"VisuAcqEchoTime", scan == "1" ? "4 n/a" : "4"}};
    test::WriteFile(s.recoFolder / "visu_pars", test::VisuText(visu));
  }
  // An empty file is enough: the batch is given its path and finds the scans 1 and 2 in the folder
  // around it.
  test::WriteFile(tmp.path() / "subject" / "subject", "");
  fs::create_directories(tmp.path() / "out");
  RecordingServices ws;
  const BatchChoices choices = [&] {
    return BatchChoice{ChooseOutput(tmp.str("out/rat.nii")), {}};
  };
  EXPECT_TRUE(RunBatch(tmp.str("subject/subject"), choices,
                       [&](const std::string& in, const OutputChoice& out,
                           const ConvertOptions& o) { return Travic(ws, in, out, o); })
                  .AllCompleted());
  // Exactly one message, from scan 1; its image and sidecar are still written, and scan 2 runs
  // without a word.
  EXPECT_EQ(ws.messages, (std::vector<std::string>{
                             "Travic: VisuAcqEchoTime is not a number list ('4 n/a'); EchoTime is "
                             "left out of the sidecar."}));
  EXPECT_EQ(FolderNames(tmp.path() / "out"),
            (std::vector<std::string>{"rat1x.json", "rat1x.nii", "rat2x.json", "rat2x.nii"}));
  const auto first = nlohmann::json::parse(ReadFile(tmp.path() / "out/rat1x.json"));
  const auto second = nlohmann::json::parse(ReadFile(tmp.path() / "out/rat2x.json"));
  EXPECT_FALSE(first.contains("EchoTime")) << first.dump();
  // visu_pars gives 4 milliseconds, and the sidecar holds seconds.
  EXPECT_EQ(second["EchoTime"], 0.004);
}

TEST(NiftiRun, WithoutVisuParsTheAnalyzeSizesAndOneNotice) {
  for (const bool split : {false, true}) {
    TempDir tmp;
    test::SeriesShape shape;
    shape.volumes = 2;
    test::Series s = test::MakeSeries(tmp.path() / "scan", shape);
    s.seq = test::PatternBytes(s.seq.size());
    // Writes the series without a visu_pars, so the sizes can come only from the other parameter
    // files.
    test::WriteSeries(s);
    fs::create_directories(tmp.path() / "out");
    RecordingServices ws;
    ASSERT_TRUE(Travic(ws, (s.recoFolder / "2dseq").string(), ChooseOutput(tmp.str("out/rat.nii")),
                       ConvertOptions{split, true}));
    ASSERT_EQ(ws.messages.size(), 1u);
    EXPECT_NE(ws.messages[0].find("orientation is unknown"), std::string::npos);
    // With no package description there is no _p part, only the volume number of a split run.
    const std::vector<std::string> names = split ? std::vector<std::string>{"rat1.nii", "rat2.nii"}
                                                 : std::vector<std::string>{"rat.nii"};
    const std::vector<std::string> all =
        split ? std::vector<std::string>{"rat1.json", "rat1.nii", "rat2.json", "rat2.nii"}
              : std::vector<std::string>{"rat.json", "rat.nii"};
    EXPECT_EQ(FolderNames(tmp.path() / "out"), all);
    const std::size_t volumeBytes = s.seq.size() / 2;
    for (std::size_t v = 0; v < names.size(); ++v) {
      const std::string file = ReadFile(tmp.path() / "out" / names[v]);
      const Nifti1Header h = HeaderOf(file);
      EXPECT_EQ((std::vector<int>{h.dim[0], h.dim[1], h.dim[2], h.dim[3], h.dim[4]}),
                (std::vector<int>{split ? 3 : 4, 4, 3, 2, split ? 1 : 2}));
      // Code 0 on both transforms marks the orientation as unknown instead of claiming a position.
      EXPECT_EQ((std::pair{h.qform_code, h.sform_code}),
                (std::pair<std::int16_t, std::int16_t>{0, 0}));
      // 30 mm over 4 and 3 voxels, x10 like the Analyze voxel sizes.
      EXPECT_FLOAT_EQ(h.pixdim[1], 75.0f);
      EXPECT_FLOAT_EQ(h.pixdim[2], 100.0f);
      // The voxels are copied in stored order: a split file holds its own half of the 2dseq, an
      // unsplit one all of it.
      EXPECT_EQ(file.substr(352), split ? s.seq.substr(v * volumeBytes, volumeBytes) : s.seq);
    }
  }
}

}  // namespace
}  // namespace palomir
