#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bruker/jcamp.h"
#include "common/convert_options.h"
#include "common/word_type.h"

namespace palomir {

using Vec3 = std::array<double, 3>;

// The rows of one frame's VisuCoreOrientation (values 0-2, 3-5, 6-8): r0 along the stored
// rows (axis i), r1 along the columns (axis j), r2 the slice normal.
struct Orientation {
  Vec3 r0{}, r1{}, r2{};
};

// One entry of VisuFGOrderDesc: (count, <FG_xxx>, <comment>, depStart, depCount).
struct FrameGroup {
  std::string kind;  // "FG_SLICE", "FG_ECHO", ...
  std::string comment;
  int count = 1;
  int depStart = 0;
  int depCount = 0;
};

// Slices firstSlice .. firstSlice + sliceCount - 1 (FG_SLICE indices) of one stack.
struct SlicePackage {
  int firstSlice = 0;
  int sliceCount = 1;
};

// Where the stored voxels of one package lie, in the subject's coordinates as ParaVision gives
// them (LPS, mm): the centre of stored voxel (i, j, k) is origin + i*axis[0] + j*axis[1] +
// k*axis[2]. k counts the package's slices in FG_SLICE order (2D) or the stored planes (3D).
struct StackGeometry {
  std::array<int, 3> size{};        // voxels along i, j, k
  std::array<double, 3> spacing{};  // mm between voxel centres along i, j, k
  std::array<Vec3, 3> axis{};       // one voxel step along i, j, k
  Vec3 origin{};                    // centre of stored voxel (0, 0, 0)
  bool transposed = false;          // extents swapped against frame 0's (mixed transposition)
};

// A descriptive value (one that only says something about the series, such as its echo time)
// that does not read as the kind asked for. It is left out, never a stop, and the run names it
// in one notice.
struct LeftOutValue {
  std::string key;       // "VisuAcqEchoTime"
  std::string text;      // the value as written
  std::string expected;  // "a number list", "a number", "one word or string"
};

// The record of a present key of file whose value did not read as expected.
LeftOutValue LeftOutOf(const JcampFile& file, std::string_view key, const std::string& expected);

// One reconstruction (pdata/N) as its visu_pars describes it, checked against method and the
// size of 2dseq. Format-neutral: the writers take it as it is.
struct SeriesDescription {
  int coreDim = 2;                   // VisuCoreDim: a frame is a slice (2) or a volume (3)
  std::array<int, 3> size{1, 1, 1};  // VisuCoreSize (third 1 in 2D), as frame 0 is stored
  std::array<double, 3> extent{};    // VisuCoreExtent, mm (third 0 in 2D)
  WordType wordType = WordType::Int16;
  bool bigEndian = false;                // VisuCoreByteOrder
  int frameCount = 1;                    // VisuCoreFrameCount
  std::uint64_t frameBytes = 0;          // bytes of one stored frame
  std::vector<FrameGroup> frameGroups;   // innermost (fastest) first
  int sliceGroup = -1;                   // index of FG_SLICE in frameGroups; -1 when none
  int sliceCount = 1;                    // FG_SLICE count (2D); 1 otherwise
  std::vector<double> slope, offset;     // one for every frame, or one per frame (SlopeOf)
  std::vector<Orientation> orientation;  // per slice
  std::vector<Vec3> position;            // per slice: centre of its first voxel (LPS, mm)
  std::vector<int> transposition;        // per slice; empty when visu_pars has none
  bool diskReverse = false;              // VisuCoreDiskSliceOrder disk_reverse_slice_order
  double frameThickness = 0;             // VisuCoreFrameThickness, mm (0 when absent)
  std::vector<SlicePackage> packages;    // 3D: one package holding slice 0
  std::vector<StackGeometry> geometry;   // per package
  std::string subjectType;               // VisuSubjectType ("" when absent)
  std::string subjectPosition;           // VisuSubjectPosition
  std::string usedSubjectType;           // the type written for: recorded, or UsePose's
  std::string usedSubjectPosition;       // the same for the position (geometry stays recorded)
  std::vector<double> echoTimes;         // VisuAcqEchoTime, ms
  std::vector<double> repetitionTimes;   // VisuAcqRepetitionTime, ms
  std::vector<double> inversionTimes;    // VisuAcqInversionTime, ms
  // What kind of acquisition it was, for whatever places a series by it.
  bool epi = false;              // VisuAcqIsEpiSequence Yes
  std::string echoSequenceType;  // VisuAcqEchoSequenceType: SpinEcho, GradientEcho, Both or ""
  int diffusionExperiments = 0;  // the b-values of method's PVM_DwEffBval (0 without method)
  // FAIR perfusion: method's PVM_FairMode ("" for another method) and PVM_FairInvSlabThick (mm,
  // 0 when absent), and for each index of the FG_IRMODE group its element's comment
  // (VisuFGElemComment: "Selective Inversion", "Non-selective Inversion").
  std::string fairMode;
  double fairSlabThickness = 0;
  std::vector<std::string> inversionModes;
  std::vector<LeftOutValue> leftOut;  // descriptive values above that did not read
  // The files themselves, for whatever else a writer or sidecar needs.
  std::shared_ptr<const JcampFile> visuPars;
  std::shared_ptr<const JcampFile> method;  // may be null

