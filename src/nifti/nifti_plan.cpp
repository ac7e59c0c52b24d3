#include "nifti/nifti_plan.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/numbers.h"

namespace palomir {

namespace {

struct NiftiType {
  WordType type;
  std::int16_t code;
  std::int16_t bitpix;
};
constexpr NiftiType kNiftiTypes[] = {
    {WordType::UInt8, 2, 8},
    {WordType::Int16, 4, 16},
    {WordType::Int32, 8, 32},
    {WordType::Float32, 16, 32},
};
const NiftiType& NiftiTypeOf(WordType type) {
  for (const auto& t : kNiftiTypes)
    if (t.type == type) return t;
  return kNiftiTypes[1];
}

template <typename T>
void SwapField(T& v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  std::reverse(b, b + sizeof(T));
  std::memcpy(&v, b, sizeof(T));
}
template <typename T, std::size_t N>
void SwapField(T (&a)[N]) {
  for (auto& v : a) SwapField(v);
}

// The ratio test of the intensity rule: slopes written with 15 digits compare equal.
bool Close(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
}

Nifti1Header BlankHeader(bool scaledX10) {
  Nifti1Header h{};
  h.sizeof_hdr = 348;
  h.regular = 'r';
  h.vox_offset = static_cast<float>(kNiftiVoxOffset);
  h.xyzt_units = kNiftiUnitsMmSec;
  const std::string descrip = NiftiDescrip(scaledX10);
  descrip.copy(h.descrip, sizeof(h.descrip) - 1);
  std::memcpy(h.magic, "n+1", 4);
  for (auto& p : h.pixdim) p = 1.0f;
  for (auto& d : h.dim) d = 1;
  return h;
}

// qform's rotation, offset and qfac for the affine's 3x3 (columns = voxel steps).
void SetQuaternion(Nifti1Header& h, const std::array<std::array<double, 4>, 3>& A) {
  double R[3][3];
  for (int c = 0; c < 3; ++c) {
    const double len = std::sqrt(A[0][c] * A[0][c] + A[1][c] * A[1][c] + A[2][c] * A[2][c]);
    for (int r = 0; r < 3; ++r) R[r][c] = len > 0 ? A[r][c] / len : (r == c ? 1 : 0);
  }
  const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                     R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                     R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  const double qfac = det < 0 ? -1.0 : 1.0;
  if (qfac < 0)
    for (int r = 0; r < 3; ++r) R[r][2] = -R[r][2];
  double a, b, c, d;
  const double trace = R[0][0] + R[1][1] + R[2][2];
  if (trace > 0) {
    const double s = 2 * std::sqrt(1 + trace);
    a = s / 4, b = (R[2][1] - R[1][2]) / s, c = (R[0][2] - R[2][0]) / s,
    d = (R[1][0] - R[0][1]) / s;
  } else if (R[0][0] >= R[1][1] && R[0][0] >= R[2][2]) {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + R[0][0] - R[1][1] - R[2][2]));
    a = (R[2][1] - R[1][2]) / s, b = s / 4, c = (R[0][1] + R[1][0]) / s,
    d = (R[0][2] + R[2][0]) / s;
  } else if (R[1][1] >= R[2][2]) {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + R[1][1] - R[0][0] - R[2][2]));
    a = (R[0][2] - R[2][0]) / s, b = (R[0][1] + R[1][0]) / s, c = s / 4,
    d = (R[1][2] + R[2][1]) / s;
  } else {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + R[2][2] - R[0][0] - R[1][1]));
    a = (R[1][0] - R[0][1]) / s, b = (R[0][2] + R[2][0]) / s, c = (R[1][2] + R[2][1]) / s,
    d = s / 4;
  }
  if (a < 0) b = -b, c = -c, d = -d;
  float q[3] = {static_cast<float>(b), static_cast<float>(c), static_cast<float>(d)};
  // Readers take a = sqrt(1 - b^2 - c^2 - d^2). For a half turn (a = 0) float rounding of b, c,
  // d leaves a of about 2e-4, a visible rotation: round the largest component outward instead.
  if (std::fabs(a) < 1e-3) {
    float* big = std::max({&q[0], &q[1], &q[2]},
                          [](float* x, float* y) { return std::fabs(*x) < std::fabs(*y); });
    for (int i = 0; i < 4; ++i) {
      const double sum = static_cast<double>(q[0]) * q[0] + static_cast<double>(q[1]) * q[1] +
                         static_cast<double>(q[2]) * q[2];
      if (sum >= 1.0) break;
      *big = std::nextafter(*big, *big < 0 ? -2.0f : 2.0f);
    }
  }
  h.quatern_b = q[0];
  h.quatern_c = q[1];
  h.quatern_d = q[2];
  h.qoffset_x = static_cast<float>(A[0][3]);
  h.qoffset_y = static_cast<float>(A[1][3]);
  h.qoffset_z = static_cast<float>(A[2][3]);
  h.pixdim[0] = static_cast<float>(qfac);
}

