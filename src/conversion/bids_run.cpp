#include "conversion/bids_run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "bids/bids_acquisition.h"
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
#include "conversion/formats.h"
#include "conversion/nifti_run.h"
#include "nifti/slice_fields.h"
#include "series/acquisition.h"
#include "series/series.h"
#include "series/study_list.h"

namespace palomir {

namespace {

namespace fs = std::filesystem;

// A path of one character is kept, so "/" does not shrink to an empty string; "/data/study//"
// becomes "/data/study".
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsPathSeparator(path.back())) path.pop_back();
  return path;
}

// Messages shown while a series is planned are kept: a refusal becomes the series' reason,
// notices are passed on once the series is placed. Everything else goes to the window.
class KeptMessages : public PassedOnServices {
 public:
  explicit KeptMessages(WindowServices& ws) : PassedOnServices(ws), ws_(ws) {}
  void ShowMessage(const std::string& text) override { lines.push_back(text); }
  // Not passed on: the skipped list quotes a taken name in the engine's own words, and no stop
  // is asked of the window while a series is planned.
  bool StopRequested() override { return WindowServices::StopRequested(); }
  std::string TakenNameMessage(const std::string& path) override {
    return WindowServices::TakenNameMessage(path);
  }
  void PassOn() {
    for (const std::string& line : lines) ws_.ShowMessage(line);
    lines.clear();
  }
  std::vector<std::string> lines;

 private:
  WindowServices& ws_;
};

std::shared_ptr<const JcampFile> ReadIfThere(const std::string& path, const char* name) {
  if (!FileExists(path)) return nullptr;
  try {
    return std::make_shared<const JcampFile>(JcampFile::Read(path, name));
  } catch (const RunError&) {
    // A file that fails to read counts as absent: acqp only adds facts to the sidecar, and the
    // series can go on without it.
    return nullptr;
  }
}

// The first group of that kind wins; -1 makes PlanCandidate count a single echo.
int FrameGroupOf(const SeriesDescription& s, const char* kind) {
  for (std::size_t g = 0; g < s.frameGroups.size(); ++g)
    if (s.frameGroups[g].kind == kind) return static_cast<int>(g);
  return -1;
}

// The reasons of the listing's notes, in the words the skipped list uses.
std::string ReasonOfNote(const std::string& note) {
  // A note that holds this word anywhere is cut down to it; other text passes unchanged. Failures
  // of loading and planning come through here too, so they read like the listing's own notes.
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
  int fileGroup = -1;  // the frame group split into one file each (echoes, inversions)
  std::vector<std::string> aslContext;  // perf: each volume's type
  std::string units;
  BidsEntities entities;         // every entity its files share but run
  int run = 0;                   // 0: no run entity
  Candidate* partner = nullptr;  // the reconstruction of its scan placed with it (fmap)
  BidsSource source;
  std::vector<std::string> present;  // the stems of its files already in the session
  AcquisitionFacts acquisition;
  std::string b0Identifier;           // a field map's, shared with its magnitude
  std::vector<std::string> b0Source;  // an EPI series': the field maps that correct it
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

// Field maps linked to the EPI series they correct: each field map (with its magnitude) is
// named, and each EPI series of the session takes the last field map acquired before it; a
// map rule's b0=LABEL names a field map's, or an EPI series' own, b0=none unlinks.
void LinkFieldMaps(std::vector<Candidate>& candidates) {
  const auto placed = [](const Candidate& c) { return c.reason.empty() && c.series; };
  const auto when = [](const Candidate& c) { return BidsAcqTime(c.source.acquired); };
  std::vector<const Candidate*> maps;
  for (Candidate& c : candidates) {
    if (!placed(c) || c.rule->datatype != "fmap" || c.place.b0 == "none") continue;
    // The magnitude shares the identifier of its scan's field map.
    c.b0Identifier = c.place.b0.empty() ? "fmap" + BidsLabel(c.info.scan) : c.place.b0;
    if (c.rule->suffix == "fieldmap") maps.push_back(&c);
  }
  for (Candidate& c : candidates) {
    if (!placed(c) || c.rule->datatype == "fmap" || !c.acquisition.echoSpacing ||
        c.place.b0 == "none")
      continue;
    if (!c.place.b0.empty()) {
      c.b0Source = {c.place.b0};
      continue;
    }
    const Candidate* before = nullptr;
    for (const Candidate* m : maps)
      if (!when(*m).empty() && when(*m) <= when(c) && (!before || when(*before) <= when(*m)))
        before = m;
    if (before) c.b0Source = {before->b0Identifier};
  }
}

std::string SkipOrPlace(const BidsMap& map, Candidate& c) {
  const ReconstructionInfo& info = c.info;
  if (!info.note.empty()) return ReasonOfNote(info.note);
  if (!info.hasVisuPars) return "no visu_pars, so its orientation is unknown";
  const BidsRule* rule = map.Match(info.method, info.protocol);
  if (!rule) return "";  // placed by what it is, once described
  c.place = rule->place;
  if (c.place.skip) return c.place.reason;
  return "";
}

// Whether the packages' slice normals hold three directions, each at right angles to the others:
// the three views of a localizer.
bool OrthogonalPackages(const SeriesDescription& s) {
  std::vector<Vec3> directions;
  for (const StackGeometry& g : s.geometry) {
    const Vec3& n = g.axis[2];
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0)) return false;
    const Vec3 unit{n[0] / length, n[1] / length, n[2] / length};
    bool known = false;
    for (const Vec3& d : directions) {
      const double cosine = std::abs(d[0] * unit[0] + d[1] * unit[1] + d[2] * unit[2]);
      if (cosine > 0.999) {
        known = true;
      } else if (cosine > 0.05) {
        return false;  // neither the same view nor one at right angles
      }
    }
    if (!known) directions.push_back(unit);
  }
  return directions.size() >= 3;
}

