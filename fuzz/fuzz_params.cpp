// libFuzzer target over the parameter readers alone, in memory: the line reader and number
// lists, the three reading phases, the intensity arrays of visu_pars, and the visu_pars reader
// with the series description and NIfTI-1 plan built from it (fuzz_describe.cpp goes on from
// there to the sidecars, the tables and the listing). No file is touched per
// input, so it runs far faster than the whole-run target (fuzz_run.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bruker/bruker_params.h"
#include "bruker/jcamp.h"
#include "bruker/layout.h"
#include "common/fileio.h"
#include "common/null_services.h"
#include "nifti/nifti_plan.h"
#include "series/series.h"

namespace {

using palomir::NullServices;

void ReadPhases(const std::string& bytes, bool epi) {
  NullServices ws;
  palomir::BrukerLayout values;
  palomir::ParamFile file;

  file.OpenText(bytes);
  palomir::ReadRecoPhase(ws, file, values);
  file.OpenText(bytes);
  palomir::ReadAcqpPhase(ws, file, values, "acqp", epi);
  file.OpenText(bytes);
  palomir::ReadMethodPhase(ws, file, values);
  palomir::SettleGeometry(ws, values);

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

// The text as visu_pars (and, from its second half, as method), described against a 2dseq size
// the input picks, then planned both ways.
void Describe(const std::string& bytes) {
  std::shared_ptr<const palomir::JcampFile> visu, method;
  try {
    visu =
        std::make_shared<const palomir::JcampFile>(palomir::JcampFile::Parse(bytes, "visu_pars"));
    method = std::make_shared<const palomir::JcampFile>(
        palomir::JcampFile::Parse(std::string_view(bytes).substr(bytes.size() / 2), "method"));
  } catch (const palomir::JcampError&) {
    if (!visu) return;
  }
  // The intensity arrays as the Analyze scale reads them: frame count unknown.
  for (const char* key : {"VisuCoreDataSlope", "VisuCoreDataOffs"}) {
    try {
      palomir::ReadFrameValues(*visu, key, 1.0, 0);
    } catch (const palomir::JcampError&) {
    }
  }
  const std::uint64_t seqBytes = bytes.size() < 2
                                     ? 96
                                     : (std::uint64_t{static_cast<unsigned char>(bytes[0])} << 8) *
                                           (1 + static_cast<unsigned char>(bytes[1]) % 8);
  const palomir::SeriesLoad load = palomir::DescribeSeries(visu, method, seqBytes);
  if (!load.series) return;
  for (const bool split : {false, true}) {
    palomir::ConvertOptions options;
    options.split = split;
    options.scaleX10 = !split;
    // Each file as a run plans it; the first one refused ends the plan.
    for (int i = 0; i < palomir::NiftiFileCount(*load.series, options); ++i)
      if (!palomir::PlanNiftiFile(*load.series, options, i).file) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    ReadPhases(bytes, size & 1);
    Describe(bytes);
  } catch (const palomir::ParamLineTooLong&) {
    // The cap did its work; the run turns this into its message.
  }
  return 0;
}
