#pragma once
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/outputs.h"

namespace palomir {

class WindowServices;
class BidsMap;
struct BidsParticipantsTable;

// What a --bids run is asked to do.
struct BidsOptions {
  std::string dataset;               // the dataset folder (created when missing)
  std::vector<std::string> studies;  // study folders
  std::string subject, session;      // labels given instead of the studies' own; "" for none
  const BidsMap* map = nullptr;      // the built-in map when null
  const BidsParticipantsTable* participants = nullptr;  // the lab's table of animals, if any
  ConvertOptions convert;  // split and scaleX10 are the run's own (millimetres); animalAxes counts
};

// What became of one reconstruction. Skipped: left out by a rule (the map, what BIDS can hold);
// Failed: it should have been written and was not (the disk, the file layer, a folder that does
// not read, a clash of studies), which fails the run.
enum class BidsOutcome { Written, Present, Skipped, Failed };
struct BidsSeriesReport {
  std::string series;  // study folder name / scan / pdata / reco
  std::string protocol, method;
  BidsOutcome outcome = BidsOutcome::Skipped;
  std::string reason;               // Skipped or Failed: why
  std::vector<std::string> images;  // Written or Present: relative to the dataset
};

struct BidsReport {
  std::vector<BidsSeriesReport> series;
  std::vector<std::string> failedStudies;  // the message of each study that could not be read

  // Nothing failed: every series is written, present or skipped by a rule, every study read.
  bool Complete() const;
};

// Converts every reconstruction of each study into the dataset, or lists why not. A series is
// known by its source (each sidecar records it, see BidsSource): one already in its session is
// Present, a new one of a kind the session has takes the next free run number, and files in
// place are never renamed or replaced. Each session is placed under its folder's lock and its
// scans table then made to agree with its images; the participants rows of the studies'
// subjects last. A study whose session holds another study is a clash, in failedStudies. The
// dataset folder must be empty, missing, or one this program wrote (the caller checks, see
// DatasetStateOf). Problems of one series are notices through ws; file-layer failures of the
// dataset's own files throw FileError.
BidsReport RunBids(WindowServices& ws, const BidsOptions& options,
                   std::vector<WrittenFile>* written = nullptr);

// The report RunBids would give now, by the same planning, with nothing written or created:
// Written lists the images it would write (named as the run would name them), Present those
// already there; Skipped and Failed say why, as the run would.
BidsReport PlanBids(WindowServices& ws, const BidsOptions& options);

// Every derived table (participants.tsv, participants.json, each session's scans table)
// rebuilt from what the dataset holds; returns a notice for each entry passed over.
std::vector<std::string> RebuildBidsIndex(const std::string& dataset);

}  // namespace palomir
