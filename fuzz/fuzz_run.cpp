// libFuzzer target over whole conversion runs on a small series whose parameter files, and the
// size of whose 2dseq, come from the fuzzer's bytes.
//
// The input is split at NUL bytes (which the line reader drops anyway): the first part is reco,
// the second acqp, the third method, the fourth visu_pars; a missing part reuses the whole
// input, an empty third or fourth part means no such file. The last two bytes of the input pick
// the size of 2dseq (0 to 1023 bytes), so runs meet short, exact and surplus data. A plain
// parameter file is a useful seed as it stands. (A split run of one file a voxel writes a file
// a byte of 2dseq, each with its sidecar: larger sizes take seconds a run.)
//
// Every run is then read back (fuzz_checks.h): the folder holds exactly the files the run says
// it put in place and no temporary; a run that stops leaves nothing (a split run whole pairs
// only) and says why; each header has its sizes, finite floats and the bytes of its image;
// sidecars are JSON; tables have their rows and columns; a .nii.gz inflates to the bytes of the
// same run written as .nii. The only failures taken as outcomes are the file layer's
// (FileError) and the refusals a run shows as messages.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "common/DiskSpaceKludge.h"
#include "common/fileio.h"
#include "common/window_services.h"
#include "conversion/travic.h"
#include "fuzz_checks.h"