void SetAffine(Nifti1Header& h, const std::array<std::array<double, 4>, 3>& A, std::int16_t code) {
  for (int c = 0; c < 4; ++c) {
    h.srow_x[c] = static_cast<float>(A[0][c]);
    h.srow_y[c] = static_cast<float>(A[1][c]);
    h.srow_z[c] = static_cast<float>(A[2][c]);
  }
  SetQuaternion(h, A);
  for (int c = 0; c < 3; ++c)
    h.pixdim[c + 1] =
        static_cast<float>(std::sqrt(A[0][c] * A[0][c] + A[1][c] * A[1][c] + A[2][c] * A[2][c]));
  h.qform_code = code;
  h.sform_code = code;
}

// The animal's axes: kPatientToAnimal times the scanner's matrix, translation included.
std::array<std::array<double, 4>, 3> ToAnimalFrame(const std::array<std::array<double, 4>, 3>& A) {
  std::array<std::array<double, 4>, 3> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += kPatientToAnimal[r][k] * A[k][c];
  return out;
}

void SetShape(Nifti1Header& h, const std::array<int, 3>& size, int volumes) {
  h.dim[0] = volumes > 1 ? 4 : 3;
  for (int i = 0; i < 3; ++i) h.dim[i + 1] = static_cast<std::int16_t>(size[i]);
  h.dim[4] = static_cast<std::int16_t>(volumes);
}

constexpr int kMaxDim = 32767;  // dim[] is 16-bit

std::string Num(double v) {
  return FormatGeneral(v);
}

// Whether a header's 32-bit float holds v: finite and in range; nonZero values (sizes, a slope)
// also must not be so small that they read as 0.
bool FloatHolds(double v, bool nonZero = false) {
  const double a = std::fabs(v);
  return std::isfinite(v) && a <= FLT_MAX && (!nonZero || a >= FLT_MIN);
}

std::string CannotHold(const std::string& source, const std::string& field, double value) {
  return "visu_pars: " + source + " gives " + field + " " + Num(value) +
         ", which a NIfTI-1 header cannot hold as a 32-bit float";
}

// The parameter the voxel spacing along axis c of package p comes from, with its value.
std::string SpacingSource(const SeriesDescription& s, int p, int c) {
  const StackGeometry& g = s.geometry[static_cast<std::size_t>(p)];
  if (c < 2 || s.coreDim == 3) {
    const int e = c < 2 && g.transposed ? 1 - c : c;
    return "VisuCoreExtent " + Num(s.extent[static_cast<std::size_t>(e)]);
  }
  if (s.packages[static_cast<std::size_t>(p)].sliceCount >= 2)
    return "VisuCorePosition (the slice step of slice package " + IntToStr(p + 1) + ")";
  if (g.spacing[2] == s.frameThickness) return "VisuCoreFrameThickness " + Num(s.frameThickness);
  return "VisuCoreSlicePacksSliceDist " + Num(g.spacing[2]);
}

// Every float the header of package p's files carries, from its affine (times the scale).
std::string AffineProblem(const SeriesDescription& s, int p,
                          const std::array<std::array<double, 4>, 3>& A) {
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(A[0][c], A[1][c], A[2][c]);
    if (!FloatHolds(len, true))
      return CannotHold(SpacingSource(s, p, c), "pixdim[" + IntToStr(c + 1) + "]", len);
  }
  static const char* const kOffsets[] = {"qoffset_x", "qoffset_y", "qoffset_z"};
  for (int r = 0; r < 3; ++r)
    if (!FloatHolds(A[r][3])) return CannotHold("VisuCorePosition", kOffsets[r], A[r][3]);
  return "";
}

