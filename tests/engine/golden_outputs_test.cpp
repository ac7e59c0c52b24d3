// The bytes every run writes, held as one digest per run: each fixture layout in each format,
// whole and split. A change to any written byte, file name, the order of the files a run reports
// or a message shows here as a changed row; the whole table as the engine now writes it is then
// printed in the table's own form, ready to paste once the change is meant. Nothing written
// depends on the time or the host (the gzip header holds no time); the sidecars name only the
// fixture's own "study" and "scan" folders, and messages show the temporary folder as {tmp}.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/travic.h"
#include "engine/engine_util.h"
#include "nifti/visu_fixture.h"
#include "support/fixture.h"

namespace palomir::test {
namespace {

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Fixture layouts. Each writes its series under <scan>, laid out the scanner's way; the scan
// folder is always <temp>/study/scan, so the sidecars name "study" and "scan" and nothing of the
// temporary folder.

// from replaced by to; a fixture text without from is a fault of this file.
std::string Replaced(const std::string& text, const std::string& from, const std::string& to) {
  // Returning the text unchanged would let a layout quietly lose the property it is named for, and
  // its digest would then be recorded for the wrong data.
  if (text.find(from) == std::string::npos) throw std::runtime_error("fixture text lacks " + from);
  return ReplaceAll(text, from, to);
}

// Layouts that leave this call out are the ones without orientation: the file goes into the reco
// folder, where the run looks for it beside reco.
void WriteVisu(const Series& s, const VisuFields& visu) {
  WriteFile(s.recoFolder / "visu_pars", VisuText(visu));
}

// Acquisition values the sidecar reports, so its optional keys are written too.
void AddAcquisition(VisuFields& v) {
  // The assignment replaces whatever extra held before. The 4D, mixed and 3D layouts call this;
  // the transposed and diffusion ones do not, so sidecars without these values are covered too.
  v.extra = {{"VisuAcqEchoTime", "( 1 )\n8.5"}, {"VisuAcqRepetitionTime", "( 1 )\n1500"},
             {"VisuAcqFlipAngle", "30"},        {"VisuAcqImagingFrequency", "300.33"},
             {"VisuAcqNumberOfAverages", "2"},  {"VisuAcqScanTime", "96000"},
             {"VisuStation", "<Test Magnet >"}};
}

// 4 x 3 voxels, 3 slices, 3 repetitions, 16-bit.
SeriesShape FourDShape(const std::string& byteOrder = "littleEndian") {
  // x and y keep the defaults of SeriesShape. The 3 slices and 3 volumes make 9 frames, a number
  // FourDVisu repeats by hand, so the two functions have to be changed together.
  SeriesShape shape;
  shape.slices = 3;
  shape.volumes = 3;
  shape.byteOrder = byteOrder;
  return shape;
}

// Its visu_pars: axial slices 1.5 mm apart, slices fastest, then the repetitions.
VisuFields FourDVisu(const std::string& byteOrder = "littleEndian") {
  VisuFields v;
  v.byteOrder = byteOrder;
  // The 9 frames are the product of the two groups below, 3 slices by 3 cycles. Orientation and
  // position have 3 entries, one per slice, since the repetitions share them.
  v.frames = 9;
  v.groups = "(3, <FG_SLICE>, <>, 0, 2) (3, <FG_CYCLE>, <>, 0, 0)";
  v.groupCount = 2;
  v.orientationEntries = 3;
  // The @3*( ) form stands for three copies of the bracketed values, here the same 3 x 3 matrix
  // for each slice.
  v.orientation = "@3*(1 0 0 0 1 0 0 0 1)";
  v.positionEntries = 3;
  v.position = "-2 -3 0 -2 -3 1.5 -2 -3 3";
  AddAcquisition(v);
  return v;
}

void FourD(const fs::path& scan) {
  const Series s = MakeSeries(scan, FourDShape());
  WriteSeries(s);
  WriteVisu(s, FourDVisu());
}

// The same data as FourD. The recorded Analyze digests of the two layouts are equal, whole and
// split, so visu_pars has no effect on that format here; the NIfTI digests differ.
void FourDWithoutVisu(const fs::path& scan) {
  WriteSeries(MakeSeries(scan, FourDShape()));
}

// Every slice stored transposed, `packages` packages side by side in each row, one set of them.
Series Transposed(const fs::path& scan, int x, int packages, bool viaMethod) {
  // x is the full row width over all packages: 8 with two packages is 4 voxels each, 9 with three
  // is 3 each. A width that packages does not divide would not describe whole packages.
  SeriesShape shape;
  shape.x = x;
  Series s = MakeSeries(scan, shape);
  s.reco = Replaced(s.reco, "RECO_transposition=( 2 )\n0", "RECO_transposition=( 2 )\n1 1");
  // The package count can come from two places, and each branch sets one of them. The method
  // branch leaves acqp as MakeSeries wrote it, so the count of 3 in that layout is found in
  // PVM_NSPACKS alone.
  if (viaMethod)
    s.method = ParamText()
                   .Array("PVM_FovCm", "2", "3 3")
                   .Key("PVM_NSPACKS", std::to_string(packages))
                   .str();
  else
    s.acqp = Replaced(s.acqp, "ACQ_ns_list_size=1", "ACQ_ns_list_size=" + std::to_string(packages));
  return s;
}

// Two packages of two slices from acqp, described by visu_pars: four 3 x 4 frames stored
// transposed, the second package coronal.
void TransposedTwoPackages(const fs::path& scan) {
  // The stored rows are 8 wide and 3 high for 2 slices, 48 voxels in all. visu_pars tells of the
  // same 48 as four frames of 3 x 4, so its size and frame count must follow if the shape changes.
  const Series s = Transposed(scan, 8, 2, false);
  WriteSeries(s);
  VisuFields v;
  v.size = "3 4";
  v.extent = "6 4";
  v.frames = 4;
  v.groups = "(4, <FG_SLICE>, <>, 0, 2)";
  v.orientationEntries = 4;
  v.orientation = "@2*(0 1 0 1 0 0 0 0 -1) @2*(0 0 -1 1 0 0 0 1 0)";
  v.positionEntries = 4;
  v.position = "-2 -3 0 -2 -3 1 -3 5 2 -3 3 2";
  v.transposition = "1 1 1 1";
  // Each pair is a first slice and a number of slices: 0 and 1 form the first package, 2 and 3 the
  // second. The two halves of the orientation list change at the same place.
  v.packs = "(0, 2) (2, 2)";
  v.packCount = 2;
  WriteVisu(s, v);
}

// Three packages from method in rows of 9 voxels, and no visu_pars.
void TransposedThreePackagesWithoutVisu(const fs::path& scan) {
  // Analyze output is recorded for this layout, with one image per package when split. The five
  // NIfTI runs are recorded as refused, with no files and one message.
  WriteSeries(Transposed(scan, 9, 3, true));
}

// Two packages of two slices, two echoes (echo fastest); the second package, coronal, is stored
// transposed and the first is not.
void MixedTransposition(const fs::path& scan) {
  // 4 slices by 2 echoes give the 8 frames of visu_pars. No repetition group is needed, since the
  // volumes of the shape are the echoes.
  SeriesShape shape;
  shape.slices = 4;
  shape.volumes = 2;
  Series s = MakeSeries(scan, shape);
  // reco lists one value per slice, while the transposition in visu_pars below has one per frame.
  // With the echo fastest, frames 0 to 3 are slices 0 and 1, hence four zeros and then four ones
  // for the same arrangement.
  s.reco = Replaced(s.reco, "RECO_transposition=( 4 )\n0", "RECO_transposition=( 4 )\n0 0 1 1");
  s.acqp = Replaced(s.acqp, "ACQ_ns_list_size=1", "ACQ_ns_list_size=2");
  WriteSeries(s);
  VisuFields v;
  v.frames = 8;
  v.groups = "(2, <FG_ECHO>, <>, 0, 0) (4, <FG_SLICE>, <>, 0, 2)";
  v.groupCount = 2;
  v.orientationEntries = 4;
  v.orientation = "@2*(1 0 0 0 1 0 0 0 1) @2*(1 0 0 0 0 -1 0 1 0)";
  v.positionEntries = 4;
  v.position = "-2 -3 0 -2 -3 1 -3 5 2 -3 3 2";
  v.transposition = "@4*(0) @4*(1)";
  // The packages are counted in slices, not frames: the pairs cover 4 slices although there are 8
  // frames.
  v.packs = "(0, 2) (2, 2)";
  v.packCount = 2;
  AddAcquisition(v);
  WriteVisu(s, v);
}

// A 3D reconstruction of 8 x 6 x 5 voxels, two echoes; coronal slab.
void ThreeD(const fs::path& scan) {
  // slices serves as the third dimension here, so that MakeSeries produces 8 x 6 x 5 = 240 voxels
  // for each of the two volumes. The parameter texts it made are for stacked slices and are
  // replaced below.
  SeriesShape shape;
  shape.x = 8;
  shape.y = 6;
  shape.slices = 5;
  shape.volumes = 2;
  Series s = MakeSeries(scan, shape);
  s.reco = ParamText()
               .Key("RECO_wordtype", "_16BIT_SGN_INT")
               .Key("RECO_byte_order", "littleEndian")
               .Array("RECO_size", "3", "8 6 5")
               .Array("RECO_fov", "3", "1.6 1.2 1.0")
               .str();
  // acqp counts a single image and a single repetition, although the data holds two echoes. The
  // split runs still record two files, so the second volume does not come from these keys.
  s.acqp = ParamText().Key("NI", "1").Key("NR", "1").Key("ACQ_nr_completed", "1").str();
  s.method = ParamText().Array("PVM_FovCm", "3", "1.6 1.2 1.0").str();
  WriteSeries(s);
  VisuFields v;
  v.dim = 3;
  v.size = "8 6 5";
  // In millimetres, where the field of view above is in centimetres: 16/8, 12/6 and 10/5 all give
  // voxels of 2 mm. The two have to agree.
  v.extent = "16 12 10";
  // With dim 3 a frame is a whole volume, so there are 2 frames and not 10, and one position is
  // enough for both.
  v.frames = 2;
  v.groups = "(2, <FG_ECHO>, <>, 0, 0)";
  v.orientation = "1 0 0 0 0 -1 0 1 0";
  v.positionEntries = 1;
  v.position = "-8 -5 6";
  AddAcquisition(v);
  WriteVisu(s, v);
}

// A b0 and a slice-gradient experiment over two packages of different orientation (as the NIfTI
// run tests build it): tables from method, placed through FG_DIFFUSION.
void Diffusion(const fs::path& scan) {
  SeriesShape shape;
  shape.slices = 4;
  shape.volumes = 2;
  Series s = MakeSeries(scan, shape);
  // Row 0 is the b0 without a gradient, row 1 has b 1000 along the third axis only. The two 3 x 3
  // matrices in PVM_SPackArrGradOrient differ, so the same gradient row points another way in the
  // second package. This is why each package has its own tables in the NIfTI rows.
  s.method = ParamText()
                 .Array("PVM_FovCm", "2", "3 3")
                 .Array("PVM_DwEffBval", "2", "0 1000")
                 .Array("PVM_DwGradVec", "2, 3", "0 0 0 0 0 0.6")
                 .Array("PVM_SPackArrGradOrient", "2, 3, 3", "1 0 0 0 1 0 0 0 1 1 0 0 0 0 -1 0 1 0")
                 .str();
  WriteSeries(s);
  VisuFields v;
  v.frames = 8;
  // Diffusion is the fastest group: frames 0 and 1 are the b0 and the b 1000 image of slice 0,
  // frames 2 and 3 those of slice 1. Swapping the groups would tie the b values to the wrong
  // frames.
  v.groups = "(2, <FG_DIFFUSION>, <>, 0, 0) (4, <FG_SLICE>, <>, 0, 2)";
  v.groupCount = 2;
  v.orientationEntries = 4;
  // The four matrices are written out, 36 numbers, with the same values that MixedTransposition
  // gives in the @2*( ) form.
  v.orientation = "1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 1 0 0 0 0 -1 0 1 0 1 0 0 0 0 -1 0 1 0";
  v.positionEntries = 4;
  v.position = "-2 -3 0 -2 -3 1 -3 5 2 -3 3 2";
  v.packs = "(0, 2) (2, 2)";
  v.packCount = 2;
  WriteVisu(s, v);
}

// Three diffusion volumes and no visu_pars: Analyze writes the tables, NIfTI cannot place them.
void DiffusionWithoutVisu(const fs::path& scan) {
  SeriesShape shape;
  shape.volumes = 3;
  Series s = MakeSeries(scan, shape);
  // The first volume has b 0 but a nonzero vector, so b value and direction do not vanish together
  // as they do in Diffusion. A split Analyze run is recorded with one pair of tables, after the
  // last image and under its name, out3.
  s.method = ParamText()
                 .Array("PVM_FovCm", "2", "3 3")
                 .Array("PVM_DwEffBval", "3", "0 1000 2000")
                 .Array("PVM_DwGradVec", "3, 3", "1 0 0 0 0.6 0.8 0 0 1")
                 .str();
  WriteSeries(s);
}

// The 4D series big-endian, one slope and offset for every frame: stored type and scale kept.
void BigEndianOneSlope(const fs::path& scan) {
  // The byte order is given twice, to the series and to visu_pars, and both must say the same or
  // the two descriptions of the data would contradict each other.
  const Series s = MakeSeries(scan, FourDShape("bigEndian"));
  WriteSeries(s);
  VisuFields v = FourDVisu("bigEndian");
  v.slope = "@9*(2.5)";
  v.offset = "@9*(-3)";
  WriteVisu(s, v);
}

// The same with a slope and offset per frame: NIfTI holds float32 values.
void BigEndianSlopePerFrame(const fs::path& scan) {
  const Series s = MakeSeries(scan, FourDShape("bigEndian"));
  WriteSeries(s);
  VisuFields v = FourDVisu("bigEndian");
  // Nine different slopes, one per frame. The last has no exact binary form, so a change in how
  // the scale is rounded or in the order of the arithmetic can show in the digest.
  v.slope = "0.5 1 1.5 2 2.5 3 3.5 4 0.000245341790903415";
  // With slices fastest, each run of three frames is one repetition: the offset changes from
  // volume to volume, the slope from slice to slice as well.
  v.offset = "@3*(0) @3*(10) @3*(-2.25)";
  WriteVisu(s, v);
}

// name is part of the key of the recorded rows, so renaming a layout leaves its rows without a
// run. write is given a path that Convert has not created and has to make the folders itself.
struct Layout {
  const char* name;
  std::function<void(const fs::path&)> write;
};

// The order here is the order of the printed table. Ten layouts with seven runs each make 70 rows;
// a new layout fails until its seven rows are recorded.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"4d", FourD},
      {"4d-no-visu", FourDWithoutVisu},
      {"transposed-2pk", TransposedTwoPackages},
      {"transposed-3pk-no-visu", TransposedThreePackagesWithoutVisu},
      {"mixed-transposition", MixedTransposition},
      {"3d", ThreeD},
      {"diffusion", Diffusion},
      {"diffusion-no-visu", DiffusionWithoutVisu},
      {"big-endian", BigEndianOneSlope},
      {"big-endian-slope-per-frame", BigEndianSlopePerFrame},
  };
  return layouts;
}

