#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/header_fields.h"

namespace palomir {

#pragma pack(push, 1)
// The 348-byte NIfTI-1 header, field by field at its file offset.
struct Nifti1Header {
  std::int32_t sizeof_hdr;     // 0: 348
  char data_type[10];          // 4: unused
  char db_name[18];            // 14: unused
  std::int32_t extents;        // 32: unused
  std::int16_t session_error;  // 36: unused
  char regular;                // 38: 'r'
  char dim_info;               // 39
  std::int16_t dim[8];         // 40
  float intent_p1;             // 56
  float intent_p2;             // 60
  float intent_p3;             // 64
  std::int16_t intent_code;    // 68
  std::int16_t datatype;       // 70
  std::int16_t bitpix;         // 72
  std::int16_t slice_start;    // 74
  float pixdim[8];             // 76: pixdim[0] = qfac
  float vox_offset;            // 108
  float scl_slope;             // 112
  float scl_inter;             // 116
  std::int16_t slice_end;      // 120
  char slice_code;             // 122
  char xyzt_units;             // 123
  float cal_max;               // 124
  float cal_min;               // 128
  float slice_duration;        // 132
  float toffset;               // 136
  std::int32_t glmax;          // 140: unused
  std::int32_t glmin;          // 144: unused
  char descrip[80];            // 148
  char aux_file[24];           // 228
  std::int16_t qform_code;     // 252
  std::int16_t sform_code;     // 254
  float quatern_b;             // 256
  float quatern_c;             // 260
  float quatern_d;             // 264
  float qoffset_x;             // 268
  float qoffset_y;             // 272
  float qoffset_z;             // 276
  float srow_x[4];             // 280
  float srow_y[4];             // 296
  float srow_z[4];             // 312
  char intent_name[16];        // 328
  char magic[4];               // 344: "n+1\0" for a single file
};
#pragma pack(pop)

// Header, then the four-byte extension flag (all zero: no extensions), then the voxels.
constexpr std::uint32_t kNiftiVoxOffset = 352;
// Where the voxels of a large uncompressed file start instead, so that the kernel copies them
// as fast as a plain copy: measured on ext4 (1 GiB, copy_file_range in 16 MiB ranges), a copy
// to offset 4096 takes 1.7 times one to offset 0, one to 64 KiB or more the same as to 0.
// NIfTI-1 allows any multiple of 16 from 352; the bytes between are zero.
constexpr std::uint32_t kNiftiAlignedVoxOffset = 65536;
// From this many voxel bytes on; a smaller file keeps 352 (the 64 KiB would cost more than the
// copy gains).
constexpr std::uint64_t kNiftiAlignedDataBytes = std::uint64_t{16} << 20;

// NIfTI-1 codes used here.
constexpr std::int16_t kNiftiXformUnknown = 0;
constexpr std::int16_t kNiftiXformScannerAnat = 1;
constexpr std::int16_t kNiftiXformAlignedAnat = 2;
constexpr char kNiftiUnitsMmSec = 2 | 8;

// The same record as data: every field's name, type, offset and count, in file order.
inline constexpr HeaderField kNifti1Fields[] = {
    {"sizeof_hdr", FieldType::Int32, 0, 1},
    {"data_type", FieldType::Text, 4, 10},
    {"db_name", FieldType::Text, 14, 18},
    {"extents", FieldType::Int32, 32, 1},
    {"session_error", FieldType::Int16, 36, 1},
    {"regular", FieldType::Text, 38, 1},
    {"dim_info", FieldType::Text, 39, 1},
    {"dim", FieldType::Int16, 40, 8},
    {"intent_p1", FieldType::Float32, 56, 1},
    {"intent_p2", FieldType::Float32, 60, 1},
    {"intent_p3", FieldType::Float32, 64, 1},
    {"intent_code", FieldType::Int16, 68, 1},
    {"datatype", FieldType::Int16, 70, 1},
    {"bitpix", FieldType::Int16, 72, 1},
    {"slice_start", FieldType::Int16, 74, 1},
    {"pixdim", FieldType::Float32, 76, 8},
    {"vox_offset", FieldType::Float32, 108, 1},
    {"scl_slope", FieldType::Float32, 112, 1},
    {"scl_inter", FieldType::Float32, 116, 1},
    {"slice_end", FieldType::Int16, 120, 1},
    {"slice_code", FieldType::Text, 122, 1},
    {"xyzt_units", FieldType::Text, 123, 1},
    {"cal_max", FieldType::Float32, 124, 1},
    {"cal_min", FieldType::Float32, 128, 1},
    {"slice_duration", FieldType::Float32, 132, 1},
    {"toffset", FieldType::Float32, 136, 1},
    {"glmax", FieldType::Int32, 140, 1},
    {"glmin", FieldType::Int32, 144, 1},
    {"descrip", FieldType::Text, 148, 80},
    {"aux_file", FieldType::Text, 228, 24},
    {"qform_code", FieldType::Int16, 252, 1},
    {"sform_code", FieldType::Int16, 254, 1},
    {"quatern_b", FieldType::Float32, 256, 1},
    {"quatern_c", FieldType::Float32, 260, 1},
    {"quatern_d", FieldType::Float32, 264, 1},
    {"qoffset_x", FieldType::Float32, 268, 1},
    {"qoffset_y", FieldType::Float32, 272, 1},
    {"qoffset_z", FieldType::Float32, 276, 1},
    {"srow_x", FieldType::Float32, 280, 4},
    {"srow_y", FieldType::Float32, 296, 4},
    {"srow_z", FieldType::Float32, 312, 4},
    {"intent_name", FieldType::Text, 328, 16},
    {"magic", FieldType::Text, 344, 4},
};
static_assert(FieldsTile(kNifti1Fields, sizeof(Nifti1Header)));
// The struct and the table agree where it matters most.
static_assert(sizeof(Nifti1Header) == 348);
static_assert(offsetof(Nifti1Header, dim) == FieldOffset(kNifti1Fields, "dim"));
static_assert(offsetof(Nifti1Header, intent_code) == FieldOffset(kNifti1Fields, "intent_code"));
static_assert(offsetof(Nifti1Header, datatype) == FieldOffset(kNifti1Fields, "datatype"));
static_assert(offsetof(Nifti1Header, pixdim) == FieldOffset(kNifti1Fields, "pixdim"));
static_assert(offsetof(Nifti1Header, vox_offset) == FieldOffset(kNifti1Fields, "vox_offset"));
static_assert(offsetof(Nifti1Header, scl_slope) == FieldOffset(kNifti1Fields, "scl_slope"));
static_assert(offsetof(Nifti1Header, slice_code) == FieldOffset(kNifti1Fields, "slice_code"));
static_assert(offsetof(Nifti1Header, xyzt_units) == FieldOffset(kNifti1Fields, "xyzt_units"));
static_assert(offsetof(Nifti1Header, descrip) == FieldOffset(kNifti1Fields, "descrip"));
static_assert(offsetof(Nifti1Header, qform_code) == FieldOffset(kNifti1Fields, "qform_code"));
static_assert(offsetof(Nifti1Header, quatern_b) == FieldOffset(kNifti1Fields, "quatern_b"));
static_assert(offsetof(Nifti1Header, srow_x) == FieldOffset(kNifti1Fields, "srow_x"));
static_assert(offsetof(Nifti1Header, srow_z) == FieldOffset(kNifti1Fields, "srow_z"));
static_assert(offsetof(Nifti1Header, magic) == FieldOffset(kNifti1Fields, "magic"));

// Reverses every multi-byte field in place; applying it twice restores the record.
void SwapNifti1Header(Nifti1Header& hdr);

// The bytes that start the file, up to the first one a header's vox_offset may point at: the
// header in the given byte order, then the empty extension flag.
std::string NiftiFileStart(const Nifti1Header& hostOrder, bool bigEndian);

}  // namespace palomir
