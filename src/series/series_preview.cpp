/*
 * Turns one plane of a reconstruction into a grey picture, reading only the part of 2dseq that the
 * plane needs. ReadSeriesPreview has LoadSeries describe and check the folder's files, settles
 * which volume and plane to show, then loops over the slices: it locates each one, reads its bytes
 * into a shared buffer, and WordValue with the frame's slope and offset turns them into scanner
 * values. ToDisplay maps the gathered values to 0-255 in one pass, so the contrast belongs to the
 * whole plane and not to each slice.
 */
#include "series/series_preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "common/fileio.h"
#include "common/paths.h"
#include "series/series.h"

namespace palomir {

namespace {

// Stops at one character, so that a root folder given as a single separator stays a path.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsPathSeparator(path.back())) path.pop_back();
  return path;
}

// One stored word as a number, in the file's byte order whatever the machine's.
double WordValue(const unsigned char* p, WordType type, bool bigEndian) {
  unsigned char b[4] = {};
  const int n = WordBytes(type);
  // Puts the lowest byte first in b: the big-endian Int16 bytes 01 02 become 02 01, and u is 258
  // on any machine. Bytes past the word's width stay zero.
  for (int i = 0; i < n; ++i) b[i] = p[bigEndian ? n - 1 - i : i];
  const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                          static_cast<std::uint32_t>(b[2]) << 16 |
                          static_cast<std::uint32_t>(b[3]) << 24;
  switch (type) {
    case WordType::UInt8:
      return b[0];
    case WordType::Int16:
      // Narrowing to 16 bits before the signed cast restores the sign: 0xFFFF becomes -1, where u
      // itself would give 65535.
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(u));
    case WordType::Int32:
      return static_cast<std::int32_t>(u);
    case WordType::Float32: {
      float f;
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
  }
  return 0;
}

// The plane's scanner values as 0-255 between their 1st and 99th percentiles, so that a few hot
// voxels do not leave the rest black; values that are not finite are black.
void ToDisplay(const std::vector<double>& values, PreviewPlane& plane) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  plane.values.assign(values.size(), 0);
  if (finite.empty()) return;
  // Selects by rank without a full sort. With 101 finite values, 0.01 picks rank 1 and 0.99 picks
  // rank 99. Each call reorders finite, which does not disturb the next one, since that selects
  // over the whole range again.
  const auto at = [&](double q) {
    const std::size_t i =
        static_cast<std::size_t>(std::lround(q * static_cast<double>(finite.size() - 1)));
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(i), finite.end());
    return finite[i];
  };
  plane.low = at(0.01);
  plane.high = at(0.99);
  // The percentiles coincide when nearly all voxels are equal. In 1000 values with five above
  // zero, ranks 10 and 989 are both zero; the full range keeps those five visible.
  if (!(plane.high > plane.low)) {
    plane.low = *std::min_element(finite.begin(), finite.end());
    plane.high = *std::max_element(finite.begin(), finite.end());
  }
  const double range = plane.high - plane.low;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    // A plane of one value is mid-grey: black would look like no data.
    const double t = range > 0 ? (v - plane.low) / range : 0.5;
    // Clamping comes before the cast, because values outside the percentiles give t below 0 or
    // above 1 and would wrap in a byte. A t of 0.5 becomes 128.
    plane.values[i] = static_cast<std::uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
  }
}

}  // namespace

