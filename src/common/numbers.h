#pragma once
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

std::string IntToStr(std::int64_t value);

}  // namespace palomir
