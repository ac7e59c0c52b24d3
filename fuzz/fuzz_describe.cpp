// libFuzzer target over everything a reconstruction's description feeds, in memory: arbitrary
// bytes as visu_pars (and method) through the series description, the NIfTI-1 plan and the
// bytes each planned file holds, its sidecar, its FSL tables, and --list's line of the
// reconstruction. No file is touched.
//
// The input is split at its first two NUL bytes: visu_pars, method (none without a NUL), then
// control bytes. The first control byte picks the options (bit 0 split first, bit 1 scale x10)
// and, with the second, the size of 2dseq against the one the description needs (bits 2-4 of
// the first: exact, one byte short, one frame over, one byte over, or bytes 1-2 as a size, or
// none at all). Without control bytes the size is exact, so a real visu_pars and method make a
// seed as they stand: "visu_pars\0method".
//
// What must hold is checked as in fuzz_run.cpp (fuzz_checks.h): each planned file's header and
// size, the bytes it writes (finite converted voxels included), a sidecar that is JSON, tables
// of one and three rows with a column a volume, and a listing line of fifteen fields.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bruker/jcamp.h"
#include "common/byte_stream.h"
#include "fuzz_checks.h"
#include "nifti/fsl_tables.h"
#include "nifti/nifti_plan.h"
#include "nifti/plan_executor.h"
#include "nifti/sidecar.h"
#include "series/series.h"
#include "series/study_list.h"

namespace {

using fuzzcheck::Fail;
using fuzzcheck::Require;

// Frames a visu_pars may claim before the description is asked to build its per-frame tables
// with no 2dseq to bound them (as --list does). Real series hold a few thousand.
constexpr double kSaneFrames = 65536;
// Planned bytes the target writes out per input (to memory it throws away).
constexpr std::uint64_t kMaxExecutedBytes = 256u << 10;

// 2dseq as a pattern of bytes that is never stored.
class PatternSource : public palomir::ByteSource {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    Require(offset <= size_ && n <= size_ - offset, "a plan reads past the end of 2dseq");
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((offset + i) * 7);
  }

 private:
  std::uint64_t size_;
};

// Counts what a file's plan writes, keeps its first bytes and looks at every converted voxel.
class CheckingSink : public palomir::ByteSink {
 public:
  CheckingSink(const palomir::NiftiFilePlan& plan, std::string name)
      : bigEndian_(plan.bigEndian), name_(std::move(name)) {
    std::uint64_t at = palomir::kNiftiVoxOffset;
    const int stored = palomir::InfoOf(plan.storedType).bytes;
    for (const auto& p : plan.pieces) {
      const std::uint64_t bytes = p.toFloat ? p.sourceBytes / stored * 4 : p.sourceBytes;
      if (p.toFloat) floats_.push_back({at, at + bytes});
      at += bytes;
    }
  }
  void Write(const void* data, std::size_t n) override {
    const auto* b = static_cast<const unsigned char*>(data);
    const std::uint64_t first = written_, end = written_ + n;
    if (first < palomir::kNiftiVoxOffset)
      start_.append(
          reinterpret_cast<const char*>(b),
          static_cast<std::size_t>(std::min<std::uint64_t>(end, palomir::kNiftiVoxOffset) - first));
    // Every float32 of the converted ranges that this write holds or completes.
    for (const auto& [from, to] : floats_) {
      const std::uint64_t lo = std::max(from, first), hi = std::min(to, end);
      for (std::uint64_t at = lo; at < hi; ++at) {
        word_[(at - from) % 4] = b[at - first];
        if ((at - from) % 4 == 3) CheckWord();
      }
    }
    written_ = end;
  }
  std::uint64_t written() const { return written_; }
  const std::string& start() const { return start_; }

 private:
  void CheckWord() {
    unsigned char w[4];
    for (int k = 0; k < 4; ++k) w[k] = word_[k];
    const std::uint16_t probe = 1;
    const bool hostLittle = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    if (bigEndian_ == hostLittle) std::swap(w[0], w[3]), std::swap(w[1], w[2]);
    float v;
    std::memcpy(&v, w, 4);
    fuzzcheck::PendingUnless(std::isfinite(v), "converted voxel not finite",
                             name_ + ": a converted voxel is not finite");
  }
  bool bigEndian_;
  std::string name_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> floats_;  // output ranges of float32
  std::uint64_t written_ = 0;
  std::string start_;
  unsigned char word_[4] = {};
};

std::shared_ptr<const palomir::JcampFile> Parse(std::string_view text, const char* name) {
  try {
    return std::make_shared<const palomir::JcampFile>(palomir::JcampFile::Parse(text, name));
  } catch (const palomir::JcampError&) {
    return nullptr;
  }
}

