// A by-hand tool, not a test: describes one reconstruction folder, plans it and writes its
// NIfTI files, so real series can be checked with nibabel (check_samples.py).
// Usage: nifti_sample_tool RECO-FOLDER OUT-FOLDER [--split] [--x10]
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "common/outputs.h"
#include "nifti/nifti_plan.h"
#include "nifti/plan_executor.h"

namespace fs = std::filesystem;
using namespace palomir;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RECO-FOLDER OUT-FOLDER [--split] [--x10]\n", argv[0]);
    return 2;
  }
  const fs::path reco = argv[1], out = argv[2];
  NiftiOptions options;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--split")) options.split = true;
    if (!std::strcmp(argv[i], "--x10")) options.scaleX10 = true;
  }
  try {
    fs::path method = reco / "method";
    if (!fs::exists(method)) method = reco.parent_path().parent_path() / "method";
    const SeriesLoad load =
        LoadSeries((reco / "visu_pars").string(), method.string(), (reco / "2dseq").string());
    if (!load.series) {
      std::printf("REFUSED %s\n", load.message.c_str());
      return 1;
    }
    const NiftiPlanResult planned = PlanNifti(*load.series, options);
    if (!planned.plan) {
      std::printf("REFUSED %s\n", planned.message.c_str());
      return 1;
    }
    fs::create_directories(out);
    FileSource source((reco / "2dseq").string());
    for (const auto& file : planned.plan->files) {
      std::string name = "p" + std::to_string(file.package + 1);
      if (file.volume >= 0) name += "_v" + std::to_string(file.volume + 1);
      const std::string path = (out / (name + ".nii")).string();
      SafeOutFile out(path);
      SafeOutSink sink(out);
      const auto bytes = ExecuteNiftiFile(file, source, sink);
      out.Commit();
      out.Keep();
      std::printf("WROTE %s %llu %s\n", path.c_str(), static_cast<unsigned long long>(bytes),
                  file.pieces.front().toFloat ? "float" : "stored");
    }
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    return 1;
  }
  return 0;
}
