#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "nifti/nifti1.h"
#include "series/series.h"

namespace palomir {

// The run's options (common/convert_options.h): split gives one 3D file per dim-4 volume,
// scaleX10 the whole affine (voxel sizes and translation) times 10, animalAxes the animal's
// axes where they apply (below).

// ParaVision gives a rodent's geometry in a human's patient frame (prone, head first: ventral
// is "anterior", the nose "superior"). Rodent atlases want the animal's own RAS: x to its
// right, y rostral, z dorsal. That is one fixed proper turn of the patient RAS (det +1): the
// patient frame already holds the subject's position, so no pose enters it.
inline constexpr std::array<std::array<double, 3>, 3> kPatientToAnimal = {
    {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

// Whether the files of a series are relabelled: asked for, and the subject not a Biped (an
// absent or any other VisuSubjectType counts as the animal the user says it is).
bool AnimalFrameApplies(const SeriesDescription& series, const ConvertOptions& options);

// One run of output bytes: a byte copy of 2dseq, or stored values turned into float32
// (stored * slope + offset) in the output byte order.
struct PlanPiece {
  std::uint64_t sourceOffset = 0;
  std::uint64_t sourceBytes = 0;
  bool toFloat = false;
  double slope = 1.0;
  double offset = 0.0;
};

// One output file: its header and where its voxels come from, in output order.
struct NiftiFilePlan {
  int package = 0;        // slice package (0-based) of the file
  int volume = -1;        // with split, the dim-4 volume the file holds; -1 otherwise
  Nifti1Header header{};  // host byte order; written in the stored byte order
  bool bigEndian = false;
  WordType storedType = WordType::Int16;  // what the pieces read
  // The voxel-to-world matrix written in sform and qform (RAS, mm, rows srow_x..z).
  std::array<std::array<double, 4>, 3> affine{};
  // affine is kPatientToAnimal times the scanner's matrix (codes 2, not 1).
  bool animalFrame = false;
  std::vector<int> frames;  // 2dseq frames in output order (empty without a description)
  std::vector<PlanPiece> pieces;
  std::uint64_t DataBytes() const;
  std::uint64_t FileBytes() const { return VoxOffset() + DataBytes(); }
  std::uint64_t VoxOffset() const { return static_cast<std::uint64_t>(header.vox_offset); }
};

// The files one reconstruction writes, planned one at a time so that a run of many files holds
// one: how many there are (packages outermost, then volumes with split), and file index of
// them, or the message that stops the run. A file's geometry and scale are worked out here;
// the sizes a NIfTI-1 header can count and its fields are filled apart.
struct NiftiFileResult {
  std::optional<NiftiFilePlan> file;
  std::string message;
};
int NiftiFileCount(const SeriesDescription& series, const ConvertOptions& options);
NiftiFileResult PlanNiftiFile(const SeriesDescription& series, const ConvertOptions& options,
                              int index);

// A series without visu_pars: the sizes and voxel sizes (true mm) that the Analyze path works
// out, voxels stored contiguously from dataOffset. No orientation is known: qform_code and
// sform_code 0, and the files are plain byte copies.
struct PlainLayout {
  std::array<int, 4> dim{1, 1, 1, 1};        // x, y, slices, volumes
  std::array<double, 3> voxelSize{1, 1, 1};  // mm
  WordType type = WordType::Int16;
  bool bigEndian = false;
  std::uint64_t dataOffset = 0;
};
// The files of such a series (one per volume with split, else one), and file f of them.
int NiftiWithoutGeometryFileCount(const PlainLayout& layout, const ConvertOptions& options);
NiftiFileResult PlanNiftiWithoutGeometryFile(const PlainLayout& layout,
                                             const ConvertOptions& options, int f);

// "palomir-convert <version>", as descrip carries it; "; voxel sizes x10" after it when the affine
// is ten times the true millimetres, so a reader of the header alone can tell.
std::string NiftiDescrip(bool scaledX10 = false);

}  // namespace palomir
