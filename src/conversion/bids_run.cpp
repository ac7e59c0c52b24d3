#include "conversion/bids_run.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "bids/bids_dataset.h"
#include "bids/bids_labels.h"
#include "bids/bids_map.h"
#include "bids/bids_names.h"
#include "bids/bids_sidecar.h"
#include "bruker/jcamp.h"
#include "common/fileio.h"
#include "common/gzip_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/wide_paths.h"
#include "common/window_services.h"
#include "conversion/executor.h"
#include "conversion/nifti_run.h"
#include "series/series.h"
#include "series/study_list.h"

namespace palomir {

namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || IsPathSeparator(folder.back())) return folder + name;
  return folder + PathSeparator() + name;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsPathSeparator(path.back())) path.pop_back();
  return path;
}

// Messages shown while a series is planned are kept: a refusal becomes the series' reason,
// notices are passed on once the series is placed. Everything else goes to the window.
class KeptMessages : public WindowServices {
 public:
  explicit KeptMessages(WindowServices& ws) : ws_(ws) {}
  void ShowMessage(const std::string& text) override { lines.push_back(text); }
  bool AskOutputName(std::string& path) override { return ws_.AskOutputName(path); }
  void SetStatusText(const std::string& text) override { ws_.SetStatusText(text); }
  void RepaintWindow() override { ws_.RepaintWindow(); }
  void SetProgressMax(int max) override { ws_.SetProgressMax(max); }
  void SetProgressPosition(int position) override { ws_.SetProgressPosition(position); }
  void ProcessPendingEvents() override { ws_.ProcessPendingEvents(); }
  bool EpiBigEndian() override { return ws_.EpiBigEndian(); }
  void PassOn() {
    for (const std::string& line : lines) ws_.ShowMessage(line);
    lines.clear();
  }
  std::vector<std::string> lines;

 private:
  WindowServices& ws_;
};

std::string Text(const JcampFile* file, const char* key) {
  if (!file) return "";
  try {
    if (auto t = file->Text(key)) return *t;
  } catch (const JcampError&) {
  }
  return "";
}

std::shared_ptr<const JcampFile> ReadIfThere(const std::string& path, const char* name) {
  if (!FileExists(path)) return nullptr;
  try {
    return std::make_shared<const JcampFile>(JcampFile::Read(path, name));
  } catch (const RunError&) {
    return nullptr;
  }
}

int FrameGroupOf(const SeriesDescription& s, const char* kind) {
  for (std::size_t g = 0; g < s.frameGroups.size(); ++g)
    if (s.frameGroups[g].kind == kind) return static_cast<int>(g);
  return -1;
}

// The reasons of the listing's notes, in the words the skipped list uses.
std::string ReasonOfNote(const std::string& note) {
  if (note.find("spectroscopic") != std::string::npos) return "spectroscopic";
  return note;
}

// One reconstruction on its way into the dataset.
struct Candidate {
  ReconstructionInfo info;
  std::string id;  // study / scan / pdata / reco
  BidsPlace place;
  // The suffix table's row of its place; once planned, the row it went to (anat/auto's choice,
  // a field map scan's magnitude).
  const BidsSuffixRule* rule = nullptr;
  std::string reason;  // skipped when not empty
  std::optional<SeriesDescription> series;
  std::shared_ptr<const NiftiRunPlan> nifti;
  std::shared_ptr<const JcampFile> acqp;
  int echoGroup = -1;
  std::string units;
  BidsEntities entities;         // every entity its files share but run
  int run = 0;                   // 0: no run entity
  Candidate* partner = nullptr;  // the reconstruction of its scan placed with it (fmap)
};

// Each series whose suffix goes with a partner's (a field map and its magnitude) with the first
// such reconstruction of its scan not yet taken; one without the other is skipped, as BIDS has
// no place for it alone.
void PairPartners(std::vector<Candidate>& candidates) {
  for (Candidate& c : candidates) {
    if (!c.reason.empty() || c.rule->partner.empty() || c.partner) continue;
    for (Candidate& m : candidates)
      if (m.reason.empty() && !m.partner && m.rule->datatype == c.rule->datatype &&
          m.rule->suffix == c.rule->partner && m.rule->partner == c.rule->suffix &&
          m.info.path == c.info.path) {
        c.partner = &m;
        m.partner = &c;
        break;
      }
  }
  for (Candidate& c : candidates)
    if (c.reason.empty() && !c.rule->partner.empty() && !c.partner)
      c.reason = std::string(c.rule->unpaired);
}

