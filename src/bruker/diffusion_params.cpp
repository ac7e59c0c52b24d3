#include "bruker/diffusion_params.h"

#include <cstddef>

#include "common/numbers.h"
#include "common/window_services.h"

namespace palomir {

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
      if (n >= 2 && n <= kMaxDiffusionDirections && ReadNumberList(file, table, n)) {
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
      } else if (n >= 2 && m == 3 && ReadNumberList(file, table, n * 3)) {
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
