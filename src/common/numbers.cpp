/*
 * Formats doubles and integers as text, rounds them, and reads number tokens back, without
 * consulting the locale. The two token readers check the grammar themselves and then pass the text
 * through Convert to FromChars, so inf, nan and trailing characters are turned away before the
 * number parser sees them. GeneralValue joins both directions by sending a value through
 * FormatGeneral and ParseListToken. No function keeps state between calls.
 */
#include "common/numbers.h"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace palomir {

std::string FormatGeneral(double value) {
  if (value == 0.0) return "0";  // negative zero too
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";

  // Enough exact digits that the 16th digit is the true one, then round half up at 15.
  char buf[80];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 40);
  const std::string sci(buf, res.ptr);
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < ePos; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // 1234.5 arrives as 1.2345e+03, so exponent is 3 and e is 4, the number of digits before the
  // decimal point.
  int e = exponent + 1;  // value = 0.d1d2... x 10^e

  // An exact tie goes away from zero: 1000000000000.125 has 5 as its 16th digit and becomes
  // 1000000000000.13, where half-to-even would give .12.
  const bool roundUp = digits[15] >= '5';
  digits.resize(15);
  if (roundUp) {
    int i = 14;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {
      // All 15 digits were nines and are now zeros: 999999999999999.875 becomes 1 followed by
      // zeros, and e goes from 15 to 16, which selects the scientific form, 1E15.
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++e;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());

  std::string out = value < 0 ? "-" : "";
  // Tested after rounding, since a carry can change e. 0.000123 has e = -3 and stays fixed, while
  // 0.0000123 has e = -4 and becomes 1.23E-5.
  if (e > 15 || e < -3) {
    out += digits[0];
    if (k > 1) out += "." + digits.substr(1);
    out += 'E';
    out += IntToStr(e - 1);
  } else if (e <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-e), '0') + digits;
  } else {
    if (k <= e) {
      out += digits + std::string(static_cast<std::size_t>(e - k), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(e)) + "." +
             digits.substr(static_cast<std::size_t>(e));
    }
  }
  return out;
}

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double lower = std::floor(value);
  const double diff = value - lower;
  if (diff > 0.5) return lower + 1.0;
  if (diff < 0.5) return lower;
  // Only an exact half gets here. For -2.5 lower is -3, whose remainder is -1, so the result is
  // -2.
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

std::int16_t RoundToInt16(double value) {
  const double r = RoundHalfEven(value);
  // NaN and the infinities have no low bits to keep, and converting them to an integer would be
  // undefined.
  if (!std::isfinite(r)) return 0;
  // fmod is exact, so this keeps the low 16 bits of any finite integer.
  const auto low = static_cast<std::int32_t>(std::fmod(r, 65536.0));
  // Values beyond the range wrap instead of clamping: 40000 becomes -25536 and 70000 becomes 4464.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low & 0xFFFF));
}

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Converts a validated mantissa/exponent text; nullopt when out of range.
std::optional<double> Convert(std::string_view text, bool negative, bool noDigits) {
  // The parser needs at least one digit, so this case is answered here; it is the only use of
  // negative, as other texts carry their own '-'.
  if (noDigits) return negative ? -0.0 : 0.0;  // a lone '.' reads as 0
  double v = 0;
  const auto res = FromChars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ParseValueToken(std::string_view token) {
  std::size_t i = 0;
  const bool negative = i < token.size() && token[i] == '-';
  if (negative) ++i;
  std::size_t digits = 0;
  while (i < token.size() && IsDigit(token[i])) ++i, ++digits;
  bool dot = false;
  if (i < token.size() && token[i] == '.') {
    dot = true;
    ++i;
    while (i < token.size() && IsDigit(token[i])) ++i, ++digits;
  }
  if (i != token.size() || (digits == 0 && !dot)) return std::nullopt;
  return Convert(token, negative, digits == 0);
}

std::optional<double> ParseListToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  const std::size_t bodyStart = token[0] == '+' ? 1 : 0;  // from_chars takes no '+'
  std::size_t digits = 0;
  while (i < token.size() && IsDigit(token[i])) ++i, ++digits;
  bool dot = false;
  if (i < token.size() && token[i] == '.') {
    dot = true;
    ++i;
    while (i < token.size() && IsDigit(token[i])) ++i, ++digits;
  }
  if (digits == 0 && !dot) return std::nullopt;
  if (i < token.size() && (token[i] == 'E' || token[i] == 'e')) {
    // A lone '.' is a number but '.E5' is not: an exponent needs a mantissa digit.
    if (digits == 0) return std::nullopt;
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < token.size() && IsDigit(token[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != token.size()) return std::nullopt;
  std::string body(token.substr(bodyStart));
  // from_chars does not take an exponent sign '+'.
  const std::size_t e = body.find_first_of("Ee");
  if (e != std::string::npos && e + 1 < body.size() && body[e + 1] == '+') body.erase(e + 1, 1);
  return Convert(body, negative, digits == 0);
}

std::string IntToStr(std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::from_chars_result FromChars(const char* first, const char* last, double& value) {
  double v = 0;
  const auto res = fast_float::from_chars(first, last, v);
  // The parse went into a local, so a failure leaves the caller's value untouched.
  if (res.ec != std::errc()) return {res.ptr, res.ec};
  // fast_float gives the infinity or zero the value rounds to; std::from_chars calls those out
  // of range, unless the text says infinity or zero itself.
  const char* digits = first + (*first == '-' ? 1 : 0);
  bool outOfRange = false;
  if (std::isinf(v)) {
    outOfRange = *digits != 'i' && *digits != 'I';
  } else if (v == 0) {
    // Looks for a nonzero digit in the mantissa only: 1e-400 is out of range, while 0e7 is a true
    // zero despite its exponent digit.
    for (const char* p = digits; p < res.ptr && *p != 'e' && *p != 'E'; ++p)
      if (*p >= '1' && *p <= '9') outOfRange = true;
  }
  if (outOfRange) return {res.ptr, std::errc::result_out_of_range};
  value = v;
  return {res.ptr, std::errc()};
}

double GeneralValue(double value) {
  // The fallback covers NAN and INF, which the list grammar rejects, and the largest doubles,
  // whose 15-digit text can round up past the range.
  return ParseListToken(FormatGeneral(value)).value_or(value);
}

}  // namespace palomir