SeriesPreview ReadSeriesPreview(const std::string& recoFolder, PreviewAxis axis, int index,
                                int volume, std::uint64_t maxBytes) {
  SeriesPreview out;
  try {
    const std::string visu = JoinPath(recoFolder, "visu_pars");
    const std::string seq = JoinPath(recoFolder, "2dseq");
    if (!FileExists(visu)) {
      out.problem = "no visu_pars to draw it from";
      return out;
    }
    // method lies in the scan folder, two levels up from pdata/N (beside a series kept flat).
    const std::string pdata = FolderPart(WithoutTrailingSeparators(recoFolder));
    const std::string method = JoinPath(FileNamePart(WithoutTrailingSeparators(pdata)) == "pdata"
                                            ? FolderPart(WithoutTrailingSeparators(pdata))
                                            : recoFolder,
                                        "method");
    SeriesLoad load = LoadSeries(visu, FileExists(method) ? method : "", seq);
    if (!load.series) {
      out.problem = load.message;
      return out;
    }
    const SeriesDescription& d = *load.series;
    const int nx = d.size[0], ny = d.size[1];
    const int nz = d.coreDim == 3 ? d.size[2] : d.packages.front().sliceCount;
    // Filled in before the checks below, so a plane refused as too large still comes with its
    // stack's dimensions.
    out.size = {nx, ny, nz};
    if (!d.geometry.empty()) {
      out.spacing = d.geometry.front().spacing;
      out.axis = d.geometry.front().axis;
    }
    out.subjectType = d.subjectType;
    out.volumes = d.VolumeCount();
    if (nx < 1 || ny < 1 || nz < 1 || out.volumes < 1) {
      out.problem = "no voxels to draw";
      return out;
    }
    volume = std::clamp(volume, 0, out.volumes - 1);
    const int count = axis == PreviewAxis::Slice ? nz : axis == PreviewAxis::Row ? ny : nx;
    // A negative index takes the middle: 2 for both 4 and 5 planes. One past the end is held to
    // the last plane.
    index = index < 0 ? count / 2 : std::min(index, count - 1);

    const WordType type = d.wordType;
    const std::uint64_t word = static_cast<std::uint64_t>(WordBytes(type));
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(nx) * word;
    const std::uint64_t sliceBytes = rowBytes * static_cast<std::uint64_t>(ny);
    // Where stored slice k of the volume starts in 2dseq, and its scale.
    const std::vector<int> frames = d.PackageVolumeFrames(0, volume);
    // Returns the byte offset and hands back the frame, which the caller needs for slope and
    // offset. A 3D frame holds all planes of the volume, so k steps inside it; in 2D each slice is
    // a frame of its own.
    const auto sliceStart = [&](int k, int& frame) {
      if (d.coreDim == 3) {
        frame = frames.front();
        return d.FrameOffset(frame) + sliceBytes * static_cast<std::uint64_t>(k);
      }
      frame = frames[static_cast<std::size_t>(k)];
      return d.FrameOffset(frame);
    };
    // A column's voxels are spread over its slice, so whole slices are read for it. For 256 x 256
    // x 100 Int16 voxels, a slice takes 131072 bytes, a row plane 51200 and a column plane
    // 13107200.
    const std::uint64_t needed = axis == PreviewAxis::Slice ? sliceBytes
                                 : axis == PreviewAxis::Row
                                     ? rowBytes * static_cast<std::uint64_t>(nz)
                                     : sliceBytes * static_cast<std::uint64_t>(nz);
    if (needed > maxBytes) {
      out.problem = "too large to draw";
      return out;
    }

    InFile in(seq);
    PreviewPlane& plane = out.plane;
    plane.width = axis == PreviewAxis::Column ? ny : nx;
    plane.height = axis == PreviewAxis::Slice ? ny : nz;
    std::vector<double> values(static_cast<std::size_t>(plane.width) *
                               static_cast<std::size_t>(plane.height));
    std::vector<unsigned char> buffer;
    const auto read = [&](std::uint64_t offset, std::uint64_t n) {
      // Subtracting after the first test keeps the check from overflowing, as offset + n could.
      if (offset > in.Size() || n > in.Size() - offset) throw InputError("2dseq is too short");
      buffer.resize(static_cast<std::size_t>(n));
      in.ReadAt(offset, buffer.data(), n);
    };
    for (int k = 0; k < (axis == PreviewAxis::Slice ? 1 : nz); ++k) {
      int frame = 0;
      const std::uint64_t start = sliceStart(axis == PreviewAxis::Slice ? index : k, frame);
      const double slope = d.SlopeOf(frame), offset = d.OffsetOf(frame);
      const auto value = [&](std::size_t at) {
        return WordValue(buffer.data() + at * word, type, d.bigEndian) * slope + offset;
      };
      if (axis == PreviewAxis::Slice) {
        read(start, sliceBytes);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = value(i);
      } else if (axis == PreviewAxis::Row) {
        // The buffer holds just this row, so its voxels count from 0.
        read(start + rowBytes * static_cast<std::uint64_t>(index), rowBytes);
        for (int i = 0; i < nx; ++i)
          values[static_cast<std::size_t>(k) * static_cast<std::size_t>(nx) +
                 static_cast<std::size_t>(i)] = value(static_cast<std::size_t>(i));
      } else {
        // The wanted voxels lie nx words apart: with nx 4 and index 1, row j = 2 is word 9.
        read(start, sliceBytes);
        for (int j = 0; j < ny; ++j)
          values[static_cast<std::size_t>(k) * static_cast<std::size_t>(ny) +
                 static_cast<std::size_t>(j)] =
              value(static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) +
                    static_cast<std::size_t>(index));
      }
    }
    ToDisplay(values, plane);
    plane.across = out.spacing[axis == PreviewAxis::Column ? 1 : 0];
    plane.down = out.spacing[axis == PreviewAxis::Slice ? 1 : 2];
    // Slices across the stack are drawn top slice first.
    if (axis != PreviewAxis::Slice) {
      // Only the picture's rows are reversed, so stored slice 0 ends up at the bottom; low, high
      // and the spacings hold either way.
      std::vector<std::uint8_t> flipped(plane.values.size());
      const std::size_t w = static_cast<std::size_t>(plane.width);
      for (int r = 0; r < plane.height; ++r)
        std::copy_n(plane.values.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                    flipped.begin() +
                        static_cast<std::ptrdiff_t>((plane.height - 1 - r) * static_cast<int>(w)));
      plane.values = std::move(flipped);
    }
  } catch (const std::bad_alloc&) {
    // This handler must precede the general one, since bad_alloc is itself a std::exception. It
    // drops everything gathered, while the other clears just the plane and keeps the size, axes
    // and volume count already found.
    out = {};
    out.problem = "not enough memory to draw it";
  } catch (const std::exception& e) {
    out.plane = {};
    out.problem = e.what();
  }
  return out;
}

}  // namespace palomir
