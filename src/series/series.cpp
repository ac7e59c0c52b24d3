/*
 * Builds the description of a reconstruction from its parameter files and answers which frame
 * holds which slice and volume. LoadSeries checks 2dseq, parses the files and hands them to
 * DescribeSeries, which runs Describe. Describe fills one SeriesDescription in a fixed order
 * (sizes, frame groups, per-slice tables, packages, geometry), where later steps rely on fields
 * set by earlier ones. A fault in a value that the pixels or the geometry need is thrown and
 * becomes the load's message, while a malformed descriptive value is left out. UsePose records a
 * corrected subject position beside the one in the file, and PoseTurn gives the rotation between
 * the two.
 */
#include "series/series.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/fileio.h"
#include "common/header_fields.h"
#include "common/numbers.h"
#include "common/paths.h"

namespace palomir {

namespace {

// Orientation rows are written with about 15 digits; this leaves room for 6-digit ones.
constexpr double kOrthoTolerance = 1e-4;
// Rows of one package's slices compare equal within this.
constexpr double kSameOrientation = 1e-5;

// Compares element by element, so two rows along the same line but pointing opposite ways count as
// different.
bool SameOrientation(const Orientation& a, const Orientation& b) {
  for (int c = 0; c < 3; ++c)
    if (std::fabs(a.r0[c] - b.r0[c]) > kSameOrientation ||
        std::fabs(a.r1[c] - b.r1[c]) > kSameOrientation ||
        std::fabs(a.r2[c] - b.r2[c]) > kSameOrientation)
      return false;
  return true;
}

// A slice more than this off the straight, even stack is not in one package.
constexpr double kStepTolerance = 1e-3;  // mm

// Validation failures inside the description: turned into the run's message at the boundary.
struct Refusal {
  std::string message;
};
[[noreturn]] void Refuse(const std::string& message) {
  throw Refusal{"visu_pars: " + message};
}

double Dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 Sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 Scale(const Vec3& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}
Vec3 Add(const Vec3& a, const Vec3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
double Norm(const Vec3& a) {
  return std::sqrt(Dot(a, a));
}

std::string Num(double v) {
  return FormatGeneral(v);
}
std::string Int(std::int64_t v) {
  return IntToStr(v);
}

// The result refers to store and holds only until the next call with the same store. Describe
// reuses one store, so it has to finish with an array, or copy it, before reading the next.
const std::vector<double>& RequireNumbers(const JcampFile& visu, const char* key,
                                          std::vector<double>& store) {
  auto v = visu.Numbers(key);
  if (!v) Refuse(std::string(key) + " is missing");
  if (v->empty()) Refuse(std::string(key) + " has no value");
  for (double x : *v)
    if (!std::isfinite(x)) Refuse(std::string(key) + " holds a value that is not finite");
  store = std::move(*v);
  return store;
}

// The negated range test also refuses NaN, and it comes before the cast so that the value is known
// to fit an int.
int WholeNumber(double v, const std::string& what, int lo, int hi) {
  if (!(v >= lo && v <= hi) || v != std::floor(v))
    Refuse(what + " is " + Num(v) + ", not a whole number from " + Int(lo) + " to " + Int(hi));
  return static_cast<int>(v);
}

// Descriptive values only: a malformed one is left out rather than stopping the run, and
// recorded in leftOut when given.
std::string TextOr(const JcampFile& file, const char* key, const std::string& fallback,
                   std::vector<LeftOutValue>* leftOut = nullptr) {
  // An absent value gives the fallback silently; only one that is there and fails to parse reaches
  // leftOut.
  try {
    if (auto t = file.Text(key)) return *t;
  } catch (const JcampError&) {
    if (leftOut) leftOut->push_back(LeftOutOf(file, key, "one word or string"));
  }
  return fallback;
}

// Unlike RequireNumbers this does not test the values for being finite; PackageGeometry does so
// itself for the slice distance.
std::vector<double> NumbersOr(const JcampFile& file, const char* key,
                              std::vector<LeftOutValue>* leftOut = nullptr) {
  try {
    if (auto v = file.Numbers(key)) return *v;
  } catch (const JcampError&) {
    if (leftOut) leftOut->push_back(LeftOutOf(file, key, "a number list"));
  }
  return {};
}

// The comment of each element of FG_IRMODE, found through the group's dependent values: the
// (VisuFGElemComment, offset) entry of VisuGroupDepVals. Empty when anything is missing.
std::vector<std::string> InversionModes(const JcampFile& visu, const SeriesDescription& d) {
  const auto group = std::find_if(d.frameGroups.begin(), d.frameGroups.end(),
                                  [](const FrameGroup& g) { return g.kind == "FG_IRMODE"; });
  if (group == d.frameGroups.end()) return {};
  try {
    const auto deps = visu.Items("VisuGroupDepVals");
    const auto comments = visu.Items("VisuFGElemComment");
    if (!deps || !comments) return {};
    // The group owns depCount entries of VisuGroupDepVals from depStart on. An entry
    // (VisuFGElemComment, 2) for a group of 2 elements means that elements 2 and 3 of the comment
    // array are its modes.
    for (int i = group->depStart; i < group->depStart + group->depCount; ++i) {
      if (i < 0 || static_cast<std::size_t>(i) >= deps->size()) break;
      const JcampItem& dep = (*deps)[static_cast<std::size_t>(i)];
      if (dep.kind != JcampItem::Kind::Struct || dep.fields.size() < 2 ||
          dep.fields[0].text != "VisuFGElemComment")
        continue;
      const auto offset = ParseValueToken(dep.fields[1].text);
      // The end of the run is checked along with its start, so the loop below can index the
      // comments without a test of its own.
      if (!offset || *offset < 0 || *offset + group->count > static_cast<double>(comments->size()))
        return {};
      std::vector<std::string> modes;
      for (int k = 0; k < group->count; ++k)
        modes.push_back((*comments)[static_cast<std::size_t>(*offset) + k].text);
      return modes;
    }
  } catch (const JcampError&) {
  }
  return {};
}

// A per-slice array of `width` values an entry: one entry for all, one per slice, or one per
// frame (then every frame of a slice must agree, since one file has one geometry).
std::vector<std::vector<double>> PerSlice(const SeriesDescription& d, const std::vector<double>& v,
                                          int width, const char* key, double tolerance) {
  // With 5 slices in 2 volumes and a width of 9, arrays of 9, 45 or 90 values are accepted (1, 5
  // or 10 entries); 27 values make 3 entries and are refused.
  const std::size_t entries = v.size() / static_cast<std::size_t>(width);
  if (v.size() % static_cast<std::size_t>(width) != 0 || entries == 0)
    Refuse(std::string(key) + " holds " + Int(static_cast<std::int64_t>(v.size())) +
           " values, not a whole number of " + Int(width) + "-value entries");
  auto entry = [&](std::size_t e) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(e * width),
                               v.begin() + static_cast<std::ptrdiff_t>((e + 1) * width));
  };
  std::vector<std::vector<double>> out(static_cast<std::size_t>(d.sliceCount));
  // One entry per slice is tried before one per frame. When there are as many frames as slices the
  // two readings agree, since FrameOf(s, 0) is then s.
  if (entries == 1 || (entries == static_cast<std::size_t>(d.sliceCount))) {
    for (int s = 0; s < d.sliceCount; ++s) out[s] = entry(entries == 1 ? 0 : s);
    return out;
  }
  if (entries != static_cast<std::size_t>(d.frameCount))
    Refuse(std::string(key) + " has " + Int(static_cast<std::int64_t>(entries)) +
           " entries; expected 1, one per slice (" + Int(d.sliceCount) + ") or one per frame (" +
           Int(d.frameCount) + ")");
  // The slice's frame in volume 0 is the reference for all its other frames, so a slow drift from
  // volume to volume cannot pass by staying within the tolerance at each step.
  for (int s = 0; s < d.sliceCount; ++s) out[s] = entry(d.FrameOf(s, 0));
  for (int f = 0; f < d.frameCount; ++f) {
    const auto e = entry(f);
    const auto& ref = out[d.SliceOfFrame(f)];
    for (int i = 0; i < width; ++i)
      if (std::fabs(e[i] - ref[i]) > tolerance)
        Refuse(std::string(key) + " changes between the frames of slice " + Int(d.SliceOfFrame(f)) +
               " (frame " + Int(f) + ")");
  }
  return out;
}

// Needs coreDim and frameCount, and sets the groups, sliceGroup and sliceCount that FrameOf,
// SliceOfFrame and PerSlice work with. The groups keep the file's order, because that order
// decides how frames are numbered.
void ReadFrameGroups(const JcampFile& visu, SeriesDescription& d) {
  const auto items = visu.Items("VisuFGOrderDesc");
  if (!items) {
    // A single frame needs no groups; with more than one, nothing would say which slice or volume
    // a frame belongs to.
    if (d.frameCount != 1)
      Refuse("VisuFGOrderDesc is missing for VisuCoreFrameCount " + Int(d.frameCount));
    return;
  }
  // A double, because counts of up to 2^30 each would overflow an int after a few groups, before
  // the comparison with the frame count could refuse them.
  double product = 1;
  for (const auto& item : *items) {
    if (item.kind != JcampItem::Kind::Struct || item.fields.size() != 5)
      Refuse("VisuFGOrderDesc entries must be (count, <group>, <comment>, start, count)");
    FrameGroup g;
    auto number = [&](int i, const char* what) {
      const auto v =
          ParseJcampNumbers(item.fields[i].text, 1, "VisuFGOrderDesc " + std::string(what));
      if (v.size() != 1) Refuse("VisuFGOrderDesc: " + std::string(what) + " missing");
      return WholeNumber(v.front(), "VisuFGOrderDesc " + std::string(what), 0, 1 << 30);
    };
    g.count = number(0, "count");
    g.kind = item.fields[1].text;
    g.comment = item.fields[2].text;
    g.depStart = number(3, "start");
    g.depCount = number(4, "count of dependent values");
    if (g.count < 1) Refuse("VisuFGOrderDesc: group " + g.kind + " counts 0 frames");
    if (g.kind == "FG_SLICE") {
      if (d.sliceGroup >= 0) Refuse("VisuFGOrderDesc lists FG_SLICE twice");
      // The size before the push_back below is the index this group is about to get.
      d.sliceGroup = static_cast<int>(d.frameGroups.size());
    }
    product *= g.count;
    d.frameGroups.push_back(std::move(g));
  }
  if (product != d.frameCount)
    Refuse("the VisuFGOrderDesc counts multiply to " + Num(product) + ", not VisuCoreFrameCount " +
           Int(d.frameCount));
  if (d.sliceGroup >= 0) {
    if (d.coreDim == 3) Refuse("VisuFGOrderDesc has FG_SLICE in a 3D reconstruction");
    // Checked before the per-slice tables are made: a claimed count costs nothing.
    const int slices = d.frameGroups[d.sliceGroup].count;
    if (slices > kMaxHeaderDim)
      Refuse("VisuFGOrderDesc: FG_SLICE counts " + Int(slices) +
             " slices, more than a header can hold (" + Int(kMaxHeaderDim) + ")");
    d.sliceCount = slices;
  }
}

// Cuts the slices into packages by the first source that gives an answer: visu_pars, then method,
// then runs of equal orientation. The last needs d.orientation to be filled already. A 3D
// reconstruction is one package of one slice, because each of its frames holds a whole volume.
void ReadPackages(const JcampFile& visu, const JcampFile* method, SeriesDescription& d) {
  if (d.coreDim == 3) {
    d.packages = {{0, 1}};
    return;
  }
  std::vector<int> counts;
  if (const auto items = visu.Items("VisuCoreSlicePacksSlices")) {
    int next = 0;
    for (const auto& item : *items) {
      if (item.kind != JcampItem::Kind::Struct || item.fields.size() != 2)
        Refuse("VisuCoreSlicePacksSlices entries must be (first slice, count)");
      const auto first = ParseJcampNumbers(item.fields[0].text, 1, "VisuCoreSlicePacksSlices");
      const auto count = ParseJcampNumbers(item.fields[1].text, 1, "VisuCoreSlicePacksSlices");
      // Each entry has to start where the one before it ended: (0, 5) (5, 5) cuts 10 slices, while
      // (0, 5) (6, 4) leaves a gap and is refused. The sum is compared as a double, before the
      // count is cast.
      if (first.size() != 1 || count.size() != 1 || first[0] != next || count[0] < 1 ||
          count[0] != std::floor(count[0]) || next + count[0] > d.sliceCount)
        Refuse("VisuCoreSlicePacksSlices does not cut the " + Int(d.sliceCount) +
               " slices into consecutive packages");
      counts.push_back(static_cast<int>(count[0]));
      next += counts.back();
    }
    if (next != d.sliceCount)
      Refuse("VisuCoreSlicePacksSlices covers " + Int(next) + " of the " + Int(d.sliceCount) +
             " slices");
  }
  // method's packages: a cross-check when visu_pars has its own, the cut otherwise.
  std::vector<int> methodCounts;
  if (method) {
    try {
      const auto n = method->Numbers("PVM_NSPacks");
      const auto per = method->Numbers("PVM_SPackArrNSlices");
      if (n && per && n->size() == 1 && static_cast<double>(per->size()) == (*n)[0])
        for (double c : *per) {
          // Leaving the loop early makes methodCounts shorter than the file's list, and the size
          // comparison below then drops all of it. A partly read list would otherwise look like a
          // disagreement with visu_pars.
          if (!(c >= 0 && c <= kMaxHeaderDim)) break;
          methodCounts.push_back(static_cast<int>(c));
        }
      if (methodCounts.size() != (per ? per->size() : 0)) methodCounts.clear();
    } catch (const JcampError&) {
      methodCounts.clear();
    }
  }
  int methodTotal = 0;
  for (int c : methodCounts) methodTotal += c;
  if (!counts.empty() && !methodCounts.empty() && counts != methodCounts) {
    std::string a, b;
    for (int c : counts) a += (a.empty() ? "" : " ") + Int(c);
    for (int c : methodCounts) b += (b.empty() ? "" : " ") + Int(c);
    Refuse("VisuCoreSlicePacksSlices (" + a + ") disagrees with method's PVM_NSPacks/" +
           "PVM_SPackArrNSlices (" + b + ")");
  }
  // The method's cut counts only when it accounts for every slice; if it adds up to 12 of 15
  // slices it is passed over and the orientations decide.
  if (counts.empty() && methodTotal == d.sliceCount) counts = methodCounts;
  if (counts.empty()) {
    // Runs of one orientation: a tri-pilot's three stacks.
    for (int s = 0; s < d.sliceCount; ++s) {
      // Slice 0 starts the first run, so back() has an element to count up. Parallel stacks that
      // follow each other fall into one run here, and PackageGeometry refuses them if the step
      // between them differs.
      if (s > 0 && SameOrientation(d.orientation[s], d.orientation[s - 1]))
        ++counts.back();
      else
        counts.push_back(1);
    }
  }
  int first = 0;
  for (int c : counts) {
    // Counts of 3, 3 and 3 give packages starting at slices 0, 3 and 6.
    d.packages.push_back({first, c});
    first += c;
  }
}

// Takes orientation and origin from the package's first slice, makes sure the other slices form a
// straight, even stack with it, and returns axis vectors as long as the voxel spacing. The
// per-slice tables and d.packages have to be complete before the call.
StackGeometry PackageGeometry(const SeriesDescription& d, const JcampFile& visu, int index) {
  const SlicePackage& pkg = d.packages[index];
  const int f0 = pkg.firstSlice;
  const Orientation& R = d.orientation[f0];
  const std::string name = "slice package " + Int(index + 1);
  StackGeometry g;
  // Size and extent are those of frame 0, so what matters is whether the code differs from slice
  // 0's, not which code it is. A 128 x 96 frame over 32 x 24 mm becomes 96 x 128 over 24 x 32 mm
  // in a transposed package.
  g.transposed = !d.transposition.empty() && d.transposition[f0] != d.transposition[0];
  double e0 = d.extent[0], e1 = d.extent[1];
  int n0 = d.size[0], n1 = d.size[1];
  if (g.transposed) {
    std::swap(e0, e1);
    std::swap(n0, n1);
  }
  g.size = {n0, n1, d.coreDim == 3 ? d.size[2] : pkg.sliceCount};
  g.spacing[0] = e0 / n0;
  g.spacing[1] = e1 / n1;
  Vec3 u = R.r2;
  Vec3 origin = d.position[f0];
  if (d.coreDim == 3) {
    g.spacing[2] = d.extent[2] / d.size[2];
    if (d.diskReverse) {
      // The planes are stored from the far end of the slab: keep the bytes, turn the axis.
      origin = Add(origin, Scale(u, (d.size[2] - 1) * g.spacing[2]));
      // Turned only after the origin has moved, since the move goes along the unturned normal: 64
      // planes 0.5 mm apart shift it by 63 x 0.5 = 31.5 mm.
      u = Scale(u, -1);
    }
  } else if (pkg.sliceCount >= 2) {
    // A cut taken from visu_pars or method says nothing about orientation, so each slice is
    // compared with the first before one set of axes stands for them all.
    for (int k = 1; k < pkg.sliceCount; ++k) {
      if (!SameOrientation(d.orientation[f0 + k], R))
        Refuse("VisuCoreOrientation differs inside " + name + " (slice " + Int(f0 + k) + ")");
      if (!d.transposition.empty() && d.transposition[f0 + k] != d.transposition[f0])
        Refuse("VisuCoreTransposition differs inside " + name + " (slice " + Int(f0 + k) + ")");
    }
    // The first two slices set both the spacing and the direction of the whole stack. The minimum
    // distance also keeps the division by dz below away from zero.
    const Vec3 s = Sub(d.position[f0 + 1], d.position[f0]);
    const double dz = Norm(s);
    if (dz < kStepTolerance)
      Refuse("VisuCorePosition: slices " + Int(f0) + " and " + Int(f0 + 1) + " of " + name +
             " are at the same place");
    u = Scale(s, 1 / dz);
    // 0.999 allows a tilt of about 2.6 degrees. The absolute value accepts a stack that runs
    // against the stored normal; u then keeps the direction of the slices, so that k still counts
    // them in file order.
    if (std::fabs(Dot(u, R.r2)) <= 0.999)
      Refuse("VisuCorePosition: the slices of " + name + " do not step along the slice normal");
    for (int k = 2; k < pkg.sliceCount; ++k) {
      // Each place is counted from the first slice, not from the neighbour, so small errors cannot
      // add up unnoticed: with a step of 0.5 mm slice 4 has to lie 2 mm from the first.
      const Vec3 expected = Add(d.position[f0], Scale(s, k));
      if (Norm(Sub(d.position[f0 + k], expected)) > kStepTolerance)
        Refuse("VisuCorePosition: the slices of " + name + " are not evenly spaced (slice " +
               Int(f0 + k) + " is " + Num(Norm(Sub(d.position[f0 + k], expected))) + " mm off)");
    }
    g.spacing[2] = dz;
  } else {
    // A single slice has no step to measure. The package's own slice distance comes first, then
    // the frame thickness, then 1 mm, so the spacing is above 0 in every case.
    double dist = 0;
    const auto dists = NumbersOr(visu, "VisuCoreSlicePacksSliceDist");
    if (static_cast<std::size_t>(index) < dists.size()) dist = dists[index];
    g.spacing[2] = std::isfinite(dist) && dist > 0 ? dist
                   : d.frameThickness > 0          ? d.frameThickness
                                                   : 1.0;
  }
  g.axis = {Scale(R.r0, g.spacing[0]), Scale(R.r1, g.spacing[1]), Scale(u, g.spacing[2])};
  g.origin = origin;
  return g;
}

// visuPtr is dereferenced at once and must not be null; methodPtr may be. seqBytes is the size of
// 2dseq, which the claimed frames have to fit into.
SeriesDescription Describe(std::shared_ptr<const JcampFile> visuPtr,
                           std::shared_ptr<const JcampFile> methodPtr, std::uint64_t seqBytes) {
  const JcampFile& visu = *visuPtr;
  SeriesDescription d;
  d.visuPars = visuPtr;
  d.method = methodPtr;

  if (auto desc = visu.Items("VisuCoreDimDesc")) {
    for (const auto& item : *desc) {
      if (item.text == "spectroscopic")
        Refuse("VisuCoreDimDesc names a spectroscopic dimension: not a spatial image");
      if (item.text != "spatial")
        Refuse("VisuCoreDimDesc names a '" + item.text + "' dimension: not a spatial image");
    }
  }
  std::vector<double> store;
  // The range starts at 1 so that a one-dimensional file gets the message about 2D and 3D images
  // below rather than one about the range.
  d.coreDim = WholeNumber(RequireNumbers(visu, "VisuCoreDim", store).at(0), "VisuCoreDim", 1, 3);
  if (store.size() != 1 || (d.coreDim != 2 && d.coreDim != 3))
    Refuse("VisuCoreDim is " + Int(d.coreDim) + ": only 2D and 3D images convert");
  const auto& sizes = RequireNumbers(visu, "VisuCoreSize", store);
  if (sizes.size() != static_cast<std::size_t>(d.coreDim))
    Refuse("VisuCoreSize has " + Int(static_cast<std::int64_t>(sizes.size())) +
           " values for VisuCoreDim " + Int(d.coreDim));
  for (int i = 0; i < d.coreDim; ++i)
    d.size[i] = WholeNumber(sizes[i], "VisuCoreSize", 1, kMaxHeaderDim);
  const auto& extents = RequireNumbers(visu, "VisuCoreExtent", store);
  if (extents.size() != static_cast<std::size_t>(d.coreDim))
    Refuse("VisuCoreExtent has " + Int(static_cast<std::int64_t>(extents.size())) +
           " values for VisuCoreDim " + Int(d.coreDim));
  for (int i = 0; i < d.coreDim; ++i) {
    if (!(extents[i] > 0)) Refuse("VisuCoreExtent " + Num(extents[i]) + " is not positive");
    d.extent[i] = extents[i];
  }
  const auto frames = RequireNumbers(visu, "VisuCoreFrameCount", store);
  d.frameCount = WholeNumber(frames.at(0), "VisuCoreFrameCount", 1, 1 << 24);

  const auto word = visu.Text("VisuCoreWordType");
  if (!word) Refuse("VisuCoreWordType is missing");
  const auto type = WordTypeFromBruker(*word);
  if (!type) Refuse("VisuCoreWordType " + *word + " is not a word type this program converts");
  d.wordType = *type;
  // An absent byte order counts as little endian; any other word is refused, because the wrong
  // order would scramble each value of more than one byte.
  const std::string order = visu.Text("VisuCoreByteOrder").value_or("littleEndian");
  if (order != "littleEndian" && order != "bigEndian")
    Refuse("VisuCoreByteOrder " + order + " is neither littleEndian nor bigEndian");
  d.bigEndian = order == "bigEndian";

  d.frameBytes =
      static_cast<std::uint64_t>(InfoOf(d.wordType).bytes) * d.size[0] * d.size[1] * d.size[2];
  // Dividing the file size avoids a product that could overflow, and rounding down loses nothing:
  // 100 frames of 32768 bytes against 3276799 bytes give a quotient of 32767, which is too small.
  // A 2dseq longer than needed passes.
  if (d.frameBytes > seqBytes / static_cast<std::uint64_t>(d.frameCount))
    Refuse("VisuCoreFrameCount " + Int(d.frameCount) + " x " +
           Int(static_cast<std::int64_t>(d.frameBytes)) + " bytes a frame needs " +
           Num(static_cast<double>(d.frameBytes) * d.frameCount) + " bytes; 2dseq has " +
           Int(static_cast<std::int64_t>(seqBytes)));

  ReadFrameGroups(visu, d);

  // Intensities: one pair per frame (or one for all).
  for (auto [key, fallback, values] :
       {std::tuple{"VisuCoreDataSlope", 1.0, &d.slope}, {"VisuCoreDataOffs", 0.0, &d.offset}}) {
    // A missing slope array comes back as a single 1 and a missing offset array as a single 0.
    // Each list therefore holds either one value or one per frame, and whoever reads them has to
    // handle both.
    FrameValues v = ReadFrameValues(visu, key, fallback, d.frameCount);
    if (!v.problem.empty()) Refuse(v.problem);
    *values = std::move(v.values);
  }

  // Geometry per slice.
  const auto orient = PerSlice(d, RequireNumbers(visu, "VisuCoreOrientation", store), 9,
                               "VisuCoreOrientation", kSameOrientation);
  for (int s = 0; s < d.sliceCount; ++s) {
    const auto& v = orient[s];
    Orientation o{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}};
    // For a == b the product is a row's squared length and has to be 1; for two different rows it
    // has to be 0. PackageGeometry scales these rows by the spacing, which gives the right length
    // only if they are unit vectors.
    const Vec3* rows[3] = {&o.r0, &o.r1, &o.r2};
    for (int a = 0; a < 3; ++a)
      for (int b = a; b < 3; ++b)
        if (std::fabs(Dot(*rows[a], *rows[b]) - (a == b ? 1.0 : 0.0)) > kOrthoTolerance)
          Refuse("VisuCoreOrientation of slice " + Int(s) + " is not orthonormal (rows " + Int(a) +
                 " and " + Int(b) + ")");
    d.orientation.push_back(o);
  }
  for (const auto& p : PerSlice(d, RequireNumbers(visu, "VisuCorePosition", store), 3,
                                "VisuCorePosition", kStepTolerance))
    d.position.push_back({p[0], p[1], p[2]});
  if (const auto t = visu.Numbers("VisuCoreTransposition")) {
    for (double x : *t)
      if (x != 0 && x != 1 && x != 2 && x != 3)
        Refuse("VisuCoreTransposition " + Num(x) + " is not 0 to 3");
    // The tolerance is 0 because these are codes, not measurements. When the array is absent the
    // list stays empty, which PackageGeometry takes as no package being transposed.
    for (const auto& e : PerSlice(d, *t, 1, "VisuCoreTransposition", 0))
      d.transposition.push_back(static_cast<int>(e[0]));
  }
  if (const auto o = visu.Items("VisuCoreDiskSliceOrder")) {
    if (o->size() != 1) Refuse("VisuCoreDiskSliceOrder should be one word");
    const std::string& w = o->front().text;
    if (w != "disk_normal_slice_order" && w != "disk_reverse_slice_order")
      Refuse("VisuCoreDiskSliceOrder " + w + " is not a known slice order");
    // PackageGeometry applies this to 3D frames only; the slices of a 2D series take their
    // direction from their positions.
    d.diskReverse = w == "disk_reverse_slice_order";
  }
  if (const auto t = NumbersOr(visu, "VisuCoreFrameThickness"); !t.empty() && t[0] > 0)
    d.frameThickness = t[0];

