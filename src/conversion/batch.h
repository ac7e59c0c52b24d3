#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/series_result.h"
#include "conversion/formats.h"

namespace palomir {

// What a batch converts a scan folder with: the save output (each scan folder's own output is
// named from it) and the options.
struct BatchChoice {
  OutputChoice output;
  ConvertOptions options;
};
// Asked afresh for every scan folder, so a change made during a batch applies to the next ones.
using BatchChoices = std::function<BatchChoice()>;

using ConvertFunction = std::function<RunResult(
    const std::string& InputName, const OutputChoice& output, const ConvertOptions& options)>;

// What became of each scan folder of a batch, in the order they ran.
struct BatchScan {
  std::string folder;  // the scan folder's name
  RunResult result;
};
struct BatchReport {
  std::vector<BatchScan> scans;
  std::size_t CompletedCount() const;
  bool AllCompleted() const { return CompletedCount() == scans.size(); }
};

// The scan folders of the subject folder (the folder part of subjectPath), in natural order.
std::vector<std::string> ListScanFolders(const std::string& subjectPath);

// The output of scan folder name: the save output's stem + name + "x", in its format.
OutputChoice BatchOutput(const OutputChoice& save, const std::string& scanFolder);

// Runs every scan folder in turn. A RunError that a run throws (a run ends its own series on
// bad input, see common/errors.h) ends the batch and reaches the caller.
BatchReport RunBatch(const std::string& subjectPath, const BatchChoices& choices,
                     const ConvertFunction& run);

}  // namespace palomir
