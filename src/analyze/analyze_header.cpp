/*
 * Fills, reads and serialises the packed Analyze header. Values are set in host byte order, and
 * the field table, not the struct, tells the swap which bytes belong together.
 */
#include "analyze/analyze_header.h"

#include <cstring>

namespace palomir {

namespace {

constexpr std::uint32_t kFunused1Bits = 0x3B808083;  // about 1/255; stored as a bit pattern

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
  // Whatever is not set below, such as the text fields and dim[5] to dim[7], stays zero.
  std::memset(&hdr, 0, sizeof hdr);
  hdr.sizeof_hdr = 348;
  hdr.regular = 'r';
  const std::int16_t dims[5] = {4, 91, 109, 91, 1};
  for (int i = 0; i < 5; ++i) hdr.dim[i] = dims[i];
  hdr.datatype = 2;
  hdr.bitpix = 8;
  for (int i = 0; i < 4; ++i) hdr.pixdim[i] = 2.0f;
  // Copied as bits, since assigning the integer would convert its numeric value to float.
  std::memcpy(&hdr.funused1, &kFunused1Bits, 4);
  hdr.glmax = 255;
  SetOriginator(hdr, 0, 46);
  SetOriginator(hdr, 1, 64);
  SetOriginator(hdr, 2, 37);
}

void SwapAnalyzeHdr(TAnalyzeHdr& hdr) {
  SwapFields(kAnalyzeFields, &hdr);
}

std::string AnalyzeHdrBytes(const TAnalyzeHdr& hdr, bool bigEndian) {
  return FieldsInByteOrder(kAnalyzeFields, &hdr, sizeof hdr, bigEndian);
}

}  // namespace palomir
