// libFuzzer target over the parameter readers alone, in memory: the line reader and number
// lists, the three reading phases and the intensity scale of visu_pars. No file is touched per
// input, so it runs far faster than the whole-run target (fuzz_run.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analyze/convert.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "null_services.h"

namespace {

using palomir::fuzz::NullServices;

void ReadPhases(const std::string& bytes, bool epi) {
  NullServices ws(epi);
  palomir::ParamValues values;
  palomir::ParamFile file;
  palomir::InitAnalyzeHdr(palomir::AnalyzeHdr);

  file.OpenText(bytes);
  palomir::ReadRecoPhase(ws, file, values);
  file.OpenText(bytes);
  palomir::ReadAcqpPhase(ws, file, values, "acqp");
  file.OpenText(bytes);
  palomir::ReadMethodPhase(ws, file, values);
  file.OpenText(bytes);
  palomir::ReadDataScale(file);

  // A number list of a length the input picks, then the rest line by line, as the diffusion
  // phase reads method.
  file.OpenText(bytes);
  palomir::TValueTable table{};
  const int count = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) * 3;
  try {
    palomir::ReadNumberList(file, table, count);
  } catch (const palomir::RunError&) {
  }
  while (!file.AtEnd()) palomir::ReadParamLine(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    ReadPhases(bytes, size & 1);
  } catch (const palomir::ParamLineTooLong&) {
    // The cap did its work; the run turns this into its message.
  }
  return 0;
}
