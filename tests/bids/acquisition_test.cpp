#include "series/acquisition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nifti/slice_fields.h"

namespace palomir {
namespace {

// A method (and visu_pars) of the scanner's text form from its records.
JcampFile Params(const std::string& records, const char* name) {
  return JcampFile::Parse("##TITLE=Parameter List\n" + records + "##END=\n", name);
}

TEST(AcquisitionKeys, EachDerivationFromItsParameters) {
  struct Case {
    const char* what;
    std::string method;
    int volumes;
    std::optional<double> ees, trt, volumeTime, dwell;  // ms
  };
  const std::string epi =
      "##$PVM_EpiEchoSpacing=0.248\n##$PVM_EpiNShots=1\n##$PVM_EncPpi=( 2 )\n1 1\n"
      "##$PVM_Matrix=( 2 )\n80 40\n##$PVM_RepetitionTime=1000\n";
  const Case cases[] = {
      // 39 lines after the first at 0.248 ms: the real series' 9.672 ms; ParaVision 360 gives
      // the dwell as the spectral width alone.
      {"single shot", epi + "##$PVM_EffSWh=322580.6451612903\n", 4, 0.248, 9.672, 1000, 0.0031},
      {"four shots, two averages, PPI 2",
       "##$PVM_EpiEchoSpacing=0.4\n##$PVM_EpiNShots=4\n##$PVM_EncPpi=( 2 )\n1 2\n"
       "##$PVM_Matrix=( 2 )\n64 161\n##$PVM_RepetitionTime=500\n##$PVM_NAverages=2\n"
       "##$PVM_DigDw=0.0025\n##$PVM_EffSWh=1000\n",
       1, 0.05, 8.0, 4000, 0.0025},
      {"no echo spacing: not EPI; scan time over its repetitions",
       "##$PVM_ScanTime=60000\n##$PVM_NRepetitions=30\n##$PVM_Matrix=( 2 )\n64 64\n", 30,
       std::nullopt, std::nullopt, 2000, std::nullopt},
      {"repetitions that are not the volumes give no volume time",
       "##$PVM_ScanTime=60000\n##$PVM_NRepetitions=30\n", 3, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"an acceleration of 0 gives no readout times",
       "##$PVM_EpiEchoSpacing=0.248\n##$PVM_EpiNShots=1\n##$PVM_EncPpi=( 2 )\n1 0\n"
       "##$PVM_Matrix=( 2 )\n80 40\n##$PVM_RepetitionTime=1000\n",
       1, std::nullopt, std::nullopt, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JcampFile method = Params(c.method, "method");
    const AcquisitionFacts a = ReadAcquisitionFacts(nullptr, &method, nullptr, nullptr);
    const auto near = [](std::optional<double> got, std::optional<double> want) {
      EXPECT_EQ(got.has_value(), want.has_value());
      if (got && want) {
        EXPECT_NEAR(*got, *want, 1e-9);
      }
    };
    near(EffectiveEchoSpacingMs(a), c.ees);
    near(TotalReadoutTimeMs(a), c.trt);
    near(VolumeTimeMs(a, c.volumes), c.volumeTime);
    near(a.dwell, c.dwell);
  }
}

// The phase axis of the written image, as the samples' transpositions confirm it: a transposed
// axial stack read A_P has its phase along the rows (row_dir, i), an untransposed one along the
// columns (col_dir, j).
TEST(AcquisitionKeys, ThePhaseAxisFromEitherParaVisionsWords) {
  struct Case {
    const char* visu;
    int firstSlice;
    bool transposed;
    std::optional<int> axis;
  };
  const std::string pv6 = "##$VisuAcqGradEncoding=( 2 )\nread_enc phase_enc\n";
  const std::string pv51 = "##$VisuAcqImagePhaseEncDir=( 3 )\ncol_dir row_dir row_dir\n";
  const Case cases[] = {
      {"", 0, false, std::nullopt},
      {pv6.c_str(), 0, false, 1},
      {pv6.c_str(), 9, true, 0},  // a package stored the other way round from frame 0
      {"##$VisuAcqGradEncoding=( 2 )\nphase_enc read_enc\n", 0, false, 0},
      {"##$VisuAcqGradEncoding=( 3 )\nphase_enc read_enc slice_enc\n", 0, false, 0},
      {"##$VisuAcqGradEncoding=( 3 )\nread_enc slice_enc phase_enc\n", 0, false, std::nullopt},
      {pv51.c_str(), 0, false, 1},
      {pv51.c_str(), 1, true, 0},              // each slice's own word: no swap
      {pv51.c_str(), 3, false, std::nullopt},  // past the slices it lists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.visu) + " slice " + std::to_string(c.firstSlice));
    const JcampFile visu = Params(c.visu, "visu_pars");
    const AcquisitionFacts a = ReadAcquisitionFacts(&visu, nullptr, nullptr, nullptr);
    EXPECT_EQ(PhaseEncodingAxis(a, c.firstSlice, c.transposed), c.axis);
  }
}

TEST(AcquisitionKeys, SliceTimesFollowTheObjectOrderAndTheirHeaderCode) {
  struct Case {
    const char* order;
    const char* dims;
    std::vector<double> times;  // ms, TR 1000 over 4 slices
    char code;
  };
  const Case cases[] = {
      {"0 1 2 3", "<2D>", {0, 250, 500, 750}, 1},
      {"3 2 1 0", "<2D>", {750, 500, 250, 0}, 2},
      {"0 2 1 3", "<2D>", {0, 500, 250, 750}, 3},
      {"1 3 0 2", "<2D>", {500, 0, 750, 250}, 5},
      {"0 3 1 2", "<2D>", {0, 500, 750, 250}, 0},  // no NIfTI pattern: times only
      {"0 1 1 3", "<2D>", {}, 0},                  // slice 1 twice, 2 never
      {"0 1 2", "<2D>", {}, 0},                    // not every slice
      {"0 1 2 3", "<3D>", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const JcampFile method =
        Params(std::string("##$PVM_ObjOrderList=( 4 )\n") + c.order +
                   "\n##$PVM_RepetitionTime=1000\n##$PVM_SpatDimEnum=" + c.dims + "\n",
               "method");
    const AcquisitionFacts a = ReadAcquisitionFacts(nullptr, &method, nullptr, nullptr);
    const std::vector<double> times = SliceTimesMs(a, {0, 1, 2, 3}, 4);
    EXPECT_EQ(times, c.times);
    if (!times.empty()) {
      EXPECT_EQ(NiftiSliceCode(times), c.code);
    }
  }
}

}  // namespace
}  // namespace palomir
