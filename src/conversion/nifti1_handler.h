#pragma once
#include <string>
#include <utility>

#include "conversion/formats.h"

namespace palomir {

// NIfTI-1 files, compressed or not: the plan of the run (from visu_pars, else from the Analyze
// reading), their names and their claim to a name. Each form is its own handler of this class
// (nifti1_format.cpp, nifti1_gz_format.cpp).
class Nifti1Handler final : public FormatHandler {
 public:
  Nifti1Handler(bool compressed, std::string chooserFilter)
      : compressed_(compressed), chooserFilter_(std::move(chooserFilter)) {}
  bool Claims(const std::string& fileName) const override;
  std::string Extension() const override;
  std::string Stem(const std::string& name, NameSource source) const override;
  std::string ChooserFilter() const override { return chooserFilter_; }
  bool HasOrientation() const override { return true; }
  // A described series needs only its description.
  bool NeedsStoredLayout(bool described) const override { return !described; }
  Namer Names() const override;
  SeriesResult<OutputPlan> Plan(RunSeries& series, const OutputChoice& output) const override;

 private:
  bool compressed_;
  std::string chooserFilter_;
};

}  // namespace palomir
