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

// A row whose size and extreme values are those of the C++ type T that holds one value.
template <typename T>
constexpr WordTypeInfo WordTypeRow(WordType type, std::string_view brukerName,
                                   std::string_view shortName, std::int16_t datatype) {
  return {type,
          brukerName,
          shortName,
          static_cast<int>(sizeof(T)),
          datatype,
          static_cast<double>(std::numeric_limits<T>::lowest()),
          static_cast<double>(std::numeric_limits<T>::max())};
}
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

inline constexpr WordTypeInfo kWordTypes[] = {
    WordTypeRow<std::uint8_t>(WordType::UInt8, "_8BIT_UNSGN_INT", "uint8", 2),
    WordTypeRow<std::int16_t>(WordType::Int16, "_16BIT_SGN_INT", "int16", 4),
    WordTypeRow<std::int32_t>(WordType::Int32, "_32BIT_SGN_INT", "int32", 8),
    WordTypeRow<float>(WordType::Float32, "_32BIT_FLOAT", "float32", 16),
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
