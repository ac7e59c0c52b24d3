#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/output_plan.h"
#include "nifti/nifti_plan.h"

namespace palomir {

// Bytes moved through the buffer at a time: memory stays constant whatever the series size.
constexpr std::size_t kPlanChunkBytes = 1u << 20;
// Ranges a sink copies straight from the source file (CopyFrom) go in this many bytes at most.
constexpr std::size_t kPlanCopyChunkBytes = 16u << 20;

// Writes one file of the plan: start (the header bytes of whichever format), zeros up to
// voxOffset, then every piece in order (float conversion chunk by chunk), progress after each
// chunk. Returns the bytes written.
std::uint64_t WritePlannedFile(std::string_view start, std::uint64_t voxOffset,
                               const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const StreamProgress& progress = {});

// The same as a NIfTI-1 file: its header and extension flag, voxels from the header's
// vox_offset. Returns FileBytes() of the plan.
std::uint64_t ExecuteNiftiFile(const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const StreamProgress& progress = {});

}  // namespace palomir
