#pragma once
#include <optional>
#include <string>
#include <vector>

#include "series/acquisition.h"
#include "series/series.h"

namespace palomir {

// The timing and encoding keys of one BIDS file, in BIDS's units (s); each is left out (empty)
// when the files do not give it.
struct BidsAcquisitionKeys {
  std::string phaseEncodingDirection;  // "i" or "j"
  std::optional<double> effectiveEchoSpacing, totalReadoutTime;
  std::vector<double> sliceTiming;     // the file's slices in k order
  std::string sliceEncodingDirection;  // "k", or the 3D slice_enc axis
  std::string mrAcquisitionType;       // "2D", "3D"
  std::optional<int> numberShots;
  std::optional<double> partialFourier, parallelReductionFactorInPlane;
  std::optional<int> echoTrainLength;
  std::optional<double> dwellTime;
  std::string institutionName, deviceSerialNumber, receiveCoilName, stationName;
  std::string coilCombinationMethod;
  std::string b0FieldIdentifier;           // fieldmap and magnitude
  std::vector<std::string> b0FieldSource;  // an EPI series corrected by a field map
  // The time a slice takes (TR / slices, s) when sliceTiming is known.
  std::optional<double> sliceDuration;
};

// The keys of the file of slice package `package` of series s.
BidsAcquisitionKeys BidsAcquisitionKeysOf(const AcquisitionFacts& a, const SeriesDescription& s,
                                          int package);

}  // namespace palomir
