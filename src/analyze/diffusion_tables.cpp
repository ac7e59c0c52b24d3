#include "analyze/diffusion_tables.h"

#include <cstdint>

#include "common/fileio.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/window_services.h"

namespace palomir {

namespace {

// The tables hold at most this many b-values or directions (3 x 256 fill the value table).
constexpr int kMaxDirections = 256;

}  // namespace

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

bool WriteDiffusionTables(WindowServices& ws, const std::string& StudyFolder, ParamFile& file,
                          TValueTable& table, const std::string& CurrentImageName,
                          OutputSet* outputs) {
  const std::string methodPath = FindStudyFile(ws, StudyFolder, "method", false);
  if (methodPath.empty()) return true;
  file.Close();
  file.Open(methodPath);
  if (!IsTitleLine(ReadParamLine(file))) return true;

  // A table refused for an existing file: its message, the other table still tried, the
  // images kept; the run then reports failure.
  bool allWritten = true;
  const auto write = [&](const std::string& ext, int count, int columns) {
    const std::string name = ReplaceExtension(CurrentImageName, ext);
    if (!WriteValueTable(ws, table, name, count, columns, outputs) && NameTaken(name))
      allWritten = false;
  };
  while (!file.AtEnd()) {
    bool isKey;  // keys only on lines that begin with "##", never on values
    std::string line = ReadParamLine(file, isKey);
    if (isKey && StartsWith(line, "PVM_DWEFFBVAL")) {
      ValueAfterEquals(line);
      isKey = false;
      const int n = ParseInt3(ws, line).A;
      if (n >= 2 && n <= kMaxDirections && ReadNumberList(file, table, n)) {
        for (int i = 1; i <= n; ++i)
          table[static_cast<std::size_t>(i)] = RoundHalfEven(table[static_cast<std::size_t>(i)]);
        write(".bval", n, 1);
      }
    }
    if (isKey && StartsWith(line, "PVM_DWGRADVEC")) {
      ValueAfterEquals(line);
      const Int3 size = ParseInt3(ws, line);
      const int n = size.A;
      const int m = size.B;
      if (n > kMaxDirections) {
        ws.ShowMessage("Error: only able to extract " + IntToStr(kMaxDirections) +
                       " or fewer DTI directions");
      } else if (n >= 2 && m == 3 && ReadNumberList(file, table, n * 3)) {
        NegateValueColumn(table, n, 3, 1);
        write(".bvec", n, 3);
      }
    }
  }
  return allWritten;
}

}  // namespace palomir
