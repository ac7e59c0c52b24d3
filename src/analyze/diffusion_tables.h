#pragma once
#include <string>

#include "bruker/bruker_params.h"

namespace palomir {

class WindowServices;

// After a complete copy: reads method once more and writes .bval / .bvec beside imageName.
void WriteDiffusionTables(WindowServices& ws, const std::string& StudyFolder, ParamFile& file,
                          TValueTable& table, const std::string& CurrentImageName);

// Line r (1..Columns) holds positions r, r + Columns, ... (Count values). False when the sizes
// are out of range or, after its message, when the file exists.
bool WriteValueTable(WindowServices& ws, const TValueTable& table, const std::string& FileName,
                     int Count, int Columns);

bool NegateValueColumn(TValueTable& table, int Count, int Stride, int Start);

}  // namespace palomir
