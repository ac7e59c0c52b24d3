#include "nifti/nifti_plan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/header_fields.h"
#include "common/numbers.h"

namespace palomir {

namespace {

// The ratio test of the intensity rule: slopes written with 15 digits compare equal.
bool Close(double a, double b) {
  // The tolerance is relative: 1.5 and 1.500001 match (difference 1e-6, limit 1.5e-6), 1.5 and
  // 1.500002 do not. Zero therefore matches nothing but zero.
  return a == b || std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
}

// What every header of a file holds before its geometry: the shape, the written word type
// (its scale 1 and 0), mm and seconds, the tool in descrip.
Nifti1Header BaseHeader(const std::array<int, 3>& size, int volumes, WordType written,
                        bool scaledX10) {
  Nifti1Header h{};
  h.sizeof_hdr = 348;
  h.regular = 'r';
  h.vox_offset = static_cast<float>(kNiftiVoxOffset);
  h.xyzt_units = kNiftiUnitsMmSec;
  const std::string descrip = NiftiDescrip(scaledX10);
  descrip.copy(h.descrip, sizeof(h.descrip) - 1);
  std::memcpy(h.magic, "n+1", 4);
  for (auto& p : h.pixdim) p = 1.0f;
  h.dim[0] = volumes > 1 ? 4 : 3;
  for (int i = 0; i < 3; ++i) h.dim[i + 1] = static_cast<std::int16_t>(size[i]);
  h.dim[4] = static_cast<std::int16_t>(volumes);
  for (int i = 5; i < 8; ++i) h.dim[i] = 1;
  const WordTypeInfo& t = InfoOf(written);
  h.datatype = t.datatype;
  h.bitpix = static_cast<std::int16_t>(8 * t.bytes);
  h.scl_slope = 1.0f;
  return h;
}

// qform's rotation, offset and qfac for the affine's 3x3 (columns = voxel steps).
void SetQuaternion(Nifti1Header& h, const std::array<std::array<double, 4>, 3>& A) {
  double R[3][3];
  for (int c = 0; c < 3; ++c) {
    // Dividing by the column length leaves pure rotation, since the voxel size goes to pixdim. A
    // zero column becomes the unit axis to avoid dividing by 0.
    const double len = std::sqrt(A[0][c] * A[0][c] + A[1][c] * A[1][c] + A[2][c] * A[2][c]);
    for (int r = 0; r < 3; ++r) R[r][c] = len > 0 ? A[r][c] / len : (r == c ? 1 : 0);
  }
  const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                     R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                     R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  // A quaternion can express a rotation but no mirroring. For a left-handed matrix the third
  // column is negated and qfac = -1 records it, so that readers negate it back. Example: diag(-1,
  // 1, 1) has det -1 and becomes diag(-1, 1, -1), a half turn about y.
  const double qfac = det < 0 ? -1.0 : 1.0;
  if (qfac < 0)
    for (int r = 0; r < 3; ++r) R[r][2] = -R[r][2];
  double a, b, c, d;
  // Each branch solves first for a component that is surely not small and divides by four times
  // it; for a true rotation s is at least 2. Example: diag(-1, -1, 1) has trace -1 and its largest
  // diagonal entry last, so s = 4 and (a, b, c, d) = (0, 0, 0, 1), a half turn about z.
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
  // The header has no field for a, and readers take the positive root. Negating all four
  // components leaves the rotation the same, so a negative a is dealt with by negating the other
  // three. The variable a keeps its sign, hence the fabs below.
  if (a < 0) b = -b, c = -c, d = -d;
  float q[3] = {static_cast<float>(b), static_cast<float>(c), static_cast<float>(d)};
  // Readers take a = sqrt(1 - b^2 - c^2 - d^2). For a half turn (a = 0) float rounding of b, c,
  // d leaves a of about 2e-4, a visible rotation: round the largest component outward instead.
  if (std::fabs(a) < 1e-3) {
    float* big = std::max({&q[0], &q[1], &q[2]},
                          [](float* x, float* y) { return std::fabs(*x) < std::fabs(*y); });
    // One step is often enough: two components of 0.70710677 have squares summing to about 3.4e-8
    // less than 1, and the next float up for one of them takes the sum past 1. An exact (0, 0, 1)
    // leaves the loop unchanged.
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

// Writes the same transform as sform and qform under one code, so that readers agree whichever
// they prefer, as long as the columns are perpendicular: a quaternion cannot hold shear. The qform
// takes its scale from pixdim[1..3], which must therefore be the column lengths of this same
// matrix.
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

// The stack in the subject coordinates that turn gives (rows, LPS): axes and origin alike.
StackGeometry Turned(const StackGeometry& g, const Turn3& turn) {
  const auto apply = [&](const Vec3& v) {
    Vec3 out{};
    for (int r = 0; r < 3; ++r) out[r] = turn[r][0] * v[0] + turn[r][1] * v[1] + turn[r][2] * v[2];
    return out;
  };
  StackGeometry out = g;
  for (Vec3& a : out.axis) a = apply(a);
  out.origin = apply(g.origin);
  return out;
}

// The animal's axes: kPatientToAnimal times the scanner's matrix, translation included.
std::array<std::array<double, 4>, 3> ToAnimalFrame(const std::array<std::array<double, 4>, 3>& A) {
  std::array<std::array<double, 4>, 3> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += kPatientToAnimal[r][k] * A[k][c];
  return out;
}

std::string Num(double v) {
  return FormatGeneral(v);
}

// Whether a header's 32-bit float holds v: finite and in range; nonZero values (sizes, a slope)
// also must not be so small that they read as 0.
bool FloatHolds(double v, bool nonZero = false) {
  // FLT_MIN is the smallest normal float, about 1.18e-38, so a nonZero value of 1e-40 is refused
  // although a subnormal float could approximate it. NaN and infinity fail in either mode.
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
    // In a transposed stack the in-plane axes have changed places, so column 0 takes its spacing
    // from extent 1 and column 1 from extent 0.
    const int e = c < 2 && g.transposed ? 1 - c : c;
    return "VisuCoreExtent " + Num(s.extent[static_cast<std::size_t>(e)]);
  }
  if (s.packages[static_cast<std::size_t>(p)].sliceCount >= 2)
    return "VisuCorePosition (the slice step of slice package " + IntToStr(p + 1) + ")";
  // With a single slice there is no step between positions to blame, so the source is told from
  // the value itself: an exact match names the thickness, anything else the slice distance.
  if (g.spacing[2] == s.frameThickness) return "VisuCoreFrameThickness " + Num(s.frameThickness);
  return "VisuCoreSlicePacksSliceDist " + Num(g.spacing[2]);
}

// Every float the header of package p's files carries, from its affine (times the scale).
std::string AffineProblem(const SeriesDescription& s, int p,
                          const std::array<std::array<double, 4>, 3>& A) {
  // No entry of a column is larger in magnitude than the column's length, so this one test covers
  // pixdim and the srow entries alike. The offsets below are likewise the fourth srow entries.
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

// A frame converted to float: every stored value times its slope plus its offset must be a
// float, which the extreme stored values decide.
std::string ConversionProblem(const SeriesDescription& s, int frame) {
  const double slope = s.SlopeOf(frame), offset = s.OffsetOf(frame);
  const std::string scale = "VisuCoreDataSlope " + Num(slope) + " and VisuCoreDataOffs " +
                            Num(offset) + " of frame " + IntToStr(frame);
  if (!FloatHolds(offset) || (slope != 0 && !FloatHolds(slope, true)))
    return "visu_pars: " + scale + " are not both 32-bit floats";
  for (const double stored : {InfoOf(s.wordType).lowest, InfoOf(s.wordType).highest}) {
    const double value = stored * slope + offset;
    if (!FloatHolds(value))
      return "visu_pars: " + scale + " turn the stored value " + Num(stored) + " into " +
             Num(value) + ", which a 32-bit float cannot hold";
  }
  return "";
}

// Extends the last piece when the new one follows it directly in the source and is treated alike:
// two 100-byte frames at offsets 0 and 100 become one 200-byte piece. Just the last piece is
// considered, since the order of pieces is the order of voxels in the output. Slope and offset
// matter for converted pieces alone, and there they must be exactly equal.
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

// The sizes a NIfTI-1 header holds in 16 bits: the volume count, and each axis of package p.
std::string Nifti1SizeProblem(const SeriesDescription& s, int p) {
  const std::string limit = " (" + IntToStr(kMaxHeaderDim) + ")";
  const int volumes = s.VolumeCount();
  if (volumes > kMaxHeaderDim)
    return "visu_pars: " + IntToStr(volumes) + " volumes are more than a NIfTI-1 header can count" +
           limit;
  const StackGeometry& g = s.geometry[static_cast<std::size_t>(p)];
  static const char* const kAxes[] = {" voxels wide", " voxels high", " slices deep"};
  for (int i = 0; i < 3; ++i)
    if (g.size[i] < 1 || g.size[i] > kMaxHeaderDim)
      return "visu_pars: slice package " + IntToStr(p + 1) + " is " + IntToStr(g.size[i]) +
             kAxes[i] + ", more than a NIfTI-1 header can hold" + limit;
  return "";
}

// The scale of a file's frames: one slope and offset shared by every frame (within the ratio
// test), which the header then carries; else the values are written as float32.
struct FileScale {
  bool shared = true;
  double slope = 1.0, offset = 0.0;
};

FileScale ScaleOf(const SeriesDescription& s, const std::vector<int>& frames) {
  FileScale scale;
  scale.slope = s.SlopeOf(frames[0]);
  scale.offset = s.OffsetOf(frames[0]);
  for (int fr : frames)
    scale.shared =
        scale.shared && Close(s.SlopeOf(fr), scale.slope) && Close(s.OffsetOf(fr), scale.offset);
  // A zero slope would read as "no scaling": write the values instead.
  if (scale.slope == 0) scale.shared = false;
  return scale;
}

// The header fields of a planned file (its geometry and scale worked out): shape, written type,
// scale, both transforms, descrip and the repetition time. Empty, or why a field cannot hold
// its value.
std::string FillNifti1Header(const SeriesDescription& s, const ConvertOptions& options,
                             const FileScale& scale, int volumes, NiftiFilePlan& file) {
  Nifti1Header& h = file.header;
  h = BaseHeader(s.geometry[static_cast<std::size_t>(file.package)].size, volumes,
                 scale.shared ? s.wordType : WordType::Float32, options.scaleX10);
  if (scale.shared) {
    h.scl_slope = static_cast<float>(scale.slope);
    h.scl_inter = static_cast<float>(scale.offset);
  }
  // Relabelled coordinates are no longer the scanner's: aligned to an anatomical frame.
  SetAffine(h, file.affine, file.animalFrame ? kNiftiXformAlignedAnat : kNiftiXformScannerAnat);
  if (file.animalFrame) {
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
    if (!FloatHolds(seconds, true))
      return CannotHold("VisuAcqRepetitionTime " + Num(s.repetitionTimes[0]), "pixdim[4]", seconds);
    h.pixdim[4] = static_cast<float>(seconds);
  }
  return "";
}

}  // namespace

std::string NiftiDescrip(bool scaledX10) {
  return std::string("palomir-convert ") + PALOMIR_VERSION + (scaledX10 ? "; voxel sizes x10" : "");
}

bool AnimalFrameApplies(const SeriesDescription& s, const ConvertOptions& options) {
  return options.animalAxes && s.usedSubjectType != "Biped";
}

// Size of the voxels as written, without the header. Converted values take 4 bytes each: 1000
// bytes of Int16 are 500 values and become 2000 bytes.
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
  const int perPackage = options.split ? volumes : 1;
  const int p = index / perPackage, f = index % perPackage;
  if (std::string problem = Nifti1SizeProblem(s, p); !problem.empty()) {
    result.message = std::move(problem);
    return result;
  }
  // Geometry. LPS to RAS: x and y change sign.
  const double scaleX10 = options.scaleX10 ? 10.0 : 1.0;
  StackGeometry g = s.geometry[p];
  // A pose given in place of the recorded one turns the subject's coordinates; the voxels stay.
  if (s.usedSubjectPosition != s.subjectPosition) {
    if (const auto turn = PoseTurn(s)) g = Turned(g, *turn);
  }
  std::array<std::array<double, 4>, 3> A{};
  for (int r = 0; r < 3; ++r) {
    const double flip = r < 2 ? -1.0 : 1.0;
    for (int c = 0; c < 3; ++c) A[r][c] = flip * g.axis[c][r] * scaleX10;
    A[r][3] = flip * g.origin[r] * scaleX10;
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
  // Scale: in the header when the frames share it, else in every value.
  const FileScale scale = ScaleOf(s, file.frames);
  if (scale.shared) {
    if (!FloatHolds(scale.slope, true)) {
      result.message = CannotHold("VisuCoreDataSlope", "scl_slope", scale.slope);
      return result;
    }
    if (!FloatHolds(scale.offset)) {
      result.message = CannotHold("VisuCoreDataOffs", "scl_inter", scale.offset);
      return result;
    }
  }
  for (int fr : file.frames) {
    PlanPiece piece;
    piece.sourceOffset = s.FrameOffset(fr);
    piece.sourceBytes = s.frameBytes;
    piece.toFloat = !scale.shared;
    if (piece.toFloat)
      if (std::string problem = ConversionProblem(s, fr); !problem.empty()) {
        result.message = std::move(problem);
        return result;
      }
    piece.slope = s.SlopeOf(fr);
    piece.offset = s.OffsetOf(fr);
    AddPiece(file.pieces, piece);
  }
  if (std::string problem = FillNifti1Header(s, options, scale, v1 - v0, file); !problem.empty()) {
    result.message = std::move(problem);
    return result;
  }
  result.file = std::move(file);
  return result;
}

int NiftiWithoutGeometryFileCount(const PlainLayout& layout, const ConvertOptions& options) {
  return options.split ? std::max(layout.dim[3], 1) : 1;
}

NiftiFileResult PlanNiftiWithoutGeometryFile(const PlainLayout& layout,
                                             const ConvertOptions& options, int f) {
  NiftiFileResult result;
  for (int d : layout.dim)
    if (d < 1 || d > kMaxHeaderDim) {
      result.message = "the image size " + IntToStr(d) + " is not 1 to " + IntToStr(kMaxHeaderDim);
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
  // No orientation: voxel sizes only, qform_code and sform_code 0 (unknown).
  Nifti1Header& h = file.header;
  h = BaseHeader({layout.dim[0], layout.dim[1], layout.dim[2]}, volumes, layout.type,
                 options.scaleX10);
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

}  // namespace palomir
