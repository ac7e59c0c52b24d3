#include "conversion/executor.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/fileio.h"
#include "common/gzip_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/range_copy.h"
#include "common/window_services.h"
#include "conversion/formats.h"
#include "conversion/split_copy.h"
#include "conversion/transposed_copy.h"
#include "conversion/volumes.h"

namespace palomir {

namespace {

// A plain source into one image is copied this many bytes (whole slices) per range copy: one
// system call per slice of a few tens of KiB costs a third more than the copy, one per volume
// of 800 KiB still a few per cent. The kernel moves the bytes, so the size costs no memory.
constexpr std::int64_t kCopyChunkBytes = std::int64_t{16} << 20;

// The outputs of a split transposed run are all open during its one pass; beyond this many
// files (two registry slots each, of 256 for the process) it goes volume by volume instead.
constexpr std::size_t kMaxOnePassSplitPackages = 64;
// Workers of a transposed pass: into one file, the others read and gather while one writes;
// split, they write their packages' files at once.
constexpr int kTransposedCopyThreads = 4;

// The temporaries of one planned file: its companions, written whole, then its image.
using GroupFiles = SplitPair;

// The files of a split Range plan are consecutive ranges of one size, which the split copy's
// workers take in turn.
bool ConsecutiveVolumes(const OutputPlan& plan) {
  if (plan.fileCount < 2) return false;
  const PlannedFile first = plan.File(0);
  for (std::size_t i = 0; i < plan.fileCount; ++i) {
    const PlannedFile f = i == 0 ? first : plan.File(i);
    if (f.shape != SourceShape::Range || f.sourceBytes != first.sourceBytes ||
        f.slices != first.slices || f.sourceOffset != i * f.sourceBytes)
      return false;
  }
  return first.slices > 0;
}

// One execution of a plan: the source open, the groups put in place so far.
class Execution {
 public:
  Execution(WindowServices& ws, const OutputPlan& plan, const std::string& seqPath,
            OutputSet& outputs)
      : ws_(ws), plan_(plan), outputs_(outputs), seq_(seqPath) {}

  // False when the run ended after its message.
  bool Copy();
  // After an early end: how far the run got, when some groups are complete.
  void ReportHowFar() const;

 private:
  void ProgressTo(std::uint64_t position) {
    ws_.SetProgressPosition(
        static_cast<int>(std::min<std::uint64_t>(position, std::numeric_limits<int>::max())));
    ws_.ProcessPendingEvents();
  }
  bool CreateGroup(const PlannedFile& file, GroupFiles& g,
                   const std::function<void()>& settle = {});
  void Commit(GroupFiles& g);
  bool CopyOneRange(const PlannedFile& file);
  bool CopySplit();
  bool CopyTransposedOnePass();
  bool CopyTransposedByVolume();
  struct Compressing;
  void Settle(std::unique_ptr<Compressing>& pending);
  bool WriteStreams();
  bool WriteStreams(std::unique_ptr<Compressing>& pending);
  PackageLayout Packages() const {
    return {plan_.transposed->fullRowBytes, plan_.transposed->fullSliceBytes};
  }

