#pragma once
#include <optional>
#include <string>

#include "nifti/nifti_plan.h"
#include "series/series.h"

namespace palomir {

// FSL's diffusion tables of one NIfTI file: .bval one row of b-values (s/mm^2), .bvec three
// rows of unit vectors in the file's voxel axes, one column per dim-4 volume, each text ending
// in a newline.
struct FslTables {
  std::string bval;
  std::string bvec;
};

// tables is empty for a series that is not a diffusion scan (method without PVM_DwGradVec and
// PVM_DwEffBval; reason empty too) and for one whose tables cannot be tied to the file's
// volumes (reason says why, e.g. to be shown as a warning; the image itself is fine).
struct FslTablesResult {
  std::optional<FslTables> tables;
  std::string reason;
};

// Vectors: row n of method's PVM_DwGradVec (read, phase, slice), turned into the subject frame
// by the package's PVM_SPackArrGradOrient G (d = G^T g / |g|), to RAS (x and y negated), into
// the file's axes (v = Q^T d, Q the affine's 3x3 with unit columns), then v_x negated when
// det(Q) > 0, as FSL reads vectors in a radiological voxel frame. Rows with |g| < 1e-6 give
// (0, 0, 0). b-values from PVM_DwEffBval. Volumes map to experiments through the frame group
// FG_DIFFUSION (FG_MOVIE with comment "diffusion" before ParaVision 6).
FslTablesResult FslDiffusionTables(const SeriesDescription& series, const NiftiFilePlan& file);

}  // namespace palomir
