#pragma once
#include <string>

#include "conversion/formats.h"

namespace palomir {

// What NIfTI-1 files, compressed or not, share: the plan of the run (from visu_pars, else from
// the Analyze reading), their names and their claim to a name. Each form is its own handler
// (nifti1_format.cpp, nifti1_gz_format.cpp) with its extension and chooser filter.
class Nifti1Handler : public FormatHandler {
 public:
  std::string Stem(const std::string& name, NameSource source) const override;
  bool HasOrientation() const override { return true; }
  // A described series needs only its description.
  bool NeedsStoredLayout(bool described) const override { return !described; }
  Namer Names() const override;
  SeriesResult<OutputPlan> Plan(RunSeries& series, const OutputChoice& output) const override;

 protected:
  virtual bool Compressed() const = 0;
};

}  // namespace palomir
