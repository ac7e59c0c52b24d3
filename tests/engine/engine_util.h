/*
 * Small helpers for the engine tests: a header seen as its raw bytes, and replacement of text.
 */
#pragma once
#include <string>

#include "analyze/convert.h"
#include "support/fixture.h"

namespace palomir::test {

inline std::string HeaderBytes(const TAnalyzeHdr& hdr) {
  return std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr);
}

// The search resumes after the inserted text, so a replacement containing from is not replaced
// again.
inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace palomir::test