  // ReadPackages may compare orientations, and PackageGeometry needs the packages besides the
  // positions and transpositions, so both come after the per-slice tables and in this order.
  ReadPackages(visu, methodPtr.get(), d);
  for (int p = 0; p < static_cast<int>(d.packages.size()); ++p)
    d.geometry.push_back(PackageGeometry(d, visu, p));

  d.subjectType = TextOr(visu, "VisuSubjectType", "", &d.leftOut);
  d.subjectPosition = TextOr(visu, "VisuSubjectPosition", "", &d.leftOut);
  // The used pose starts out equal to the recorded one. UsePose changes only the used fields, so
  // PoseTurn can still see where the turn has to start.
  d.usedSubjectType = d.subjectType;
  d.usedSubjectPosition = d.subjectPosition;
  d.echoTimes = NumbersOr(visu, "VisuAcqEchoTime", &d.leftOut);
  d.repetitionTimes = NumbersOr(visu, "VisuAcqRepetitionTime", &d.leftOut);
  d.inversionTimes = NumbersOr(visu, "VisuAcqInversionTime", &d.leftOut);
  // Only the word Yes sets the flag; an absent or unreadable value gives false, without an entry
  // in leftOut.
  d.epi = TextOr(visu, "VisuAcqIsEpiSequence", "") == "Yes";
  d.echoSequenceType = TextOr(visu, "VisuAcqEchoSequenceType", "");
  if (methodPtr)
    d.diffusionExperiments = static_cast<int>(NumbersOr(*methodPtr, "PVM_DwEffBval").size());
  if (methodPtr) {
    d.fairMode = TextOr(*methodPtr, "PVM_FairMode", "");
    if (const auto t = NumbersOr(*methodPtr, "PVM_FairInvSlabThick"); t.size() == 1 && t[0] > 0)
      d.fairSlabThickness = t[0];
  }
  // Looks the group up in d.frameGroups, so it has to run after ReadFrameGroups.
  d.inversionModes = InversionModes(visu, d);
  return d;
}

}  // namespace

