// What must hold of every file a run writes, for the fuzz targets: the checks read the bytes as
// a reader would (headers in their byte order, JSON with a real parser, gzip through zlib) and
// abort on the first fault, so that libFuzzer reports it with its input.
//
// Pending invariants are the ones the hostile-input mends establish (finite header floats,
// sizes a NIfTI-1 header can hold, bounded frame counts, Analyze tables inside their group).
// Until PALOMIR_FUZZ_STRICT is defined they are reported, not aborted on: once per kind and
// process on standard error, with the input saved under $PALOMIR_FUZZ_PENDING_DIR when that is
// set, and counted at exit.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyze/convert.h"
#include "nifti/nifti1.h"

namespace fuzzcheck {

#ifdef PALOMIR_FUZZ_STRICT
inline constexpr bool kStrict = true;
#else
inline constexpr bool kStrict = false;
#endif

// The input being run, for the reports.
inline std::string_view& CurrentInput() {
  static std::string_view input;
  return input;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant failed: %s\n", what.c_str());
  std::abort();
}

inline void Require(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

struct PendingCounts {
  std::map<std::string, std::uint64_t> counts;
  ~PendingCounts() {
    for (const auto& [kind, n] : counts)
      std::fprintf(stderr, "fuzz pending invariant: %s: %llu times\n", kind.c_str(),
                   static_cast<unsigned long long>(n));
  }
};

inline PendingCounts& Pendings() {
  static PendingCounts counts;
  return counts;
}

// kind names the invariant (a fixed text, also the name of the saved input); detail the case.
inline void Pending(const std::string& kind, const std::string& detail) {
  if (kStrict) Fail(kind + ": " + detail);
  if (Pendings().counts[kind]++ > 0) return;
  std::fprintf(stderr, "fuzz pending invariant: %s: %s\n", kind.c_str(), detail.c_str());
  if (const char* dir = std::getenv("PALOMIR_FUZZ_PENDING_DIR")) {
    std::string name = kind;
    for (char& c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '_';
    std::ofstream out(std::string(dir) + "/pending-" + name, std::ios::binary);
    out.write(CurrentInput().data(), static_cast<std::streamsize>(CurrentInput().size()));
  }
}

inline void PendingUnless(bool holds, const std::string& kind, const std::string& detail) {
  if (!holds) Pending(kind, detail);
}

inline const char* const kFiniteFloats = "header float not finite";
inline const char* const kDimRange = "NIfTI-1 dim beyond int16";

template <typename T>
T Swapped(T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  std::memcpy(&v, b, sizeof(T));
  return v;
}

inline int BitsOfDatatype(int datatype) {
  switch (datatype) {
    case 2:
      return 8;
    case 4:
      return 16;
    case 8:
    case 16:
      return 32;
    default:
      return 0;
  }
}

// dim[1..dim[0]] multiplied, when each is positive; -1 otherwise.
inline std::int64_t VoxelCount(const std::int16_t dim[8]) {
  std::int64_t n = 1;
  for (int i = 1; i <= dim[0]; ++i) {
    if (dim[i] < 1) return -1;
    n *= dim[i];
  }
  return n;
}

inline void CheckFloat(float v, const std::string& file, const char* field) {
  PendingUnless(std::isfinite(v), kFiniteFloats, file + ": " + field + " is not finite");
}

// A NIfTI-1 single file's first 352 bytes (or fewer: a fault), and the size of the whole file.
// Returns the header in host order.
inline palomir::Nifti1Header CheckNiftiStart(std::string_view bytes, std::uint64_t fileBytes,
                                             const std::string& file) {
  Require(bytes.size() >= palomir::kNiftiVoxOffset, file + ": shorter than a NIfTI-1 start");
  palomir::Nifti1Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  const bool swapped = h.sizeof_hdr != 348;
  if (swapped) palomir::SwapNifti1Header(h);
  Require(h.sizeof_hdr == 348, file + ": sizeof_hdr is not 348 in either byte order");
  Require(std::memcmp(h.magic, "n+1", 4) == 0, file + ": magic is not n+1");
  Require(bytes.substr(348, 4) == std::string_view("\0\0\0\0", 4),
          file + ": extension bytes not zero");
  Require(h.dim[0] >= 1 && h.dim[0] <= 7, file + ": dim[0] is " + std::to_string(h.dim[0]));
  const int bits = BitsOfDatatype(h.datatype);
  Require(bits > 0 && h.bitpix == bits, file + ": datatype " + std::to_string(h.datatype) +
                                            " with bitpix " + std::to_string(h.bitpix));
  const std::int64_t voxels = VoxelCount(h.dim);
  if (voxels < 0) {
    Pending(kDimRange, file + ": a dim of " + std::to_string(h.dim[0]) + " is not positive");
  } else {
    Require(fileBytes == palomir::kNiftiVoxOffset + static_cast<std::uint64_t>(voxels) * bits / 8,
            file + ": " + std::to_string(fileBytes) + " bytes for " + std::to_string(voxels) +
                " voxels of " + std::to_string(bits) + " bits");
  }
  for (int i = 0; i < 8; ++i) CheckFloat(h.pixdim[i], file, "pixdim");
  const float others[] = {h.intent_p1,      h.intent_p2, h.intent_p3, h.vox_offset,
                          h.scl_slope,      h.scl_inter, h.cal_max,   h.cal_min,
                          h.slice_duration, h.toffset,   h.quatern_b, h.quatern_c,
                          h.quatern_d,      h.qoffset_x, h.qoffset_y, h.qoffset_z};
  for (float v : others) CheckFloat(v, file, "a scalar field");
  for (int i = 0; i < 4; ++i) {
    CheckFloat(h.srow_x[i], file, "srow_x");
    CheckFloat(h.srow_y[i], file, "srow_y");
    CheckFloat(h.srow_z[i], file, "srow_z");
  }
  Require(h.vox_offset == 352.0f || h.vox_offset == 65536.0f,
          file + ": vox_offset is not 352 or 65536");
  Require(h.qform_code == h.sform_code && h.qform_code >= 0 && h.qform_code <= 2,
          file + ": qform_code/sform_code " + std::to_string(h.qform_code) + "/" +
              std::to_string(h.sform_code));
  Require(h.pixdim[0] == 1.0f || h.pixdim[0] == -1.0f, file + ": qfac is not 1 or -1");
  for (int i = 1; i <= std::min<int>(h.dim[0], 3); ++i) {
    if (!std::isfinite(h.pixdim[i])) continue;
    Require(h.pixdim[i] >= 0, file + ": negative voxel size");
    // Without a description the sizes are the reading's, whose field of view may be missing
    // (0), as the Analyze header has always carried it; with one, 0 is an underflow.
    if (h.sform_code != 0)
      PendingUnless(h.pixdim[i] > 0, kFiniteFloats, file + ": voxel size 0 (underflow)");
  }
  if (std::isfinite(h.quatern_b) && std::isfinite(h.quatern_c) && std::isfinite(h.quatern_d))
    Require(double{h.quatern_b} * h.quatern_b + double{h.quatern_c} * h.quatern_c +
                    double{h.quatern_d} * h.quatern_d <=
                1.0 + 1e-5,
            file + ": quaternion b, c, d longer than 1");
  if (h.scl_slope == 0.0f) Require(h.scl_inter == 0.0f, file + ": scl_inter without scl_slope");
  return h;
}

// An Analyze 7.5 header file and the size of its image. Returns the header in host order.
inline palomir::TAnalyzeHdr CheckAnalyzeHeader(std::string_view bytes, std::uint64_t imageBytes,
                                               bool oneVolume, const std::string& file) {
  Require(bytes.size() == 348, file + ": " + std::to_string(bytes.size()) + " bytes, not 348");
  palomir::TAnalyzeHdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.sizeof_hdr != 348) palomir::SwapAnalyzeHdr(h);
  Require(h.sizeof_hdr == 348, file + ": sizeof_hdr is not 348 in either byte order");
  Require(h.dim[0] == 3 || h.dim[0] == 4, file + ": dim[0] is " + std::to_string(h.dim[0]));
  if (oneVolume) Require(h.dim[0] == 3 || h.dim[4] == 1, file + ": a split pair holds volumes");
  const int bits = BitsOfDatatype(h.datatype);
  Require(bits > 0 && h.bitpix == bits, file + ": datatype " + std::to_string(h.datatype) +
                                            " with bitpix " + std::to_string(h.bitpix));
  const std::int64_t voxels = VoxelCount(h.dim);
  Require(voxels > 0, file + ": a dim is not positive");
  Require(imageBytes == static_cast<std::uint64_t>(voxels) * bits / 8,
          file + ": image of " + std::to_string(imageBytes) + " bytes for " +
              std::to_string(voxels) + " voxels of " + std::to_string(bits) + " bits");
  for (int i = 0; i < 8; ++i) CheckFloat(h.pixdim[i], file, "pixdim");
  const float others[] = {h.vox_offset, h.funused1, h.funused2, h.funused3, h.cal_max, h.cal_min};
  for (float v : others) CheckFloat(v, file, "a scalar field");
  return h;
}

// A sidecar: one JSON object, UTF-8, ending in a newline.
inline void CheckSidecar(const std::string& text, const std::string& file) {
  Require(!text.empty() && text.back() == '\n', file + ": does not end in a newline");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    Fail(file + ": not JSON: " + e.what());
  }
  Require(json.is_object(), file + ": not a JSON object");
  for (const auto& [key, value] : json.items()) {
    Require(!value.is_null(), file + ": " + key + " is null");
    if (value.is_array()) {
      Require(!value.empty(), file + ": " + key + " is an empty list");
      for (const auto& v : value) Require(v.is_number(), file + ": " + key + " lists a non-number");
    }
  }
}

// The rows of a table as numbers; every token must read as a finite number when finite.
inline std::vector<std::vector<double>> TableRows(const std::string& text, bool crlf, bool finite,
                                                  const std::string& file) {
  const std::string eol = crlf ? "\r\n" : "\n";
  Require(text.size() >= eol.size() && text.compare(text.size() - eol.size(), eol.size(), eol) == 0,
          file + ": does not end its last row");
  std::vector<std::vector<double>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(eol, start);
    Require(end != std::string::npos, file + ": a row without its line end");
    std::vector<double> row;
    std::size_t p = start;
    while (p < end) {
      while (p < end && text[p] == ' ') ++p;
      if (p == end) break;
      std::size_t q = p;
      while (q < end && text[q] != ' ') ++q;
      const std::string token = text.substr(p, q - p);
      char* stop = nullptr;
      const double v = std::strtod(token.c_str(), &stop);
      if (finite)
        Require(*stop == '\0' && std::isfinite(v), file + ": '" + token + "' is not a number");
      row.push_back(v);
      p = q;
    }
    rows.push_back(std::move(row));
    start = end + eol.size();
  }
  return rows;
}