std::string SkipOrPlace(const BidsMap& map, Candidate& c) {
  const ReconstructionInfo& info = c.info;
  if (!info.note.empty()) return ReasonOfNote(info.note);
  if (!info.hasVisuPars) return "no visu_pars, so its orientation is unknown";
  const BidsRule* rule = map.Match(info.method, info.protocol);
  if (!rule) return "no mapping for its method " + (info.method.empty() ? "(none)" : info.method);
  c.place = rule->place;
  if (c.place.skip) return c.place.reason;
  return "";
}

// Describes and plans one series as its place's row needs; the reason when it cannot go there.
std::string PlanCandidate(WindowServices& ws, const ConvertOptions& base, Candidate& c,
                          KeptMessages& kept) {
  const std::string visuPath = Join(c.info.folder, "visu_pars");
  const std::string methodPath = Join(c.info.path, "method");
  const std::string seqPath = Join(c.info.folder, "2dseq");
  const SeriesLoad load = LoadSeries(visuPath, FileExists(methodPath) ? methodPath : "", seqPath);
  if (!load.series) return ReasonOfNote(load.message);
  c.series = *load.series;
  const SeriesDescription& s = *c.series;
  c.acqp = ReadIfThere(Join(c.info.path, "acqp"), "acqp");
  ConvertOptions options = base;
  options.scaleX10 = false;
  options.split = false;
  const double te = s.echoTimes.empty() ? 0 : s.echoTimes.front();
  const double tr = s.repetitionTimes.empty() ? 0 : s.repetitionTimes.front();
  const BidsSuffixRule* rule = &BidsChosenSuffix(*c.rule, c.info.protocol, te, tr);
  if (!rule->units.empty()) {
    const std::string units = Text(s.visuPars.get(), "VisuCoreDataUnits");
    if (std::find(rule->units.begin(), rule->units.end(), units) != rule->units.end()) {
      c.units = units;
    } else if ((units.empty() || units == "<>") && !rule->withoutUnits.empty()) {
      rule = BidsSuffixRuleOf(rule->datatype, rule->withoutUnits);
    } else {
      std::string reason(rule->otherUnits);
      return reason.replace(reason.find('%'), 1, units);
    }
  }
  c.rule = rule;
  c.place.suffix = rule->suffix;
  const int volumes = s.VolumeCount();
  if (rule->oneFilePerEcho) {
    c.echoGroup = FrameGroupOf(s, "FG_ECHO");
    const int echoes = c.echoGroup < 0 ? 1 : s.frameGroups[c.echoGroup].count;
    if (volumes != echoes) return std::string(rule->volumesReason);
    options.split = true;
  }
  if ((rule->minVolumes > 0 && volumes < rule->minVolumes) ||
      (rule->maxVolumes > 0 && volumes > rule->maxVolumes))
    return std::string(rule->volumesReason);
  if (rule->firstVolumeOnly) options.split = true;
  ws.ProcessPendingEvents();
  std::string refusal;
  auto run = PlanNiftiFromDescription(kept, visuPath, FileExists(methodPath) ? methodPath : "",
                                      seqPath, options, &refusal);
  if (!run) return refusal.empty() ? "it does not convert" : ReasonOfNote(refusal);
  if (rule->tablesRequired) {
    for (std::size_t i = 0; i < run->fileCount; ++i)
      if (!run->fileAt(i).tables)
        return "no diffusion tables" +
               (run->tablesReason.empty() ? std::string() : ": " + run->tablesReason);
  }
  if (rule->firstVolumeOnly) KeepFirstFiles(*run, 1);
  c.nifti = std::make_shared<const NiftiRunPlan>(std::move(*run));
  return "";
}

struct StudyContext {
  std::string dataset;
  std::string studyName;
  StudyLabels labels;
  std::string sessionFolder;  // relative to the dataset: sub-X or sub-X/ses-Y
  BidsEntities entities;      // sub, and ses when the study has a session
};

// The entities of each file of a placed series: the series' own, then its echo and its slice
// package where it has several.
std::vector<BidsEntities> FileEntities(const Candidate& c) {
  const SeriesDescription& s = *c.series;
  std::vector<BidsEntities> files;
  for (std::size_t i = 0; i < c.nifti->fileCount; ++i) {
    const NiftiFilePlan file = c.nifti->fileAt(i).plan;
    BidsEntities entities = c.entities;
    if (c.rule->oneFilePerEcho) {
      int echo = 1;
      if (c.echoGroup >= 0 && file.volume >= 0) {
        const std::vector<int> frames = s.PackageVolumeFrames(file.package, file.volume);
        if (!frames.empty()) echo = s.GroupIndexOfFrame(c.echoGroup, frames.front()) + 1;
      }
      entities.Set("echo", echo);
    }
    if (c.nifti->packageCount > 1) entities.Set("chunk", file.package + 1);
    files.push_back(std::move(entities));
  }
  return files;
}

