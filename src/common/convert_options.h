#pragma once
#include <string>

namespace palomir {

// The eight subject positions ParaVision records as VisuSubjectPosition, ' ' between them.
inline constexpr const char* kSubjectPositions =
    "Head_Supine Head_Prone Head_Left Head_Right Foot_Supine Foot_Prone Foot_Left Foot_Right";
// The subject types it records as VisuSubjectType.
inline constexpr const char* kSubjectTypes = "Biped Quadruped Phantom Other OtherAnimal";

// What the user chose for a run, the same for every front end and every layer that reads it:
// the command line's table and the window's check boxes fill it, and it goes down unchanged to
// the Bruker reading and the writers. The format is not among them: the output chosen beside it
// says that (see conversion/formats.h).
struct ConvertOptions {
  bool split = false;     // "Convert 4D to 3D": one numbered file per volume
  bool scaleX10 = false;  // voxel sizes (and the NIfTI affine) times 10
  // NIfTI-1 world axes relabelled to a quadruped's own (x right, y rostral, z dorsal) instead
  // of ParaVision's patient frame; the command line's --orient animal.
  bool animalAxes = false;
  // EPI acquisitions (acqp BLIP_EPI) read as big-endian whatever reco says: old scanner
  // software wrote them so.
  bool epiBigEndian = false;
  // The pose to write the geometry for in place of the recorded VisuSubjectPosition and
  // VisuSubjectType (--position, --subject-type, or a BIDS map's pose rule); "" keeps it.
  std::string position{};
  std::string subjectType{};
};

}  // namespace palomir
