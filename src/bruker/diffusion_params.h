#pragma once
#include <functional>

#include "bruker/bruker_params.h"

namespace palomir {

class WindowServices;

// The tables hold at most this many b-values or directions (3 x 256 fill the value table).
constexpr int kMaxDiffusionDirections = 256;

// One table of method, ready in the value table: Count values of Columns each.
struct DiffusionTableFound {
  const char* extension;  // ".bval" or ".bvec"
  int count;
  int columns;
};

// Reads method (open, before its title line) for PVM_DWEFFBVAL (b-values, rounded half-even)
// and PVM_DWGRADVEC (directions, the first axis negated). Each table is handed to found as soon
// as it is in table, which the next one then reuses. A text without a title line has no table.
// A value that is not a number throws InputError naming the parameter.
void ReadDiffusionTables(WindowServices& ws, ParamFile& file, TValueTable& table,
                         const std::function<void(const DiffusionTableFound&)>& found);

}  // namespace palomir
