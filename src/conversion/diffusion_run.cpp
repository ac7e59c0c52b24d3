// The run's part of the diffusion tables: method is read through the Bruker input, and the
// values found go to the Analyze tables writer.
#include "analyze/diffusion_tables.h"
#include "bruker/diffusion_params.h"
#include "common/paths.h"

namespace palomir {

std::vector<AnalyzeTable> ReadMethodDiffusionTables(WindowServices& ws,
                                                    const std::string& methodPath,
                                                    ParamFile& file) {
  std::vector<AnalyzeTable> tables;
  if (methodPath.empty()) return tables;
  // The method phase of the run usually left method open: its bytes are read again from the
  // start rather than from the disk.
  if (file.IsOpen() && file.path() == methodPath) {
    file.SetPosition(0);
  } else {
    file.Close();
    file.Open(methodPath);
  }
  TValueTable table{};
  ReadDiffusionTables(ws, file, table, [&](const DiffusionTableFound& t) {
    if (auto text = ValueTableText(table, t.count, t.columns))
      tables.push_back({t.extension, std::move(*text)});
  });
  return tables;
}

}  // namespace palomir