// The frame count visu_pars claims, when it reads as a number.
double ClaimedFrames(const palomir::JcampFile& visu) {
  try {
    const auto n = visu.Numbers("VisuCoreFrameCount");
    if (n && !n->empty() && std::isfinite(n->front())) return n->front();
  } catch (const palomir::JcampError&) {
  }
  return 0;
}

// --list's line: fifteen fields under a header, tabs only between them.
void CheckListing(const palomir::ReconstructionInfo& info) {
  palomir::StudyListing listing;
  listing.entries.push_back(info);
  listing.entries.back().scan = "5";
  listing.entries.back().reco = "1";
  const std::string tabs = palomir::FormatStudyListing(listing, false);
  std::size_t lines = 0, fields = 1;
  for (unsigned char c : tabs) {
    Require(c >= 0x20 || c == '\t' || c == '\n', "--list writes a control character");
    if (c == '\t') ++fields;
    if (c == '\n') {
      Require(fields == 15, "--list line of " + std::to_string(fields) + " fields");
      ++lines;
      fields = 1;
    }
  }
  Require(lines == 2, "--list wrote " + std::to_string(lines) + " lines for one entry");
  const std::string aligned = palomir::FormatStudyListing(listing, true);
  Require(std::count(aligned.begin(), aligned.end(), '\n') == 2, "--list aligned lines");
}

// Every file of one plan of the series: its header, bytes, sidecar and tables.
void CheckPlan(const palomir::SeriesDescription& s,
               const std::vector<palomir::NiftiFilePlan>& files, bool split, std::uint64_t seqBytes,
               bool dimsFit) {
  const int volumeCount = s.VolumeCount();
  Require(!files.empty(), "a plan of no files");
  Require(files.size() == s.packages.size() * static_cast<std::size_t>(split ? volumeCount : 1),
          "a plan whose files are not its packages (x volumes)");
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.FileBytes();
  palomir::SidecarNotices notices;
  palomir::SidecarContext context;
  context.studyFolder = "study";
  context.scanFolder = "5";
  for (const auto& f : files) {
    const std::string name =
        "package " + std::to_string(f.package) + " volume " + std::to_string(f.volume);
    for (const auto& p : f.pieces) {
      Require(p.sourceOffset <= seqBytes && p.sourceBytes <= seqBytes - p.sourceOffset,
              name + ": a piece lies past the end of 2dseq");
    }
    const auto start = palomir::NiftiFileStart(f.header, f.bigEndian);
    const std::string_view startBytes(start.data(), start.size());
    if (dimsFit) {
      fuzzcheck::CheckNiftiStart(startBytes, f.FileBytes(), name);
      const int volumes = f.header.dim[0] >= 4 ? f.header.dim[4] : 1;
      Require(volumes == (split ? 1 : volumeCount), name + ": dim[4] is not its volumes");
    }
    if (total <= kMaxExecutedBytes) {
      PatternSource in(seqBytes);
      CheckingSink out(f, name);
      const std::uint64_t n = palomir::ExecuteNiftiFile(f, in, out);
      Require(n == f.FileBytes() && out.written() == n,
              name + ": writes " + std::to_string(out.written()) + " bytes, plans " +
                  std::to_string(f.FileBytes()));
      Require(out.start() == startBytes, name + ": writes another header than it plans");
    }
    fuzzcheck::CheckSidecar(palomir::NiftiSidecarJson(s, f, context, &notices), name + " sidecar");
    const palomir::FslTablesResult t = palomir::FslDiffusionTables(s, f);
    if (t.tables)
      fuzzcheck::CheckFslTables(t.tables->bval, t.tables->bvec, split ? 1 : volumeCount, name);
  }
}