std::string ReadSmallFile(const std::string& path) {
  InFile in(path);
  return in.ReadAll(16u << 20);
}

std::optional<double> NumberOf(const JcampFile* file, const char* key) {
  if (!file) return std::nullopt;
  try {
    if (auto v = file->Numbers(key); v && v->size() == 1 && (*v)[0] > 0) return (*v)[0];
  } catch (const JcampError&) {
  }
  return std::nullopt;
}

class StudyRun {
 public:
  StudyRun(WindowServices& ws, const BidsOptions& options, BidsReport& report,
           std::vector<WrittenFile>* written, bool& wroteAny)
      : ws_(ws), options_(options), report_(report), written_(written), wroteAny_(wroteAny) {}

  void Convert(const std::string& studyFolder);

 private:
  void Place(const StudyContext& ctx, Candidate& c, std::vector<ScanRow>& rows);
  void Skip(const Candidate& c, const std::string& reason) {
    BidsSeriesReport r;
    r.series = c.id;
    r.protocol = c.info.protocol;
    r.method = c.info.method;
    r.outcome = BidsOutcome::Skipped;
    r.reason = reason;
    report_.series.push_back(std::move(r));
  }

  WindowServices& ws_;
  const BidsOptions& options_;
  BidsReport& report_;
  std::vector<WrittenFile>* written_;
  bool& wroteAny_;
};

void StudyRun::Place(const StudyContext& ctx, Candidate& c, std::vector<ScanRow>& rows) {
  const std::vector<BidsEntities> entities = FileEntities(c);
  const std::string datatype(c.rule->datatype), suffix(c.rule->suffix);
  std::vector<std::string> names;  // of the images, relative to the session folder
  for (const BidsEntities& e : entities)
    names.push_back(BidsSessionPath(datatype, e, suffix, kBidsImageExtension));
  const std::string session = Join(ctx.dataset, ctx.sessionFolder);

  BidsSidecarFacts facts;
  facts.datatype = c.place.datatype;
  facts.task = c.place.task;
  facts.units = c.units;
  facts.reco = c.info.reco;
  facts.visuPars = c.series->visuPars;
  facts.acqp = c.acqp;
  facts.sex = ctx.labels.sex;
  if (facts.sex.empty()) facts.sex = BidsSex(Text(c.series->visuPars.get(), "VisuSubjectSex"));
  if (!ctx.labels.weight.empty())
    facts.weight = ParseValueToken(ctx.labels.weight);
  else
    facts.weight = NumberOf(c.series->visuPars.get(), "VisuSubjectWeight");

  // Every file of the series shares its repetition time.
  if (c.place.datatype == "func" && c.nifti->fileCount > 0)
    facts.repetitionTime = c.nifti->fileAt(0).plan.header.pixdim[4];
  // The NIfTI sidecars become the dataset's, file by file as they are made.
  auto placed = std::make_shared<NiftiRunPlan>(*c.nifti);
  placed->fileAt = [files = c.nifti->fileAt, facts](std::size_t i) {
    NiftiRunFile f = files(i);
    f.sidecar = BidsSidecarJson(f.sidecar, facts);
    return f;
  };
  OutputPlan plan = NiftiOutputPlan(
      placed, [session, datatype, suffix, entities](const NiftiRunFile& file, std::size_t i) {
        const auto name = [&](std::string_view extension) {
          return Join(session, BidsSessionPath(datatype, entities[i], suffix, extension));
        };
        NiftiFileNames names{name(kBidsImageExtension), name(kBidsSidecarExtension), "", ""};
        if (file.tables) {
          names.bval = name(kBidsBvalExtension);
          names.bvec = name(kBidsBvecExtension);
        }
        return names;
      });
  plan.notices.clear();  // a placed series has its tables and its orientation
  std::vector<std::string> allNames;
  for (std::size_t i = 0; i < plan.fileCount; ++i) {
    const PlannedFile f = plan.File(i);
    allNames.push_back(f.name);
    for (const CompanionFile& comp : f.companions) allNames.push_back(comp.name);
  }

  BidsSeriesReport r;
  r.series = c.id;
  r.protocol = c.info.protocol;
  r.method = c.info.method;
  for (const std::string& n : names) r.images.push_back(ctx.sessionFolder + "/" + n);
  const std::string acqTime = BidsAcqTime(Text(c.series->visuPars.get(), "VisuAcqDate"));
  auto addRows = [&] {
    for (const std::string& n : names) rows.push_back({n, acqTime});
  };

  // Already there from an earlier run over this study: every file, each sidecar as written.
  std::string taken;
  bool allThere = true;
  for (const std::string& n : allNames) {
    if (NameTaken(n)) {
      if (taken.empty()) taken = n;
    } else {
      allThere = false;
    }
  }
  if (!taken.empty()) {
    bool same = allThere;
    for (std::size_t i = 0; same && i < plan.fileCount; ++i) {
      const PlannedFile f = plan.File(i);
      same = FileExists(f.companions[0].name) &&
             ReadSmallFile(f.companions[0].name) == f.companions[0].bytes;
    }
    if (same) {
      r.outcome = BidsOutcome::Present;
      addRows();
      report_.series.push_back(std::move(r));
      return;
    }
    std::string relative = taken.substr(ctx.dataset.size());
    while (!relative.empty() && IsPathSeparator(relative.front())) relative.erase(0, 1);
    Skip(c, "a name already taken: " + relative);
    return;
  }

  const std::string first = plan.File(0).name;
  std::error_code error;
  fs::create_directories(PathFromUtf8(FolderPart(first)), error);
  if (error) throw FileError("Cannot create", FolderPart(first), error.message());
  OutputSet outputs(written_);
  std::optional<OutputPlan> settled;
  KeptMessages kept(ws_);
  const std::string imageName = SettleImageName(
      kept, first, [&](const std::string&) { return std::optional<OutputPlan>(plan); }, settled);
  if (imageName.empty()) {
    Skip(c, "a name already taken (" + (kept.lines.empty() ? imageName : kept.lines.back()) + ")");
    return;
  }
  const std::string seqPath = Join(c.info.folder, "2dseq");
  const std::int64_t seqBytes = FileSizeBytes(seqPath);
  if (!ExecutePlan(ws_, *settled, imageName, seqPath, seqBytes, outputs)) {
    Skip(c, "it was not written (see the message above)");
    return;
  }
  wroteAny_ = true;
  r.outcome = BidsOutcome::Written;
  addRows();
  report_.series.push_back(std::move(r));
}

