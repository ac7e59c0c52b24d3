/*
 * Builds BIDS file names and session paths from a set of entity values. Each value is stored at
 * its key's index in kBidsEntities, so the text comes out in that table's order whatever the order
 * of the Set calls. The file name adds suffix and extension to that text, and the session path
 * puts the datatype folder in front.
 */
#include "bids/bids_names.h"

#include <stdexcept>
#include <utility>

namespace palomir {

namespace {

std::size_t PlaceOf(std::string_view key) {
  for (std::size_t i = 0; i < kBidsEntities.size(); ++i)
    if (kBidsEntities[i].key == key) return i;
  throw std::invalid_argument("no BIDS entity " + std::string(key));
}

}  // namespace

BidsEntities& BidsEntities::Set(std::string_view key, std::string value) {
  values_[PlaceOf(key)] = std::move(value);
  return *this;
}

BidsEntities& BidsEntities::Set(std::string_view key, int index) {
  return Set(key, std::to_string(index));
}

std::string BidsEntities::Text() const {
  std::string text;
  for (std::size_t i = 0; i < kBidsEntities.size(); ++i) {
    // Skips entities never set; one set to an empty value still writes its key and hyphen, as in
    // "acq-".
    if (!values_[i]) continue;
    if (!text.empty()) text += '_';
    text.append(kBidsEntities[i].key).append("-").append(*values_[i]);
  }
  return text;
}

std::string BidsFileName(const BidsEntities& entities, std::string_view suffix,
                         std::string_view extension) {
  std::string name = entities.Text();
  // Without entities the name starts at the suffix, with no leading underscore: "T2w.nii.gz".
  if (!name.empty()) name += '_';
  return name.append(suffix).append(extension);
}

std::string BidsSessionPath(std::string_view datatype, const BidsEntities& entities,
                            std::string_view suffix, std::string_view extension) {
  return std::string(datatype) + "/" + BidsFileName(entities, suffix, extension);
}

}  // namespace palomir
