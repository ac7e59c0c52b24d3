#include "series/study_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "bruker/jcamp.h"
#include "common/errors.h"
#include "common/fileio.h"
#include "common/folder_identity.h"
#include "common/numbers.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/wide_paths.h"
#include "series/series.h"

namespace palomir {

namespace {

// Real studies are 4-6 folders deep and hold a few thousand folders.
constexpr int kMaxDepth = 10;
// Counted over a whole walk, not per level; reaching it marks the result truncated instead of
// failing.
constexpr std::size_t kMaxFolders = 100000;
// Characters, not bytes. The "..." of a cut text comes on top, so a cut field can be 67 wide.
constexpr std::size_t kMaxField = 64;  // characters of a text field
constexpr std::size_t kMaxNote = 80;

// A parameter file, or nullptr when it is absent or does not read (the note says which).
std::shared_ptr<const JcampFile> ReadParams(const std::string& path, const std::string& name,
                                            std::string& note) {
  // Absence leaves note untouched; the callers fall back to other files or to empty fields.
  if (!NameTaken(path)) return nullptr;
  try {
    return std::make_shared<const JcampFile>(JcampFile::Read(path, name));
  } catch (const std::exception&) {
    // The first problem stays, so the order in which Describe reads the files decides which one is
    // reported.
    if (note.empty()) note = name + " does not read";
  }
  return nullptr;
}

// The numeric counterpart of Text: an empty vector stands for a null file, an absent key or a
// malformed value, so check the size before indexing.
std::vector<double> Numbers(const JcampFile* file, const char* key) {
  if (!file) return {};
  try {
    if (auto v = file->Numbers(key)) return *v;
  } catch (const JcampError&) {
  }
  return {};
}

// A non-negative whole number as text, else "": 128.0 gives "128", 1.5 gives "". The bound of 1e15
// is below 2^53, where doubles still hold integers exactly, and keeps the cast in range.
std::string Whole(double v) {
  if (!std::isfinite(v) || v < 0 || v > 1e15 || v != std::floor(v)) return "";
  return IntToStr(static_cast<std::int64_t>(v));
}

// {256, 128} gives "256x128". One size that is not whole empties the result, since a partial
// matrix would read as one with fewer axes.
std::string Matrix(const std::vector<double>& sizes) {
  std::string out;
  for (double v : sizes) {
    const std::string w = Whole(v);
    if (w.empty()) return "";
    out += (out.empty() ? "" : "x") + w;
  }
  return out;
}

std::string ShortType(const std::string& word) {
  if (const auto type = WordTypeFromBruker(word)) return std::string(InfoOf(*type).shortName);
  return word;
}

// Four significant digits: what a user compares, not what a writer needs.
std::string Short(double v) {
  if (!std::isfinite(v)) return "";
  // Zero has no logarithm; log10 would give minus infinity, which cannot be cast to int.
  if (v != 0) {
    // Decimals needed for four digits: 0.078125 has floor(log10) = -2, so 5 decimals, and rounds
    // to 0.07813. From 1000 up the count is zero or less and the value passes unrounded. The limit
    // of 300 keeps pow finite for tiny values.
    const int decimals = 3 - static_cast<int>(std::floor(std::log10(std::fabs(v))));
    if (decimals > 0 && decimals < 300) {
      const double unit = std::pow(10.0, decimals);
      v = std::round(v * unit) / unit;
    }
  }
  return FormatGeneral(v);
}

// Times joined by commas, each once (a per-frame list repeats them), in the file's order.
std::string Times(const std::vector<double>& values) {
  // Duplicates are compared after rounding, so values that differ only beyond the fourth digit
  // merge. {8, 16, 8} gives "8,16"; a single non-finite value empties the whole text.
  std::vector<std::string> seen;
  std::string out;
  for (double v : values) {
    const std::string text = Short(v);
    if (text.empty()) return "";
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    out += (out.empty() ? "" : ",") + text;
  }
  return out;
}

// Sizes of the axes, "30x30" (at most three).
std::string Sizes(const std::vector<double>& values) {
  if (values.size() > 3) return "";
  std::string out;
  for (double v : values) {
    const std::string text = Short(v);
    if (text.empty()) return "";
    out += (out.empty() ? "" : "x") + text;
  }
  return out;
}

// Extents over sizes, axis by axis; a 2D series adds its slice thickness (where no slice step
// is known).
std::string VoxelSize(const std::vector<double>& extent, const std::vector<double>& sizes,
                      double thickness) {
  // Extents of 20 and 20 over sizes 256 and 256 with thickness 0.5 give "0.07813x0.07813x0.5".
  // Lists of different length cannot be paired by axis, so they give "".
  if (extent.empty() || extent.size() != sizes.size() || extent.size() > 3) return "";
  std::string out;
  for (std::size_t i = 0; i < extent.size(); ++i) {
    // Written as a negation so that NaN is refused along with zero and negative sizes.
    if (!(sizes[i] > 0)) return "";
    const std::string text = Short(extent[i] / sizes[i]);
    if (text.empty()) return "";
    out += (out.empty() ? "" : "x") + text;
  }
  if (extent.size() == 2 && thickness > 0) out += "x" + Short(thickness);
  return out;
}

// One of the three files is enough, so a reconstruction lacking its image data or visu_pars is
// still listed. A subfolder with such a name does not count.
bool IsRecoFolder(const std::vector<FolderEntry>& entries) {
  for (const auto& e : entries)
    if (!e.isFolder && (e.name == "2dseq" || e.name == "visu_pars" || e.name == "reco"))
      return true;
  return false;
}

ReconstructionInfo Describe(const std::string& recoFolder, const std::string& scanFolder,
                            std::string scanLabel, std::string recoLabel, bool read = true) {
  ReconstructionInfo info;
  if (read) {
    ReconstructionFiles files;
    const std::string visuPath = JoinPath(recoFolder, "visu_pars");
    const std::string seqPath = JoinPath(recoFolder, "2dseq");
    files.hasVisuPars = NameTaken(visuPath);
    files.hasReco = NameTaken(JoinPath(recoFolder, "reco"));
    files.visu = ReadParams(visuPath, "visu_pars", files.note);
    files.method = ReadParams(JoinPath(scanFolder, "method"), "method", files.note);
    files.acqp = ReadParams(JoinPath(scanFolder, "acqp"), "acqp", files.note);
    files.reco = ReadParams(JoinPath(recoFolder, "reco"), "reco", files.note);
    unsigned mode = 0;
    std::int64_t size = 0;
    if (!LookUpFile(seqPath, mode, size)) {
      if (files.note.empty()) files.note = "no 2dseq";
    } else if (!S_ISREG(mode)) {
      if (files.note.empty()) files.note = "2dseq is not a regular file";
    } else {
      files.seqBytes = static_cast<std::uint64_t>(size);
      if (files.seqBytes == 0 && files.note.empty()) files.note = "2dseq is empty";
    }
    info = DescribeReconstruction(files);
  }
  info.scan = std::move(scanLabel);
  info.reco = std::move(recoLabel);
  info.path = scanFolder;
  info.folder = recoFolder;
  info.hasReco = NameTaken(JoinPath(recoFolder, "reco"));
  info.source = ImageSourceOf(info.hasReco, NameTaken(JoinPath(recoFolder, "visu_pars")));
  return info;
}

}  // namespace

ReconstructionInfo DescribeReconstruction(const ReconstructionFiles& files) {
  ReconstructionInfo info;
  info.hasVisuPars = files.hasVisuPars;
  std::string note = files.note;
  const auto& visu = files.visu;
  const auto& method = files.method;
  const auto& acqp = files.acqp;
  const auto& reco = files.reco;
  const std::uint64_t seqBytes = files.seqBytes;

  info.protocol = TextIfReadable(visu.get(), "VisuAcquisitionProtocol");
  if (info.protocol.empty()) info.protocol = TextIfReadable(acqp.get(), "ACQ_protocol_name");
  if (info.protocol.empty()) info.protocol = TextIfReadable(acqp.get(), "ACQ_scan_name");
  info.method = TextIfReadable(method.get(), "Method");
  if (info.method.empty()) info.method = TextIfReadable(acqp.get(), "ACQ_method");
  if (info.method.empty()) info.method = TextIfReadable(visu.get(), "VisuAcqSequenceName");

  if (visu) {
    const auto sizes = Numbers(visu.get(), "VisuCoreSize");
    const auto extent = Numbers(visu.get(), "VisuCoreExtent");
    const auto thickness = Numbers(visu.get(), "VisuCoreFrameThickness");
    info.repetitionTime = Times(Numbers(visu.get(), "VisuAcqRepetitionTime"));
    info.echoTime = Times(Numbers(visu.get(), "VisuAcqEchoTime"));
    if (extent.size() == sizes.size()) info.fieldOfView = Sizes(extent);
    info.voxelSize = VoxelSize(extent, sizes, thickness.empty() ? 0 : thickness[0]);
    info.subjectPosition = TextIfReadable(visu.get(), "VisuSubjectPosition");
    info.matrix = Matrix(sizes);
    info.wordType = ShortType(TextIfReadable(visu.get(), "VisuCoreWordType"));
    // Without a usable 2dseq the shape is still worth showing; the note says what is missing.
    const SeriesLoad load =
        DescribeSeries(visu, method, seqBytes > 0 ? seqBytes : ~std::uint64_t{0});
    if (load.series) {
      const SeriesDescription& s = *load.series;
      // The voxel steps the image will have: a 2D stack's slice step where there are slices.
      if (!s.geometry.empty()) {
        const auto& spacing = s.geometry[0].spacing;
        if (spacing[0] > 0 && spacing[1] > 0 && spacing[2] > 0)
          info.voxelSize = Sizes({spacing[0], spacing[1], spacing[2]});
      }
      for (const auto& p : s.packages)
        info.slices +=
            (info.slices.empty() ? "" : "+") + IntToStr(s.coreDim == 3 ? s.size[2] : p.sliceCount);
      info.volumes = IntToStr(s.VolumeCount());
    } else if (note.empty()) {
      note = load.message;
    }
  } else {
    const auto sizes = Numbers(reco.get(), "RECO_size");
    const auto fovCm = Numbers(reco.get(), "RECO_fov");
    std::vector<double> extent;
    for (double cm : fovCm) extent.push_back(cm * 10.0);
    const auto thickness = Numbers(acqp.get(), "ACQ_slice_thick");
    info.repetitionTime = Times(Numbers(acqp.get(), "ACQ_repetition_time"));
    info.echoTime = Times(Numbers(acqp.get(), "ACQ_echo_time"));
    if (extent.size() == sizes.size()) info.fieldOfView = Sizes(extent);
    info.voxelSize = VoxelSize(extent, sizes, thickness.empty() ? 0 : thickness[0]);
    info.subjectPosition = TextIfReadable(acqp.get(), "ACQ_patient_pos");
    info.matrix = Matrix(sizes);
    info.wordType = ShortType(TextIfReadable(reco.get(), "RECO_wordtype"));
    const auto ni = Numbers(acqp.get(), "NI"), nr = Numbers(acqp.get(), "NR");
    const std::string niText = ni.size() == 1 ? Whole(ni[0]) : "";
    const std::string nrText = nr.size() == 1 ? Whole(nr[0]) : acqp ? "1" : "";
    if (sizes.size() == 3) {
      // A 3D reconstruction: NI counts volumes, not slices.
      info.slices = Whole(sizes[2]);
      if (!niText.empty() && !nrText.empty())
        info.volumes = Whole(ni[0] * (nr.size() == 1 ? nr[0] : 1));
    } else {
      info.slices = niText;
      info.volumes = nrText;
    }
    if (!reco && !acqp && note.empty()) note = "no reco or acqp";
  }
  // A conversion reads the image by reco, or without it by visu_pars: with neither, nothing
  // converts, whatever else the folder holds.
  info.source = ImageSourceOf(files.hasReco || reco, files.hasVisuPars || visu);
  if (note.empty()) note = NothingConvertsNote(info.source);
  info.note = std::move(note);
  return info;
}

namespace {

// Trailing separators are dropped so that the result can be split again by name or parent; a lone
// one stays, as it is the root.
std::string Parent(const std::string& folder) {
  std::string f = FolderPart(folder);
  while (f.size() > 1 && IsPathSeparator(f.back())) f.pop_back();
  return f;
}

// What a walk of folders remembers: each folder is entered once (a link back up the tree ends
// there), at most kMaxDepth deep and kMaxFolders in all.
struct FolderVisits {
  std::set<FolderId> seen;
  std::size_t folders = 0;

