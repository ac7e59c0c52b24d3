#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bruker/jcamp.h"

namespace palomir {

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
};

// The sidecar of a BIDS image from the NIfTI sidecar of the same file (nifti/sidecar.h): BIDS
// keys in BIDS units and words (ScanningSequence as DICOM codes, Manufacturer from the files'
// ##ORIGIN and SoftwareVersions from acqp when visu_pars has none, TaskName, Units,
// RepetitionTime as the file's pixdim[4]), and our own keys kept under their names.
std::string BidsSidecarJson(const std::string& niftiSidecar, const BidsSidecarFacts& facts);

// ParaVision's VisuAcqEchoSequenceType as DICOM's ScanningSequence ("SpinEcho" -> "SE",
// "GradientEcho" -> "GR", "Both" -> "SE\GR"); "" for any other word.
std::string DicomScanningSequence(const std::string& echoSequenceType);

}  // namespace palomir