// Without FG_SLICE the group index is negative, and every frame belongs to slice 0.
int SeriesDescription::SliceOfFrame(int frame) const {
  return GroupIndexOfFrame(sliceGroup, frame);
}

// The first group varies fastest, so a group's stride is the product of the counts before it. With
// 5 slices then 3 echoes, frame 7 is slice 7 % 5 = 2 and echo (7 / 5) % 3 = 1.
int SeriesDescription::GroupIndexOfFrame(int group, int frame) const {
  if (group < 0 || group >= static_cast<int>(frameGroups.size())) return 0;
  int stride = 1;
  for (int g = 0; g < group; ++g) stride *= frameGroups[g].count;
  return (frame / stride) % frameGroups[group].count;
}

// The reverse of GroupIndexOfFrame: volume is split over the groups other than the slices, the
// first of them fastest. With 2 echoes, 5 slices and 3 repetitions, slice 4 of volume 3 has echo 3
// % 2 = 1 and repetition 1, so its frame is 1 + 4 x 2 + 1 x 10 = 19. Neither argument is checked
// against its range.
int SeriesDescription::FrameOf(int slice, int volume) const {
  int frame = 0, stride = 1;
  for (int g = 0; g < static_cast<int>(frameGroups.size()); ++g) {
    const int n = frameGroups[g].count;
    int index;
    if (g == sliceGroup) {
      index = slice;
    } else {
      index = volume % n;
      volume /= n;
    }
    frame += index * stride;
    stride *= n;
  }
  return frame;
}