  WindowServices& ws_;
  const OutputPlan& plan_;
  OutputSet& outputs_;
  InFile seq_;
  std::uint64_t position_ = 0;  // progress positions reported
  std::size_t completed_ = 0;   // groups in place
};

// False after the messages of a companion that asks for room of its own and finds too little,
// and when the front end asks the run to stop before this file. The file before, when it is
// still being finished, is put in place (settle) before either.
bool Execution::CreateGroup(const PlannedFile& file, GroupFiles& g,
                            const std::function<void()>& settle) {
  if (ws_.StopRequested()) {
    if (settle) settle();
    return false;
  }
  g.companions.reserve(file.companions.size());
  g.kinds.clear();
  for (const CompanionFile& c : file.companions) {
    if (!c.noSpaceMessages.empty() &&
        FreeBytesOnDisk(c.name) < static_cast<std::int64_t>(c.bytes.size())) {
      if (settle) settle();
      for (const std::string& message : c.noSpaceMessages) ws_.ShowMessage(message);
      return false;
    }
    g.companions.emplace_back(c.name);
    g.companions.back().Write(c.bytes);
    g.kinds.push_back(c.kind);
  }
  g.image.emplace(file.name);
  return true;
}

void Execution::Commit(GroupFiles& g) {
  std::vector<OutputSet::Member> group{{&*g.image, OutputKind::Image}};
  for (std::size_t i = 0; i < g.companions.size(); ++i)
    group.push_back({&g.companions[i], g.kinds[i]});
  outputs_.CommitGroup(group);
  ++completed_;
}

bool Execution::Copy() {
  if (plan_.fileCount == 0) return true;
  const SourceShape shape = plan_.File(0).shape;
  if (shape == SourceShape::Stream) return WriteStreams();
  seq_.AdviseSequential();
  if (shape == SourceShape::Transposed) {
    if (plan_.split && plan_.fileCount > kMaxOnePassSplitPackages) return CopyTransposedByVolume();
    return CopyTransposedOnePass();
  }
  if (plan_.split && ConsecutiveVolumes(plan_)) return CopySplit();
  for (std::size_t i = 0; i < plan_.fileCount; ++i)
    if (!CopyOneRange(plan_.File(i))) return false;
  return true;
}

void Execution::ReportHowFar() const {
  if (completed_ == 0 || completed_ >= plan_.fileCount) return;
  ws_.ShowMessage("Travic: The run ended after " + IntToStr(static_cast<std::int64_t>(completed_)) +
                  " of " + IntToStr(static_cast<std::int64_t>(plan_.fileCount)) + " " +
                  plan_.countedAs + "; the complete " + plan_.completeAs + " end with " +
                  plan_.File(completed_ - 1).name + ".");
}

// The whole file in large range copies, across volumes; progress and events move once per
// slice before each.
bool Execution::CopyOneRange(const PlannedFile& file) {
  GroupFiles g;
  if (!CreateGroup(file, g)) return false;
  const auto SliceBytes = static_cast<std::int64_t>(file.sliceBytes);
  const auto TotalSlices = static_cast<std::int64_t>(file.slices);
  const std::int64_t CopySlices = std::clamp<std::int64_t>(kCopyChunkBytes / SliceBytes, 1,
                                                           std::max<std::int64_t>(TotalSlices, 1));
  for (std::int64_t s = 1; s <= TotalSlices; s += CopySlices) {
    const std::int64_t k = std::min(CopySlices, TotalSlices - s + 1);
    for (std::int64_t i = 0; i < k; ++i) ProgressTo(++position_);
    const auto at = static_cast<std::uint64_t>((s - 1) * SliceBytes);
    seq_.CopyTo(file.sourceOffset + at, {g.image->fd(), &g.image->path(), at},
                static_cast<std::uint64_t>(k * SliceBytes));
  }
  Commit(g);
  return true;
}

// Each volume into its own files: workers copy while this thread creates the next groups and
// puts the complete ones in place, in volume order.
bool Execution::CopySplit() {
  SplitCopySteps steps;
  steps.start = [&](int v, SplitPair& pair) {
    return CreateGroup(plan_.File(static_cast<std::size_t>(v - 1)), pair);
  };
  steps.onSlice = [&](int position) { ProgressTo(static_cast<std::uint64_t>(position)); };
  steps.finish = [&](int, SplitPair& pair) { Commit(pair); };
  const PlannedFile first = plan_.File(0);
  return CopySplitVolumes(seq_, static_cast<std::int64_t>(first.sourceBytes),
                          static_cast<int>(first.slices), static_cast<int>(plan_.fileCount), steps);
}

// Every output first, then one pass over the source. A failure midway keeps no file: they are
// complete only together.
bool Execution::CopyTransposedOnePass() {
  const TransposedSource& t = *plan_.transposed;
  const std::size_t n = plan_.fileCount;
  std::vector<GroupFiles> groups(n);
  std::vector<SafeOutWriter> writers;
  writers.reserve(n);
  std::vector<PackageTarget> targets;
  const auto VolumeBytes = static_cast<std::uint64_t>(t.rowBytes * t.rows * t.slices);
  for (std::size_t i = 0; i < n; ++i) {
    const PlannedFile file = plan_.File(i);
    if (!CreateGroup(file, groups[i])) return false;
    writers.emplace_back(*groups[i].image);
    targets.resize(std::max<std::size_t>(
        targets.size(), static_cast<std::size_t>(file.package + file.packageCount)));
    for (int p = 0; p < file.packageCount; ++p)
      targets[static_cast<std::size_t>(file.package + p)] = {
          &writers[i], static_cast<std::uint64_t>(p) * VolumeBytes};
  }
  CopyTransposedPackages(
      seq_, Packages(), t.rowBytes, t.rows, t.slices, targets,
      [&](int position) { ProgressTo(static_cast<std::uint64_t>(position)); },
      kTransposedBlockBytes, kTransposedCopyThreads);
  for (std::size_t i = 0; i < n; ++i) Commit(groups[i]);
  return true;
}

// More files than one pass holds open: one file after the other, slice by slice.
bool Execution::CopyTransposedByVolume() {
  const TransposedSource& t = *plan_.transposed;
  const std::int64_t SliceBytes = t.rowBytes * t.rows;
  const PageBuffer slice = TryAllocatePageBuffer(static_cast<std::size_t>(SliceBytes));
  const PageBuffer fullSlice = TryAllocatePageBuffer(static_cast<std::size_t>(t.fullSliceBytes));
  if (!slice || !fullSlice) {
    ws_.ShowMessage("Travic Error: Not enough memory for a copy buffer of " +
                    IntToStr(slice ? t.fullSliceBytes : SliceBytes) + " bytes.");
    return false;
  }
  for (std::size_t i = 0; i < plan_.fileCount; ++i) {
    const PlannedFile file = plan_.File(i);
    GroupFiles g;
    if (!CreateGroup(file, g)) return false;
    for (int p = file.package; p < file.package + file.packageCount; ++p)
      for (int s = 1; s <= t.slices; ++s) {
        ProgressTo(++position_);
        ReadTransposedSlice(seq_, Packages(), p + 1, s, t.rowBytes, t.rows, fullSlice.get(),
                            slice.get());
        g.image->WriteExact(slice.get(), static_cast<std::uint64_t>(SliceBytes));
      }
    Commit(g);
  }
  return true;
}

// A compressed file whose input is all read, its last blocks still with the threads; put in
// place once the next file's input is read, or before anything else the run shows or ends with.
struct Execution::Compressing {
  explicit Compressing(GroupFiles&& files) : g(std::move(files)), sink(*g.image) {}
  GroupFiles g;
  SafeOutSink sink;
  std::optional<GzipWriter> writer;
};

void Execution::Settle(std::unique_ptr<Compressing>& pending) {
  if (!pending) return;
  const std::unique_ptr<Compressing> c = std::move(pending);
  c->writer->Finish();
  Commit(c->g);
}

// Each file through its format's writer, compressed or through the page-aligned staging sink.
// The compressing threads go on to a file's successor while its last blocks finish; the files
// are still put in place one by one, in order, each before anything after it is shown.
bool Execution::WriteStreams() {
  std::unique_ptr<Compressing> pending;
  try {
    return WriteStreams(pending);
  } catch (...) {
    // What ended the run came after the pending file's input: that file is complete unless
    // its own end fails, which is then what the run ends with, as it was first.
    Settle(pending);
    throw;
  }
}

bool Execution::WriteStreams(std::unique_ptr<Compressing>& pending) {
  InFileSource source(seq_);
  for (std::size_t i = 0; i < plan_.fileCount; ++i) {
    const PlannedFile file = plan_.File(i);
    GroupFiles g;
    if (!CreateGroup(file, g, [&] { Settle(pending); })) return false;
    std::uint64_t shown = 0;  // slices of this file shown so far
    const StreamProgress progress = [&](std::uint64_t done) {
      for (const std::uint64_t reached = done / file.sliceBytes; shown < reached; ++shown)
        ProgressTo(position_ + shown + 1);
    };
    // Stored voxels repeat little beyond runs, which are found in half the time of a full
    // search; floats converted from integers keep the full search (see GzipMatching).
    if (file.compressed) {
      auto next = std::make_unique<Compressing>(std::move(g));
      next->writer.emplace(
          next->sink,
          GzipOptions{.matching = file.valuesConverted ? GzipMatching::Strings : GzipMatching::Runs,
                      .input_bytes = file.fileBytes},
          pending ? &*pending->writer : nullptr);
      file.write(source, *next->writer, progress);
      next->writer->Close();
      Settle(pending);
      pending = std::move(next);
      position_ += file.slices;
      continue;
    }
    Settle(pending);
    if (file.pageAlignedRanges) {
      SafeOutSink sink(*g.image);
      file.write(source, sink, progress);
    } else {
      StagedOutSink sink(*g.image);
      file.write(source, sink, progress);
      sink.Finish();
    }
    Commit(g);
    position_ += file.slices;
  }
  Settle(pending);
  return true;
}

bool RoomFor(WindowServices& ws, const OutputPlan& plan, const std::string& ImageName) {
  const std::int64_t free = FreeBytesOnDisk(ImageName);
  if (free >= 0 && static_cast<std::uint64_t>(free) >= plan.neededBytes) return true;
  ws.ShowMessage("There is not enough free space on the destination disk to save the image: " +
                 ImageName + plan.noSpaceDetail);
  return false;
}

void ShowStart(WindowServices& ws, const OutputPlan& plan, const std::string& seqPath) {
  const std::uint64_t slices = plan.totalSlices;
  ws.SetStatusText("Processing: " + seqPath);
  ws.RepaintWindow();
  ws.SetProgressMax(static_cast<int>(std::min<std::uint64_t>(
      slices, static_cast<std::uint64_t>(std::numeric_limits<int>::max()))));
  for (const std::string& notice : plan.notices) ws.ShowMessage(notice);
}

// The first name the plan writes (or checks) that is taken, one file made at a time; empty
// when every one is free. Throws FileError (ENAMETOOLONG) for a name longer than its folder's
// file system takes, so such a run ends before it writes anything.
std::string FirstTaken(const OutputPlan& plan) {
  NameLengthCheck lengths;
  for (const std::string& name : plan.alsoChecked) {
    lengths.Check(name);
    if (NameTaken(name)) return name;
  }
  for (std::size_t i = 0; i < plan.fileCount; ++i) {
    const PlannedFile file = plan.File(i);
    // The companions are created first, so a name too long is met there first.
    for (const CompanionFile& c : file.companions) lengths.Check(c.name);
    lengths.Check(file.name);
    if (NameTaken(file.name)) return file.name;
    for (const CompanionFile& c : file.companions)
      if (NameTaken(c.name)) return c.name;
  }
  return "";
}

// The message naming the first name of the plan that is taken, once shown; empty when every
// name is free.
std::string ShownTakenMessage(WindowServices& ws, const OutputPlan& plan) {
  const std::string taken = FirstTaken(plan);
  if (taken.empty()) return "";
  const std::string message = ws.TakenNameMessage(taken);
  ws.ShowMessage(message);
  return message;
}

}  // namespace

bool NamesFree(WindowServices& ws, const OutputPlan& plan) {
  return ShownTakenMessage(ws, plan).empty();
}

SeriesResult<OutputChoice> SettleOutput(WindowServices& ws,
                                        const std::optional<OutputChoice>& given,
                                        const OutputPlanner& planner,
                                        std::optional<OutputPlan>& plan) {
  for (;;) {
    std::optional<OutputChoice> output = given;
    if (!output) {
      std::string chosen;
      if (!ws.AskOutputName(chosen)) return Stopped{};
      output = ChooseOutput(chosen);
    }
    SeriesResult<OutputPlan> planned = planner(*output);
    if (!planned) {
      plan.reset();
      return planned.stop();
    }
    plan = std::move(*planned);
    const std::string taken = ShownTakenMessage(ws, *plan);
    if (taken.empty()) return *output;
    if (given) return Stopped{taken};
  }
}

bool ExecutePlan(WindowServices& ws, const OutputPlan& plan, const std::string& ImageName,
                 const std::string& seqPath, std::int64_t SourceBytes, OutputSet& outputs) {
  if (!RoomFor(ws, plan, ImageName)) return false;
  if (SourceBytes >= 0 && static_cast<std::uint64_t>(SourceBytes) < plan.requiredSourceBytes) {
    ws.ShowMessage("The image file is smaller than expected." + seqPath);
    return false;
  }
  ShowStart(ws, plan, seqPath);
  Execution run(ws, plan, seqPath, outputs);
  try {
    if (!run.Copy()) {
      run.ReportHowFar();
      return false;
    }
  } catch (const NameTakenError& e) {  // taken since it was checked: another run got there first
    ws.ShowMessage(ws.TakenNameMessage(e.path()));
    run.ReportHowFar();
    return false;
  } catch (...) {
    run.ReportHowFar();
    throw;
  }
  ws.SetProgressPosition(0);
  for (const std::string& refusal : plan.refusals) ws.ShowMessage(refusal);
  return plan.refusals.empty();
}

}  // namespace palomir
