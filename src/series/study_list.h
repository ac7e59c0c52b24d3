#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bruker/image_source.h"

namespace palomir {

class JcampFile;

// One reconstruction found under a study folder, as the listing shows it. Fields are "" when
// the files do not say.
struct ReconstructionInfo {
  std::string scan;      // the scan folder, relative to the folder listed ("5", "study/5")
  std::string path;      // the scan folder's whole path, as the walk reached it
  std::string folder;    // the reconstruction folder's whole path (pdata/N, or the flat folder)
  bool hasReco = false;  // the reconstruction folder holds a reco file
  // What its image is read by (from reco, or from visu_pars alone): whether and to what it
  // converts, by the same rule as a conversion's.
  ImageSource source = ImageSource::None;
  std::string reco;      // the reconstruction number (pdata/N); "" for a flat series folder
  std::string protocol;  // VisuAcquisitionProtocol, else acqp's ACQ_protocol_name or ACQ_scan_name
  std::string method;    // method's Method, else acqp's ACQ_method, else VisuAcqSequenceName
  std::string matrix;    // "192x160", "200x192x20"
  std::string slices;    // per slice package, "9" or "9+9"
  std::string volumes;
  std::string wordType;  // "int16", "uint8", "int32", "float32", or the text the file has
  bool hasVisuPars = false;
  // What a user looks at before converting, from visu_pars, else from acqp and reco.
  std::string repetitionTime;   // ms; several values "1000,2000"
  std::string echoTime;         // ms
  std::string fieldOfView;      // mm, "30x30"
  std::string voxelSize;        // mm, "0.1172x0.1172x1" (a 2D series: the slice thickness)
  std::string subjectPosition;  // "Head_Prone"
  std::string note;             // why it would not convert, shortly; "" when nothing is wrong
};

// The files of one reconstruction as the listing found them: each parameter file null when it
// is absent or does not read, and note the first thing found wrong so far ("visu_pars does not
// read", "no 2dseq").
struct ReconstructionFiles {
  std::shared_ptr<const JcampFile> visu, method, acqp, reco;
  bool hasVisuPars = false;    // a visu_pars is there, whether it reads or not
  bool hasReco = false;        // a reco is there, whether it reads or not
  std::uint64_t seqBytes = 0;  // size of 2dseq; 0 when it is empty or not a usable file
  std::string note;
};

// The listing's line of one reconstruction from its files, scan and reco left empty. Nothing
// here throws for what the files hold.
ReconstructionInfo DescribeReconstruction(const ReconstructionFiles& files);

struct StudyListing {
  std::vector<ReconstructionInfo> entries;
  bool truncated = false;               // the walk stopped at its bounds
  std::vector<std::string> unreadable;  // folders the walk could not read, whole paths
};

// Every reconstruction (a folder holding 2dseq, visu_pars or reco) under folder, in natural
// name order. Hidden names are skipped, a folder reached twice through links is walked once,
// and the walk is bounded in depth and size. A series whose files do not read is listed with
// a note, a folder that cannot be read at all in unreadable; nothing here throws for what the
// files hold.
// With read false, the entries say only where each reconstruction is and whether it has a reco
// (no file of theirs is read): enough to count them.
StudyListing ListStudy(const std::string& folder, bool read = true);

// The study folders under an archive: each holds at least one scan folder (one with acqp or
// pdata). A folder without a subject file (studies are often shared without one) is a study
// when a scan folder of it is laid out as the scanner writes one, not a series kept flat (its
// reconstruction beside its acqp). Whole paths as the walk reached them, in natural name order;
// hidden names skipped, a folder reached twice through links listed once, nothing below a study
// looked at (its folders are its own scans), bounded as ListStudy is.
// A listing that leaves a study out is incomplete: tooDeep, tooMany and unreadable say where.
struct StudyFolders {
  std::vector<std::string> folders;
  bool truncated = false;               // the walk stopped at its bounds
  std::vector<std::string> tooDeep;     // folders below the depth bound, not walked
  std::string tooMany;                  // the first folder past the folder bound; "" for none
  std::vector<std::string> unreadable;  // folders whose entries could not be listed
  std::vector<std::string> refused;     // zip files beside the folders, each why it is refused
  bool Complete() const { return !truncated && unreadable.empty() && refused.empty(); }
};
StudyFolders ListStudyFolders(const std::string& archive);

// The depth and folder bounds of the walks, for the messages that name them.
int WalkDepthBound();
std::size_t WalkFolderBound();

// What a folder given as a study is, by the names it and its subfolders hold (no parameter file
// is read), so that a folder of another level is refused before anything is written.
enum class FolderLevel {
  None,            // nothing of a study within the walk's bounds (an empty folder, say)
  Reconstruction,  // holds 2dseq, visu_pars or reco: a pdata/N, or a series kept flat
  Scan,            // holds acqp or pdata, or is a scan's pdata folder
  Study,           // holds a scan folder, or else a subject file
  Studies,         // holds no scan folder, but studies below it at any depth
};
struct FolderKind {
  FolderLevel level = FolderLevel::None;
  // Studies: the study folders below (each holds a scan folder, a subject file or not),
  // relative to the folder, in natural order.
  std::vector<std::string> studies;
  // Reconstruction and Scan: the study folder that holds it (whole path); "" when none does.
  std::string study;
};
FolderKind KindOfFolder(const std::string& folder);

// The study on line n (from 1) of a task list, as ListStudyFolders' lines are written; problem
// says why there is none (a file that is not a regular one or larger than its bound, no line n,
// an empty line, one that holds a NUL byte or is longer than any path) and is empty when study is
// found. A byte-order mark before the first line and a carriage return before a line's end are no
// part of it.
struct TaskLine {
  std::string study;
  std::string problem;
};
TaskLine ReadTaskLine(const std::string& list, std::size_t n);
TaskLine TaskLineOf(std::string_view text, std::size_t n, const std::string& list);

// One line a reconstruction after a header line: columns padded with spaces (aligned) or
// separated by tabs. Control characters in the files' texts are shown as '?'. Aligned, a long
// SCAN keeps its end; separated by tabs, SCAN is the whole path (when known), never shortened,
// so that it can be given back as a series to convert.
std::string FormatStudyListing(const StudyListing& listing, bool aligned);

// The same entries as one JSON array of objects (keys the columns' names in lower case, SCAN the
// whole path, "visu_pars" a boolean, null where the files do not say), ending in a newline.
std::string FormatStudyListingJson(const StudyListing& listing);

}  // namespace palomir