// Each volume of a FAIR series as aslcontext.tsv calls it: a slice-selective inversion leaves the
// inflowing blood as it was (control), a non-selective one inverts it too (label). By the
// element of FG_IRMODE each volume is of, else by PVM_FairMode for every volume; "" when
// neither says.
std::vector<std::string> AslContextOf(const SeriesDescription& s) {
  const auto typeOf = [](const std::string& mode) -> std::string {
    if (BidsPatternMatches("Non*selective*|NONSEL*", mode)) return "label";
    if (BidsPatternMatches("Selective*|SEL*", mode)) return "control";
    return "";
  };
  std::vector<std::string> types;
  const int group = FrameGroupOf(s, "FG_IRMODE");
  for (int v = 0; v < s.VolumeCount() && !s.packages.empty(); ++v) {
    if (group < 0) {
      types.push_back(typeOf(s.fairMode));
      continue;
    }
    const std::vector<int> frames = s.PackageVolumeFrames(0, v);
    const int index = frames.empty() ? -1 : s.GroupIndexOfFrame(group, frames.front());
    types.push_back(index >= 0 && index < static_cast<int>(s.inversionModes.size())
                        ? typeOf(s.inversionModes[static_cast<std::size_t>(index)])
                        : "");
  }
  return types;
}

BidsScanFacts ScanFactsOf(const SeriesDescription& s) {
  BidsScanFacts f;
  f.orthogonalPackages = OrthogonalPackages(s);
  f.epi = s.epi;
  f.echoSequence = s.echoSequenceType;
  if (const int g = FrameGroupOf(s, "FG_ECHO"); g >= 0) f.echoes = s.frameGroups[g].count;
  f.diffusionExperiments = s.diffusionExperiments;
  f.fairMode = s.fairMode;
  f.volumes = s.VolumeCount();
  return f;
}

