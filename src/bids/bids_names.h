#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace palomir {

// BIDS file names: the entities a file has, each as key-value, in the one order BIDS gives them,
// then the suffix and the extension ("sub-rat01_ses-a_acq-fast_run-2_T2w.nii.gz").

// Whether an entity's value is a label (letters and digits) or an index (a number).
enum class BidsValueKind { Label, Index };

struct BidsEntity {
  std::string_view name;  // as the BIDS schema calls it: "acquisition"
  std::string_view key;   // as it stands in a file name: "acq"
  BidsValueKind kind;
};

// Every entity, in the order they stand in a file name (the schema's rules/entities.yaml). Most
// are never written here; they are listed so that any one set lands in its place.
inline constexpr std::array<BidsEntity, 33> kBidsEntities = {{
    {"subject", "sub", BidsValueKind::Label},
    {"template", "tpl", BidsValueKind::Label},
    {"session", "ses", BidsValueKind::Label},
    {"cohort", "cohort", BidsValueKind::Label},
    {"sample", "sample", BidsValueKind::Label},
    {"task", "task", BidsValueKind::Label},
    {"tracksys", "tracksys", BidsValueKind::Label},
    {"acquisition", "acq", BidsValueKind::Label},
    {"ceagent", "ce", BidsValueKind::Label},
    {"tracer", "trc", BidsValueKind::Label},
    {"stain", "stain", BidsValueKind::Label},
    {"reconstruction", "rec", BidsValueKind::Label},
    {"direction", "dir", BidsValueKind::Label},
    {"run", "run", BidsValueKind::Index},
    {"modality", "mod", BidsValueKind::Label},
    {"echo", "echo", BidsValueKind::Index},
    {"flip", "flip", BidsValueKind::Index},
    {"inversion", "inv", BidsValueKind::Index},
    {"mtransfer", "mt", BidsValueKind::Label},
    {"part", "part", BidsValueKind::Label},
    {"processing", "proc", BidsValueKind::Label},
    {"hemisphere", "hemi", BidsValueKind::Label},
    {"space", "space", BidsValueKind::Label},
    {"split", "split", BidsValueKind::Index},
    {"recording", "recording", BidsValueKind::Label},
    {"chunk", "chunk", BidsValueKind::Index},
    {"atlas", "atlas", BidsValueKind::Label},
    {"segmentation", "seg", BidsValueKind::Label},
    {"scale", "scale", BidsValueKind::Label},
    {"resolution", "res", BidsValueKind::Label},
    {"density", "den", BidsValueKind::Label},
    {"label", "label", BidsValueKind::Label},
    {"description", "desc", BidsValueKind::Label},
}};

// The entities of one file: a value for some keys of kBidsEntities, none for the others.
class BidsEntities {
 public:
  // Gives key its value; a key not in kBidsEntities is a mistake of the caller
  // (std::invalid_argument). The value is written as it is, even empty.
  BidsEntities& Set(std::string_view key, std::string value);
  BidsEntities& Set(std::string_view key, int index);

  // Every entity with a value, as key-value, in kBidsEntities' order, joined by "_".
  std::string Text() const;

 private:
  std::array<std::optional<std::string>, kBidsEntities.size()> values_;
};

// The extensions of the files this program writes into a dataset.
inline constexpr std::string_view kBidsImageExtension = ".nii.gz";
inline constexpr std::string_view kBidsSidecarExtension = ".json";
inline constexpr std::string_view kBidsBvalExtension = ".bval";
inline constexpr std::string_view kBidsBvecExtension = ".bvec";
inline constexpr std::string_view kBidsAslContextExtension = ".tsv";

// The name of a file: its entities, "_" + suffix, then the extension.
std::string BidsFileName(const BidsEntities& entities, std::string_view suffix,
                         std::string_view extension);

// Where the file goes in its session folder: "<datatype>/" + BidsFileName. Every file of one
// placement (the image and each file beside it) is this with the same datatype, entities and
// suffix, and its own extension.
std::string BidsSessionPath(std::string_view datatype, const BidsEntities& entities,
                            std::string_view suffix, std::string_view extension);

}  // namespace palomir