  // Whether folder is one to walk now; a bound that stops the walk sets truncated.
  bool Enter(const std::string& folder, int depth, bool& truncated) {
    if (depth > kMaxDepth || folders >= kMaxFolders) {
      truncated = true;
      return false;
    }
    const std::optional<FolderId> id = FolderIdentity(folder);
    if (!id || !seen.insert(*id).second) return false;
    ++folders;
    return true;
  }
};

bool CanList(const std::string& folder) {
  return CanListFolder(folder);
}

struct Walker {
  // Must be set before Walk and carry no trailing separator (except a bare root), because Label
  // compares it as a prefix.
  std::string root;
  StudyListing listing;
  bool read = true;  // the reconstructions' files, for every field; else only where they are
  FolderVisits visits;

  // A folder's name in the listing: its path below the listed folder; the listed folder and
  // anything above it go by their own name.
  std::string Label(const std::string& folder) const {
    // Below root "/data/s1", the folder "/data/s1/5" is labelled "5". The first branch serves a
    // listing started at a scan or deeper, where the scan folder is the root itself or lies above
    // it.
    if (folder.size() <= root.size() || folder.compare(0, root.size(), root) != 0) {
      const std::string name = FileNamePart(folder);
      return name.empty() ? folder : name;
    }
    std::string rel = folder.substr(root.size());
    while (!rel.empty() && IsPathSeparator(rel.front())) rel.erase(0, 1);
    return rel;
  }

