#include "analyze/convert.h"

#include <algorithm>
#include <cstring>

#include "common/fileio.h"
#include "common/paths.h"
#include "common/window_services.h"

namespace palomir {

TAnalyzeHdr AnalyzeHdr{};

namespace {

constexpr std::uint32_t kFunused1Bits = 0x3B808083;  // about 1/255; stored as a bit pattern

template <typename T>
void Reverse(T& field) {
  auto* bytes = reinterpret_cast<unsigned char*>(&field);
  std::reverse(bytes, bytes + sizeof(T));
}

}  // namespace

std::int16_t GetOriginator(const TAnalyzeHdr& hdr, int index) {
  std::int16_t v;
  std::memcpy(&v, hdr.originator + 2 * index, 2);
  return v;
}

void SetOriginator(TAnalyzeHdr& hdr, int index, std::int16_t value) {
  std::memcpy(hdr.originator + 2 * index, &value, 2);
}

void InitAnalyzeHdr(TAnalyzeHdr& hdr) {
  std::memset(&hdr, 0, sizeof hdr);
  hdr.sizeof_hdr = 348;
  hdr.regular = 'r';
  const std::int16_t dims[5] = {4, 91, 109, 91, 1};
  for (int i = 0; i < 5; ++i) hdr.dim[i] = dims[i];
  hdr.datatype = 2;
  hdr.bitpix = 8;
  for (int i = 0; i < 4; ++i) hdr.pixdim[i] = 2.0f;
  std::memcpy(&hdr.funused1, &kFunused1Bits, 4);
  hdr.glmax = 255;
  SetOriginator(hdr, 0, 46);
  SetOriginator(hdr, 1, 64);
  SetOriginator(hdr, 2, 37);
}

void SwapAnalyzeHdr(TAnalyzeHdr& hdr) {
  Reverse(hdr.sizeof_hdr);
  Reverse(hdr.extents);
  Reverse(hdr.session_error);
  for (auto& d : hdr.dim) Reverse(d);
  Reverse(hdr.unused1);
  Reverse(hdr.datatype);
  Reverse(hdr.bitpix);
  Reverse(hdr.dim_un0);
  for (auto& p : hdr.pixdim) Reverse(p);
  Reverse(hdr.vox_offset);
  Reverse(hdr.funused1);
  Reverse(hdr.funused2);
  Reverse(hdr.funused3);
  Reverse(hdr.cal_max);
  Reverse(hdr.cal_min);
  Reverse(hdr.compressed);
  Reverse(hdr.verified);
  Reverse(hdr.glmax);
  Reverse(hdr.glmin);
  for (int i = 0; i < 5; ++i) std::swap(hdr.originator[2 * i], hdr.originator[2 * i + 1]);
  Reverse(hdr.views);
  Reverse(hdr.vols_added);
  Reverse(hdr.start_field);
  Reverse(hdr.field_skip);
  Reverse(hdr.omax);
  Reverse(hdr.omin);
  Reverse(hdr.smax);
  Reverse(hdr.smin);
}

std::string AnalyzeImageName(const std::string& stem) {
  return stem + kAnalyzeImageExt;
}

std::string HeaderNameFor(const std::string& imageName) {
  return StripPathExt(imageName) + kAnalyzeHeaderExt;
}

std::optional<SafeOutFile> WriteAnalyzeHdr(WindowServices& ws, const std::string& imageName,
                                           bool bigEndian, bool spaceChecked) {
  const std::string hdrName = HeaderNameFor(imageName);
  if (!spaceChecked && FreeBytesOnDisk(hdrName) < 348) {
    ws.ShowMessage("There is not enough free space on the destination disk to save the header. " +
                   hdrName);
    return std::nullopt;
  }
  TAnalyzeHdr copy = AnalyzeHdr;
  if (bigEndian) SwapAnalyzeHdr(copy);
  SafeOutFile out(hdrName);
  out.WriteExact(&copy, sizeof copy);
  return out;
}

bool SaveAnalyzeHdr(WindowServices& ws, const std::string& imageName, bool bigEndian) {
  std::optional<SafeOutFile> out = WriteAnalyzeHdr(ws, imageName, bigEndian);
  if (!out) return false;
  out->Commit();
  out->Keep();
  return true;
}

}  // namespace palomir
