#include "analyze/diffusion_tables.h"

// Placeholder until the diffusion tables are written.
namespace palomir {
void WriteDiffusionTables(WindowServices&, const std::string&, ParamFile&, TValueTable&,
                          const std::string&) {}
bool WriteValueTable(WindowServices&, const TValueTable&, const std::string&, int, int) {
  return false;
}
bool NegateValueColumn(TValueTable&, int, int, int) {
  return false;
}
}  // namespace palomir
