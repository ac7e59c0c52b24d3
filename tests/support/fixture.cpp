/*
 * Makes small scan folders for tests and reads back what a conversion left in them. MakeSeries
 * builds parameter texts and image bytes in memory, and WriteSeries puts them on disk, usually
 * below a TempDir that removes them when it goes. Most file helpers throw on failure, so a broken
 * setup stops the test at once; FolderNames and the TempDir destructor ignore errors instead.
 */
#include "support/fixture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "analyze/convert.h"
#include "common/wide_paths.h"

namespace palomir::test {

// Each call counts in asks, cancelled ones too, and a cancel leaves chosenPath as it was. With the
// script {"a", nullopt} the calls give "a", then cancel, then cancel again because the script is
// used up.
bool RecordingServices::AskOutputName(std::string& chosenPath) {
  ++asks;
  if (outputAnswers.empty()) return false;
  auto answer = outputAnswers.front();
  outputAnswers.pop_front();
  if (!answer) return false;
  chosenPath = *answer;
  return true;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("palomir-test-" + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so another number is tried
    // and a folder left by someone else is never adopted.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Uses the error_code overloads because an exception leaving a destructor would end the test
// program.
TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken write permission from this folder, and without it POSIX refuses to
  // remove the entries. Only the top folder is restored, not those below it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& relative) const {
  // In the system's own separators, as the engine joins names.
  std::string s = Utf8((path_ / FromUtf8(relative)).make_preferred());
  // Joining an empty path normally leaves a separator at the end; this guarantees it, so a name
  // can be appended directly to str().
  if (relative.empty() && s.back() != fs::path::preferred_separator)
    s += fs::path::preferred_separator;
  return s;
}

void MakeFifo(const fs::path& path) {
#ifdef _WIN32
  throw std::logic_error("no FIFOs on Windows: " + Utf8(path));
#else
  // Fails when the name is taken or the parent folder is missing; unlike WriteFile, it creates no
  // folders.
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path.string());
#endif
}

std::string Utf8(const fs::path& path) {
  return Utf8FromPath(path);
}

fs::path FromUtf8(const std::string& utf8) {
  return PathFromUtf8(utf8);
}

// Creates missing parent folders, which is why WriteSeries need not make pdata/1 first. An
// existing file is replaced, and binary mode keeps line ends as given on Windows.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ParamText::ParamText(const std::string& title) : text_(title + "\n") {}

// Returns the object so calls can be chained; records appear in call order, and a repeated key is
// written twice.
ParamText& ParamText::Key(const std::string& key, const std::string& value) {
  text_ += "##$" + key + "=" + value + "\n";
  return *this;
}

ParamText& ParamText::Array(const std::string& key, const std::string& size,
                            const std::string& values) {
  text_ += "##$" + key + "=( " + size + " )\n" + values + "\n";
  return *this;
}

ParamText& ParamText::Line(const std::string& line) {
  text_ += line + "\n";
  return *this;
}

TAnalyzeHdr ReadHeaderFile(const fs::path& path, bool bigEndian) {
  const std::string bytes = ReadFile(path);
  TAnalyzeHdr hdr{};
  // The size must match exactly before the copy: a shorter file would make memcpy read past its
  // bytes.
  if (bytes.size() != sizeof hdr) throw std::runtime_error("header of wrong size");
  std::memcpy(&hdr, bytes.data(), sizeof hdr);
  // The file is in the data's byte order; the record is in the host's.
  if (bigEndian != (std::endian::native == std::endian::big)) SwapAnalyzeHdr(hdr);
  return hdr;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec and the loop never starts; an error midway ends it with the names
  // found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(Utf8(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

std::string PatternBytes(std::uint64_t n) {
  std::string s(n, '\0');
  // The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0 but byte
  // 256 is 1, so data shifted by 256 bytes does not compare equal.
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Touches no disk. bytesPerVoxel is not derived from wordType, so a shape that changes one must
// change the other.
Series MakeSeries(const fs::path& root, const SeriesShape& shape) {
  Series s;
  s.root = root;
  s.recoFolder = root / "pdata" / "1";
  s.reco = ParamText()
               .Key("RECO_wordtype", shape.wordType)
               .Key("RECO_byte_order", shape.byteOrder)
               .Array("RECO_size", "2", std::to_string(shape.x) + " " + std::to_string(shape.y))
               .Array("RECO_transposition", std::to_string(shape.slices), "0")
               .Array("RECO_fov", "2", "3 3")
               .str();
  s.acqp = ParamText()
               .Key("ACQ_slice_sepn_mode", "Equidistant")
               .Array("ACQ_slice_sepn", "1", "1.5")
               .Key("ACQ_ns_list_size", "1")
               .Key("NI", std::to_string(shape.slices))
               .Key("NR", std::to_string(shape.volumes))
               .Key("ACQ_nr_completed", std::to_string(shape.volumes))
               .str();
  if (shape.withMethod) s.method = ParamText().Array("PVM_FovCm", "2", "3 3").str();
  // The cast comes first so the whole product is computed in 64 bits. The default shape gives 4 *
  // 3 * 2 * 1 * 2 = 48 bytes.
  const std::uint64_t expected = static_cast<std::uint64_t>(shape.x) * shape.y * shape.slices *
                                 shape.volumes * shape.bytesPerVoxel;
  // seqBytes changes only the data, not the texts: 47 gives a 2dseq one byte shorter than the
  // default parameters describe.
  s.seq = PatternBytes(shape.seqBytes.value_or(expected));
  return s;
}

void WriteSeries(const Series& s) {
  WriteFile(s.recoFolder / "reco", s.reco);
  WriteFile(s.recoFolder / "2dseq", s.seq);
  WriteFile(s.root / "acqp", s.acqp);
  // An empty method writes nothing, but a method file already in the folder stays there.
  if (!s.method.empty()) WriteFile(s.root / "method", s.method);
}

}  // namespace palomir::test