LeftOutValue LeftOutOf(const JcampFile& file, std::string_view key, const std::string& expected) {
  const JcampParam* p = file.Find(key);
  std::string text = p ? p->text : "";
  // One line, short enough to read in a notice.
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // Line breaks and tabs are spaces by now, so this trims them from both ends too; text of nothing
  // but spaces becomes empty.
  const auto first = text.find_first_not_of(' ');
  text =
      first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
  constexpr std::size_t kShown = 60;
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return {std::string(key), std::move(text), expected};
}

// An array that does not fit is reported in problem, with values left empty, so that Describe can
// refuse the series while the data scale falls back to 1 and 0. Text that is not numeric can still
// throw JcampError. A frameCount of 0 or less means the count is unknown, and a list of any length
// above 0 then passes.
FrameValues ReadFrameValues(const JcampFile& visu, const char* key, double fallback,
                            int frameCount) {
  const auto frames = static_cast<std::size_t>(frameCount);
  FrameValues out;
  auto v = visu.Numbers(key);
  if (!v) {
    out.values.assign(1, fallback);
    return out;
  }
  // With a known frame count an empty list is caught by the size test below, since 0 is neither 1
  // nor the count.
  if (v->empty() && frameCount <= 0) {
    out.problem = std::string(key) + " has no value";
    return out;
  }
  if (frameCount > 0) {
    if (v->size() != 1 && v->size() != frames) {
      out.problem = std::string(key) + " has " + Int(static_cast<std::int64_t>(v->size())) +
                    " values for VisuCoreFrameCount " + Int(frameCount);
      return out;
    }
  }
  for (double x : *v)
    if (!std::isfinite(x)) {
      out.problem = std::string(key) + " holds a value that is not finite";
      return out;
    }
  out.values = std::move(*v);
  return out;
}

