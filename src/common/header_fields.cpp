/*
 * Reverses the bytes of a record's multi-byte fields in place, guided by a field table, and uses
 * that to produce copies in a chosen byte order.
 */
#include "common/header_fields.h"

#include <algorithm>
#include <bit>

namespace palomir {

void SwapFields(std::span<const HeaderField> fields, void* record) {
  auto* bytes = static_cast<unsigned char*>(record);
  for (const HeaderField& f : fields) {
    const std::size_t width = FieldTypeBytes(f.type);
    if (width == 1) continue;
    for (std::size_t i = 0; i < f.count; ++i) {
      // Array elements keep their order: with width 2 and offset 40, i = 3 reverses bytes 46 and
      // 47 only.
      unsigned char* value = bytes + f.offset + i * width;
      std::reverse(value, value + width);
    }
  }
}

std::string FieldsInByteOrder(std::span<const HeaderField> fields, const void* record,
                              std::size_t size, bool bigEndian) {
  std::string out(static_cast<const char*>(record), size);
  // The record must be in native order; only the copy is swapped.
  if (bigEndian != (std::endian::native == std::endian::big)) SwapFields(fields, out.data());
  return out;
}

}  // namespace palomir