  // Volumes: the product of every group but FG_SLICE (dim 4 of an output file).
  int VolumeCount() const { return frameCount / sliceCount; }
  // A frame's intensity scale: physical = stored * slope + offset.
  double SlopeOf(int frame) const { return slope.size() == 1 ? slope[0] : slope[frame]; }
  double OffsetOf(int frame) const { return offset.size() == 1 ? offset[0] : offset[frame]; }
  int SliceOfFrame(int frame) const;
  // The index of a frame inside frame group `group` (an index into frameGroups); 0 when there
  // is no such group.
  int GroupIndexOfFrame(int group, int frame) const;
  int FrameOf(int slice, int volume) const;
  // The frames of one volume of a package, in the order an output file holds them: the
  // package's slices in FG_SLICE order (2D), or the volume's one frame (3D).
  std::vector<int> PackageVolumeFrames(int package, int volume) const;
  // Byte offset of a frame in 2dseq.
  std::uint64_t FrameOffset(int frame) const { return frameBytes * static_cast<unsigned>(frame); }
};

// One intensity array of visu_pars as every reader here takes it: VisuCoreDataSlope (fallback
// 1) or VisuCoreDataOffs (fallback 0). Absent, the fallback stands for every frame; one value
// stands for every frame; otherwise there is one value a frame. With frameCount 0 (not known)
// the values count as one a frame whatever their number. problem, when not empty, names what
// keeps the array from giving every frame a finite value; a value that is not a number throws
// JcampError.
struct FrameValues {
  // One for every frame (the fallback when absent), else as the array gives them: one per frame.
  // Never more than the file holds, whatever frame count it claims.
  std::vector<double> values;
  std::string problem;
};
FrameValues ReadFrameValues(const JcampFile& visu, const char* key, double fallback,
                            int frameCount);

// A description, or the message that stops the run (naming the parameter at fault).
struct SeriesLoad {
  std::optional<SeriesDescription> series;
  std::string message;
};

// Builds and checks the description. method may be null; seqBytes is the size of 2dseq.
SeriesLoad DescribeSeries(std::shared_ptr<const JcampFile> visuPars,
                          std::shared_ptr<const JcampFile> method, std::uint64_t seqBytes);

// One of the eight subject positions (kSubjectPositions).
bool IsSubjectPosition(std::string_view position);

// The turn (rows, LPS) that takes the subject coordinates of a scan recorded in pose `recorded`
// to those it would have had recorded in pose `used`: the magnet's frame is the same, only the
// subject lies differently in it. Identity when the two are equal; nullopt when either is not
// one of the eight positions.
using Turn3 = std::array<Vec3, 3>;
std::optional<Turn3> PoseTurn(std::string_view recorded, std::string_view used);
// The series' own turn, from its recorded to its used position.
std::optional<Turn3> PoseTurn(const SeriesDescription& series);

// Gives the series the pose a run asks for (an empty text keeps the recorded value): the
// message that stops the run when the geometry cannot follow (a recorded position that is
// not one of the eight), else "".
std::string UsePose(SeriesDescription& series, const std::string& position,
                    const std::string& subjectType);

// Reads visu_pars, method (when methodPath is not empty and the file exists) and the size of
// 2dseq, then describes. A malformed parameter file is a message; a file that exists but
// cannot be read, and a 2dseq that is not a regular file, throw FileError.
SeriesLoad LoadSeries(const std::string& visuParsPath, const std::string& methodPath,
                      const std::string& seqPath);

}  // namespace palomir