// Describes and plans one series as its place's row needs; the reason when it cannot go there.
// A series no rule of map names is placed first, by what its description says it is.
std::string PlanCandidate(WindowServices& ws, const ConvertOptions& base, const BidsMap& map,
                          const std::string& studyName, Candidate& c, KeptMessages& kept) {
  const std::string visuPath = JoinPath(c.info.folder, "visu_pars");
  const std::string methodPath = JoinPath(c.info.path, "method");
  const std::string seqPath = JoinPath(c.info.folder, "2dseq");
  const SeriesLoad load = LoadSeries(visuPath, FileExists(methodPath) ? methodPath : "", seqPath);
  if (!load.series) return ReasonOfNote(load.message);
  c.series = *load.series;
  const SeriesDescription& s = *c.series;
  if (!c.rule) {
    c.place = BidsPlaceOfKind(ScanFactsOf(s), map);
    if (c.place.skip) return c.place.reason;
    c.rule = BidsSuffixRuleOf(c.place.datatype, c.place.suffix);
  }
  c.acqp = ReadIfThere(JoinPath(c.info.path, "acqp"), "acqp");
  const auto reco = ReadIfThere(JoinPath(c.info.folder, "reco"), "reco");
  c.acquisition = ReadAcquisitionFacts(s.visuPars.get(), s.method.get(), c.acqp.get(), reco.get());
  ConvertOptions options = base;
  options.scaleX10 = false;
  options.split = false;
  // A pose rule of the map puts a known mistake right; the command line's word wins over it.
  if (const BidsPoseRule* pose =
          map.PoseOf(c.info.method, c.info.protocol, studyName, FileNamePart(c.info.path))) {
    if (options.position.empty()) options.position = pose->position;
    if (options.subjectType.empty()) options.subjectType = pose->subjectType;
  }
  // A dataset's default, not a request: a Biped keeps the scanner frame without a notice.
  if ((options.subjectType.empty() ? s.subjectType : options.subjectType) == "Biped")
    options.animalAxes = false;
  const double te = s.echoTimes.empty() ? 0 : s.echoTimes.front();
  const double tr = s.repetitionTimes.empty() ? 0 : s.repetitionTimes.front();
  const BidsSuffixRule* rule = &BidsChosenSuffix(*c.rule, c.info.protocol, te, tr);
  if (!rule->units.empty()) {
    const std::string units = TextIfReadable(s.visuPars.get(), "VisuCoreDataUnits");
    if (std::find(rule->units.begin(), rule->units.end(), units) != rule->units.end()) {
      c.units = units;
    } else if ((units.empty() || units == "<>") && !rule->withoutUnits.empty()) {
      rule = BidsSuffixRuleOf(rule->datatype, rule->withoutUnits);
    } else {
      std::string reason(rule->otherUnits);
      return reason.replace(reason.find('%'), 1, units);
    }
  }
  if (rule->aslContext) {
    c.aslContext = AslContextOf(s);
    const auto has = [&](const char* type) {
      return std::find(c.aslContext.begin(), c.aslContext.end(), type) != c.aslContext.end();
    };
    if (has("label") && !has("control") && !rule->labelsOnly.empty()) {
      const std::size_t slash = rule->labelsOnly.find('/');
      rule =
          BidsSuffixRuleOf(rule->labelsOnly.substr(0, slash), rule->labelsOnly.substr(slash + 1));
      c.aslContext.clear();
    } else if (!has("label") || !has("control") ||
               static_cast<int>(c.aslContext.size()) != s.VolumeCount()) {
      return std::string(rule->noContext);
    } else if (s.inversionTimes.empty()) {
      return "perfusion without its inversion times (VisuAcqInversionTime)";
    }
  }
  c.rule = rule;
  c.place.datatype = rule->datatype;
  c.place.suffix = rule->suffix;
  const int volumes = s.VolumeCount();
  if (!rule->oneFilePer.empty()) {
    for (std::string_view kind : rule->oneFilePer)
      if (c.fileGroup < 0) c.fileGroup = FrameGroupOf(s, std::string(kind).c_str());
    const int count = c.fileGroup < 0 ? 1 : s.frameGroups[c.fileGroup].count;
    if (volumes != count) return std::string(rule->volumesReason);
    options.split = true;
  }
  if ((rule->minVolumes > 0 && volumes < rule->minVolumes) ||
      (rule->maxVolumes > 0 && volumes > rule->maxVolumes))
    return std::string(rule->volumesReason);
  if (rule->firstVolumeOnly) options.split = true;
  ws.ProcessPendingEvents();
  auto run = PlanNiftiFromDescription(kept, visuPath, FileExists(methodPath) ? methodPath : "",
                                      seqPath, options);
  if (!run) {
    kept.lines.clear();
    return ReasonOfNote(run.reason());
  }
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
  std::string studyFolder;  // its whole path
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
    if (!c.rule->oneFilePer.empty()) {
      int index = 1;
      if (c.fileGroup >= 0 && file.volume >= 0) {
        const std::vector<int> frames = s.PackageVolumeFrames(file.package, file.volume);
        if (!frames.empty()) index = s.GroupIndexOfFrame(c.fileGroup, frames.front()) + 1;
      }
      entities.Set(c.rule->fileEntity, index);
    }
    if (c.nifti->packageCount > 1) entities.Set("chunk", file.package + 1);
    files.push_back(std::move(entities));
  }
  return files;
}

std::optional<double> NumberOf(const JcampFile* file, const char* key) {
  if (!file) return std::nullopt;
  try {
    // Only a single number above zero counts, so a weight of 0 or a list of values is treated as
    // not given.
    if (auto v = file->Numbers(key); v && v->size() == 1 && (*v)[0] > 0) return (*v)[0];
  } catch (const JcampError&) {
  }
  return std::nullopt;
}