// The runs of every layout: each format whole and split, with the window's default x10 scale,
// and NIfTI once more in millimetres (the command line's default for it).
struct RunKind {
  // The extension of this name is what chooses the format: .img, .nii or .nii.gz.
  const char* output;
  bool split;
  bool x10;
};
// out.nii without split is there twice and differs only in x10, so x10 has to be part of the key
// when a recorded row is looked up.
const std::vector<RunKind> kRuns = {
    {"out.img", false, true},  {"out.img", true, true},     {"out.nii", false, true},
    {"out.nii", true, true},   {"out.nii.gz", false, true}, {"out.nii.gz", true, true},
    {"out.nii", false, false},
};

// ---------------------------------------------------------------------------------------------
// One run and its digest

// FNV-1a, 64 bits.
class Digest {
 public:
  // Each byte is mixed in before the multiplication, which makes the result depend on the order of
  // the bytes. Calls add up: two calls give the same value as one call with the joined text, so
  // the caller has to mark where one item ends.
  void Add(const std::string& bytes) {
    for (const char c : bytes) {
      // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and
      // the digests would differ from one platform to another.
      hash_ ^= static_cast<unsigned char>(c);
      // The product wraps modulo 2 to the 64th, which is well defined for an unsigned type.
      hash_ *= 0x100000001b3ull;
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  // The value before a byte is added, and so the digest of an empty folder: the refused runs in
  // the table have exactly this number.
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// All that is compared for one run. The digest takes the files in sorted order and knows nothing
// of their kind, so a change in the order of writing or in a reported kind shows only in written.
struct Outcome {
  bool ok = false;
  // What the run reports writing, in its order: kind (i image, h header, t table), ':', the name
  // relative to the output folder.
  std::string written;
  std::uint64_t digest = 0;  // of the output folder's files
  Strings messages;          // the temporary folder shown as {tmp}

  bool operator==(const Outcome&) const = default;
};

// Every file under the output folder, sorted by relative name: the name, a zero byte, the size
// as decimal text, a zero byte, the bytes.
std::pair<Strings, std::uint64_t> FolderDigest(const fs::path& folder) {
  // A directory is listed in no fixed order; the map sorts by relative name, so the digest does
  // not depend on the file system. generic_string keeps the separator a slash on every platform.
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.emplace(fs::relative(entry.path(), folder).generic_string(), entry.path());
  Digest digest;
  Strings names;
  for (const auto& [name, path] : files) {
    const std::string bytes = ReadFile(path);
    digest.Add(name);
    // The zero bytes and the size mark where name and content end; otherwise bytes could move
    // between a name and its content without changing the digest. A 12-byte file a adds a, 0, 12
    // as text, 0, then its bytes. The zero is built with a count because the literal "\0" would
    // convert to an empty string.
    digest.Add(std::string(1, '\0') + std::to_string(bytes.size()) + std::string(1, '\0'));
    digest.Add(bytes);
    names.push_back(name);
  }
  return {names, digest.value()};
}

// Does one run from nothing: a new temporary folder, the layout written into it, the conversion,
// then the digest of the output folder. No state passes from one call to the next, so two calls
// with the same arguments can be compared.
Outcome Convert(const Layout& layout, const RunKind& run) {
  TempDir tmp;
  const fs::path scan = tmp.path() / "study" / "scan";
  layout.write(scan);
  const fs::path out = tmp.path() / "out";
  // Made before the run because a refused run may write nothing, and the directory iterator in
  // FolderDigest throws when the folder does not exist.
  fs::create_directories(out);
  RecordingServices ws;
  // Declared outside the try block, so entries made before an exception are still there for the
  // comparison with the folder.
  std::vector<WrittenFile> written;
  Outcome o;
  // An exception becomes a message and leaves ok false. A run that throws is then one changed row,
  // and the other runs still get their turn.
  try {
    o.ok = static_cast<bool>(Travic(ws, (scan / "pdata" / "1" / "2dseq").string(),
                                    ChooseOutput((out / run.output).string()),
                                    ConvertOptions{run.split, run.x10}, &written));
  } catch (const std::exception& e) {
    ws.messages.push_back(std::string("thrown: ") + e.what());
  }
  // Both the messages of the run and the text of a caught exception pass through here. Without the
  // replacement a message with a path in it could not match a recorded row, since the folder
  // differs with each call.
  for (const std::string& m : ws.messages)
    o.messages.push_back(ReplaceAll(m, tmp.path().string(), "{tmp}"));
  Strings inFolder;
  // The names go to inFolder for the check below and the digest goes straight into the outcome.
  std::tie(inFolder, o.digest) = FolderDigest(out);
  Strings reported;
  for (const WrittenFile& w : written) {
    // The same relative form FolderDigest uses, so that the two lists of names can be compared as
    // text.
    const std::string name = fs::relative(w.path, out).generic_string();
    // What is neither image nor header is marked as a table, which covers the .json sidecar as
    // well as .bval and .bvec.
    const char* kind = w.kind == OutputKind::Image    ? "i:"
                       : w.kind == OutputKind::Header ? "h:"
                                                      : "t:";
    // Built before reported is sorted, so it keeps the order of writing. The space goes between
    // entries only, and a run that wrote nothing has an empty string.
    o.written += (o.written.empty() ? "" : " ") + (kind + name);
    reported.push_back(name);
  }
  // What the run reports writing is what the folder holds.
  std::sort(reported.begin(), reported.end());
  // Both lists are sorted by now. A file written but not reported, reported but missing, or
  // reported twice makes them differ. The failure is not fatal, so the outcome is still returned
  // and compared with its row.
  EXPECT_EQ(reported, inFolder) << layout.name << " " << run.output;
  return o;
}

// ---------------------------------------------------------------------------------------------
// The table

struct Golden {
  // The first four fields say which run the row belongs to, the outcome is what that run must
  // give. The order of the fields is the order in which Row prints them.
  const char* layout;
  const char* output;
  bool split;
  bool x10;
  Outcome outcome;
};

// Turns text into a C++ string literal that gives the text back when pasted: a"b becomes "a\"b".
// Quotes, backslashes and line breaks are escaped, other characters are copied as they are.
std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (const char c : s) {
    // The backslash is only put in front here; the character itself follows at the end of the
    // loop. A line break is replaced altogether and so has to skip that step.
    if (c == '"' || c == '\\') q += '\\';
    if (c == '\n') {
      q += "\\n";
      continue;
    }
    q += c;
  }
  return q + "\"";
}

// The braces and the order of the values have to match the aggregate initialisation of Golden,
// with the Outcome nested inside it. When a field is added to either type, this function must
// print it too, or the table can no longer be pasted without losing it.
std::string Row(const char* layout, const RunKind& run, const Outcome& o) {
  char digest[32];
  // Padding to 16 digits keeps leading zeros, as in 0x00a0df121a9451da, so digests line up in
  // width. With the prefix and the end mark that is 19 characters, within the 32 of the buffer.
  // The cast fits the argument to %llx where uint64_t is another type of the same size.
  std::snprintf(digest, sizeof digest, "0x%016llx", static_cast<unsigned long long>(o.digest));
  std::string row = "{" + Quoted(layout) + ", " + Quoted(run.output) + ", " +
                    (run.split ? "true" : "false") + ", " + (run.x10 ? "true" : "false") + ", {" +
                    (o.ok ? "true" : "false") + ", " + Quoted(o.written) + ", " + digest + "ull, {";
  // Without messages the loop adds nothing and the list comes out as {}, the form most recorded
  // rows have.
  for (std::size_t i = 0; i < o.messages.size(); ++i)
    row += (i ? ", " : "") + Quoted(o.messages[i]);
  // Closes the messages, the outcome and the row, in that order.
  return row + "}}},";
}

// Recorded from the engine as it is; a refused run is a row too (false, no files, its message).
// One run a line, as the test prints them.
// clang-format off
const std::vector<Golden> kGolden = {
    {"4d", "out.img", false, true, {true, "i:out.img h:out.hdr", 0xadf9dc897c257237ull, {}}},
    {"4d", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr", 0xf9d8c9f7601b54acull, {}}},
    {"4d", "out.nii", false, true, {true, "i:out.nii t:out.json", 0xd9e2fc0612679ee9ull, {}}},
    {"4d", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json i:out3.nii t:out3.json", 0x9e19362797a274a0ull, {}}},
    {"4d", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0xd510ba0445df3b96ull, {}}},
    {"4d", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json i:out3.nii.gz t:out3.json", 0x585006641f937698ull, {}}},
    {"4d", "out.nii", false, false, {true, "i:out.nii t:out.json", 0x4cc4ce6442de1697ull, {}}},
    {"4d-no-visu", "out.img", false, true, {true, "i:out.img h:out.hdr", 0xadf9dc897c257237ull, {}}},
    {"4d-no-visu", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr", 0xf9d8c9f7601b54acull, {}}},
    {"4d-no-visu", "out.nii", false, true, {true, "i:out.nii t:out.json", 0x2611682883285f4dull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0)."}}},
    {"4d-no-visu", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json i:out3.nii t:out3.json", 0x485ec9836d20a9dbull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0)."}}},
    {"4d-no-visu", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0x96de15ae80e0837bull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0)."}}},
    {"4d-no-visu", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json i:out3.nii.gz t:out3.json", 0x7398eabb1e1f8a44ull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0)."}}},
    {"4d-no-visu", "out.nii", false, false, {true, "i:out.nii t:out.json", 0xe901139f132369fdull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0)."}}},
    {"transposed-2pk", "out.img", false, true, {true, "i:out.img h:out.hdr", 0xa6fa79753197e7e9ull, {}}},
    {"transposed-2pk", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr", 0x5dd93407eedb2eb9ull, {}}},
    {"transposed-2pk", "out.nii", false, true, {true, "i:out_p1.nii t:out_p1.json i:out_p2.nii t:out_p2.json", 0x1895493ef82974a8ull, {}}},
    {"transposed-2pk", "out.nii", true, true, {true, "i:out_p1_1.nii t:out_p1_1.json i:out_p2_1.nii t:out_p2_1.json", 0x00a0df121a9451daull, {}}},
    {"transposed-2pk", "out.nii.gz", false, true, {true, "i:out_p1.nii.gz t:out_p1.json i:out_p2.nii.gz t:out_p2.json", 0x69c1bc818e0459f5ull, {}}},
    {"transposed-2pk", "out.nii.gz", true, true, {true, "i:out_p1_1.nii.gz t:out_p1_1.json i:out_p2_1.nii.gz t:out_p2_1.json", 0x8dcadb6cab9d482bull, {}}},
    {"transposed-2pk", "out.nii", false, false, {true, "i:out_p1.nii t:out_p1.json i:out_p2.nii t:out_p2.json", 0x9e95fca9f2910508ull, {}}},
    {"transposed-3pk-no-visu", "out.img", false, true, {true, "i:out.img h:out.hdr", 0x242fdeab8e001abaull, {}}},
    {"transposed-3pk-no-visu", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr", 0x45f8fddb724b8db5ull, {}}},
    {"transposed-3pk-no-visu", "out.nii", false, true, {false, "", 0xcbf29ce484222325ull, {"Travic Error: The transposed slice packages of this series lie side by side in every row and no visu_pars describes them; convert it to Analyze instead."}}},
    {"transposed-3pk-no-visu", "out.nii", true, true, {false, "", 0xcbf29ce484222325ull, {"Travic Error: The transposed slice packages of this series lie side by side in every row and no visu_pars describes them; convert it to Analyze instead."}}},
    {"transposed-3pk-no-visu", "out.nii.gz", false, true, {false, "", 0xcbf29ce484222325ull, {"Travic Error: The transposed slice packages of this series lie side by side in every row and no visu_pars describes them; convert it to Analyze instead."}}},
    {"transposed-3pk-no-visu", "out.nii.gz", true, true, {false, "", 0xcbf29ce484222325ull, {"Travic Error: The transposed slice packages of this series lie side by side in every row and no visu_pars describes them; convert it to Analyze instead."}}},
    {"transposed-3pk-no-visu", "out.nii", false, false, {false, "", 0xcbf29ce484222325ull, {"Travic Error: The transposed slice packages of this series lie side by side in every row and no visu_pars describes them; convert it to Analyze instead."}}},
    {"mixed-transposition", "out.img", false, true, {true, "i:out.img h:out.hdr", 0xee99cc8f7dc72b6aull, {}}},
    {"mixed-transposition", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr", 0xbf5bfa6cab9510f7ull, {}}},
    {"mixed-transposition", "out.nii", false, true, {true, "i:out_p1.nii t:out_p1.json i:out_p2.nii t:out_p2.json", 0x856ea355ffd8cf54ull, {}}},
    {"mixed-transposition", "out.nii", true, true, {true, "i:out_p1_1.nii t:out_p1_1.json i:out_p1_2.nii t:out_p1_2.json i:out_p2_1.nii t:out_p2_1.json i:out_p2_2.nii t:out_p2_2.json", 0x1c5f26719a1ba761ull, {}}},
    {"mixed-transposition", "out.nii.gz", false, true, {true, "i:out_p1.nii.gz t:out_p1.json i:out_p2.nii.gz t:out_p2.json", 0x610e0634f9f40921ull, {}}},
    {"mixed-transposition", "out.nii.gz", true, true, {true, "i:out_p1_1.nii.gz t:out_p1_1.json i:out_p1_2.nii.gz t:out_p1_2.json i:out_p2_1.nii.gz t:out_p2_1.json i:out_p2_2.nii.gz t:out_p2_2.json", 0x1a9f4a441681b67aull, {}}},
    {"mixed-transposition", "out.nii", false, false, {true, "i:out_p1.nii t:out_p1.json i:out_p2.nii t:out_p2.json", 0xb6e77bb5893467ccull, {}}},
    {"3d", "out.img", false, true, {true, "i:out.img h:out.hdr", 0x00d8bddd1e1d3defull, {}}},
    {"3d", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr", 0x40718aba138cffafull, {}}},
    {"3d", "out.nii", false, true, {true, "i:out.nii t:out.json", 0x1c0d966c93edfaffull, {}}},
    {"3d", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json", 0x4f9137ec09361d52ull, {}}},
    {"3d", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0x86cd392d65d0f7cdull, {}}},
    {"3d", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json", 0xad5c20d3b687a9faull, {}}},
    {"3d", "out.nii", false, false, {true, "i:out.nii t:out.json", 0x1895555b7ca43c25ull, {}}},
    {"diffusion", "out.img", false, true, {true, "i:out.img h:out.hdr t:out.bval t:out.bvec", 0xf53aa5fafee3a2a1ull, {}}},
    {"diffusion", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr t:out2.bval t:out2.bvec", 0x9aaace728c0c65aaull, {}}},
    {"diffusion", "out.nii", false, true, {true, "i:out_p1.nii t:out_p1.json t:out_p1.bval t:out_p1.bvec i:out_p2.nii t:out_p2.json t:out_p2.bval t:out_p2.bvec", 0x95e0e3d5320af130ull, {}}},
    {"diffusion", "out.nii", true, true, {true, "i:out_p1_1.nii t:out_p1_1.json t:out_p1_1.bval t:out_p1_1.bvec i:out_p1_2.nii t:out_p1_2.json t:out_p1_2.bval t:out_p1_2.bvec i:out_p2_1.nii t:out_p2_1.json t:out_p2_1.bval t:out_p2_1.bvec i:out_p2_2.nii t:out_p2_2.json t:out_p2_2.bval t:out_p2_2.bvec", 0xef953fb9e26cf049ull, {}}},
    {"diffusion", "out.nii.gz", false, true, {true, "i:out_p1.nii.gz t:out_p1.json t:out_p1.bval t:out_p1.bvec i:out_p2.nii.gz t:out_p2.json t:out_p2.bval t:out_p2.bvec", 0x93466afedd27c9e9ull, {}}},
    {"diffusion", "out.nii.gz", true, true, {true, "i:out_p1_1.nii.gz t:out_p1_1.json t:out_p1_1.bval t:out_p1_1.bvec i:out_p1_2.nii.gz t:out_p1_2.json t:out_p1_2.bval t:out_p1_2.bvec i:out_p2_1.nii.gz t:out_p2_1.json t:out_p2_1.bval t:out_p2_1.bvec i:out_p2_2.nii.gz t:out_p2_2.json t:out_p2_2.bval t:out_p2_2.bvec", 0xc94ffb0508ab2ba1ull, {}}},
    {"diffusion", "out.nii", false, false, {true, "i:out_p1.nii t:out_p1.json t:out_p1.bval t:out_p1.bvec i:out_p2.nii t:out_p2.json t:out_p2.bval t:out_p2.bvec", 0xe809340d2c15f742ull, {}}},
    {"diffusion-no-visu", "out.img", false, true, {true, "i:out.img h:out.hdr t:out.bval t:out.bvec", 0x3f8b7295be252c6full, {}}},
    {"diffusion-no-visu", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr t:out3.bval t:out3.bvec", 0x261498013ae3ecb9ull, {}}},
    {"diffusion-no-visu", "out.nii", false, true, {true, "i:out.nii t:out.json", 0xe7a90922e850a466ull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0).", "Travic: No .bval and .bvec beside the NIfTI-1 files: no visu_pars gives the orientation to put the gradients in."}}},
    {"diffusion-no-visu", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json i:out3.nii t:out3.json", 0xe5d02607b7d5bb4eull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0).", "Travic: No .bval and .bvec beside the NIfTI-1 files: no visu_pars gives the orientation to put the gradients in."}}},
    {"diffusion-no-visu", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0xf002656d76a3c25full, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0).", "Travic: No .bval and .bvec beside the NIfTI-1 files: no visu_pars gives the orientation to put the gradients in."}}},
    {"diffusion-no-visu", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json i:out3.nii.gz t:out3.json", 0x8966059cbae5c950ull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0).", "Travic: No .bval and .bvec beside the NIfTI-1 files: no visu_pars gives the orientation to put the gradients in."}}},
    {"diffusion-no-visu", "out.nii", false, false, {true, "i:out.nii t:out.json", 0x3635bdf00b2711b2ull, {"Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 file has voxel sizes only (qform and sform code 0).", "Travic: No .bval and .bvec beside the NIfTI-1 files: no visu_pars gives the orientation to put the gradients in."}}},
    {"big-endian", "out.img", false, true, {true, "i:out.img h:out.hdr", 0x5df9d1947caf4dfaull, {}}},
    {"big-endian", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr", 0x7b66abba22871189ull, {}}},
    {"big-endian", "out.nii", false, true, {true, "i:out.nii t:out.json", 0xa8a01535c3f32ba8ull, {}}},
    {"big-endian", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json i:out3.nii t:out3.json", 0x8eb167bc4fe2e9b7ull, {}}},
    {"big-endian", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0x36f9eb32d7656730ull, {}}},
    {"big-endian", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json i:out3.nii.gz t:out3.json", 0x9a91b132a75a384cull, {}}},
    {"big-endian", "out.nii", false, false, {true, "i:out.nii t:out.json", 0x4d47bffd758d086aull, {}}},
    {"big-endian-slope-per-frame", "out.img", false, true, {true, "i:out.img h:out.hdr", 0xdd1583a882f0900dull, {}}},
    {"big-endian-slope-per-frame", "out.img", true, true, {true, "i:out1.img h:out1.hdr i:out2.img h:out2.hdr i:out3.img h:out3.hdr", 0xbd84de20ab76295cull, {}}},
    {"big-endian-slope-per-frame", "out.nii", false, true, {true, "i:out.nii t:out.json", 0x1c8aaae00ad679e8ull, {}}},
    {"big-endian-slope-per-frame", "out.nii", true, true, {true, "i:out1.nii t:out1.json i:out2.nii t:out2.json i:out3.nii t:out3.json", 0x970702f75394f2acull, {}}},
    {"big-endian-slope-per-frame", "out.nii.gz", false, true, {true, "i:out.nii.gz t:out.json", 0xce191f73a06e9b32ull, {}}},
    {"big-endian-slope-per-frame", "out.nii.gz", true, true, {true, "i:out1.nii.gz t:out1.json i:out2.nii.gz t:out2.json i:out3.nii.gz t:out3.json", 0x672a0e078d1657f0ull, {}}},
    {"big-endian-slope-per-frame", "out.nii", false, false, {true, "i:out.nii t:out.json", 0xd10e1c4c092035deull, {}}},
};
// clang-format on

TEST(GoldenOutputs, EveryLayoutAndFormatWritesTheRecordedBytes) {
  // The names are held as std::string so that the key compares their text; with const char* it
  // would compare addresses.
  std::map<std::tuple<std::string, std::string, bool, bool>, Outcome> recorded;
  // If two rows have the same key the later one wins, and the map is then smaller than the table,
  // which the count at the end notices.
  for (const Golden& g : kGolden) recorded[{g.layout, g.output, g.split, g.x10}] = g.outcome;
  std::string table;
  bool changed = false;
  for (const Layout& layout : Layouts()) {
    for (const RunKind& run : kRuns) {
      // The first of two conversions for each run. This one is compared with the recorded row; the
      // second has only to equal it.
      const Outcome got = Convert(layout, run);
      // The same run in another temporary folder: nothing written may depend on where it is.
      EXPECT_EQ(Convert(layout, run), got) << layout.name << " " << run.output << " differs "
                                           << "between two temporary folders";
      const std::string row = Row(layout.name, run, got);
      // Rows that match are added as well, so the printed table is complete and can take the place
      // of the old one as a whole.
      table += row + "\n";
      const auto it = recorded.find({layout.name, run.output, run.split, run.x10});
      // A run without a row and a run with another outcome are treated alike: both print the row
      // as it is now.
      if (it == recorded.end() || !(it->second == got)) {
        changed = true;
        // Not fatal, so one changed row does not hide the rest and the table is carried through to
        // its last run.
        ADD_FAILURE() << "not as recorded: " << row;
      }
    }
  }
  // The loop looks up rows for runs but not runs for rows. The count, 70 for ten layouts and seven
  // runs, finds rows left behind by a layout or run that was taken out.
  EXPECT_EQ(recorded.size(), Layouts().size() * kRuns.size()) << "rows recorded for no run";
  // Printed once after the loop, and only when a row was missing or different. A difference
  // between two temporary folders alone does not set changed.
  if (changed) std::cout << "---- the runs as they are now ----\n" << table << "----\n";
}

}  // namespace
}  // namespace palomir::test
