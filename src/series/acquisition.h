#pragma once
#include <optional>
#include <string>
#include <vector>

#include "bruker/jcamp.h"

namespace palomir {

// How a series was acquired, beside its description: the encoding, the EPI readout, the slice
// order and the times the BIDS keys are worked out from. Every field is as the files write it
// (times in ms); absent or unreadable values stay empty, and whatever needs them is left out.
struct AcquisitionFacts {
  // VisuAcqGradEncoding: per stored axis of frame 0 ("read_enc", "phase_enc", "slice_enc").
  std::vector<std::string> gradEncoding;
  // VisuAcqImagePhaseEncDir (ParaVision 5.1): per slice, "row_dir" or "col_dir".
  std::vector<std::string> phaseEncDir;
  std::optional<double> scalingPhase;    // acqp ACQ_scaling_phase
  std::optional<double> echoSpacing;     // PVM_EpiEchoSpacing, ms (present: an EPI readout)
  std::optional<int> shots;              // PVM_EpiNShots
  std::vector<double> ppi;               // PVM_EncPpi, per encoding axis (read, phase, ...)
  std::vector<double> pft;               // PVM_EncPft, per encoding axis
  std::vector<double> matrix;            // PVM_Matrix, per encoding axis
  std::vector<int> objectOrder;          // PVM_ObjOrderList, else acqp ACQ_obj_order
  std::string spatialDim;                // PVM_SpatDimEnum without brackets ("2D", "3D")
  std::optional<double> repetitionTime;  // PVM_RepetitionTime, ms
  std::optional<int> averages;           // PVM_NAverages
  std::optional<double> scanTime;        // PVM_ScanTime, ms
  std::optional<int> repetitions;        // PVM_NRepetitions
  std::optional<int> packages;           // PVM_NSPacks
  std::optional<int> echoTrainLength;    // VisuAcqEchoTrainLength, else PVM_RareFactor
  std::optional<double> dwell;           // PVM_DigDw (else 1 / PVM_EffSWh), ms
  std::optional<int> receivers;          // PVM_EncNReceivers
  std::string institution;               // VisuInstitution
  std::string serialNumber;              // VisuSystemOrderNumber
  std::string receiveCoil;               // VisuCoilReceiveName
  std::string station;                   // VisuStation
  std::string combineMode;               // reco RecoCombineMode
};

// Reads the facts; any file may be null. Nothing is thrown for a malformed value: it is absent.
AcquisitionFacts ReadAcquisitionFacts(const JcampFile* visuPars, const JcampFile* method,
                                      const JcampFile* acqp, const JcampFile* reco);

// The written image's axis (0 i, 1 j, 2 k) along which the phase was encoded, for a package whose
// first slice is firstSlice and whose in-plane axes are swapped against frame 0's (transposed);
// nullopt when the files do not say.
std::optional<int> PhaseEncodingAxis(const AcquisitionFacts& a, int firstSlice, bool transposed);

// The written axis of the slice encoding of a 3D acquisition (slice_enc); nullopt otherwise.
std::optional<int> SliceEncodingAxis3D(const AcquisitionFacts& a);

// The time between two phase lines in k-space: echo spacing / (shots x in-plane acceleration),
// ms. Only for an EPI readout.
std::optional<double> EffectiveEchoSpacingMs(const AcquisitionFacts& a);

// (reconstructed phase lines - 1) x the effective echo spacing, ms (BIDS's definition).
std::optional<double> TotalReadoutTimeMs(const AcquisitionFacts& a);

// The time of one volume, ms: TR x shots x averages for an EPI readout; else the scan time over
// the repetitions when those are the file's volumes.
std::optional<double> VolumeTimeMs(const AcquisitionFacts& a, int volumes);

// When each slice of a file starts within its volume, ms, for the FG_SLICE indices the file holds
// (in file order) out of sliceCount slices: its place in the acquisition order times TR / the
// number of slices, slices spread evenly over one TR (one shot of a segmented EPI). Empty for a
// 3D acquisition, several slice packages, or an order that does not list every slice once.
std::vector<double> SliceTimesMs(const AcquisitionFacts& a, const std::vector<int>& slices,
                                 int sliceCount);

}  // namespace palomir
