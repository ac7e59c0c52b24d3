#pragma once
#include <string>
#include <vector>

namespace palomir {

// The files of a BIDS dataset that are not images: the dataset's description and README
// (written once, never replaced), each session's scans table, and the participants tables,
// which are the only files ever replaced (rebuilt from what the dataset holds).

constexpr const char* kBidsVersion = "1.9.0";
constexpr const char* kBidsTool = "palomir-convert";

std::string BidsDatasetDescription(const std::string& name);
std::string BidsReadme(const std::string& name);

// What is at folder: nothing (missing or empty), a dataset this tool wrote (its
// dataset_description.json names palomir-convert in GeneratedBy), or anything else.
enum class DatasetState { Empty, Ours, Other };
DatasetState DatasetStateOf(const std::string& folder);

// One row of a session's scans table: the file, relative to the session folder, and when it
// was acquired ("" for n/a).
struct ScanRow {
  std::string file;
  std::string acqTime;
};
std::string BidsScansTsv(const std::vector<ScanRow>& rows);

// participants.tsv and participants.json rebuilt from the dataset: one row per sub-* folder,
// sex and weight from the first sidecar below it that records them (SubjectSex,
// SubjectWeight), species n/a. Written to temporaries and renamed over the old tables while
// holding a lock on the dataset folder, so runs that end together keep every row. Throws
// FileError.
void RebuildParticipants(const std::string& dataset);

// Writes text to path through a temporary in the same folder and a rename over what is there.
void ReplaceFileAtomically(const std::string& path, const std::string& text);

}  // namespace palomir