// FSL's tables of one NIfTI file holding `volumes` dim-4 volumes.
inline void CheckFslTables(const std::string& bval, const std::string& bvec, int volumes,
                           const std::string& file) {
  const auto b = TableRows(bval, false, true, file + " .bval");
  const auto v = TableRows(bvec, false, true, file + " .bvec");
  Require(b.size() == 1, file + ": .bval has " + std::to_string(b.size()) + " rows");
  Require(v.size() == 3, file + ": .bvec has " + std::to_string(v.size()) + " rows");
  const std::size_t n = static_cast<std::size_t>(volumes);
  Require(b[0].size() == n && v[0].size() == n && v[1].size() == n && v[2].size() == n,
          file + ": tables' columns differ from the " + std::to_string(volumes) + " volumes");
  for (std::size_t c = 0; c < n; ++c) {
    const double len2 = v[0][c] * v[0][c] + v[1][c] * v[1][c] + v[2][c] * v[2][c];
    Require(len2 == 0 || std::fabs(std::sqrt(len2) - 1) < 1e-4,
            file + ": .bvec column " + std::to_string(c) + " is neither 0 nor a unit vector");
  }
}

// An Analyze table: `rows` rows of one count each, CR LF ends.
inline void CheckAnalyzeTable(const std::string& text, std::size_t rows, const std::string& file) {
  const auto r = TableRows(text, true, false, file);
  Require(r.size() == rows, file + ": " + std::to_string(r.size()) + " rows");
  for (const auto& row : r)
    Require(!row.empty() && row.size() == r[0].size(), file + ": rows of different lengths");
}

// The bytes a gzip file inflates to, every member in turn; aborts when it does not inflate.
inline std::string Inflate(const std::string& gz, const std::string& file) {
  std::string out;
  z_stream z{};
  Require(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK, "inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      Require(inflateReset(&z) == Z_OK, "inflateReset");
      continue;
    }
    if (rc != Z_OK) {
      inflateEnd(&z);
      Fail(file + ": does not inflate (zlib " + std::to_string(rc) + ")");
    }
    if (z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      Fail(file + ": gzip stream ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace fuzzcheck
