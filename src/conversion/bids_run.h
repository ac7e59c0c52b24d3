#pragma once
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/outputs.h"

namespace palomir {

class WindowServices;
class BidsMap;

// What a --bids run is asked to do.
struct BidsOptions {
  std::string dataset;               // the dataset folder (created when missing)
  std::vector<std::string> studies;  // study folders
  std::string subject, session;      // labels given instead of the studies' own; "" for none
  const BidsMap* map = nullptr;      // the built-in map when null
  ConvertOptions convert;  // split and scaleX10 are the run's own (millimetres); animalAxes counts
};

// What became of one reconstruction.
enum class BidsOutcome { Written, Present, Skipped };
struct BidsSeriesReport {
  std::string series;  // study folder name / scan / pdata / reco
  std::string protocol, method;
  BidsOutcome outcome = BidsOutcome::Skipped;
  std::string reason;               // Skipped: why
  std::vector<std::string> images;  // Written or Present: relative to the dataset
};

struct BidsReport {
  std::vector<BidsSeriesReport> series;
  std::vector<std::string> failedStudies;  // the message of each study that could not be read
};

// Converts every reconstruction of each study into the dataset, or lists why not. Images,
// sidecars, tables and scans tables go through the safe outputs (nothing is replaced: a series
// whose files are all there, with the same sidecar, is Present); participants.tsv and
// participants.json are then rebuilt from the dataset. The dataset folder must be empty,
// missing, or one this program wrote (the caller checks, see DatasetStateOf). Problems of one
// series are notices through ws; a study that cannot be read is in failedStudies; file-layer
// failures throw FileError.
BidsReport RunBids(WindowServices& ws, const BidsOptions& options,
                   std::vector<WrittenFile>* written = nullptr);

// participants.tsv and participants.json alone, rebuilt from what the dataset holds.
void RebuildBidsIndex(const std::string& dataset);

}  // namespace palomir
