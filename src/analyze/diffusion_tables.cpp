#include "analyze/diffusion_tables.h"

#include <cstdint>

#include "common/fileio.h"
#include "common/numbers.h"
#include "common/window_services.h"

namespace palomir {

bool WriteValueTable(WindowServices& ws, const TValueTable& table, const std::string& FileName,
                     int Count, int Columns, OutputSet* outputs) {
  if (Columns < 1 || Count < 1 ||
      std::int64_t{Count} * std::int64_t{Columns} > std::int64_t{kValueTableSize})
    return false;
  const std::string exists = "Error: file exists named " + FileName;
  if (NameTaken(FileName)) {
    ws.ShowMessage(exists);
    return false;
  }
  std::string text;
  for (int r = 1; r <= Columns; ++r) {
    for (int k = 0; k < Count; ++k) {
      text += FormatGeneral(table[static_cast<std::size_t>(r + k * Columns)]);
      text += ' ';
    }
    text += "\r\n";
  }
  SafeOutFile out(FileName);
  out.Write(text);
  try {
    OutputSet single;
    (outputs ? *outputs : single).CommitGroup({{&out, OutputKind::Table}});
  } catch (const NameTakenError&) {  // made in the meantime: kept as it is
    ws.ShowMessage(exists);
    return false;
  }
  return true;
}

bool NegateValueColumn(TValueTable& table, int Count, int Stride, int Start) {
  // Start < 1 would reach before position 1 of the table.
  if (Stride < 1 || Count < 1 ||
      std::int64_t{Count} * std::int64_t{Stride} > std::int64_t{kValueTableSize} ||
      Start > Stride || Start < 1)
    return false;
  for (int k = 0; k < Count; ++k) {
    double& value = table[static_cast<std::size_t>(Start + k * Stride)];
    value = -value;
  }
  return true;
}

}  // namespace palomir