// The frames come in slice order, which is the order of the package's k axis. A 3D frame is
// already a whole volume, so package is not looked at there; otherwise it must be a valid index.
std::vector<int> SeriesDescription::PackageVolumeFrames(int package, int volume) const {
  if (coreDim == 3) return {FrameOf(0, volume)};
  const SlicePackage& pkg = packages[static_cast<std::size_t>(package)];
  std::vector<int> frames;
  for (int k = 0; k < pkg.sliceCount; ++k) frames.push_back(FrameOf(pkg.firstSlice + k, volume));
  return frames;
}

// Refusal goes no further than this function. When Describe throws, the assignment never happens,
// so series keeps its initial state and message says why.
SeriesLoad DescribeSeries(std::shared_ptr<const JcampFile> visuPars,
                          std::shared_ptr<const JcampFile> method, std::uint64_t seqBytes) {
  SeriesLoad out;
  try {
    out.series = Describe(std::move(visuPars), std::move(method), seqBytes);
  } catch (const Refusal& r) {
    out.message = r.message;
  } catch (const JcampError& e) {
    out.message = e.what();
  }
  return out;
}

// An empty method path or a missing method file is no error and leaves method null, but a method
// file that does not parse stops the load. The size check stands outside the try block, so what it
// throws goes to the caller and not into message.
SeriesLoad LoadSeries(const std::string& visuParsPath, const std::string& methodPath,
                      const std::string& seqPath) {
  SeriesLoad out;
  // The size of a FIFO or device means nothing: only a regular 2dseq is described.
  const std::int64_t bytes = RequireRegularFile(seqPath);
  std::shared_ptr<const JcampFile> visu, method;
  try {
    visu = std::make_shared<const JcampFile>(JcampFile::Read(visuParsPath, "visu_pars"));
    if (!methodPath.empty() && FileExists(methodPath))
      method = std::make_shared<const JcampFile>(JcampFile::Read(methodPath, "method"));
  } catch (const JcampError& e) {
    out.message = e.what();
    return out;
  }
  return DescribeSeries(std::move(visu), std::move(method), static_cast<std::uint64_t>(bytes));
}

