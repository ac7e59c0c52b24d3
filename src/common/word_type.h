#pragma once

namespace palomir {

// The stored word types a reconstruction may have.
enum class WordType { UInt8, Int16, Int32, Float32 };

constexpr int WordBytes(WordType type) {
  return type == WordType::UInt8 ? 1 : type == WordType::Int16 ? 2 : 4;
}

}  // namespace palomir
