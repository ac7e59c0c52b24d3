#pragma once
#include <string>

#include "common/outputs.h"
#include "common/value_table.h"

namespace palomir {

class WindowServices;
class ParamFile;

// After a complete copy: reads method once more and writes .bval / .bvec beside
// CurrentImageName (methodPath empty: no method, nothing written). False when a table was
// refused because its file exists (the other one is still tried); the tables written are
// recorded in outputs. A file left open on methodPath is read again from its start instead of
// being opened once more. The run defines it (conversion/diffusion_run.cpp): method is Bruker
// input, read there, and only the values reach the writer below.
bool WriteMethodDiffusionTables(WindowServices& ws, const std::string& methodPath, ParamFile& file,
                                TValueTable& table, const std::string& CurrentImageName,
                                OutputSet* outputs = nullptr);

// Line r (1..Columns) holds positions r, r + Columns, ... (Count values). False when the sizes
// are out of range or, after its message, when the file exists (also when it appears while the
// table is written: it is never replaced).
bool WriteValueTable(WindowServices& ws, const TValueTable& table, const std::string& FileName,
                     int Count, int Columns, OutputSet* outputs = nullptr);

bool NegateValueColumn(TValueTable& table, int Count, int Stride, int Start);

}  // namespace palomir
