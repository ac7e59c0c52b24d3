#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/word_type.h"

namespace palomir {

class WindowServices;

// A transposed reconstruction with several slice packages stores the packages side by side in
// every row.
struct PackageLayout {
  std::int64_t FullRowBytes = 0;
  std::int64_t FullSliceBytes = 0;
};

// What reco, acqp and method say about how 2dseq is laid out, as the reading phases fill it in
// (their start values are the defaults of a run). Sizes are 16-bit because every format that
// takes them from here holds them so.
struct BrukerLayout {
  std::int16_t columns = 91, rows = 109;  // of a stored slice (before a transposition is undone)
  std::int16_t slices = 1;                // per volume
  std::int16_t volumes = 1;
  WordType type = WordType::UInt8;
  float sliceSeparation = 2.0f;  // mm; a run without one keeps this value
  std::int16_t RecoTransposition = 0;
  std::int16_t SlicePackages = 1;
  bool BigEndianData = false;
  float FovX = 0.0f;  // mm
  float FovY = 0.0f;
  // RECO_SIZE gave three sizes: a 3D reconstruction, whose NI counts volumes, not slices.
  bool RecoThreeSizes = false;
  // acqp gave ACQ_SLICE_SEPN, which then wins over the method's slice distance.
  bool SliceSepnRead = false;

  // Set by SettleGeometry: voxel sizes in mm and, for transposed packages side by side in
  // every row, how they lie (columns is then one package's width and volumes the packages).
  float voxelX = 0.0f, voxelY = 0.0f;
  std::optional<PackageLayout> packages;

  int BytesPerVoxel() const { return WordBytes(type); }
  std::int64_t RowBytes() const { return std::int64_t{columns} * BytesPerVoxel(); }
  std::int64_t SliceBytes() const { return RowBytes() * rows; }
  std::int64_t VolumeBytes() const { return SliceBytes() * slices; }
  std::int64_t ExpectedBytes() const { return VolumeBytes() * volumes; }
};

// Cuts the undivided row into SlicePackages volumes: volumes := packages, columns := columns
// div packages. The caller has refused columns < packages.
PackageLayout AdjustForPackages(BrukerLayout& layout);

// After the reading phases: checks the sizes, works out the voxel sizes and undoes (or, for
// several packages, describes) the transposition. False after its message.
bool SettleGeometry(WindowServices& ws, BrukerLayout& layout);

// With the size of 2dseq: a volume count that the file holds whole replaces the one read;
// false after its message when the count cannot be described.
bool SettleVolumes(WindowServices& ws, BrukerLayout& layout, std::int64_t SourceBytes);

}  // namespace palomir
