#include "bruker/diffusion_params.h"

#include <cstddef>
#include <string>

#include "common/numbers.h"
#include "common/window_services.h"

namespace palomir {

namespace {

// A value of key that is not a number ends the series, naming the parameter: the tables are
// read before anything is written.
bool ReadTableValues(ParamFile& file, TValueTable& table, int count, const char* key) {
  try {
    return ReadNumberList(file, table, count);
  } catch (const InputError&) {
    throw;
  } catch (const FileError&) {
    throw;
  } catch (const RunError& e) {
    throw InputError(std::string(key) + ": " + e.what());
  }
}

}  // namespace

void ReadDiffusionTables(WindowServices& ws, ParamFile& file, TValueTable& table,
                         const std::function<void(const DiffusionTableFound&)>& found) {
  if (!IsTitleLine(ReadParamLine(file))) return;
  while (!file.AtEnd()) {
    bool isKey;  // keys only on lines that begin with "##", never on values
    std::string line = ReadParamLine(file, isKey);
    if (isKey && StartsWith(line, "PVM_DWEFFBVAL")) {
      ValueAfterEquals(line);
      isKey = false;
      const int n = ParseInt3(ws, line).A;
      if (n >= 2 && n <= kMaxDiffusionDirections &&
          ReadTableValues(file, table, n, "PVM_DwEffBval")) {
        for (int i = 1; i <= n; ++i)
          table[static_cast<std::size_t>(i)] = RoundHalfEven(table[static_cast<std::size_t>(i)]);
        found({".bval", n, 1});
      }
    }
    if (isKey && StartsWith(line, "PVM_DWGRADVEC")) {
      ValueAfterEquals(line);
      const Int3 size = ParseInt3(ws, line);
      const int n = size.A;
      const int m = size.B;
      if (n > kMaxDiffusionDirections) {
        ws.ShowMessage("Error: only able to extract " + IntToStr(kMaxDiffusionDirections) +
                       " or fewer DTI directions");
      } else if (n >= 2 && m == 3 && ReadTableValues(file, table, n * 3, "PVM_DwGradVec")) {
        // The scanner's first axis points the other way from the tables' convention.
        for (int k = 0; k < n; ++k) {
          double& x = table[static_cast<std::size_t>(1 + 3 * k)];
          x = -x;
        }
        found({".bvec", n, 3});
      }
    }
  }
}

}  // namespace palomir
