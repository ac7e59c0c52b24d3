#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace palomir {

// Analyze 7.5 and NIfTI-1 hold sizes and counts as int16: no axis, volume count or size is
// larger than this in either.
inline constexpr int kMaxHeaderDim = std::numeric_limits<std::int16_t>::max();

// A binary header record described as data: each field's name, value type, file offset and
// number of values. One swap and one serialisation then serve every record so described.
enum class FieldType { Text, Int16, Int32, Float32 };

constexpr std::size_t FieldTypeBytes(FieldType type) {
  return type == FieldType::Text ? 1 : type == FieldType::Int16 ? 2 : 4;
}

struct HeaderField {
  const char* name;
  FieldType type;
  std::size_t offset;
  std::size_t count;
  constexpr std::size_t End() const { return offset + FieldTypeBytes(type) * count; }
};

// Whether the fields follow one another without gap or overlap and fill exactly size bytes:
// static_assert'ed beside each table, so a table cannot drift from its record.
template <std::size_t N>
constexpr bool FieldsTile(const HeaderField (&fields)[N], std::size_t size) {
  std::size_t at = 0;
  for (const HeaderField& f : fields) {
    if (f.offset != at || f.count == 0) return false;
    at = f.End();
  }
  return at == size;
}

// The offset of the field named name; past every field when there is none (so that a
// static_assert comparing it with the record's offsetof fails).
template <std::size_t N>
constexpr std::size_t FieldOffset(const HeaderField (&fields)[N], std::string_view name) {
  for (const HeaderField& f : fields)
    if (name == f.name) return f.offset;
  return fields[N - 1].End() + 1;
}

// Reverses the bytes of every number value of the fields, in place; text is left as it is.
// Applying it twice restores the record.
void SwapFields(std::span<const HeaderField> fields, void* record);

// The size bytes of record, in big-endian order when bigEndian, else little-endian, whatever
// the host's: the record is held in host order.
std::string FieldsInByteOrder(std::span<const HeaderField> fields, const void* record,
                              std::size_t size, bool bigEndian);

}  // namespace palomir