void StudyRun::Convert(const std::string& studyFolderGiven) {
  const std::string studyFolder = WithoutTrailingSeparators(studyFolderGiven);
  StudyContext ctx;
  ctx.dataset = WithoutTrailingSeparators(options_.dataset);
  ctx.studyName = FileNamePart(studyFolder);
  if (!FolderExists(studyFolder)) {
    report_.failedStudies.push_back("Travic: No study folder " + studyFolder);
    return;
  }
  try {
    ctx.labels = ReadStudyLabels(studyFolder);
  } catch (const RunError& e) {
    report_.failedStudies.push_back("Travic: The subject file of " + studyFolder +
                                    " does not read: " + e.what());
    return;
  }
  if (!options_.subject.empty()) ctx.labels.subject = BidsLabel(options_.subject);
  if (!options_.session.empty()) ctx.labels.session = BidsLabel(options_.session);
  if (ctx.labels.subject.empty()) {
    report_.failedStudies.push_back("Travic: No subject label for " + studyFolder +
                                    " (give one with --bids-subject)");
    return;
  }
  if (!ctx.labels.subjectFile && options_.subject.empty())
    ws_.ShowMessage("Travic: " + studyFolder + " has no subject file: its subject is named sub-" +
                    ctx.labels.subject + " after the folder" +
                    (ctx.labels.session.empty() ? ", with no session level." : "."));
  ctx.entities.Set("sub", ctx.labels.subject);
  ctx.sessionFolder = "sub-" + ctx.labels.subject;
  if (!ctx.labels.session.empty()) {
    ctx.entities.Set("ses", ctx.labels.session);
    ctx.sessionFolder += "/ses-" + ctx.labels.session;
  }

  const BidsMap& map = options_.map ? *options_.map : BidsMap::BuiltIn();
  const StudyListing listing = ListStudy(studyFolder);
  if (listing.truncated)
    ws_.ShowMessage("Travic: The listing of " + studyFolder +
                    " stopped at its bounds (too deep or too large); what it found is converted.");
  if (listing.entries.empty())
    ws_.ShowMessage("Travic: No reconstruction found under " + studyFolder + ".");
  std::vector<Candidate> candidates;
  for (const ReconstructionInfo& info : listing.entries) {
    Candidate c;
    c.info = info;
    c.id = ctx.studyName + "/" + info.scan + (info.reco.empty() ? "" : "/pdata/" + info.reco);
    if (info.scan == ctx.studyName && info.folder == studyFolder) c.id = ctx.studyName;
    c.reason = SkipOrPlace(map, c);
    if (c.reason.empty()) c.rule = BidsSuffixRuleOf(c.place.datatype, c.place.suffix);
    candidates.push_back(std::move(c));
  }

  // Plan every placed series first: the run entities count only the series that are placed.
  std::map<std::string, std::vector<Candidate*>> groups;
  for (Candidate& c : candidates) {
    if (!c.reason.empty()) continue;
    KeptMessages kept(ws_);
    try {
      c.reason = PlanCandidate(ws_, options_.convert, c, kept);
    } catch (const InputError& e) {
      c.reason = e.what();
    }
    if (!c.reason.empty()) continue;
    kept.PassOn();
    c.entities = ctx.entities;
    if (!c.place.task.empty()) c.entities.Set("task", c.place.task);
    if (!c.place.acq.empty()) c.entities.Set("acq", c.place.acq);
    if (!c.info.reco.empty() && c.info.reco != "1" && c.rule->recEntity)
      c.entities.Set("rec", BidsLabel(c.info.reco));
  }
  PairPartners(candidates);
  for (Candidate& c : candidates)
    if (c.reason.empty() && !c.rule->runOfPartner)
      groups[BidsSessionPath(c.rule->datatype, c.entities, c.rule->suffix, "")].push_back(&c);
  for (auto& [key, members] : groups)
    if (members.size() > 1)
      for (std::size_t k = 0; k < members.size(); ++k) members[k]->run = static_cast<int>(k) + 1;
  for (Candidate& c : candidates) {
    if (c.partner && c.rule->runOfPartner) c.run = c.partner->run;
    if (c.run > 0) c.entities.Set("run", c.run);
  }

  std::vector<ScanRow> rows;
  bool placedNow = false;
  for (Candidate& c : candidates) {
    if (!c.reason.empty()) {
      Skip(c, c.reason);
      continue;
    }
    Place(ctx, c, rows);
    placedNow = placedNow || report_.series.back().outcome == BidsOutcome::Written;
  }
  if (rows.empty()) return;
  const std::string scans =
      Join(Join(ctx.dataset, ctx.sessionFolder), BidsFileName(ctx.entities, "scans", ".tsv"));
  if (NameTaken(scans)) {
    // Written by the run that placed this session's first files, and never replaced.
    if (placedNow)
      ws_.ShowMessage("Travic: " + scans + " is kept as it was: it does not list the files " +
                      "this run added to the session.");
    return;
  }
  SafeOutFile file(scans);
  file.Write(BidsScansTsv(rows));
  try {
    file.Commit();
    file.Keep();
    if (written_) written_->push_back({scans, OutputKind::Table});
  } catch (const NameTakenError&) {
  }
}

}  // namespace

