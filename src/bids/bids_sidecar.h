#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bids/bids_acquisition.h"
#include "bruker/jcamp.h"

namespace palomir {

// Where a placed series came from, recorded in each of its sidecars under "Source": what tells
// two acquisitions apart, so that a later run knows a series by its source, not by its name.
// Fields are "" when the files do not say.
struct BidsSource {
  std::string study;      // the study folder's name
  std::string studyDate;  // the subject file's SUBJECT_date
  std::string studyUid;   // VisuStudyUid
  std::string uid;        // VisuUid (one reconstruction)
  std::string acquired;   // VisuAcqDate
  std::string scan, reco;
  // False for a sidecar written before sources were recorded: study, scan and reco alone, from
  // its StudyFolder, ScanFolder and ReconstructionNumber (the scan and study folders' names).
  bool recorded = true;

  // The study: VisuStudyUid, else the folder's name with SUBJECT_date.
  std::string StudyKey() const;
  // The series: VisuUid, else when it was acquired with its study, scan and reconstruction.
  std::string SeriesKey() const;
  // The study as a person knows it again: its folder's name, and its date or UID.
  std::string StudyText() const;
  bool operator==(const BidsSource&) const = default;
};

// The source a sidecar records (for an older sidecar of ours, what its folder keys give);
// nullopt for a sidecar without either (or not JSON).
std::optional<BidsSource> BidsSourceOfSidecar(const std::string& sidecar);

// What a BIDS sidecar adds to the NIfTI sidecar of the same file.
struct BidsSidecarFacts {
  std::string datatype;                             // "anat", "func", ...
  std::string task;                                 // func: TaskName
  std::string units;                                // fmap: Units ("Hz", "rad/s")
  std::string reco;                                 // the reconstruction number ("1")
  std::string sex;                                  // "M", "F", "O" or ""
  std::optional<double> weight;                     // kg
  std::optional<double> repetitionTime;             // func: the NIfTI file's pixdim[4], s
  std::shared_ptr<const JcampFile> visuPars, acqp;  // acqp may be null
  BidsSource source;
  BidsAcquisitionKeys keys;  // the file's timing and encoding keys
  // perf (FAIR): the inversion slab, mm (0: not known), and the control-label pairs.
  double labelingSlabThickness = 0;
  int totalAcquiredPairs = 0;
  std::string acquisitionType;  // MRAcquisitionType when the NIfTI sidecar has none ("2D", "3D")
  int slices = 0;               // in each volume of a file (2D; 0 when not known)
};

// The keys of a BIDS sidecar that BIDS does not define, which say where the file came from:
// the NIfTI sidecar's own (nifti/sidecar.h) and those added here. The dataset's README lists
// them.
inline constexpr std::string_view kBidsOwnSidecarKeys[] = {
    "SlicePackage",
    "Volume",
    "SubjectType",
    "SubjectPosition",
    "SubjectSex",
    "SubjectWeight",
    "StudyFolder",
    "ScanFolder",
    "ReconstructionNumber",
    "ConversionSoftware",
    "ConversionSoftwareVersion",
    "Source",
};

// The sidecar of a BIDS image from the NIfTI sidecar of the same file (nifti/sidecar.h): BIDS
// keys in BIDS units and words (ScanningSequence as DICOM codes, Manufacturer from the files'
// ##ORIGIN and SoftwareVersions from acqp when visu_pars has none, TaskName, Units,
// RepetitionTime as the file's pixdim[4]; perf: the ASL keys of a FAIR series), our own keys kept
// under their names, and last the series' Source.
std::string BidsSidecarJson(const std::string& niftiSidecar, const BidsSidecarFacts& facts);

// ParaVision's VisuAcqEchoSequenceType as DICOM's ScanningSequence ("SpinEcho" -> "SE",
// "GradientEcho" -> "GR", "Both" -> "SE\GR"); "" for any other word.
std::string DicomScanningSequence(const std::string& echoSequenceType);

}  // namespace palomir
