// The general number form shared by the diffusion tables and the free-space message.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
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

// What a text of numbers (the sidecars) holds: the value FormatGeneral writes, read back.
TEST(GeneralValue, IsTheValueOfFifteenSignificantDigits) {
  EXPECT_NE(0.1 + 0.2, 0.3);  // what it mends
  EXPECT_EQ(GeneralValue(0.1 + 0.2), 0.3);
  EXPECT_EQ(GeneralValue(2.2 / 1000), 0.0022);
  EXPECT_EQ(GeneralValue(1e300 * 10), 1e301);
  EXPECT_EQ(GeneralValue(-1.0 / 3), -0.333333333333333);
  EXPECT_TRUE(std::isinf(GeneralValue(std::numeric_limits<double>::infinity())));
}

// The parameter readers' double reading: std::from_chars's results on every standard library,
// those without it for floating point included.
TEST(FromChars, ReadsDoublesAsTheStandardFromCharsDoes) {
  constexpr double kUnchanged = 7.0;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::errc ec;
    std::size_t used;
    double value;  // kUnchanged when the value must stay as it was
  };
  const Case cases[] = {
      {"12", std::errc(), 2, 12.0},
      {"-0.5", std::errc(), 4, -0.5},
      {".5", std::errc(), 2, 0.5},
      {"1.", std::errc(), 2, 1.0},
      {"1e+5", std::errc(), 4, 1e5},
      {"2.5E-3", std::errc(), 6, 2.5e-3},
      // Correctly rounded, however many digits.
      {"0.1", std::errc(), 3, 0.1},
      {"2.2250738585072011e-308", std::errc(), 23, 2.2250738585072009e-308},
      {"1.797693134862315807e308", std::errc(), 24, 1.7976931348623157e308},
      {"123456789012345678901234567890", std::errc(), 30, 1.2345678901234568e29},
      {"4e-320", std::errc(), 6, 4e-320},  // subnormal, still in range
      // The longest prefix in general form: no hexadecimal, an exponent needs digits.
      {"0x10", std::errc(), 1, 0.0},
      {"1e", std::errc(), 1, 1.0},
      {"3.5kHz", std::errc(), 3, 3.5},
      {"inf", std::errc(), 3, inf},
      {"-Infinity", std::errc(), 9, -inf},
      {"-0", std::errc(), 2, -0.0},
      {"0e999", std::errc(), 5, 0.0},
      // Nothing to read.
      {"+1", std::errc::invalid_argument, 0, kUnchanged},
      {" 1", std::errc::invalid_argument, 0, kUnchanged},
      {"", std::errc::invalid_argument, 0, kUnchanged},
      {"e5", std::errc::invalid_argument, 0, kUnchanged},
      // Beyond double's range either way: the value stays.
      {"1e400", std::errc::result_out_of_range, 5, kUnchanged},
      {"-1.7976931348623159e308", std::errc::result_out_of_range, 23, kUnchanged},
      {"1e-400", std::errc::result_out_of_range, 6, kUnchanged},
      {"0.00002e-320", std::errc::result_out_of_range, 12, kUnchanged},
  };
  for (const Case& c : cases) {
    double v = kUnchanged;
    const std::size_t n = std::strlen(c.text);
    const auto res = FromChars(c.text, c.text + n, v);
    EXPECT_EQ(res.ec, c.ec) << c.text;
    if (c.ec != std::errc::invalid_argument) {
      EXPECT_EQ(static_cast<std::size_t>(res.ptr - c.text), c.used) << c.text;
    }
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
  }
  double v = kUnchanged;
  const char nan[] = "nan";
  EXPECT_EQ(FromChars(nan, nan + 3, v).ec, std::errc());
  EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace palomir