// The extreme stored values of a word type, which a conversion to float must hold.
std::array<double, 2> StoredRange(WordType type) {
  switch (type) {
    case WordType::UInt8:
      return {0, 255};
    case WordType::Int16:
      return {-32768, 32767};
    case WordType::Int32:
      return {-2147483648.0, 2147483647.0};
    case WordType::Float32:
      break;
  }
  return {-FLT_MAX, FLT_MAX};
}

// A frame converted to float: every stored value times its slope plus its offset must be a
// float, which the extreme stored values decide.
std::string ConversionProblem(const SeriesDescription& s, int frame) {
  const double slope = s.SlopeOf(frame), offset = s.OffsetOf(frame);
  const std::string scale = "VisuCoreDataSlope " + Num(slope) + " and VisuCoreDataOffs " +
                            Num(offset) + " of frame " + IntToStr(frame);
  if (!FloatHolds(offset) || (slope != 0 && !FloatHolds(slope, true)))
    return "visu_pars: " + scale + " are not both 32-bit floats";
  for (const double stored : StoredRange(s.wordType)) {
    const double value = stored * slope + offset;
    if (!FloatHolds(value))
      return "visu_pars: " + scale + " turn the stored value " + Num(stored) + " into " +
             Num(value) + ", which a 32-bit float cannot hold";
  }
  return "";
}

void AddPiece(std::vector<PlanPiece>& pieces, const PlanPiece& p) {
  if (!pieces.empty()) {
    PlanPiece& last = pieces.back();
    if (last.sourceOffset + last.sourceBytes == p.sourceOffset && last.toFloat == p.toFloat &&
        (!p.toFloat || (last.slope == p.slope && last.offset == p.offset))) {
      last.sourceBytes += p.sourceBytes;
      return;
    }
  }
  pieces.push_back(p);
}

}  // namespace

void SwapNifti1Header(Nifti1Header& h) {
  SwapField(h.sizeof_hdr);
  SwapField(h.extents);
  SwapField(h.session_error);
  SwapField(h.dim);
  SwapField(h.intent_p1);
  SwapField(h.intent_p2);
  SwapField(h.intent_p3);
  SwapField(h.intent_code);
  SwapField(h.datatype);
  SwapField(h.bitpix);
  SwapField(h.slice_start);
  SwapField(h.pixdim);
  SwapField(h.vox_offset);
  SwapField(h.scl_slope);
  SwapField(h.scl_inter);
  SwapField(h.slice_end);
  SwapField(h.cal_max);
  SwapField(h.cal_min);
  SwapField(h.slice_duration);
  SwapField(h.toffset);
  SwapField(h.glmax);
  SwapField(h.glmin);
  SwapField(h.qform_code);
  SwapField(h.sform_code);
  SwapField(h.quatern_b);
  SwapField(h.quatern_c);
  SwapField(h.quatern_d);
  SwapField(h.qoffset_x);
  SwapField(h.qoffset_y);
  SwapField(h.qoffset_z);
  SwapField(h.srow_x);
  SwapField(h.srow_y);
  SwapField(h.srow_z);
}

