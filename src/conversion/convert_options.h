#pragma once

namespace palomir {

// What the user chose for a run, the same for every front end. The format is not among them:
// it follows the output name (see formats.h).
struct ConvertOptions {
  bool split = false;     // "Convert 4D to 3D": one numbered file per volume
  bool scaleX10 = false;  // voxel sizes (and the NIfTI affine) times 10
  // NIfTI-1 world axes relabelled to a quadruped's own (x right, y rostral, z dorsal) instead
  // of ParaVision's patient frame; the command line's --orient animal.
  bool animalAxes = false;
};

}  // namespace palomir
