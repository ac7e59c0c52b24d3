#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace palomir {

// The stored word types a reconstruction may have.
enum class WordType { UInt8, Int16, Int32, Float32 };

// Everything a word type means to this program, in one row each.
struct WordTypeInfo {
  WordType type;
  std::string_view brukerName;  // RECO_WORDTYPE and VisuCoreWordType
  std::string_view shortName;   // as a listing shows it
  int bytes;
  std::int16_t datatype;   // the datatype code, the same in Analyze 7.5 and NIfTI-1
  double lowest, highest;  // the extreme stored values (float32: its finite range)
};

inline constexpr WordTypeInfo kWordTypes[] = {
    {WordType::UInt8, "_8BIT_UNSGN_INT", "uint8", 1, 2, 0, 255},
    {WordType::Int16, "_16BIT_SGN_INT", "int16", 2, 4, -32768, 32767},
    {WordType::Int32, "_32BIT_SGN_INT", "int32", 4, 8, -2147483648.0, 2147483647.0},
    {WordType::Float32, "_32BIT_FLOAT", "float32", 4, 16,
     -double{std::numeric_limits<float>::max()}, double{std::numeric_limits<float>::max()}},
};

constexpr const WordTypeInfo& InfoOf(WordType type) {
  for (const auto& w : kWordTypes)
    if (w.type == type) return w;
  return kWordTypes[1];
}

constexpr int WordBytes(WordType type) {
  return InfoOf(type).bytes;
}

// The word type of a Bruker word-type name; none for any other text.
constexpr std::optional<WordType> WordTypeFromBruker(std::string_view name) {
  for (const auto& w : kWordTypes)
    if (w.brukerName == name) return w.type;
  return std::nullopt;
}

}  // namespace palomir
