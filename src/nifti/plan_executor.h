#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/fileio.h"
#include "nifti/nifti_plan.h"

namespace palomir {

// 2dseq, read by position.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : file_(path) {}
  void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override;
  const InFile* File() const override { return &file_; }

 private:
  InFile file_;
};

// Bytes moved through the buffer at a time: memory stays constant whatever the series size.
constexpr std::size_t kPlanChunkBytes = 1u << 20;
// Ranges a sink copies straight from the source file (CopyFrom) go in this many bytes at most.
constexpr std::size_t kPlanCopyChunkBytes = 16u << 20;

// Called after each chunk with the source bytes of the file read so far.
using PlanProgress = std::function<void(std::uint64_t sourceBytesDone)>;

// Writes one file of the plan: start (the header bytes of whichever format), zeros up to
// voxOffset, then every piece in order (float conversion chunk by chunk). Returns the bytes
// written.
std::uint64_t WritePlannedFile(std::string_view start, std::uint64_t voxOffset,
                               const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const PlanProgress& progress = {});

// The same as a NIfTI-1 file: its header and extension flag, voxels from the header's
// vox_offset. Returns FileBytes() of the plan.
std::uint64_t ExecuteNiftiFile(const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const PlanProgress& progress = {});

}  // namespace palomir
