#pragma once
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "analyze/convert.h"
#include "support/fixture.h"

namespace palomir::test {

// A header file as the host reads it; a big-endian file is reversed back first.
inline TAnalyzeHdr ReadHeaderFile(const fs::path& path, bool bigEndian) {
  const std::string bytes = ReadFile(path);
  TAnalyzeHdr hdr{};
  if (bytes.size() != sizeof hdr) throw std::runtime_error("header of wrong size");
  std::memcpy(&hdr, bytes.data(), sizeof hdr);
  if (bigEndian) SwapAnalyzeHdr(hdr);
  return hdr;
}

inline std::string HeaderBytes(const TAnalyzeHdr& hdr) {
  return std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr);
}

// The names in a folder, sorted; empty when the folder is missing.
inline std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace palomir::test