// A session's file stem ("anat/sub-a_ses-b_run-2_echo-1_T2w") as the name its series shares
// with the other runs of its kind ("anat/sub-a_ses-b_T2w"), and its run number (0: none).
std::pair<std::string, int> KindAndRun(const std::string& stem) {
  const std::size_t slash = stem.rfind('/');
  std::string kind = stem.substr(0, slash + 1);
  int run = 0;
  bool first = true;
  for (std::size_t at = slash + 1; at <= stem.size();) {
    std::size_t end = stem.find('_', at);
    if (end == std::string::npos) end = stem.size();
    const std::string part = stem.substr(at, end - at);
    at = end + 1;
    if (part.rfind("run-", 0) == 0) {
      run = std::max(1, std::atoi(part.c_str() + 4));
      continue;
    }
    // The entities each file of a series has on its own.
    if (part.rfind("echo-", 0) == 0 || part.rfind("inv-", 0) == 0 || part.rfind("chunk-", 0) == 0)
      continue;
    kind += (first ? "" : "_") + part;
    first = false;
  }
  return {kind, run};
}

BidsSource SourceOf(const StudyContext& ctx, const Candidate& c) {
  const JcampFile* visu = c.series->visuPars.get();
  BidsSource source;
  source.study = ctx.studyName;
  source.studyDate = ctx.labels.date;
  source.studyUid = TextIfReadable(visu, "VisuStudyUid");
  source.uid = TextIfReadable(visu, "VisuUid");
  source.acquired = TextIfReadable(visu, "VisuAcqDate");
  source.scan = c.info.scan;
  source.reco = c.info.reco;
  return source;
}

// Whether a file of the session is of the series whose source is ours: by the keys its sidecar
// records, else (an older sidecar) by the names of its study and scan folders and its
// reconstruction.
bool SameSeries(const BidsSource& there, const BidsSource& ours) {
  if (there.recorded) return there.SeriesKey() == ours.SeriesKey();
  return there.study == ours.study && there.scan == FileNamePart(ours.scan) &&
         there.reco == ours.reco;
}

class StudyRun {
 public:
  StudyRun(WindowServices& ws, const BidsOptions& options, BidsReport& report,
           std::vector<WrittenFile>* written, bool planOnly)
      : ws_(ws), options_(options), report_(report), written_(written), planOnly_(planOnly) {}

  // Plans a study's series (the skipped ones are reported as they are found); Place writes them.
  void Plan(const std::string& studyFolder);
  // Places the planned studies, whose plans are then let go.
  void Place() {
    for (StudyPlan& p : plans_) PlaceSession(p.ctx, p.candidates);
    plans_.clear();
  }
  // How many planned series would be placed.
  std::size_t ToPlace() const {
    std::size_t n = 0;
    for (const StudyPlan& p : plans_)
      for (const Candidate& c : p.candidates) n += c.reason.empty();
    return n;
  }
  const std::vector<std::string>& subjects() const { return subjects_; }

 private:
  void PlaceSession(const StudyContext& ctx, std::vector<Candidate>& candidates);
  void Place(const StudyContext& ctx, Candidate& c);
  void ReportWritten(const StudyContext& ctx, const Candidate& c,
                     const std::vector<std::string>& names);
  void Report(const Candidate& c, BidsOutcome outcome, const std::string& reason) {
    BidsSeriesReport r;
    r.series = c.id;
    r.protocol = c.info.protocol;
    r.method = c.info.method;
    r.outcome = outcome;
    r.reason = reason;
    report_.series.push_back(std::move(r));
  }
  void Skip(const Candidate& c, const std::string& reason) {
    Report(c, BidsOutcome::Skipped, reason);
  }
  void Fail(const Candidate& c, const std::string& reason) {
    Report(c, BidsOutcome::Failed, reason);
  }
  void Notify(const std::vector<std::string>& notices) {
    for (const std::string& n : notices) ws_.ShowMessage(n);
  }

  WindowServices& ws_;
  const BidsOptions& options_;
  BidsReport& report_;
  std::vector<WrittenFile>* written_;
  bool planOnly_;                      // every name settled as the run would, nothing written
  std::vector<std::string> subjects_;  // the sub-* folders of the studies it read
  struct StudyPlan {
    StudyContext ctx;
    std::vector<Candidate> candidates;  // partners point into it: moved, never copied
  };
  std::vector<StudyPlan> plans_;
};

