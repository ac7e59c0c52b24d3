#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palomir {

// Every conversion here is locale-independent and uses '.' as the decimal separator.

// The general number form: 15 significant digits, fixed or scientific, trailing zeros dropped,
// zero of either sign written "0".
std::string FormatGeneral(double value);

// Nearest integer, a half going to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
double RoundHalfEven(double value);

// The low 16 bits of the rounded value, as a signed 16-bit integer.
std::int16_t RoundToInt16(double value);

// A value-text token: optional '-', digits, optional '.' and digits; a lone '.' reads as 0.
std::optional<double> ParseValueToken(std::string_view token);

// A number-list token: as ParseValueToken, plus a leading '+' and an exponent (E or e, optional
// sign, digits).
std::optional<double> ParseListToken(std::string_view token);

// value as FormatGeneral writes it, read back: 15 significant digits, so that a text of numbers
// shows ms / 1000 as 0.0022, not 0.0022000000000000001.
double GeneralValue(double value);

std::string IntToStr(std::int64_t value);

// std::from_chars for a double, alike on every standard library (not all of them have it for
// floating point yet): the correctly rounded value of the longest prefix in its general form,
// inf and nan included, no leading '+' or space. A value beyond double's range, either way,
// gives errc::result_out_of_range and leaves value unchanged.
std::from_chars_result FromChars(const char* first, const char* last, double& value);

}  // namespace palomir
