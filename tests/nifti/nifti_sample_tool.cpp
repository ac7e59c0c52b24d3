// A by-hand tool, not a test: describes one reconstruction folder, plans it and writes its
// NIfTI files, so real series can be checked with nibabel (check_samples.py).
// Usage: nifti_sample_tool RECO-FOLDER OUT-FOLDER [--split] [--x10] [--sidecars]
// --sidecars also writes each file's .json and, for a diffusion scan, .bval and .bvec.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/outputs.h"
#include "nifti/fsl_tables.h"
#include "nifti/nifti_plan.h"
#include "nifti/plan_executor.h"
#include "nifti/sidecar.h"

namespace fs = std::filesystem;
using namespace palomir;

// Loads the series, plans its files, then runs each plan into a .nii file of its own, adding
// sidecars on request. The two folders must come first, because options are read from argv[3] on
// and an unknown one passes without a message. Exit code 2 means wrong usage, 1 a refused series
// or an exception, and 0 that the loop over the files ran to its end.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RECO-FOLDER OUT-FOLDER [--split] [--x10]\n", argv[0]);
    return 2;
  }
  const fs::path reco = argv[1], out = argv[2];
  ConvertOptions options;
  bool sidecars = false;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--split")) options.split = true;
    if (!std::strcmp(argv[i], "--x10")) options.scaleX10 = true;
    if (!std::strcmp(argv[i], "--sidecars")) sidecars = true;
  }
  try {
    fs::path method = reco / "method";
    // For a folder such as study/5/pdata/1 this is study/5/method; a method file beside the images
    // takes precedence.
    if (!fs::exists(method)) method = reco.parent_path().parent_path() / "method";
    const SeriesLoad load =
        LoadSeries((reco / "visu_pars").string(), method.string(), (reco / "2dseq").string());
    if (!load.series) {
      std::printf("REFUSED %s\n", load.message.c_str());
      return 1;
    }
    // Every file is planned before any is written, so a refused series writes nothing.
    std::vector<NiftiFilePlan> files;
    for (int i = 0; i < NiftiFileCount(*load.series, options); ++i) {
      NiftiFileResult planned = PlanNiftiFile(*load.series, options, i);
      if (!planned.file) {
        std::printf("REFUSED %s\n", planned.message.c_str());
        return 1;
      }
      files.push_back(std::move(*planned.file));
    }
    fs::create_directories(out);
    InFile seq((reco / "2dseq").string());
    InFileSource source(seq);
    for (const auto& file : files) {
      // Names count from 1 while package and volume count from 0: package 0, volume 2 becomes
      // p1_v3.nii. A negative volume adds no suffix.
      std::string name = "p" + std::to_string(file.package + 1);
      if (file.volume >= 0) name += "_v" + std::to_string(file.volume + 1);
      const std::string path = (out / (name + ".nii")).string();
      SafeOutFile outFile(path);
      SafeOutSink sink(outFile);
      const auto bytes = ExecuteNiftiFile(file, source, sink);
      // Reached only when ExecuteNiftiFile returned normally; an exception skips both calls and
      // ends the run in the handler below.
      outFile.Commit();
      outFile.Keep();
      std::printf("WROTE %s %llu %s\n", path.c_str(), static_cast<unsigned long long>(bytes),
                  file.pieces.front().toFloat ? "float" : "stored");
      if (!sidecars) continue;
      // Inside the lambda, bytes is the text to write and hides the byte count above. Sidecars
      // share the stem of their image, so p1.nii gets p1.json.
      const auto text = [&](const std::string& ext, const std::string& bytes) {
        OutFile f((out / (name + ext)).string(), OutFile::Mode::Replace);
        f.WriteExact(bytes.data(), bytes.size());
        f.Close();
      };
      SidecarContext context;
      context.scanFolder = reco.parent_path().parent_path().filename().string();
      context.studyFolder = reco.parent_path().parent_path().parent_path().filename().string();
      text(".json", NiftiSidecarJson(*load.series, file, context));
      // Missing tables do not fail the run: a given reason is printed, an empty one passes
      // silently, and the next file follows.
      const FslTablesResult tables = FslDiffusionTables(*load.series, file);
      if (tables.tables) {
        text(".bval", tables.tables->bval);
        text(".bvec", tables.tables->bvec);
      } else if (!tables.reason.empty()) {
        std::printf("NO TABLES %s\n", tables.reason.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    return 1;
  }
  return 0;
}