  void Walk(const std::string& folder, int depth) {
    if (!visits.Enter(folder, depth, listing.truncated)) return;
    if (!CanList(folder)) {
      listing.unreadable.push_back(folder);  // its series, if any, would be missed unseen
      return;
    }
    const auto entries = ListEntries(folder);
    if (IsRecoFolder(entries)) {
      // pdata/N of a scan folder, or a series kept flat in one folder.
      const std::string parent = Parent(folder);
      if (FileNamePart(parent) == "pdata") {
        const std::string scan = Parent(parent);
        listing.entries.push_back(Describe(folder, scan, Label(scan), FileNamePart(folder), read));
      } else {
        listing.entries.push_back(Describe(folder, folder, Label(folder), "", read));
      }
      return;
    }
    for (const auto& e : entries)
      if (e.isFolder) Walk(JoinPath(folder, e.name), depth + 1);
  }
};

// Texts of the files as one line each: control characters shown, length bounded.
std::string Clean(const std::string& text, std::size_t max);

// A long folder path keeps its end, where the scan number is.
std::string CleanTail(const std::string& text, std::size_t max) {
  // Steps back from the end, counting bytes other than UTF-8 continuation bytes (10xxxxxx). The
  // count rises only at a character's first byte, so the cut never splits a character: with max 3,
  // "abcde" gives "...cde".
  std::size_t chars = 0, start = text.size();
  while (start > 0 && chars < max) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  return (start > 0 ? "..." : "") + Clean(text.substr(start), max);
}

std::string Clean(const std::string& text, std::size_t max) {
  std::string out;
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      // Tested before a further character is added, so a text of exactly max characters stays
      // whole. With max 3, "abcd" gives "abc...".
      if (chars == max) {
        out += "...";
        break;
      }
      ++chars;
    }
    // Tabs and line breaks are replaced as well; left in, they would split a column or a row of
    // the listing.
    out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  return out;
}

// Counts characters rather than bytes, so that padding lines up for non-ASCII names; a character
// is taken as one column wide.
std::size_t Width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsScanFolder(const std::string& folder) {
  return NameTaken(JoinPath(folder, "acqp")) || FolderExists(JoinPath(folder, "pdata"));
}

bool HoldsScanFolder(const std::string& folder, const std::vector<std::string>& subfolders) {
  return std::any_of(subfolders.begin(), subfolders.end(),
                     [&](const std::string& name) { return IsScanFolder(JoinPath(folder, name)); });
}

// A scan folder as the scanner lays one out: not a series kept flat, its reconstruction beside
// its acqp.
bool HoldsLaidOutScanFolder(const std::string& folder, const std::vector<std::string>& subfolders) {
  return std::any_of(subfolders.begin(), subfolders.end(), [&](const std::string& name) {
    const std::string scan = JoinPath(folder, name);
    return IsScanFolder(scan) && !IsRecoFolder(ListEntries(scan));
  });
}

// Zip files beside the folders of a folder on disk: labs keep studies so, and each is walked as
// the folder it stands for. Inside an archive a member named so is only a file (not read in
// place), and without zip input none counts.
std::vector<std::string> ArchivesBeside(const std::string& folder) {
  std::vector<std::string> names;
  if (!MayRunThroughArchive("study.zip")) return names;  // a build without zip input
  try {
    if (RunsThroughArchive(folder)) return names;
  } catch (const FileError&) {
    return names;
  }
  for (const FolderEntry& e : ListEntries(folder))
    if (!e.isFolder && ArchiveNameEnds(e.name) == std::vector<std::size_t>{e.name.size()})
      names.push_back(e.name);
  return names;
}

// What a walk goes into below folder: its subfolders and the zip files beside them, in natural
// order.
std::vector<std::string> WalkedNames(const std::string& folder,
                                     std::vector<std::string> subfolders) {
  for (std::string& name : ArchivesBeside(folder)) subfolders.push_back(std::move(name));
  std::sort(subfolders.begin(), subfolders.end(),
            [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return subfolders;
}

// The walk of an archive for its study folders, saying where it could not look.
struct StudyWalker {
  StudyFolders found;
  FolderVisits visits;

  void Walk(const std::string& folder, int depth) {
    bool stopped = false;
    if (!visits.Enter(folder, depth, stopped)) {
      if (stopped) {
        found.truncated = true;
        if (depth <= kMaxDepth) {
          if (found.tooMany.empty()) found.tooMany = folder;
        } else if (const std::string parent = Parent(folder);
                   found.tooDeep.empty() || found.tooDeep.back() != parent) {
          found.tooDeep.push_back(parent);  // siblings are walked one after the other
        }
      } else if (!CanList(folder)) {
        found.unreadable.push_back(folder);  // not even looked at: its parent cannot be entered
      }
      return;
    }
    if (!CanList(folder)) {
      found.unreadable.push_back(folder);
      return;
    }
    const std::vector<std::string> subfolders = ListSubfolders(folder);
    // Studies are often shared without their subject file; without one, a series kept flat
    // does not make the folder above it a study: that folder may be anything.
    const bool study = FileExists(JoinPath(folder, "subject"))
                           ? HoldsScanFolder(folder, subfolders)
                           : HoldsLaidOutScanFolder(folder, subfolders);
    if (study) {
      found.folders.push_back(folder);
      return;
    }
    for (const std::string& name : WalkedNames(folder, subfolders))
      WalkInto(JoinPath(folder, name), depth + 1);
  }

  // An archive refused (its names or sizes lie, it is cut short) is left out with its reason;
  // the walk goes on with the rest.
  void WalkInto(const std::string& folder, int depth) {
    try {
      Walk(folder, depth);
    } catch (const FileError& e) {
      found.refused.push_back(e.what());
    }
  }
};

// The study that holds a scan or reconstruction folder: the folder above its scan folder.
std::string StudyAbove(const std::string& folder) {
  std::string child = folder;
  for (int up = 0; up < 3; ++up) {
    const std::string parent = Parent(child);
    if (parent.empty() || parent == child) break;
    if (FileNamePart(child) != "pdata" && IsScanFolder(child)) return parent;
    child = parent;
  }
  return "";
}

std::string WithoutTrailingSeparators(std::string folder) {
  while (folder.size() > 1 && IsPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

// A task list is one line a study: half a million paths of 100 characters stay below this.
constexpr std::uint64_t kMaxTaskListBytes = std::uint64_t{64} << 20;
// Longer than any path a system takes (Windows: 32767 UTF-16 units, 3 bytes each in UTF-8).
constexpr std::size_t kMaxTaskLineBytes = std::size_t{1} << 17;

}  // namespace

int WalkDepthBound() {
  return kMaxDepth;
}

std::size_t WalkFolderBound() {
  return kMaxFolders;
}

FolderKind KindOfFolder(const std::string& given) {
  const std::string folder = WithoutTrailingSeparators(given);
  FolderKind kind;
  const std::vector<std::string> subfolders = ListSubfolders(folder);
  const bool isPdata =
      FileNamePart(folder) == "pdata" &&
      std::any_of(subfolders.begin(), subfolders.end(), [&](const std::string& name) {
        return IsRecoFolder(ListEntries(JoinPath(folder, name)));
      });
  const bool isReco = IsRecoFolder(ListEntries(folder));
  if (isReco || IsScanFolder(folder) || isPdata) {
    kind.level = isReco ? FolderLevel::Reconstruction : FolderLevel::Scan;
    kind.study = StudyAbove(folder);
    return kind;
  }
  if (HoldsScanFolder(folder, subfolders)) {
    kind.level = FolderLevel::Study;
    return kind;
  }
  // Studies at any depth below: the walk's own bounds keep this short.
  StudyWalker below;
  for (const std::string& name : WalkedNames(folder, subfolders))
    below.WalkInto(JoinPath(folder, name), 1);
  for (const std::string& study : below.found.folders)
    kind.studies.push_back(study.substr(JoinPath(folder, "").size()));
  if (!kind.studies.empty())
    kind.level = FolderLevel::Studies;
  else if (FileExists(JoinPath(folder, "subject")))
    kind.level = FolderLevel::Study;
  return kind;
}

TaskLine TaskLineOf(std::string_view text, std::size_t n, const std::string& list) {
  // Editors on Windows may start a UTF-8 file with a byte-order mark: it is no part of a path.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::string lineN = "line " + std::to_string(n) + " of the task list " + list;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (++count != n) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {"", lineN + " is empty"};
    // A path ends at its first NUL for the system: the study would be another folder.
    if (line.find('\0') != std::string_view::npos) return {"", lineN + " holds a NUL byte"};
    if (line.size() > kMaxTaskLineBytes)
      return {"", lineN + " is longer than any path (" + std::to_string(line.size()) + " bytes)"};
    return {std::string(line), ""};
  }
  if (count == 0) return {"", "the task list " + list + " lists no studies"};
  return {"", "line " + std::to_string(n) + " is past the end of the task list " + list + " (" +
                  std::to_string(count) + (count == 1 ? " study)" : " studies)")};
}

TaskLine ReadTaskLine(const std::string& list, std::size_t n) {
  try {
    InFile in(list);  // a regular file: a device or a FIFO is refused at the open
    return TaskLineOf(in.ReadAll(kMaxTaskListBytes), n, list);
  } catch (const FileError& e) {
    return {"", std::string("cannot read the task list: ") + e.what()};
  }
}

StudyFolders ListStudyFolders(const std::string& archive) {
  StudyWalker w;
  w.Walk(WithoutTrailingSeparators(archive), 0);
  return w.found;
}

// The folder may be a whole study, a scan or a single reconstruction. One that does not exist
// gives a listing without entries, not an error.
StudyListing ListStudy(const std::string& folder, bool read) {
  Walker w;
  w.read = read;
  w.root = folder;
  while (w.root.size() > 1 && IsPathSeparator(w.root.back())) w.root.pop_back();
  w.Walk(w.root, 0);
  return w.listing;
}

// aligned pads the columns with spaces for reading; otherwise they are separated by tabs, and the
// first column holds the uncut folder path where one is known.
std::string FormatStudyListing(const StudyListing& listing, bool aligned) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"SCAN", "RECO", "PROTOCOL", "METHOD", "MATRIX", "SLICES", "VOLUMES", "TYPE",
                  "VISU_PARS", "TR_MS", "TE_MS", "FOV_MM", "VOXEL_MM", "POSITION", "NOTE"});
  for (const auto& e : listing.entries)
    rows.push_back({aligned || e.path.empty() ? CleanTail(e.scan, kMaxField)
                                              : Clean(e.path, std::string::npos),
                    Clean(e.reco, kMaxField), Clean(e.protocol, kMaxField),
                    Clean(e.method, kMaxField), Clean(e.matrix, kMaxField),
                    Clean(e.slices, kMaxField), Clean(e.volumes, kMaxField),
                    Clean(e.wordType, kMaxField), e.hasVisuPars ? "yes" : "no",
                    Clean(e.repetitionTime, kMaxField), Clean(e.echoTime, kMaxField),
                    Clean(e.fieldOfView, kMaxField), Clean(e.voxelSize, kMaxField),
                    Clean(e.subjectPosition, kMaxField), Clean(e.note, kMaxNote)});
  if (listing.truncated) {
    // An extra row of empty cells as wide as the header, with the message in its last column,
    // NOTE.
    rows.emplace_back(rows[0].size());
    rows.back().back() = "listing stopped: folder too deep or too large";
  }
  // Sized from the header, so a column added there must be added to the entry rows too, in the
  // same position.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) {
      // The dash keeps an empty cell visible between padded columns. Tab-separated output leaves
      // it empty, and it has to be replaced before the width is taken.
      if (aligned && r[c].empty()) r[c] = "-";
      widths[c] = std::max(widths[c], Width(r[c]));
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      if (c > 0) line += aligned ? "  " : "\t";
      line += r[c];
      // The last column is not padded, as nothing follows it.
      if (aligned && c + 1 < r.size()) line += std::string(widths[c] - Width(r[c]), ' ');
    }
    if (aligned)
      while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string FormatStudyListingJson(const StudyListing& listing) {
  using Json = nlohmann::ordered_json;
  const auto text = [](const std::string& value) {
    // Unknown values become null, so a reader can tell them from text. The texts are not shortened
    // here, unlike in the table.
    return value.empty() ? Json(nullptr) : Json(value);
  };
  // Starts as an array so that a listing without entries is written as [] and not as null.
  Json out = Json::array();
  for (const auto& e : listing.entries)
    out.push_back({{"scan", e.path.empty() ? e.scan : e.path},
                   {"reco", text(e.reco)},
                   {"protocol", text(e.protocol)},
                   {"method", text(e.method)},
                   {"matrix", text(e.matrix)},
                   {"slices", text(e.slices)},
                   {"volumes", text(e.volumes)},
                   {"type", text(e.wordType)},
                   {"visu_pars", e.hasVisuPars},
                   {"tr_ms", text(e.repetitionTime)},
                   {"te_ms", text(e.echoTime)},
                   {"fov_mm", text(e.fieldOfView)},
                   {"voxel_mm", text(e.voxelSize)},
                   {"position", text(e.subjectPosition)},
                   {"note", text(e.note)}});
  // Texts from parameter files may hold bytes that are not valid UTF-8. dump would throw on them
  // by default; replace writes U+FFFD in their place.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace palomir
