/*
 * Decides from the presence of reco and visu_pars how a reconstruction can be read, reco taking
 * precedence, and words the texts for one that cannot convert at all or not to Analyze.
 */
#include "bruker/image_source.h"

namespace palomir {

ImageSource ImageSourceOf(bool hasReco, bool hasVisuPars) {
  if (hasReco) return ImageSource::StoredLayout;
  return hasVisuPars ? ImageSource::Description : ImageSource::None;
}

std::string NothingConvertsNote(ImageSource source) {
  return source == ImageSource::None ? "no reco or visu_pars" : "";
}

std::string StoredLayoutMissingMessage(const std::string& recoFolder) {
  return "Travic Error: The reconstruction in " + recoFolder +
         " has no reco file, which Analyze output is read by; Palomir converts it to NIfTI-1 "
         "from its visu_pars: choose a .nii or .nii.gz output.";
}

}  // namespace palomir