BidsReport RunBids(WindowServices& ws, const BidsOptions& options,
                   std::vector<WrittenFile>* written) {
  BidsReport report;
  const std::string dataset = WithoutTrailingSeparators(options.dataset);
  std::error_code error;
  fs::create_directories(PathFromUtf8(dataset), error);
  if (error) throw FileError("Cannot create", dataset, error.message());
  const std::string name = FileNamePart(dataset);
  bool wroteAny = false;
  for (const auto& [file, text] :
       {std::pair<std::string, std::string>{"dataset_description.json",
                                            BidsDatasetDescription(name)},
        std::pair<std::string, std::string>{"README", BidsReadme(name)}}) {
    const std::string path = Join(dataset, file);
    if (NameTaken(path)) continue;
    SafeOutFile out(path);
    out.Write(text);
    try {
      out.Commit();
      out.Keep();
      wroteAny = true;
      if (written) written->push_back({path, OutputKind::Table});
    } catch (const NameTakenError&) {
      // Another run over this dataset wrote it first.
    }
  }
  StudyRun run(ws, options, report, written, wroteAny);
  const GzipThreadScope compressing;  // one set of compressing threads for every study
  for (const std::string& study : options.studies) run.Convert(study);
  if (wroteAny || !FileExists(Join(dataset, "participants.tsv")) ||
      !FileExists(Join(dataset, "participants.json")))
    RebuildParticipants(dataset);
  return report;
}

void RebuildBidsIndex(const std::string& dataset) {
  RebuildParticipants(WithoutTrailingSeparators(dataset));
}

}  // namespace palomir