namespace {

namespace fs = std::filesystem;
using fuzzcheck::Fail;
using fuzzcheck::Require;

// A window that no one watches, keeping the messages a run shows.
class RecordingServices : public palomir::WindowServices {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool AskOutputName(std::string&) override { return false; }
  void SetStatusText(const std::string&) override {}
  void RepaintWindow() override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
  std::vector<std::string> messages;
};

// A disk that never fills up, so runs get past the free-space check whatever the machine has.
std::int64_t PlentyOfSpace(const std::string&) {
  return std::int64_t{1} << 40;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One series folder for the whole fuzzing process; its files are rewritten for every input.
struct Workspace {
  fs::path root;
  fs::path scan, recoFolder, out, twin;  // twin: the .nii run beside a .nii.gz one
  Workspace() {
    root = fs::temp_directory_path() / ("palomir-fuzz-" + std::to_string(::getpid()));
    scan = root / "scan";
    recoFolder = scan / "pdata" / "1";
    out = root / "out";
    twin = root / "twin";
    fs::create_directories(recoFolder);
    palomir::SetDiskFreeBytesMethod(PlentyOfSpace);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void WriteOptional(const fs::path& path, const std::vector<std::string_view>& parts,
                   std::size_t index, std::string_view whole) {
  std::error_code ec;
  fs::remove(path, ec);
  if (parts.size() <= index)
    WriteBytes(path, whole);
  else if (!parts[index].empty())
    WriteBytes(path, parts[index]);
}

// Writes the series folder of one input.
void WriteSeries(const Workspace& w, std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    parts.push_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  const bool single = parts.size() == 1;
  WriteBytes(w.recoFolder / "reco", parts[0]);
  WriteBytes(w.scan / "acqp", single ? text : parts[1]);
  WriteOptional(w.scan / "method", parts, 2, text);
  WriteOptional(w.recoFolder / "visu_pars", parts, 3, text);

  std::size_t seqBytes = 96;  // whole volumes of several small geometries
  if (text.size() >= 2)
    seqBytes = (static_cast<unsigned char>(text[text.size() - 2]) << 8 |
                static_cast<unsigned char>(text.back())) &
               0x3FF;
  std::string seq(seqBytes, '\0');
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<char>(i * 7);
  WriteBytes(w.recoFolder / "2dseq", seq);
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How one run ended.
struct Outcome {
  enum class End { Converted, Stopped, FileFailure, TableNumber } end = End::Stopped;
  std::string error;  // of a FileFailure or TableNumber
  std::vector<std::string> messages;
  std::map<std::string, std::string> files;  // name in the output folder -> bytes
};

Outcome RunInto(const Workspace& w, const fs::path& out, bool epi,
                const palomir::ConvertOptions& options, const std::string& outputName) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  RecordingServices ws;
  palomir::ConvertOptions run = options;
  run.epiBigEndian = epi;
  std::vector<palomir::WrittenFile> written;
  Outcome o;
  try {
    o.end = palomir::Travic(ws, (w.recoFolder / "2dseq").string(),
                            palomir::ChooseOutput((out / outputName).string()), run, &written)
                ? Outcome::End::Converted
                : Outcome::End::Stopped;
  } catch (const palomir::FileError& e) {
    o.end = Outcome::End::FileFailure;
    o.error = e.what();
  } catch (const palomir::RunError& e) {
    // The Analyze tables' reading of a number that does not convert: documented, for now.
    const std::string what = e.what();
    if (typeid(e) != typeid(palomir::RunError) ||
        what.find("is not a valid floating point value") == std::string::npos)
      Fail("run error that is not the file layer's: " + what);
    fuzzcheck::Pending("diffusion table number thrown as a run error", what);
    o.end = Outcome::End::TableNumber;
    o.error = what;
  } catch (const std::exception& e) {
    Fail(std::string("exception out of the run: ") + e.what());
  }
  o.messages = std::move(ws.messages);
  if (std::getenv("PALOMIR_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "run %s: end %d %s\n", outputName.c_str(), static_cast<int>(o.end),
                 o.error.c_str());
    for (const auto& m : o.messages) std::fprintf(stderr, "  message: %s\n", m.c_str());
  }

  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    Require(name[0] != '.', "a temporary is left: " + name);
    Require(entry.is_regular_file(), "not a regular file: " + name);
    o.files[name] = ReadWhole(entry.path());
    listed.insert(name);
  }
  std::set<std::string> said;
  for (const auto& f : written) said.insert(fs::path(f.path).filename().string());
  Require(listed == said, "the folder holds other files than the run says it put in place");
  if (o.end == Outcome::End::Stopped)
    Require(!o.messages.empty(), "a run stopped without a message");
  return o;
}

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string StemOf(const std::string& name) {
  for (std::string_view ext : {".nii.gz", ".nii", ".img", ".hdr", ".json", ".bval", ".bvec"})
    if (EndsWith(name, ext)) return name.substr(0, name.size() - ext.size());
  return name;
}

// Reads back every file of a run (see the top of the file).
void CheckOutputs(const Outcome& o, bool nifti, bool split) {
  const auto has = [&](const std::string& name) { return o.files.count(name) > 0; };
  // The output folder starts empty: a name the run finds taken is one it wrote itself. Only the
  // Analyze tables may meet one, as their rule has it: a second list of a kind in method meets
  // the first one's file, is refused, and the run fails keeping the pair.
  bool tableRefused = false;
  for (const std::string& m : o.messages)
    if (m.find("exists named") != std::string::npos) {
      Require(!nifti && (EndsWith(m, ".bval") || EndsWith(m, ".bvec")),
              "a run finds its own output name taken: " + m);
      tableRefused = true;
    }
  if (o.end != Outcome::End::Converted && !split && !o.files.empty()) {
    // A stopped run leaves nothing, but for the pair (and tables) of a refused table. The
    // Analyze tables are written after their pair today, so a table that fails leaves the pair.
    const bool pair = !nifti && has("image.img") && has("image.hdr");
    if (pair && o.end != Outcome::End::Stopped)
      fuzzcheck::Pending("Analyze tables outside the pair's group",
                         "a stopped run left " + o.files.begin()->first);
    else
      Require(pair && tableRefused, "a stopped run left " + o.files.begin()->first);
  }
  if (o.end == Outcome::End::Converted) {
    bool image = false;
    for (const auto& entry : o.files)
      image = image || EndsWith(entry.first, nifti ? ".nii" : ".img") ||
              (nifti && EndsWith(entry.first, ".nii.gz"));
    Require(image, "a converted run wrote no image");
  }
  std::map<std::string, int> volumesOfStem;
  for (const auto& [name, bytes] : o.files) {
    const std::string stem = StemOf(name);
    if (EndsWith(name, ".img")) {
      Require(!nifti, "an Analyze image from a NIfTI-1 run: " + name);
      Require(has(stem + ".hdr"), name + " without its header");
      fuzzcheck::CheckAnalyzeHeader(o.files.at(stem + ".hdr"), bytes.size(), split, name);
    } else if (EndsWith(name, ".hdr")) {
      Require(has(stem + ".img"), name + " without its image");
    } else if (EndsWith(name, ".nii") || EndsWith(name, ".nii.gz")) {
      Require(nifti, "a NIfTI-1 file from an Analyze run: " + name);
      Require(has(stem + ".json"), name + " without its sidecar");
      const std::string image =
          EndsWith(name, ".gz") ? fuzzcheck::Inflate(bytes, name) : std::string(bytes);
      const auto h = fuzzcheck::CheckNiftiStart(image, image.size(), name);
      volumesOfStem[stem] = h.dim[0] >= 4 ? h.dim[4] : 1;
      if (split) Require(h.dim[0] <= 3 || h.dim[4] == 1, name + ": a split file holds volumes");
    } else if (EndsWith(name, ".json")) {
      Require(nifti, "a sidecar from an Analyze run: " + name);
      Require(has(stem + ".nii") || has(stem + ".nii.gz"), name + " without its image");
      fuzzcheck::CheckSidecar(bytes, name);
    } else if (EndsWith(name, ".bval") || EndsWith(name, ".bvec")) {
      if (!nifti) {
        fuzzcheck::CheckAnalyzeTable(bytes, EndsWith(name, ".bval") ? 1 : 3, name);
        continue;
      }
      Require(has(stem + ".bval") && has(stem + ".bvec"), name + " without the other table");
      Require(has(stem + ".nii") || has(stem + ".nii.gz"), name + " without its image");
    } else {
      Fail("a file of no known kind: " + name);
    }
  }
  if (nifti)
    for (const auto& [stem, volumes] : volumesOfStem)
      if (has(stem + ".bval"))
        fuzzcheck::CheckFslTables(o.files.at(stem + ".bval"), o.files.at(stem + ".bvec"), volumes,
                                  stem);
}

// A .nii.gz run against the same run written as .nii: the same end, the same files, and each
// compressed file inflating to its twin's bytes.
void CompareTwin(const Outcome& gz, const Outcome& plain) {
  Require(gz.end == plain.end, ".nii.gz and .nii runs end differently");
  Require(gz.files.size() == plain.files.size(), ".nii.gz and .nii runs write different files");
  for (const auto& [name, bytes] : gz.files) {
    if (EndsWith(name, ".nii.gz")) {
      const std::string twin = name.substr(0, name.size() - 3);
      Require(plain.files.count(twin) > 0, name + " has no .nii twin");
      Require(fuzzcheck::Inflate(bytes, name) == plain.files.at(twin),
              name + " does not inflate to the bytes of its .nii twin");
    } else {
      Require(plain.files.count(name) > 0 && plain.files.at(name) == bytes,
              name + " differs between the .nii.gz and .nii runs");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzcheck::CurrentInput() = text;
  // Options and format from the length, so mutating the text reaches every combination.
  const bool epi = size & 1;
  const palomir::ConvertOptions options{(size & 2) != 0, (size & 4) != 0};
  const char* outputs[] = {"image.img", "image.nii", "image.img", "image.nii.gz"};
  const std::string output = outputs[(size >> 3) & 3];
  const bool nifti = output != "image.img";
  WriteSeries(workspace, text);
  const Outcome o = RunInto(workspace, workspace.out, epi, options, output);
  CheckOutputs(o, nifti, options.split);
  // The comparison runs the series again: only for runs of a few files, to keep the rate up.
  if (output == "image.nii.gz" && o.files.size() <= 64)
    CompareTwin(o, RunInto(workspace, workspace.twin, epi, options, "image.nii"));
  return 0;
}
