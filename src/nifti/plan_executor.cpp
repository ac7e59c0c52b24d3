#include "nifti/plan_executor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace palomir {

namespace {

// One stored value as a double, from its bytes in the stored order.
double StoredValue(const unsigned char* p, WordType type, bool swap) {
  unsigned char b[4];
  const int n = InfoOf(type).bytes;
  std::memcpy(b, p, static_cast<std::size_t>(n));
  if (swap) std::reverse(b, b + n);
  switch (type) {
    case WordType::UInt8:
      return b[0];
    case WordType::Int16: {
      std::int16_t v;
      std::memcpy(&v, b, 2);
      return v;
    }
    case WordType::Int32: {
      std::int32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case WordType::Float32: {
      float v;
      std::memcpy(&v, b, 4);
      return v;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t ExecuteNiftiFile(const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const StreamProgress& progress) {
  return WritePlannedFile(NiftiFileStart(plan.header, plan.bigEndian), plan.VoxOffset(), plan,
                          source, sink, progress);
}

std::uint64_t WritePlannedFile(std::string_view start, std::uint64_t voxOffset,
                               const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink,
                               const StreamProgress& progress) {
  sink.Write(start.data(), start.size());
  std::uint64_t written = start.size();
  // Zeros up to where the voxels start.
  if (voxOffset > written) {
    const std::vector<char> zeros(static_cast<std::size_t>(voxOffset - written));
    sink.Write(zeros.data(), zeros.size());
    written = voxOffset;
  }
  const bool swap = plan.bigEndian != (std::endian::native == std::endian::big);
  const std::size_t word = static_cast<std::size_t>(InfoOf(plan.storedType).bytes);
  // Only pieces that a sink cannot copy itself pass through here: the buffer is sized and
  // filled when one does.
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  const auto read = [&](std::uint64_t offset, std::size_t n) {
    if (in.size() < n) in.resize(n);
    source.ReadAt(offset, in.data(), n);
  };
  std::uint64_t sourceDone = 0;
  for (const PlanPiece& piece : plan.pieces) {
    for (std::uint64_t done = 0; done < piece.sourceBytes;) {
      // Whole values only, so a conversion never splits one. What a sink copies itself goes in
      // larger ranges: one system call per MiB costs a few per cent of a kernel copy.
      const std::uint64_t chunk =
          piece.toFloat || !source.File() ? kPlanChunkBytes / word * word : kPlanCopyChunkBytes;
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.sourceBytes - done, chunk));
      const bool copied = !piece.toFloat && source.File() &&
                          sink.CopyFrom(*source.File(), piece.sourceOffset + done, n);
      // Through the buffer, a MiB at a time.
      if (!copied) n = std::min<std::size_t>(n, kPlanChunkBytes / word * word);
      if (copied) {
        written += n;
      } else if (!piece.toFloat) {
        read(piece.sourceOffset + done, n);
        sink.Write(in.data(), n);
        written += n;
      } else {
        read(piece.sourceOffset + done, n);
        const std::size_t values = n / word;
        out.resize(values * 4);
        for (std::size_t i = 0; i < values; ++i) {
          const float f = static_cast<float>(
              StoredValue(&in[i * word], plan.storedType, swap) * piece.slope + piece.offset);
          unsigned char b[4];
          std::memcpy(b, &f, 4);
          if (swap) std::reverse(b, b + 4);
          std::memcpy(&out[i * 4], b, 4);
        }
        sink.Write(out.data(), out.size());
        written += out.size();
      }
      done += n;
      sourceDone += n;
      if (progress) progress(sourceDone);
    }
  }
  return written;
}

}  // namespace palomir
