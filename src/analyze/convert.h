#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bruker/bruker_params.h"
#include "common/output_plan.h"
#include "series/data_scale.h"

namespace palomir {

class WindowServices;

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

static_assert(sizeof(TAnalyzeHdr) == 348);
static_assert(offsetof(TAnalyzeHdr, dim) == 40);
static_assert(offsetof(TAnalyzeHdr, datatype) == 70);
static_assert(offsetof(TAnalyzeHdr, pixdim) == 76);
static_assert(offsetof(TAnalyzeHdr, funused1) == 112);
static_assert(offsetof(TAnalyzeHdr, glmax) == 140);
static_assert(offsetof(TAnalyzeHdr, originator) == 253);
static_assert(offsetof(TAnalyzeHdr, views) == 316);
static_assert(offsetof(TAnalyzeHdr, smin) == 344);

void InitAnalyzeHdr(TAnalyzeHdr& hdr);
// Reverses every multi-byte field in place; applying it twice restores the record.
void SwapAnalyzeHdr(TAnalyzeHdr& hdr);

// originator as five 16-bit values (index 0..4); memcpy because they sit at odd offsets.
std::int16_t GetOriginator(const TAnalyzeHdr& hdr, int index);
void SetOriginator(TAnalyzeHdr& hdr, int index, std::int16_t value);

// The Analyze naming rule: an image is stem + ".img", its header stem + ".hdr".
inline constexpr const char* kAnalyzeImageExt = ".img";
inline constexpr const char* kAnalyzeHeaderExt = ".hdr";
std::string AnalyzeImageName(const std::string& stem);

// The header path that belongs to an image path: folder + StripExt(file) + ".hdr".
std::string HeaderNameFor(const std::string& imageName);

// The header of one image of the series, in host byte order: the layout's sizes, word type and
// voxel sizes (times 10 with scaleX10), the intensity scale in funused1 and funused2. With
// oneVolume it describes one volume of a split run.
TAnalyzeHdr AnalyzeHdrFor(const BrukerLayout& layout, const DataScale& scale, bool scaleX10,
                          bool oneVolume);

// The 348 bytes of hdr as a file holds them: in the data's byte order (big-endian when bigEndian),
// whatever the host's.
std::string AnalyzeHdrBytes(const TAnalyzeHdr& hdr, bool bigEndian);

// Writes hdr in the data's byte order to the header of imageName. False, after showing its
// message, when there is too little free space; file-layer failures throw, and so does an
// existing header (NameTakenError): it is never replaced.
bool SaveAnalyzeHdr(WindowServices& ws, const TAnalyzeHdr& hdr, const std::string& imageName,
                    bool bigEndian);

// Why the header cannot hold the layout's voxel sizes (times 10 with scaleX10) as 32-bit floats,
// naming where each comes from; empty when it can. Checked before anything is written.
std::string AnalyzeVoxelSizeProblem(const BrukerLayout& layout, bool scaleX10);

// The Analyze names under stem: the image stem + ".img" (with the volume's number, from 1, in
// a split run), its header beside it (HeaderNameFor), a table with the image's extension
// replaced by the table's.
std::string AnalyzeFileName(const std::string& stem, const FileSlot& slot);

// Every file of the series under stem, named by names: one pair, or with split one numbered
// pair per volume (a transposed series' volumes are its packages); each image is a range or a
// package of 2dseq, its header written beside it.
OutputPlan PlanAnalyzeFiles(const BrukerLayout& layout, const DataScale& scale, bool split,
                            bool scaleX10, const std::string& stem, const Namer& names);

}  // namespace palomir
