#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/outputs.h"

namespace palomir {

// What a format plans to write for one series, worked out before anything is written so that
// every name can be checked first: the files, each with the small files beside it, and where
// its bytes come from. One executor writes every format's plan.

// What a file of a plan is: the image, or one of the small files beside it.
enum class FileRole { Image, Header, Sidecar, Bval, Bvec };

// Where a file sits in a plan: its slice package (from 0) of packageCount, its volume (from 0)
// in a split run, or -1 for a file of every volume.
struct FileSlot {
  int package = 0;
  int packageCount = 1;
  int volume = -1;
  FileRole role = FileRole::Image;
};

// The names of a plan's files, from the output's stem and each file's slot. Each format has its
// own (Analyze's in analyze/convert.h, NIfTI-1's in nifti/nifti_names.h); a placement that
// builds its names from other facts (a dataset's entities) is another.
using Namer = std::function<std::string(const std::string& stem, const FileSlot& slot)>;

// A small file written whole beside an image (its header, sidecar or a table).
struct CompanionFile {
  std::string name;
  std::string bytes;
  OutputKind kind = OutputKind::Table;
  // When not empty: the room for this file is asked for once more just before it is written,
  // and too little ends the run with these messages.
  std::vector<std::string> noSpaceMessages;
};

// Where an image's bytes come from; the executor picks its copy by it.
enum class SourceShape {
  Range,       // a contiguous range of the source, copied as it is
  Transposed,  // one package of a source whose packages lie side by side in every row
  Stream,      // bytes the format writes in order (a header, pieces copied or converted)
};

// Called with the source bytes of the file read so far.
using StreamProgress = std::function<void(std::uint64_t sourceBytesDone)>;

struct PlannedFile {
  std::string name;                       // the image
  std::vector<CompanionFile> companions;  // put in place after the image, in this order
  SourceShape shape = SourceShape::Range;
  std::uint64_t sourceOffset = 0;  // Range
  std::uint64_t sourceBytes = 0;   // of the source, read for this file (every shape)
  int package = 0;                 // Transposed: the first package it holds, from 0
  int packageCount = 1;            // Transposed: one after the other
  std::function<void(ByteSource&, ByteSink&, const StreamProgress&)> write;  // Stream
  bool compressed = false;                                                   // Stream: gzip
  bool valuesConverted = false;  // Stream: voxels converted (they compress best searching more)
  // Stream, uncompressed: the ranges the format copies start at page-aligned offsets of the
  // file, so the kernel copies them (as fast as a plain copy) instead of a staging buffer.
  bool pageAlignedRanges = false;
  std::uint64_t fileBytes = 0;   // the image's size (uncompressed)
  std::uint64_t slices = 0;      // progress positions: one per source slice
  std::uint64_t sliceBytes = 1;  // source bytes of one slice

  std::uint64_t NeededBytes() const {
    std::uint64_t n = fileBytes;
    for (const CompanionFile& c : companions) n += c.bytes.size();
    return n;
  }
};

// A transposed source: how one full slice holds every package's rows.
struct TransposedSource {
  std::int64_t fullRowBytes = 0, fullSliceBytes = 0;
  std::int64_t rowBytes = 0;  // one package's run of a row
  int rows = 0;
  int slices = 0;  // per package
};

struct OutputPlan {
  std::vector<std::string> alsoChecked;  // names checked before the files' own, never written
  // The files, each made when it is asked for, so that a plan of many thousand files holds
  // none of them until it writes it: memory stays flat in the number of volumes.
  std::size_t fileCount = 0;
  std::function<PlannedFile(std::size_t)> fileAt;
  PlannedFile File(std::size_t i) const { return fileAt(i); }
  std::uint64_t totalSlices = 0;               // progress positions of every file
  std::optional<TransposedSource> transposed;  // for Transposed files
  bool split = false;                          // one file per volume
  std::uint64_t requiredSourceBytes = 0;       // a shorter source is refused (after the free space)
  std::uint64_t neededBytes = 0;               // free space the whole plan needs
  std::string noSpaceDetail;         // after the name in the free-space message ("Volumes = 2 ...")
  std::vector<std::string> notices;  // shown once the copy starts
  // Files of the plan left out because their names are taken, each with its message: shown
  // once the files are in place, and the run then fails.
  std::vector<std::string> refusals;
  // How an interrupted run says how far it got: "after 2 of 4 <countedAs>; the complete
  // <completeAs> end with ...".
  std::string countedAs = "files", completeAs = "files";
};

}  // namespace palomir
