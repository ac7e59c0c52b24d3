#pragma once
#include <array>

namespace palomir {

// 768 values at positions 1 to 768 (position 0 unused): room for 256 directions of 3.
constexpr int kValueTableSize = 768;
using TValueTable = std::array<double, kValueTableSize + 1>;

}  // namespace palomir
