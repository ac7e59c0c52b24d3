#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <utility>

#include "bids/bids_acquisition_json.h"
#include "bids/bids_labels.h"
#include "bids/bids_sidecar.h"
#include "common/numbers.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAxisLetters[] = {"i", "j", "k"};

double Seconds(double ms) {
  return ms / 1000.0;
}

}  // namespace

BidsAcquisitionKeys BidsAcquisitionKeysOf(const AcquisitionFacts& a, const SeriesDescription& s,
                                          int package) {
  BidsAcquisitionKeys k;
  const SlicePackage& pack = s.packages.at(static_cast<std::size_t>(package));
  const bool transposed = s.geometry.at(static_cast<std::size_t>(package)).transposed;
  // The stored axes are the written ones (an --orient relabelling turns the world axes, never
  // the voxels). ParaVision documents no polarity: positive (from voxel 0 up) is assumed, and a
  // negative ACQ_scaling_phase, which reverses the phase lines, leaves the key out.
  if (const auto axis = PhaseEncodingAxis(a, pack.firstSlice, transposed);
      axis && a.scalingPhase.value_or(1) > 0)
    k.phaseEncodingDirection = kAxisLetters[*axis];
  // PVM_EpiEchoSpacing / (PVM_EpiNShots x PVM_EncPpi[phase]).
  if (const auto ees = EffectiveEchoSpacingMs(a)) k.effectiveEchoSpacing = Seconds(*ees);
  // (PVM_Matrix[phase] - 1) x EffectiveEchoSpacing.
  if (const auto trt = TotalReadoutTimeMs(a)) k.totalReadoutTime = Seconds(*trt);
  // PVM_SpatDimEnum.
  if (a.spatialDim == "2D" || a.spatialDim == "3D") k.mrAcquisitionType = a.spatialDim;
  // PVM_ObjOrderList (else ACQ_obj_order) over one PVM_RepetitionTime, for an EPI readout: its
  // slices are each read at one moment of the volume (other readouts spread a slice's lines
  // over the whole scan).
  if (a.echoSpacing && s.coreDim == 2) {
    std::vector<int> slices;
    for (int i = 0; i < pack.sliceCount; ++i) slices.push_back(pack.firstSlice + i);
    const std::vector<double> times = SliceTimesMs(a, slices, s.sliceCount);
    for (double t : times) k.sliceTiming.push_back(Seconds(t));
    if (!times.empty()) {
      k.sliceEncodingDirection = "k";
      k.sliceDuration = Seconds(*a.repetitionTime / s.sliceCount);
    }
  }
  if (s.coreDim == 3)
    if (const auto axis = SliceEncodingAxis3D(a)) k.sliceEncodingDirection = kAxisLetters[*axis];
  k.numberShots = a.shots;  // PVM_EpiNShots
  // PVM_EncPft is the factor the phase lines were cut by: the fraction acquired is its inverse.
  // ParaVision writes the factor to 10 digits (4/3 as 1.3333333333): 6 digits of its inverse.
  if (a.pft.size() >= 2 && a.pft[1] >= 1) k.partialFourier = std::round(1e6 / a.pft[1]) / 1e6;
  if (a.ppi.size() >= 2 && a.ppi[1] >= 1) k.parallelReductionFactorInPlane = a.ppi[1];
  k.echoTrainLength = a.echoTrainLength;         // VisuAcqEchoTrainLength, else PVM_RareFactor
  if (a.dwell) k.dwellTime = Seconds(*a.dwell);  // PVM_DigDw, else 1 / PVM_EffSWh
  k.institutionName = a.institution;
  k.deviceSerialNumber = a.serialNumber;
  k.receiveCoilName = a.receiveCoil;
  k.stationName = a.station;
  // RecoCombineMode, as ParaVision names it; one receiver has nothing to combine.
  if (a.receivers.value_or(2) > 1) k.coilCombinationMethod = a.combineMode;
  return k;
}

void PutBidsAcquisitionKeys(Json& j, const BidsAcquisitionKeys& k) {
  Json keys = Json::object();
  const auto text = [&](const char* key, const std::string& v) {
    if (!TrimBlanks(v).empty()) keys[key] = TrimBlanks(v);
  };
  // Times as the sidecar's other numbers are written (15 digits: no binary rounding tail).
  const auto number = [&](const char* key, const auto& v) {
    if (!v) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, int>) {
      keys[key] = *v;
    } else if (std::isfinite(*v)) {  // a product of huge values is no time at all
      keys[key] = GeneralValue(*v);
    }
  };
  text("InstitutionName", k.institutionName);
  text("StationName", k.stationName);
  text("DeviceSerialNumber", k.deviceSerialNumber);
  text("ReceiveCoilName", k.receiveCoilName);
  text("CoilCombinationMethod", k.coilCombinationMethod);
  text("MRAcquisitionType", k.mrAcquisitionType);
  number("EchoTrainLength", k.echoTrainLength);
  number("NumberShots", k.numberShots);
  number("ParallelReductionFactorInPlane", k.parallelReductionFactorInPlane);
  number("PartialFourier", k.partialFourier);
  number("DwellTime", k.dwellTime);
  text("PhaseEncodingDirection", k.phaseEncodingDirection);
  number("EffectiveEchoSpacing", k.effectiveEchoSpacing);
  number("TotalReadoutTime", k.totalReadoutTime);
  text("SliceEncodingDirection", k.sliceEncodingDirection);
  if (!k.sliceTiming.empty()) {
    Json times = Json::array();
    for (double t : k.sliceTiming) times.push_back(GeneralValue(t));
    keys["SliceTiming"] = std::move(times);
  }
  text("B0FieldIdentifier", k.b0FieldIdentifier);
  if (k.b0FieldSource.size() == 1) keys["B0FieldSource"] = k.b0FieldSource.front();
  if (k.b0FieldSource.size() > 1) keys["B0FieldSource"] = k.b0FieldSource;
  if (keys.empty()) return;
  const auto own = [](const std::string& key) {
    return std::find(std::begin(kBidsOwnSidecarKeys), std::end(kBidsOwnSidecarKeys), key) !=
           std::end(kBidsOwnSidecarKeys);
  };
  Json out = Json::object();
  bool placed = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!placed && own(it.key())) {
      for (auto kt = keys.begin(); kt != keys.end(); ++kt) out[kt.key()] = kt.value();
      placed = true;
    }
    if (!keys.contains(it.key())) out[it.key()] = it.value();
  }
  if (!placed)
    for (auto kt = keys.begin(); kt != keys.end(); ++kt) out[kt.key()] = kt.value();
  j = std::move(out);
}

}  // namespace palomir