void StudyRun::Place(const StudyContext& ctx, Candidate& c) {
  const std::vector<BidsEntities> entities = FileEntities(c);
  const std::string datatype(c.rule->datatype), suffix(c.rule->suffix);
  std::vector<std::string> names;  // of the images, relative to the session folder
  for (const BidsEntities& e : entities)
    names.push_back(BidsSessionPath(datatype, e, suffix, kBidsImageExtension));
  const std::string session = JoinPath(ctx.dataset, ctx.sessionFolder);

  BidsSidecarFacts facts;
  facts.datatype = c.place.datatype;
  facts.task = c.place.task;
  facts.units = c.units;
  facts.reco = c.info.reco;
  facts.visuPars = c.series->visuPars;
  facts.acqp = c.acqp;
  facts.source = c.source;
  facts.sex = ctx.labels.sex;
  if (facts.sex.empty())
    facts.sex = BidsSex(TextIfReadable(c.series->visuPars.get(), "VisuSubjectSex"));
  if (!ctx.labels.weight.empty())
    facts.weight = ParseValueToken(ctx.labels.weight);
  else
    facts.weight = NumberOf(c.series->visuPars.get(), "VisuSubjectWeight");

  if (!c.aslContext.empty()) {
    facts.labelingSlabThickness = c.series->fairSlabThickness;
    const auto count = [&](const char* type) {
      return static_cast<int>(std::count(c.aslContext.begin(), c.aslContext.end(), type));
    };
    facts.totalAcquiredPairs = std::min(count("control"), count("label"));
    // ASL needs it; the method's own dimension, else what a frame of 2dseq is.
    facts.acquisitionType = TextIfReadable(c.series->method.get(), "PVM_SpatDimEnum");
    if (facts.acquisitionType != "2D" && facts.acquisitionType != "3D")
      facts.acquisitionType = c.series->coreDim == 3 ? "3D" : "2D";
    if (c.series->coreDim == 2 && c.series->packages.size() == 1)
      facts.slices = c.series->packages.front().sliceCount;
  }
  // A time series' repetition time is the time of one volume (several shots and averages make
  // one), in pixdim[4] and the sidecar alike.
  const bool func = c.place.datatype == "func";
  const auto volumeTime =
      func ? VolumeTimeMs(c.acquisition, c.series->VolumeCount()) : std::optional<double>();
  // Every file of the series shares its repetition time.
  if (volumeTime)
    facts.repetitionTime = static_cast<float>(*volumeTime / 1000.0);
  else if (func && c.nifti->fileCount > 0)
    facts.repetitionTime = c.nifti->fileAt(0).plan.header.pixdim[4];
  // The NIfTI sidecars become the dataset's, file by file as they are made; a time series'
  // header carries its slice timing.
  auto placed = std::make_shared<NiftiRunPlan>(*c.nifti);
  auto series = std::make_shared<const SeriesDescription>(*c.series);
  placed->fileAt = [files = c.nifti->fileAt, facts, series, a = c.acquisition, func,
                    b0Id = c.b0Identifier, b0Source = c.b0Source](std::size_t i) {
    NiftiRunFile f = files(i);
    BidsSidecarFacts own = facts;
    own.keys = BidsAcquisitionKeysOf(a, *series, f.plan.package);
    own.keys.b0FieldIdentifier = b0Id;
    own.keys.b0FieldSource = b0Source;
    if (func) {
      if (facts.repetitionTime) f.plan.header.pixdim[4] = static_cast<float>(*facts.repetitionTime);
      if (own.keys.sliceDuration)
        SetNiftiSliceTiming(f.plan.header, own.keys.sliceTiming, *own.keys.sliceDuration,
                            PhaseEncodingAxis(a, series->packages[f.plan.package].firstSlice,
                                              series->geometry[f.plan.package].transposed));
    }
    f.sidecar = BidsSidecarJson(f.sidecar, own);
    return f;
  };
  // Each file is named from its own entities, found by its package and volume.
  std::map<std::pair<int, int>, BidsEntities> byFile;
  for (std::size_t i = 0; i < c.nifti->fileCount; ++i) {
    const NiftiFilePlan file = c.nifti->fileAt(i).plan;
    byFile.emplace(std::pair{file.package, file.volume}, entities[i]);
  }
  const Namer namer = [session, datatype, suffix, byFile](const std::string&,
                                                          const FileSlot& slot) {
    std::string_view extension = kBidsImageExtension;
    if (slot.role == FileRole::Sidecar) extension = kBidsSidecarExtension;
    if (slot.role == FileRole::Bval) extension = kBidsBvalExtension;
    if (slot.role == FileRole::Bvec) extension = kBidsBvecExtension;
    return JoinPath(session, BidsSessionPath(datatype, byFile.at({slot.package, slot.volume}),
                                             suffix, extension));
  };
  OutputPlan plan = NiftiOutputPlan(placed, session, namer, true);
  plan.notices.clear();  // a placed series has its tables and its orientation

  // The run numbers were chosen past every name of the session: a name taken now is another
  // program's file, or one put there since.
  // perf: the type of each volume, beside the one image.
  std::string contextName;
  if (!c.aslContext.empty())
    contextName = JoinPath(session, BidsSessionPath(datatype, entities.front(), "aslcontext",
                                                    kBidsAslContextExtension));
  for (std::size_t i = 0; i < plan.fileCount; ++i) {
    const PlannedFile f = plan.File(i);
    std::vector<std::string> all{f.name};
    if (i == 0 && !contextName.empty()) all.push_back(contextName);
    for (const CompanionFile& comp : f.companions) all.push_back(comp.name);
    for (const std::string& n : all)
      if (NameTaken(n)) {
        std::string relative = n.substr(ctx.dataset.size());
        while (!relative.empty() && IsPathSeparator(relative.front())) relative.erase(0, 1);
        Fail(c, "a name already taken: " + relative);
        return;
      }
  }
  if (planOnly_) {
    ReportWritten(ctx, c, names);
    return;
  }

  const std::string first = plan.File(0).name;
  MakeDatasetFolder(ctx.dataset, ctx.sessionFolder + "/" + datatype);
  OutputSet outputs(written_);
  KeptMessages kept(ws_);
  if (!NamesFree(kept, plan)) {
    Fail(c, "a name already taken (" + kept.lines.back() + ")");
    return;
  }
  // In place before the image, taken back unless the image is written.
  std::optional<SafeOutFile> context;
  if (!contextName.empty()) {
    std::string table = "volume_type\n";
    for (const std::string& type : c.aslContext) table += type + "\n";
    context.emplace(contextName);
    context->Write(table);
    try {
      context->Commit();
    } catch (const NameTakenError&) {
      Fail(c, "a name already taken: " + contextName.substr(ctx.dataset.size() + 1));
      return;
    }
  }
  const std::string seqPath = JoinPath(c.info.folder, "2dseq");
  const std::int64_t seqBytes = FileSizeBytes(seqPath);
  if (!ExecutePlan(ws_, plan, first, seqPath, seqBytes, outputs)) {
    Fail(c, "it was not written (see the message above)");
    return;
  }
  if (context) {
    context->Keep();
    if (written_) written_->push_back({contextName, OutputKind::Table});
  }
  ReportWritten(ctx, c, names);
}

