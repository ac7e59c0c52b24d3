#pragma once
#include <string>

namespace palomir {

// What a reconstruction's image can be read by, from the files its folder holds. This one rule
// tells the study listing and a conversion alike what converts.
enum class ImageSource {
  StoredLayout,  // reco (with acqp): every format; a visu_pars beside it is read as well
  Description,   // visu_pars and no reco (a computed map): only the formats that take the
                 // geometry, sizes, type and scale from visu_pars (NIfTI-1, and so BIDS)
  None,          // neither: nothing converts it
};

ImageSource ImageSourceOf(bool hasReco, bool hasVisuPars);

// Why a reconstruction with this source converts to no format at all: "" unless None.
std::string NothingConvertsNote(ImageSource source);

// The message of a format that needs reco (Analyze) refusing a reconstruction folder that has
// none; it says which output does convert it.
std::string StoredLayoutMissingMessage(const std::string& recoFolder);

}  // namespace palomir
