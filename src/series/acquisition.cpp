/*
 * Collects the acquisition parameters of a series as optional facts and derives from them the
 * encoding axes, echo spacing, readout time, volume time and slice start times.
 * ReadAcquisitionFacts goes through small readers that turn a null file, a parse error or an
 * unusable value into an empty result, so one bad parameter costs only what depends on it. The
 * deriving functions read no files: they work on the filled AcquisitionFacts and give nullopt or
 * an empty list when an input they need is empty. TotalReadoutTimeMs builds on
 * EffectiveEchoSpacingMs, so what leaves the spacing out leaves the readout time out too.
 */
#include "series/acquisition.h"

#include <algorithm>
#include <cmath>

namespace palomir {

namespace {

constexpr double kMsPerYear = 365.25 * 24 * 3600 * 1000;

// One value that is not finite discards the whole list, since dropping it alone would shift the
// places that later code reads by index.
std::vector<double> NumbersOf(const JcampFile* file, const char* key) {
  if (!file) return {};
  try {
    if (auto v = file->Numbers(key)) {
      for (double x : *v)
        if (!std::isfinite(x)) return {};
      return *v;
    }
  } catch (const JcampError&) {
  }
  return {};
}

// One positive number.
std::optional<double> PositiveOf(const JcampFile* file, const char* key) {
  // Zero fails as well, which lets callers divide by the result.
  const std::vector<double> v = NumbersOf(file, key);
  if (v.size() == 1 && v[0] > 0) return v[0];
  return std::nullopt;
}

// One whole number from 1 to a bound no series comes near.
std::optional<int> CountOf(const JcampFile* file, const char* key) {
  const auto v = PositiveOf(file, key);
  if (!v || *v != std::floor(*v) || *v > 1e6) return std::nullopt;
  return static_cast<int>(*v);
}

// Struct items are skipped, so a word's place here equals its place in the array only when the
// array holds no structs.
std::vector<std::string> WordsOf(const JcampFile* file, const char* key) {
  std::vector<std::string> words;
  if (!file) return words;
  try {
    if (auto items = file->Items(key))
      for (const JcampItem& item : *items)
        if (item.kind != JcampItem::Kind::Struct) words.push_back(item.text);
  } catch (const JcampError&) {
  }
  return words;
}

// Index 1 of an encoding array: the phase axis (the arrays run read, phase, slice).
std::optional<double> PhaseOf(const std::vector<double>& v) {
  if (v.size() < 2 || !(v[1] > 0)) return std::nullopt;
  return v[1];
}

}  // namespace

AcquisitionFacts ReadAcquisitionFacts(const JcampFile* visu, const JcampFile* method,
                                      const JcampFile* acqp, const JcampFile* reco) {
  AcquisitionFacts a;
  a.gradEncoding = WordsOf(visu, "VisuAcqGradEncoding");
  a.phaseEncDir = WordsOf(visu, "VisuAcqImagePhaseEncDir");
  if (const auto v = NumbersOf(acqp, "ACQ_scaling_phase"); v.size() == 1) a.scalingPhase = v[0];
  a.echoSpacing = PositiveOf(method, "PVM_EpiEchoSpacing");
  a.shots = CountOf(method, "PVM_EpiNShots");
  a.ppi = NumbersOf(method, "PVM_EncPpi");
  a.pft = NumbersOf(method, "PVM_EncPft");
  a.matrix = NumbersOf(method, "PVM_Matrix");
  std::vector<double> order = NumbersOf(method, "PVM_ObjOrderList");
  // acqp is tried only when the method's list gives nothing; a list that reads but fails the test
  // below is dropped without a second try.
  if (order.empty()) order = NumbersOf(acqp, "ACQ_obj_order");
  for (double o : order) {
    if (o < 0 || o != std::floor(o) || o > 1e6) {
      a.objectOrder.clear();
      break;
    }
    a.objectOrder.push_back(static_cast<int>(o));
  }
  a.spatialDim = TextIfReadable(method, "PVM_SpatDimEnum");
  // Without the angle brackets <2D> and 2D both match the comparison in SliceTimesMs.
  a.spatialDim.erase(std::remove(a.spatialDim.begin(), a.spatialDim.end(), '<'),
                     a.spatialDim.end());
  a.spatialDim.erase(std::remove(a.spatialDim.begin(), a.spatialDim.end(), '>'),
                     a.spatialDim.end());
  a.repetitionTime = PositiveOf(method, "PVM_RepetitionTime");
  a.averages = CountOf(method, "PVM_NAverages");
  a.scanTime = PositiveOf(method, "PVM_ScanTime");
  a.repetitions = CountOf(method, "PVM_NRepetitions");
  a.packages = CountOf(method, "PVM_NSPacks");
  a.echoTrainLength = CountOf(visu, "VisuAcqEchoTrainLength");
  if (!a.echoTrainLength) a.echoTrainLength = CountOf(method, "PVM_RareFactor");
  a.dwell = PositiveOf(method, "PVM_DigDw");
  // ParaVision 360 writes no PVM_DigDw; where both are written it is 1 / PVM_EffSWh (Hz).
  if (const auto sw = PositiveOf(method, "PVM_EffSWh"); !a.dwell && sw) a.dwell = 1000.0 / *sw;
  a.receivers = CountOf(method, "PVM_EncNReceivers");
  a.institution = TextIfReadable(visu, "VisuInstitution");
  a.serialNumber = TextIfReadable(visu, "VisuSystemOrderNumber");
  a.receiveCoil = TextIfReadable(visu, "VisuCoilReceiveName");
  a.station = TextIfReadable(visu, "VisuStation");
  a.combineMode = TextIfReadable(reco, "RecoCombineMode");
  return a;
}

std::optional<int> PhaseEncodingAxis(const AcquisitionFacts& a, int firstSlice, bool transposed) {
  // ParaVision 6 and later: the encoding of each stored axis of frame 0; a package stored
  // transposed against frame 0 has its in-plane axes the other way round.
  const auto phase = std::find(a.gradEncoding.begin(), a.gradEncoding.end(), "phase_enc");
  if (phase != a.gradEncoding.end()) {
    // The place in gradEncoding is the axis itself: read_enc, phase_enc gives 1, and a transposed
    // package turns that into 1 - 1 = 0.
    int axis = static_cast<int>(phase - a.gradEncoding.begin());
    // A 3D acquisition encodes the phase along two axes: the in-plane one is meant.
    if (axis > 1) return std::nullopt;
    if (transposed) axis = 1 - axis;
    return axis;
  }
  // ParaVision 5.1: each slice's own; row_dir runs along a row, the stored axis i.
  if (firstSlice >= 0 && static_cast<std::size_t>(firstSlice) < a.phaseEncDir.size()) {
    const std::string& dir = a.phaseEncDir[static_cast<std::size_t>(firstSlice)];
    if (dir == "row_dir") return 0;
    if (dir == "col_dir") return 1;
  }
  return std::nullopt;
}

std::optional<int> SliceEncodingAxis3D(const AcquisitionFacts& a) {
  const auto slice = std::find(a.gradEncoding.begin(), a.gradEncoding.end(), "slice_enc");
  if (slice == a.gradEncoding.end() || a.gradEncoding.size() != 3) return std::nullopt;
  return static_cast<int>(slice - a.gradEncoding.begin());
}

std::optional<double> EffectiveEchoSpacingMs(const AcquisitionFacts& a) {
  if (!a.echoSpacing || !a.shots) return std::nullopt;
  // Without PVM_EncPpi nothing was accelerated.
  const double ppi = PhaseOf(a.ppi).value_or(a.ppi.empty() ? 1.0 : 0.0);
  // The 0 stands for an array that is there but has no usable phase entry: the acceleration is
  // then unknown, and no spacing is given.
  if (!(ppi > 0)) return std::nullopt;
  // An echo spacing of 0.5 ms with 2 shots and an acceleration of 2 gives 0.5 / (2 x 2) = 0.125
  // ms.
  return *a.echoSpacing / (*a.shots * ppi);
}

std::optional<double> TotalReadoutTimeMs(const AcquisitionFacts& a) {
  const auto spacing = EffectiveEchoSpacingMs(a);
  const auto lines = PhaseOf(a.matrix);
  if (!spacing || !lines || *lines < 2) return std::nullopt;
  return (*lines - 1) * *spacing;
}

// A TR of 2000 ms with 2 shots and 3 averages gives 12000 ms. A scan time of 60000 ms over 10
// repetitions gives 6000 ms, but only when the file holds 10 volumes.
std::optional<double> VolumeTimeMs(const AcquisitionFacts& a, int volumes) {
  std::optional<double> ms;
  if (a.echoSpacing && a.repetitionTime && a.shots)
    ms = *a.repetitionTime * *a.shots * a.averages.value_or(1);
  else if (a.scanTime && a.repetitions && *a.repetitions == volumes && volumes > 0)
    ms = *a.scanTime / volumes;
  // Beyond a year is no volume time but a value that does not read as one.
  if (ms && !(*ms < kMsPerYear)) return std::nullopt;
  return ms;
}

std::vector<double> SliceTimesMs(const AcquisitionFacts& a, const std::vector<int>& slices,
                                 int sliceCount) {
  if (a.spatialDim != "2D" || !a.repetitionTime || a.packages.value_or(1) != 1 || sliceCount < 1 ||
      static_cast<int>(a.objectOrder.size()) != sliceCount)
    return {};
  // Inverts objectOrder: place[object] is when that slice is acquired, -1 while unseen. Refusing
  // an object that is out of range or seen twice leaves every slice with exactly one place after
  // sliceCount entries.
  std::vector<int> place(static_cast<std::size_t>(sliceCount), -1);
  for (int p = 0; p < sliceCount; ++p) {
    const int object = a.objectOrder[static_cast<std::size_t>(p)];
    if (object >= sliceCount || place[static_cast<std::size_t>(object)] >= 0) return {};
    place[static_cast<std::size_t>(object)] = p;
  }
  // An order of 2 0 1 gives the places 1 2 0; with a TR of 900 ms the step is 300 ms and slices 0,
  // 1 and 2 start at 300, 600 and 0 ms.
  const double step = *a.repetitionTime / sliceCount;
  std::vector<double> times;
  for (int s : slices) {
    if (s < 0 || s >= sliceCount) return {};
    times.push_back(place[static_cast<std::size_t>(s)] * step);
  }
  return times;
}

}  // namespace palomir
