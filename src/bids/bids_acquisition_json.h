#pragma once
// The JSON side of the acquisition keys, apart from bids_acquisition.h: the JSON library is the
// engine's own, and the front ends that include the BIDS headers do not see it.
#include <nlohmann/json.hpp>

#include "bids/bids_acquisition.h"

namespace palomir {

// The keys into a sidecar, in BIDS's order of them, before the first of our own keys.
void PutBidsAcquisitionKeys(nlohmann::ordered_json& sidecar, const BidsAcquisitionKeys& keys);

}  // namespace palomir