void StudyRun::ReportWritten(const StudyContext& ctx, const Candidate& c,
                             const std::vector<std::string>& names) {
  BidsSeriesReport r;
  r.series = c.id;
  r.protocol = c.info.protocol;
  r.method = c.info.method;
  r.outcome = BidsOutcome::Written;
  for (const std::string& n : names) r.images.push_back(ctx.sessionFolder + "/" + n);
  report_.series.push_back(std::move(r));
}

// Places the study's planned series in its session, holding the session folder's lock: what
// the session holds decides which series are there already, the run numbers of the new ones,
// and whether the session is another study's.
void StudyRun::PlaceSession(const StudyContext& ctx, std::vector<Candidate>& candidates) {
  std::vector<Candidate*> placed;
  for (Candidate& c : candidates)
    if (c.reason.empty()) placed.push_back(&c);
  if (placed.empty()) return;
  std::string session;
  std::optional<BidsFolderLock> lock;
  if (planOnly_) {
    session = JoinPath(ctx.dataset, ctx.sessionFolder);
  } else {
    try {
      session = MakeDatasetFolder(ctx.dataset, ctx.sessionFolder);
      lock.emplace(session);
    } catch (const FileError& e) {
      report_.failedStudies.push_back(std::string("palomir-convert: ") + e.what());
      for (Candidate* c : placed) Fail(*c, e.what());
      return;
    }
  }
  std::vector<std::string> notices;
  const std::vector<BidsSessionFile> files = planOnly_ && !FolderExists(session)
                                                 ? std::vector<BidsSessionFile>{}
                                                 : ReadSessionFiles(session, notices);
  Notify(notices);

  const BidsSource& ours = placed.front()->source;
  for (const BidsSessionFile& f : files) {
    if (!f.source || !f.source->recorded || f.source->StudyKey() == ours.StudyKey()) continue;
    report_.failedStudies.push_back(
        "palomir-convert: " + ctx.studyFolder + " and " + f.source->StudyText() +
        ", whose series are in " + ctx.sessionFolder +
        ", are different studies with the same subject and session labels; nothing of " +
        ctx.studyFolder + " was written: give it a session of its own with --bids-session");
    for (Candidate* c : placed)
      Fail(*c, "its session " + ctx.sessionFolder + " holds another study");
    return;
  }

  // Series already there, and the highest run of each kind of file the session has (a file
  // without a run entity counts as run 1).
  std::map<std::string, int> highest;
  for (const BidsSessionFile& f : files) {
    const auto [kind, run] = KindAndRun(f.stem);
    highest[kind] = std::max(highest[kind], std::max(run, 1));
    if (!f.source || !f.image) continue;
    for (Candidate* c : placed)
      if (SameSeries(*f.source, c->source)) c->present.push_back(f.stem);
  }
  std::map<std::string, std::vector<Candidate*>> kinds;  // new series, by kind
  for (Candidate* c : placed) {
    if (!c->present.empty()) {
      c->run = KindAndRun(c->present.front()).second;
    } else if (!c->rule->runOfPartner) {
      kinds[BidsSessionPath(c->rule->datatype, c->entities, c->rule->suffix, "")].push_back(c);
    }
  }
  for (auto& [kind, members] : kinds) {
    const auto there = highest.find(kind);
    if (there == highest.end() && members.size() == 1) continue;
    int next = there == highest.end() ? 1 : there->second + 1;
    for (Candidate* c : members) c->run = next++;
  }
  for (Candidate* c : placed) {
    if (c->partner && c->rule->runOfPartner && c->present.empty()) c->run = c->partner->run;
    if (c->run > 0) c->entities.Set("run", c->run);
  }

  for (Candidate* c : placed) {
    if (!c->present.empty()) {
      BidsSeriesReport r;
      r.series = c->id;
      r.protocol = c->info.protocol;
      r.method = c->info.method;
      r.outcome = BidsOutcome::Present;
      for (const std::string& stem : c->present)
        r.images.push_back(ctx.sessionFolder + "/" + stem + std::string(kBidsImageExtension));
      report_.series.push_back(std::move(r));
      continue;
    }
    try {
      Place(ctx, *c);
    } catch (const FileError& e) {
      Fail(*c, e.what());
    }
  }
  if (planOnly_) return;
  try {
    UpdateScansTable(session, BidsFileName(ctx.entities, "scans", ".tsv"),
                     ReadSessionFiles(session, notices));
  } catch (const FileError& e) {
    report_.failedStudies.push_back(std::string("palomir-convert: ") + e.what());
  }
}

