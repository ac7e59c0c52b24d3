#pragma once
#include <optional>
#include <string>
#include <vector>

#include "bids/bids_sidecar.h"

namespace palomir {

struct BidsParticipantsTable;

// The files of a BIDS dataset that are not images: the dataset's description and README
// (written once, never replaced), and the tables derived from the images: each session's scans
// table and the participants tables, the only files ever replaced (made to agree with what the
// dataset holds). The dataset's folders are walked without following links: an entry that is a
// link, or neither a file nor a folder, is passed over with a notice.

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

// Holds an exclusive lock on a folder of the dataset while alive (the dataset for its
// participants tables, a session folder while a run places files in it). Throws FileError.
class BidsFolderLock {
 public:
  explicit BidsFolderLock(const std::string& folder);
  ~BidsFolderLock();
  BidsFolderLock(const BidsFolderLock&) = delete;
  BidsFolderLock& operator=(const BidsFolderLock&) = delete;

 private:
#ifdef _WIN32
  void* file_;
#else
  int fd_ = -1;
#endif
};

// dataset + "/" + relative ("sub-a/ses-b/anat"), each folder below the dataset made where it is
// missing and checked to be a folder and not a link, so that no file is written through a link
// inside the dataset. Throws FileError naming the first component that is not a plain folder.
std::string MakeDatasetFolder(const std::string& dataset, const std::string& relative);

// What a session folder holds: the files of its datatype folders, one entry per name without
// its extension ("anat/sub-a_T2w"), in natural order.
struct BidsSessionFile {
  std::string stem;                  // relative to the session folder, without extension
  bool image = false;                // stem + ".nii.gz" is there
  std::optional<BidsSource> source;  // from stem + ".json", when it records one
};
// notices receives a line for each entry passed over.
std::vector<BidsSessionFile> ReadSessionFiles(const std::string& sessionFolder,
                                              std::vector<std::string>& notices);

// The session's scans table (tableName in sessionFolder) made to agree with its images: one row
// per image, acq_time from its sidecar's source (else the row the table had), replaced only when
// it changes. The caller holds the session folder's lock. Throws FileError.
void UpdateScansTable(const std::string& sessionFolder, const std::string& tableName,
                      const std::vector<BidsSessionFile>& files);

// The participants.tsv rows of subjects (their sub-* folder names) made to agree with their
// folders (a row for a folder that is there, none for one that is not; sex and weight from the
// first sidecar below it that records them, SubjectSex and SubjectWeight; species n/a), every
// other row kept, and participants.json written when it is missing or differs. Only the
// subjects' own folders are read. Each table is replaced (through a temporary renamed over
// it) only when it changes, while the dataset folder's lock is held, so runs that end together
// keep every row. Throws FileError.
// With lab, the lab's table of its animals: its values come before what the sidecars say, on
// every row of a subject it names (the lab's columns after ours); a value it leaves out is
// what the sidecars say, else what the row had.
void UpdateParticipants(const std::string& dataset, const std::vector<std::string>& subjects,
                        std::vector<std::string>& notices,
                        const BidsParticipantsTable* lab = nullptr);

// Every derived table rebuilt from the whole dataset: participants.tsv and participants.json
// from every sub-* folder (keeping the values only the old table has), and every session's
// scans table.
void RebuildBidsTables(const std::string& dataset, std::vector<std::string>& notices);

// Writes text to path through a temporary in the same folder and a rename over what is there;
// a signal on the way leaves no temporary.
void ReplaceFileAtomically(const std::string& path, const std::string& text);

}  // namespace palomir
