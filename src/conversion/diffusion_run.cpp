// The run's part of the diffusion tables: method is read through the Bruker input, and the
// values found go to the Analyze tables writer.
#include "analyze/diffusion_tables.h"
#include "bruker/diffusion_params.h"
#include "common/paths.h"

namespace palomir {

bool WriteMethodDiffusionTables(WindowServices& ws, const std::string& methodPath, ParamFile& file,
                                TValueTable& table, const std::string& CurrentImageName,
                                OutputSet* outputs) {
  if (methodPath.empty()) return true;
  // The method phase of the run usually left method open: its bytes are read again from the
  // start rather than from the disk.
  if (file.IsOpen() && file.path() == methodPath) {
    file.SetPosition(0);
  } else {
    file.Close();
    file.Open(methodPath);
  }

  // A table refused for an existing file: its message, the other table still tried, the
  // images kept; the run then reports failure.
  bool allWritten = true;
  ReadDiffusionTables(ws, file, table, [&](const DiffusionTableFound& t) {
    const std::string name = ReplaceExtension(CurrentImageName, t.extension);
    if (!WriteValueTable(ws, table, name, t.count, t.columns, outputs) && NameTaken(name))
      allWritten = false;
  });
  return allWritten;
}

}  // namespace palomir