// The list is one string of names with a space between them. Whole words are compared, so part of
// a name does not match; at the last word find gives npos, which min turns into the end of the
// string.
bool IsSubjectPosition(std::string_view position) {
  std::string_view all = kSubjectPositions;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find(' ', at), all.size());
    if (all.substr(at, end - at) == position) return true;
    at = end + 1;
  }
  return false;
}

namespace {

// Where each pose puts the subject in the magnet: the rows take the magnet's frame (the
// patient frame of a subject lying head first and supine) to the subject's LPS. Feet first is
// half a turn about the vertical axis, prone half a turn about the bore, lying on a side a
// quarter turn about the bore.
std::optional<Turn3> MagnetToSubject(std::string_view position) {
  // Head_Prone, for instance, takes the magnet point (1, 2, 3) to (-1, -2, 3). Each matrix is a
  // rotation with determinant 1, and a new entry has to be one too: PoseTurn inverts it by
  // transposing, and a mirror would exchange left and right.
  static constexpr std::pair<std::string_view, Turn3> kPoses[] = {
      {"Head_Supine", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
      {"Head_Prone", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}},
      {"Head_Left", {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}},
      {"Head_Right", {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}},
      {"Foot_Supine", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}},
      {"Foot_Prone", {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}},
      {"Foot_Left", {{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}}},
      {"Foot_Right", {{{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}}}},
  };
  for (const auto& [name, turn] : kPoses)
    if (name == position) return turn;
  return std::nullopt;
}

}  // namespace

