#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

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

static_assert(sizeof(Nifti1Header) == 348);
static_assert(offsetof(Nifti1Header, dim) == 40);
static_assert(offsetof(Nifti1Header, intent_code) == 68);
static_assert(offsetof(Nifti1Header, datatype) == 70);
static_assert(offsetof(Nifti1Header, pixdim) == 76);
static_assert(offsetof(Nifti1Header, vox_offset) == 108);
static_assert(offsetof(Nifti1Header, scl_slope) == 112);
static_assert(offsetof(Nifti1Header, slice_code) == 122);
static_assert(offsetof(Nifti1Header, xyzt_units) == 123);
static_assert(offsetof(Nifti1Header, descrip) == 148);
static_assert(offsetof(Nifti1Header, qform_code) == 252);
static_assert(offsetof(Nifti1Header, quatern_b) == 256);
static_assert(offsetof(Nifti1Header, srow_x) == 280);
static_assert(offsetof(Nifti1Header, srow_z) == 312);
static_assert(offsetof(Nifti1Header, magic) == 344);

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

// Reverses every multi-byte field in place; applying it twice restores the record.
void SwapNifti1Header(Nifti1Header& hdr);

// The 352 bytes that start the file: the header in the given byte order, then the empty
// extension flag.
std::array<char, kNiftiVoxOffset> NiftiFileStart(const Nifti1Header& hostOrder, bool bigEndian);

}  // namespace palomir
