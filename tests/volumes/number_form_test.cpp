// The general number form shared by the diffusion tables and the free-space message.
#include <gtest/gtest.h>

#include <string>

#include "common/numbers.h"

namespace palomir {
namespace {

struct FormCase {
  double value;
  const char* text;
};

TEST(FormatGeneral, WritesTheGeneralNumberForm) {
  const FormCase cases[] = {
      // Zero of either sign.
      {0.0, "0"},
      {-0.0, "0"},
      // Whole numbers carry no separator.
      {1000.0, "1000"},
      {-1.0, "-1"},
      {999999999999999.0, "999999999999999"},
      // Fixed form down to an exponent of -3, scientific below it.
      {0.0001, "0.0001"},
      {0.000125, "0.000125"},
      {0.00001, "1E-5"},
      {1.5e-5, "1.5E-5"},
      {-2.5e-10, "-2.5E-10"},
      // Scientific from 16 integer digits on; no plus sign in the exponent.
      {1e15, "1E15"},
      {1e20, "1E20"},
      {-6.02e23, "-6.02E23"},
      // Fractions.
      {-0.6, "-0.6"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      // 15 significant digits, a following 5 rounding up (not to even), carries included.
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {0.123456789012345678, "0.123456789012346"},
      {1000000000000004.0, "1E15"},
      {1000000000000025.0, "1.00000000000003E15"},
      {999999999999999.5, "1E15"},
      {0.9999999999999999, "1"},
      {123456789012345678.0, "1.23456789012346E17"},
      // The free-space message's megabytes per volume.
      {2097152.0 / 1048576.0, "2"},
      {1572864.0 / 1048576.0, "1.5"},
  };
  for (const FormCase& c : cases) EXPECT_EQ(FormatGeneral(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace palomir