void StudyRun::Plan(const std::string& studyFolderGiven) {
  const std::string studyFolder = WithoutTrailingSeparators(studyFolderGiven);
  StudyContext ctx;
  ctx.dataset = WithoutTrailingSeparators(options_.dataset);
  ctx.studyFolder = studyFolder;
  ctx.studyName = FileNamePart(studyFolder);
  if (!FolderExists(studyFolder)) {
    report_.failedStudies.push_back("palomir-convert: no study folder " + studyFolder);
    return;
  }
  try {
    ctx.labels = ReadStudyLabels(studyFolder);
  } catch (const RunError& e) {
    report_.failedStudies.push_back("palomir-convert: the subject file of " + studyFolder +
                                    " does not read: " + e.what());
    return;
  }
  if (!options_.subject.empty()) ctx.labels.subject = BidsLabel(options_.subject);
  if (!options_.session.empty()) ctx.labels.session = BidsLabel(options_.session);
  if (ctx.labels.subject.empty()) {
    report_.failedStudies.push_back("palomir-convert: no subject label for " + studyFolder +
                                    " (give one with --bids-subject)");
    return;
  }
  if (!ctx.labels.subjectFile && options_.subject.empty())
    ws_.ShowMessage("palomir-convert: " + studyFolder +
                    " has no subject file: its subject is named sub-" + ctx.labels.subject +
                    " after the folder" +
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
    ws_.ShowMessage("palomir-convert: the listing of " + studyFolder +
                    " stopped at its bounds (too deep or too large); what it found is converted.");
  for (const std::string& folder : listing.unreadable) {
    // Whatever series it holds would be missing unseen.
    Candidate c;
    c.id = folder.size() > studyFolder.size() ? ctx.studyName + folder.substr(studyFolder.size())
                                              : ctx.studyName;
    Fail(c, "its folder cannot be read");
  }
  if (listing.entries.empty() && listing.unreadable.empty())
    ws_.ShowMessage("palomir-convert: no reconstruction found under " + studyFolder + ".");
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
  for (Candidate& c : candidates) {
    if (!c.reason.empty()) continue;
    KeptMessages kept(ws_);
    try {
      c.reason = PlanCandidate(ws_, options_.convert, map, ctx.studyName, c, kept);
    } catch (const InputError& e) {
      c.reason = e.what();
    }
    if (!c.reason.empty()) continue;
    kept.PassOn();
    c.source = SourceOf(ctx, c);
    c.entities = ctx.entities;
    if (!c.place.task.empty()) c.entities.Set("task", c.place.task);
    if (!c.place.acq.empty()) c.entities.Set("acq", c.place.acq);
    if (!c.info.reco.empty() && c.info.reco != "1" && c.rule->recEntity)
      c.entities.Set("rec", BidsLabel(c.info.reco));
  }
  PairPartners(candidates);
  LinkFieldMaps(candidates);
  for (Candidate& c : candidates)
    if (!c.reason.empty()) {
      Skip(c, c.reason);
      c.series.reset();  // held until the study is placed: only what is placed
      c.nifti.reset();
      c.acqp.reset();
    }
  plans_.push_back({std::move(ctx), std::move(candidates)});
  const std::string subject = "sub-" + plans_.back().ctx.labels.subject;
  if (std::find(subjects_.begin(), subjects_.end(), subject) == subjects_.end())
    subjects_.push_back(subject);
}

}  // namespace