void DescribeAndPlan(std::shared_ptr<const palomir::JcampFile> visu,
                     std::shared_ptr<const palomir::JcampFile> method, std::string_view control) {
  const unsigned char c0 = control.empty() ? 2 : static_cast<unsigned char>(control[0]);
  // As --list describes it, without a 2dseq; that also gives the size the description needs.
  const palomir::SeriesLoad unbounded = palomir::DescribeSeries(visu, method, ~std::uint64_t{0});
  std::uint64_t needed = 0;
  if (unbounded.series)
    needed =
        unbounded.series->frameBytes * static_cast<std::uint64_t>(unbounded.series->frameCount);
  std::uint64_t seqBytes = needed;
  switch ((c0 >> 2) & 7) {
    case 1:
      seqBytes = needed > 0 ? needed - 1 : 0;
      break;
    case 2:
      if (unbounded.series) seqBytes = needed + unbounded.series->frameBytes;
      break;
    case 3:
      seqBytes = needed + 1;
      break;
    case 4:
      seqBytes = control.size() >= 3 ? (static_cast<unsigned char>(control[1]) << 8 |
                                        static_cast<unsigned char>(control[2]))
                                     : 0;
      break;
    case 5:
      seqBytes = 0;
      break;
    default:
      break;
  }

  palomir::ReconstructionFiles files;
  files.visu = visu;
  files.method = method;
  files.hasVisuPars = true;
  files.seqBytes = seqBytes;
  if (seqBytes == 0) files.note = "2dseq is empty";
  CheckListing(palomir::DescribeReconstruction(files));

  const palomir::SeriesLoad load = palomir::DescribeSeries(visu, method, seqBytes);
  if (std::getenv("PALOMIR_FUZZ_VERBOSE"))
    std::fprintf(stderr, "2dseq %llu: %s\n", static_cast<unsigned long long>(seqBytes),
                 load.series ? "described" : load.message.c_str());
  if (!load.series) {
    Require(!load.message.empty(), "a description refused without a message");
    return;
  }
  const palomir::SeriesDescription& s = *load.series;
  Require(unbounded.series.has_value(), "a series described with 2dseq but not without");
  Require(s.frameCount >= 1 && s.sliceCount >= 1 && s.frameCount % s.sliceCount == 0,
          "frames that are not slices x volumes");
  Require(s.frameBytes * static_cast<std::uint64_t>(s.frameCount) <= seqBytes,
          "a description of more frames than 2dseq holds");
  // What a NIfTI-1 header's int16 dims must hold: the sizes, and the volumes of a file that
  // holds them all.
  bool sizesFit = true;
  for (int v : s.size) sizesFit = sizesFit && v <= 32767;
  for (const auto& p : s.packages) sizesFit = sizesFit && p.sliceCount <= 32767;
  const bool volumesFit = s.VolumeCount() <= 32767;
  for (const bool split : {(c0 & 1) != 0, (c0 & 1) == 0}) {
    palomir::ConvertOptions options;
    options.split = split;
    options.scaleX10 = (c0 & 2) != 0;
    // Each file as a run plans it; the first one refused ends the plan.
    std::vector<palomir::NiftiFilePlan> files;
    bool refused = false;
    for (int i = 0; i < palomir::NiftiFileCount(s, options) && !refused; ++i) {
      palomir::NiftiFileResult planned = palomir::PlanNiftiFile(s, options, i);
      refused = !planned.file;
      if (refused)
        Require(!planned.message.empty(), "a plan refused without a message");
      else
        files.push_back(std::move(*planned.file));
    }
    if (refused) continue;
    const bool dimsFit = sizesFit && (split || volumesFit);
    if (!dimsFit) fuzzcheck::Pending(fuzzcheck::kDimRange, "a size past 32767 in a plan");
    CheckPlan(s, files, split, seqBytes, dimsFit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzcheck::CurrentInput() = text;
  const std::size_t nul1 = text.find('\0');
  const std::string_view visuText = text.substr(0, nul1);
  std::string_view methodText, control;
  bool hasMethod = false;
  if (nul1 != std::string_view::npos) {
    hasMethod = true;
    const std::size_t nul2 = text.find('\0', nul1 + 1);
    methodText = text.substr(nul1 + 1, nul2 == std::string_view::npos ? nul2 : nul2 - nul1 - 1);
    if (nul2 != std::string_view::npos) control = text.substr(nul2 + 1);
  }
  const auto visu = Parse(visuText, "visu_pars");
  const auto method = hasMethod ? Parse(methodText, "method") : nullptr;
  if (!visu) {
    palomir::ReconstructionFiles files;
    files.method = method;
    files.hasVisuPars = true;
    files.note = "visu_pars does not read";
    CheckListing(palomir::DescribeReconstruction(files));
    return 0;
  }
  const double frames = ClaimedFrames(*visu);
  if (frames > kSaneFrames && !fuzzcheck::kStrict) {
    // The description builds its per-frame tables before it can tell there is no 2dseq.
    fuzzcheck::Pending("VisuCoreFrameCount not bounded without 2dseq",
                       "VisuCoreFrameCount " + std::to_string(frames));
    return 0;
  }
  try {
    DescribeAndPlan(visu, method, control);
  } catch (const std::exception& e) {
    Fail(std::string("exception out of the description or plan: ") + e.what());
  }
  return 0;
}