// The result takes coordinates in the recorded pose's subject frame to those of the used pose.
// From Head_Prone to Foot_Supine it is diag(-1, 1, -1) x diag(-1, -1, 1) = diag(1, -1, -1); two
// equal poses give the identity. An unknown name on either side gives nullopt.
std::optional<Turn3> PoseTurn(std::string_view recorded, std::string_view used) {
  const auto from = MagnetToSubject(recorded), to = MagnetToSubject(used);
  if (!from || !to) return std::nullopt;
  // Back into the magnet's frame (the transpose undoes a turn), then out in the used pose.
  Turn3 turn{};
  // from is indexed [c][k] rather than [k][c], which is what transposes it.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) turn[r][c] += (*to)[r][k] * (*from)[c][k];
  return turn;
}

std::optional<Turn3> PoseTurn(const SeriesDescription& series) {
  return PoseTurn(series.subjectPosition, series.usedSubjectPosition);
}

// Returns an empty string on success and a message otherwise. The subject type is taken over first
// and stays even if the pose is then refused. position is not checked against the list of poses
// here; PoseTurn gives nullopt for a name it does not know.
std::string UsePose(SeriesDescription& series, const std::string& position,
                    const std::string& subjectType) {
  if (!subjectType.empty()) series.usedSubjectType = subjectType;
  // Asking for the recorded position needs no turn, so it passes even when the recorded value is
  // not a known pose.
  if (position.empty() || position == series.subjectPosition) return "";
  // A turn needs a known starting pose. Without one the used position stays as it was and the
  // caller gets the reason.
  if (!IsSubjectPosition(series.subjectPosition))
    return "visu_pars: VisuSubjectPosition " +
           (series.subjectPosition.empty() ? std::string("is absent")
                                           : "'" + series.subjectPosition + "' is not a pose") +
           ", so the geometry cannot be turned to " + position;
  series.usedSubjectPosition = position;
  return "";
}

}  // namespace palomir