std::array<char, kNiftiVoxOffset> NiftiFileStart(const Nifti1Header& hostOrder, bool bigEndian) {
  Nifti1Header h = hostOrder;
  if (bigEndian != (std::endian::native == std::endian::big)) SwapNifti1Header(h);
  std::array<char, kNiftiVoxOffset> out{};
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

std::string NiftiDescrip(bool scaledX10) {
  return std::string("palomir-convert ") + PALOMIR_VERSION + (scaledX10 ? "; voxel sizes x10" : "");
}

bool AnimalFrameApplies(const SeriesDescription& s, const ConvertOptions& options) {
  return options.animalAxes && s.subjectType != "Biped";
}

std::uint64_t NiftiFilePlan::DataBytes() const {
  std::uint64_t n = 0;
  const std::uint64_t stored = static_cast<std::uint64_t>(InfoOf(storedType).bytes);
  for (const auto& p : pieces) n += p.toFloat ? p.sourceBytes / stored * 4 : p.sourceBytes;
  return n;
}

int NiftiFileCount(const SeriesDescription& s, const ConvertOptions& options) {
  return static_cast<int>(s.packages.size()) * (options.split ? s.VolumeCount() : 1);
}

NiftiFileResult PlanNiftiFile(const SeriesDescription& s, const ConvertOptions& options,
                              int index) {
  NiftiFileResult result;
  const int volumes = s.VolumeCount();
  if (volumes > 32767) {
    result.message = "visu_pars: " + IntToStr(volumes) +
                     " volumes are more than a NIfTI-1 header can count (32767)";
    return result;
  }
  const int perPackage = options.split ? volumes : 1;
  const int p = index / perPackage, f = index % perPackage;
  const double scale = options.scaleX10 ? 10.0 : 1.0;
  const StackGeometry& g = s.geometry[p];
  for (int i = 0; i < 3; ++i)
    if (g.size[i] < 1 || g.size[i] > kMaxDim) {
      result.message = "visu_pars: slice package " + IntToStr(p + 1) + " is " +
                       IntToStr(g.size[i]) + (i < 2 ? " voxels" : " slices") +
                       (i == 0   ? " wide"
                        : i == 1 ? " high"
                                 : " deep") +
                       ", more than a NIfTI-1 header can hold (32767)";
      return result;
    }
  // LPS to RAS: x and y change sign.
  std::array<std::array<double, 4>, 3> A{};
  for (int r = 0; r < 3; ++r) {
    const double flip = r < 2 ? -1.0 : 1.0;
    for (int c = 0; c < 3; ++c) A[r][c] = flip * g.axis[c][r] * scale;
    A[r][3] = flip * g.origin[r] * scale;
  }
  const bool animal = AnimalFrameApplies(s, options);
  if (animal) A = ToAnimalFrame(A);
  if (std::string problem = AffineProblem(s, p, A); !problem.empty()) {
    result.message = std::move(problem);
    return result;
  }
  NiftiFilePlan file;
  file.package = p;
  file.volume = options.split ? f : -1;
  file.bigEndian = s.bigEndian;
  file.storedType = s.wordType;
  file.affine = A;
  file.animalFrame = animal;
  const int v0 = options.split ? f : 0;
  const int v1 = options.split ? f + 1 : volumes;
  for (int v = v0; v < v1; ++v)
    for (int fr : s.PackageVolumeFrames(p, v)) file.frames.push_back(fr);
  bool shared = true;
  for (int fr : file.frames)
    shared = shared && Close(s.SlopeOf(fr), s.SlopeOf(file.frames[0])) &&
             Close(s.OffsetOf(fr), s.OffsetOf(file.frames[0]));
  // A zero slope would read as "no scaling": write the values instead.
  if (s.SlopeOf(file.frames[0]) == 0) shared = false;
  if (shared) {
    const double slope = s.SlopeOf(file.frames[0]), offset = s.OffsetOf(file.frames[0]);
    if (!FloatHolds(slope, true)) {
      result.message = CannotHold("VisuCoreDataSlope", "scl_slope", slope);
      return result;
    }
    if (!FloatHolds(offset)) {
      result.message = CannotHold("VisuCoreDataOffs", "scl_inter", offset);
      return result;
    }
  }
  for (int fr : file.frames) {
    PlanPiece piece;
    piece.sourceOffset = s.FrameOffset(fr);
    piece.sourceBytes = s.frameBytes;
    piece.toFloat = !shared;
    if (piece.toFloat)
      if (std::string problem = ConversionProblem(s, fr); !problem.empty()) {
        result.message = std::move(problem);
        return result;
      }
    piece.slope = s.SlopeOf(fr);
    piece.offset = s.OffsetOf(fr);
    AddPiece(file.pieces, piece);
  }
  Nifti1Header& h = file.header;
  h = BlankHeader(options.scaleX10);
  SetShape(h, g.size, v1 - v0);
  const NiftiType& t = NiftiTypeOf(shared ? s.wordType : WordType::Float32);
  h.datatype = t.code;
  h.bitpix = t.bitpix;
  h.scl_slope = shared ? static_cast<float>(s.SlopeOf(file.frames[0])) : 1.0f;
  h.scl_inter = shared ? static_cast<float>(s.OffsetOf(file.frames[0])) : 0.0f;
  // Relabelled coordinates are no longer the scanner's: aligned to an anatomical frame.
  SetAffine(h, A, animal ? kNiftiXformAlignedAnat : kNiftiXformScannerAnat);
  if (animal) {
    std::string descrip =
        NiftiDescrip(options.scaleX10) + "; animal axes: x right, y rostral, z dorsal";
    // descrip holds 79 characters: the short form when the long one does not fit.
    if (descrip.size() >= sizeof h.descrip)
      descrip = NiftiDescrip(options.scaleX10) + "; animal axes";
    std::memset(h.descrip, 0, sizeof h.descrip);
    descrip.copy(h.descrip, sizeof(h.descrip) - 1);
  }
  if (s.repetitionTimes.size() == 1 && s.repetitionTimes[0] > 0) {
    const double seconds = s.repetitionTimes[0] / 1000.0;
    if (!FloatHolds(seconds, true)) {
      result.message =
          CannotHold("VisuAcqRepetitionTime " + Num(s.repetitionTimes[0]), "pixdim[4]", seconds);
      return result;
    }
    h.pixdim[4] = static_cast<float>(seconds);
  }
  result.file = std::move(file);
  return result;
}

namespace {

// The plan with its count files, each planned by planFile; the first file's message stops it.
template <typename PlanFile>
NiftiPlanResult EveryFile(NiftiPlan plan, int count, const PlanFile& planFile) {
  NiftiPlanResult result;
  for (int i = 0; i < count; ++i) {
    NiftiFileResult file = planFile(i);
    if (!file.file) {
      result.message = std::move(file.message);
      return result;
    }
    plan.files.push_back(std::move(*file.file));
  }
  result.plan = std::move(plan);
  return result;
}

}  // namespace

NiftiPlanResult PlanNifti(const SeriesDescription& s, const ConvertOptions& options) {
  NiftiPlan plan;
  plan.packageCount = static_cast<int>(s.packages.size());
  plan.volumeCount = s.VolumeCount();
  return EveryFile(std::move(plan), NiftiFileCount(s, options),
                   [&](int i) { return PlanNiftiFile(s, options, i); });
}

int NiftiWithoutGeometryFileCount(const PlainLayout& layout, const ConvertOptions& options) {
  return options.split ? std::max(layout.dim[3], 1) : 1;
}

NiftiFileResult PlanNiftiWithoutGeometryFile(const PlainLayout& layout,
                                             const ConvertOptions& options, int f) {
  NiftiFileResult result;
  for (int d : layout.dim)
    if (d < 1 || d > 32767) {
      result.message = "the image size " + IntToStr(d) + " is not 1 to 32767";
      return result;
    }
  const double scale = options.scaleX10 ? 10.0 : 1.0;
  const std::uint64_t volumeBytes = static_cast<std::uint64_t>(InfoOf(layout.type).bytes) *
                                    static_cast<std::uint64_t>(layout.dim[0]) * layout.dim[1] *
                                    layout.dim[2];
  NiftiFilePlan file;
  file.volume = options.split ? f : -1;
  file.bigEndian = layout.bigEndian;
  file.storedType = layout.type;
  const int volumes = options.split ? 1 : layout.dim[3];
  PlanPiece piece;
  piece.sourceOffset = layout.dataOffset + volumeBytes * static_cast<std::uint64_t>(f);
  piece.sourceBytes = volumeBytes * static_cast<std::uint64_t>(volumes);
  file.pieces.push_back(piece);
  Nifti1Header& h = file.header;
  h = BlankHeader(options.scaleX10);
  SetShape(h, {layout.dim[0], layout.dim[1], layout.dim[2]}, volumes);
  const NiftiType& t = NiftiTypeOf(layout.type);
  h.datatype = t.code;
  h.bitpix = t.bitpix;
  h.scl_slope = 1.0f;
  for (int i = 0; i < 3; ++i) {
    if (!FloatHolds(layout.voxelSize[i] * scale)) {
      result.message = "the voxel size " + Num(layout.voxelSize[i] * scale) +
                       " is more than a NIfTI-1 header can hold as a 32-bit float";
      return result;
    }
    h.pixdim[i + 1] = static_cast<float>(layout.voxelSize[i] * scale);
    file.affine[i][i] = layout.voxelSize[i] * scale;
  }
  h.qform_code = kNiftiXformUnknown;
  h.sform_code = kNiftiXformUnknown;
  result.file = std::move(file);
  return result;
}

NiftiPlanResult PlanNiftiWithoutGeometry(const PlainLayout& layout, const ConvertOptions& options) {
  NiftiPlan plan;
  plan.volumeCount = layout.dim[3];
  return EveryFile(std::move(plan), NiftiWithoutGeometryFileCount(layout, options),
                   [&](int f) { return PlanNiftiWithoutGeometryFile(layout, options, f); });
}

}  // namespace palomir
