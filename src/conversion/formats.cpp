#include "conversion/formats.h"

#include <array>

#include "common/paths.h"

namespace palomir {

namespace {

// The formats in the order a save chooser lists them. The first is the default, which takes
// every name that no other claims.
const std::array<const FormatHandler*, 3>& Table() {
  static const std::array<const FormatHandler*, 3> formats = {&AnalyzeFormat(), &Nifti1Format(),
                                                              &Nifti1GzFormat()};
  return formats;
}

}  // namespace

OutputChoice ChooseOutput(const std::string& name, NameSource source) {
  const std::string file = FileNamePart(name);
  const FormatHandler* format = Table().front();
  for (const FormatHandler* f : Table())
    if (f->Claims(file)) {
      format = f;
      break;
    }
  return format->Output(format->Stem(name, source));
}

std::vector<const FormatHandler*> OutputFormats() {
  return {Table().begin(), Table().end()};
}

}  // namespace palomir
