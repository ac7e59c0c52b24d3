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
    std::optional<double> ees, trt, volumeTime;  // ms
    bool encoding;                               // with VisuAcqGradEncoding
  };
  const std::string epi =
      "##$PVM_EpiEchoSpacing=0.248\n##$PVM_EpiNShots=1\n##$PVM_EncPpi=( 2 )\n1 1\n"
      "##$PVM_Matrix=( 2 )\n80 40\n##$PVM_RepetitionTime=1000\n";
  const Case cases[] = {
      // 39 lines after the first at 0.248 ms: the real series' 9.672 ms.
      {"single shot", epi, 4, 0.248, 9.672, 1000, true},
      {"four shots, two averages, PPI 2",
       "##$PVM_EpiEchoSpacing=0.4\n##$PVM_EpiNShots=4\n##$PVM_EncPpi=( 2 )\n1 2\n"
       "##$PVM_Matrix=( 2 )\n64 161\n##$PVM_RepetitionTime=500\n##$PVM_NAverages=2\n",
       1, 0.05, 8.0, 4000, false},
      {"no echo spacing: not EPI; scan time over its repetitions",
       "##$PVM_ScanTime=60000\n##$PVM_NRepetitions=30\n##$PVM_Matrix=( 2 )\n64 64\n", 30,
       std::nullopt, std::nullopt, 2000, false},
      {"repetitions that are not the volumes give no volume time",
       "##$PVM_ScanTime=60000\n##$PVM_NRepetitions=30\n", 3, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"an acceleration of 0 gives no readout times",
       "##$PVM_EpiEchoSpacing=0.248\n##$PVM_EpiNShots=1\n##$PVM_EncPpi=( 2 )\n1 0\n"
       "##$PVM_Matrix=( 2 )\n80 40\n##$PVM_RepetitionTime=1000\n",
       1, std::nullopt, std::nullopt, 1000, false},
  };
  const std::string encoding = "##$VisuAcqGradEncoding=( 2 )\nphase_enc read_enc\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JcampFile method = Params(c.method, "method");
    const JcampFile visu = Params(c.encoding ? encoding : "", "visu_pars");
    const AcquisitionFacts a = ReadAcquisitionFacts(&visu, &method, nullptr, nullptr);
    const auto near = [](std::optional<double> got, std::optional<double> want) {
      EXPECT_EQ(got.has_value(), want.has_value());
      if (got && want) {
        EXPECT_NEAR(*got, *want, 1e-9);
      }
    };
    near(EffectiveEchoSpacingMs(a), c.ees);
    near(TotalReadoutTimeMs(a), c.trt);
    near(VolumeTimeMs(a, c.volumes), c.volumeTime);
    if (c.encoding) {
      // ParaVision names the stored axes: phase first here, so axis i; transposed, j.
      EXPECT_EQ(PhaseEncodingAxis(a, 0, false), std::optional<int>(0));
      EXPECT_EQ(PhaseEncodingAxis(a, 0, true), std::optional<int>(1));
    } else {
      EXPECT_EQ(PhaseEncodingAxis(a, 0, false), std::nullopt);
    }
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