bool BidsReport::Complete() const {
  return failedStudies.empty() &&
         std::none_of(series.begin(), series.end(),
                      [](const BidsSeriesReport& s) { return s.outcome == BidsOutcome::Failed; });
}

namespace {

// The dataset folder with its description and README, each written once.
void MakeDataset(const std::string& dataset, std::vector<WrittenFile>* written) {
  std::error_code error;
  fs::create_directories(PathFromUtf8(dataset), error);
  if (error) throw FileError("Cannot create", dataset, error.message());
  const std::string name = FileNamePart(dataset);
  for (const auto& [file, text] :
       {std::pair<std::string, std::string>{"dataset_description.json",
                                            BidsDatasetDescription(name)},
        std::pair<std::string, std::string>{"README", BidsReadme(name)}}) {
    const std::string path = JoinPath(dataset, file);
    if (NameTaken(path)) continue;
    SafeOutFile out(path);
    out.Write(text);
    try {
      out.Commit();
      out.Keep();
      if (written) written->push_back({path, OutputKind::Table});
    } catch (const NameTakenError&) {
      // Another run over this dataset wrote it first.
    }
  }
}

}  // namespace

namespace {

BidsReport RunOrPlanBids(WindowServices& ws, const BidsOptions& options,
                         std::vector<WrittenFile>* written, bool planOnly) {
  BidsReport report;
  const std::string dataset = WithoutTrailingSeparators(options.dataset);
  StudyRun run(ws, options, report, written, planOnly);
  // A dataset of nothing fails every validator, so a new one is made with its first series: the
  // studies before hold no plan (all skipped), and each study is placed as soon as planned.
  bool made = DatasetStateOf(dataset) != DatasetState::Empty;
  {
    const GzipThreadScope compressing;  // one set of compressing threads for every study
    for (const std::string& study : options.studies) {
      run.Plan(study);
      if (!made && run.ToPlace() > 0) {
        if (!planOnly) MakeDataset(dataset, written);
        made = true;
      }
      if (made) run.Place();
    }
  }
  if (!made) {
    report.failedStudies.push_back("palomir-convert: No dataset made at " + dataset + ": " +
                                   (report.series.empty()
                                        ? std::string("the studies hold no reconstruction")
                                        : "nothing could be placed (" +
                                              IntToStr(static_cast<int>(report.series.size())) +
                                              " left out, see the list)") +
                                   ".");
    return report;
  }
  if (planOnly) return report;
  // The rows of this run's subjects, also when it wrote nothing: an earlier run may have ended
  // before its rows were in.
  std::vector<std::string> notices;
  UpdateParticipants(dataset, run.subjects(), notices, options.participants);
  for (const std::string& n : notices) ws.ShowMessage(n);
  return report;
}

}  // namespace

BidsReport RunBids(WindowServices& ws, const BidsOptions& options,
                   std::vector<WrittenFile>* written) {
  return RunOrPlanBids(ws, options, written, false);
}

BidsReport PlanBids(WindowServices& ws, const BidsOptions& options) {
  return RunOrPlanBids(ws, options, nullptr, true);
}

std::vector<std::string> RebuildBidsIndex(const std::string& dataset) {
  std::vector<std::string> notices;
  RebuildBidsTables(WithoutTrailingSeparators(dataset), notices);
  return notices;
}

}  // namespace palomir
