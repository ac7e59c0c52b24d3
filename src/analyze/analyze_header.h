#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/header_fields.h"

namespace palomir {

#pragma pack(push, 1)
// The 348-byte Analyze 7.5 header, field by field at its file offset.
struct TAnalyzeHdr {
  // header_key
  std::int32_t sizeof_hdr;     // 0
  char data_type[10];          // 4
  char db_name[18];            // 14
  std::int32_t extents;        // 32
  std::int16_t session_error;  // 36
  char regular;                // 38
  char hkey_un0;               // 39
  // image_dimension
  std::int16_t dim[8];      // 40
  char vox_units[4];        // 56
  char cal_units[8];        // 60
  std::int16_t unused1;     // 68
  std::int16_t datatype;    // 70
  std::int16_t bitpix;      // 72
  std::int16_t dim_un0;     // 74
  float pixdim[8];          // 76
  float vox_offset;         // 108
  float funused1;           // 112
  float funused2;           // 116
  float funused3;           // 120
  float cal_max;            // 124
  float cal_min;            // 128
  std::int32_t compressed;  // 132
  std::int32_t verified;    // 136
  std::int32_t glmax;       // 140
  std::int32_t glmin;       // 144
  // data_history
  char descrip[80];          // 148
  char aux_file[24];         // 228
  char orient;               // 252
  char originator[10];       // 253: five int16 at odd offsets
  char generated[10];        // 263
  char scannum[10];          // 273
  char patient_id[10];       // 283
  char exp_date[10];         // 293
  char exp_time[10];         // 303
  char hist_un0[3];          // 313
  std::int32_t views;        // 316
  std::int32_t vols_added;   // 320
  std::int32_t start_field;  // 324
  std::int32_t field_skip;   // 328
  std::int32_t omax;         // 332
  std::int32_t omin;         // 336
  std::int32_t smax;         // 340
  std::int32_t smin;         // 344
};
#pragma pack(pop)

// The same record as data: every field's name, type, offset and count, in file order.
// originator is five int16 values here, as the byte swap must treat it.
inline constexpr HeaderField kAnalyzeFields[] = {
    {"sizeof_hdr", FieldType::Int32, 0, 1},     {"data_type", FieldType::Text, 4, 10},
    {"db_name", FieldType::Text, 14, 18},       {"extents", FieldType::Int32, 32, 1},
    {"session_error", FieldType::Int16, 36, 1}, {"regular", FieldType::Text, 38, 1},
    {"hkey_un0", FieldType::Text, 39, 1},       {"dim", FieldType::Int16, 40, 8},
    {"vox_units", FieldType::Text, 56, 4},      {"cal_units", FieldType::Text, 60, 8},
    {"unused1", FieldType::Int16, 68, 1},       {"datatype", FieldType::Int16, 70, 1},
    {"bitpix", FieldType::Int16, 72, 1},        {"dim_un0", FieldType::Int16, 74, 1},
    {"pixdim", FieldType::Float32, 76, 8},      {"vox_offset", FieldType::Float32, 108, 1},
    {"funused1", FieldType::Float32, 112, 1},   {"funused2", FieldType::Float32, 116, 1},
    {"funused3", FieldType::Float32, 120, 1},   {"cal_max", FieldType::Float32, 124, 1},
    {"cal_min", FieldType::Float32, 128, 1},    {"compressed", FieldType::Int32, 132, 1},
    {"verified", FieldType::Int32, 136, 1},     {"glmax", FieldType::Int32, 140, 1},
    {"glmin", FieldType::Int32, 144, 1},        {"descrip", FieldType::Text, 148, 80},
    {"aux_file", FieldType::Text, 228, 24},     {"orient", FieldType::Text, 252, 1},
    {"originator", FieldType::Int16, 253, 5},   {"generated", FieldType::Text, 263, 10},
    {"scannum", FieldType::Text, 273, 10},      {"patient_id", FieldType::Text, 283, 10},
    {"exp_date", FieldType::Text, 293, 10},     {"exp_time", FieldType::Text, 303, 10},
    {"hist_un0", FieldType::Text, 313, 3},      {"views", FieldType::Int32, 316, 1},
    {"vols_added", FieldType::Int32, 320, 1},   {"start_field", FieldType::Int32, 324, 1},
    {"field_skip", FieldType::Int32, 328, 1},   {"omax", FieldType::Int32, 332, 1},
    {"omin", FieldType::Int32, 336, 1},         {"smax", FieldType::Int32, 340, 1},
    {"smin", FieldType::Int32, 344, 1},
};
static_assert(FieldsTile(kAnalyzeFields, sizeof(TAnalyzeHdr)));
// The struct and the table agree where it matters most.
static_assert(sizeof(TAnalyzeHdr) == 348);
static_assert(offsetof(TAnalyzeHdr, dim) == FieldOffset(kAnalyzeFields, "dim"));
static_assert(offsetof(TAnalyzeHdr, datatype) == FieldOffset(kAnalyzeFields, "datatype"));
static_assert(offsetof(TAnalyzeHdr, pixdim) == FieldOffset(kAnalyzeFields, "pixdim"));
static_assert(offsetof(TAnalyzeHdr, funused1) == FieldOffset(kAnalyzeFields, "funused1"));
static_assert(offsetof(TAnalyzeHdr, glmax) == FieldOffset(kAnalyzeFields, "glmax"));
static_assert(offsetof(TAnalyzeHdr, originator) == FieldOffset(kAnalyzeFields, "originator"));
static_assert(offsetof(TAnalyzeHdr, views) == FieldOffset(kAnalyzeFields, "views"));
static_assert(offsetof(TAnalyzeHdr, smin) == FieldOffset(kAnalyzeFields, "smin"));

void InitAnalyzeHdr(TAnalyzeHdr& hdr);
// Reverses every multi-byte field in place; applying it twice restores the record.
void SwapAnalyzeHdr(TAnalyzeHdr& hdr);

// originator as five 16-bit values (index 0..4); memcpy because they sit at odd offsets.
std::int16_t GetOriginator(const TAnalyzeHdr& hdr, int index);
void SetOriginator(TAnalyzeHdr& hdr, int index, std::int16_t value);

// The 348 bytes of hdr as a file holds them: in the data's byte order (big-endian when bigEndian),
// whatever the host's.
std::string AnalyzeHdrBytes(const TAnalyzeHdr& hdr, bool bigEndian);

}  // namespace palomir
