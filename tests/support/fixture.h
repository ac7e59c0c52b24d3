#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/window_services.h"

namespace palomir {
struct TAnalyzeHdr;
}

namespace palomir::test {

namespace fs = std::filesystem;

// A WindowServices that records what the engine shows and answers the save chooser from a
// script (nullopt = cancel; an empty script cancels).
class RecordingServices : public WindowServices {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool AskOutputName(std::string& chosenPath) override;
  void SetStatusText(const std::string& text) override { statusTexts.push_back(text); }
  void RepaintWindow() override { ++repaints; }
  void SetProgressMax(int max) override { progressMax = max; }
  void SetProgressPosition(int position) override { positions.push_back(position); }
  void ProcessPendingEvents() override { ++pumps; }

  std::vector<std::string> messages;
  std::deque<std::optional<std::string>> outputAnswers;
  int asks = 0;
  std::vector<std::string> statusTexts;
  int repaints = 0;
  int progressMax = -1;
  std::vector<int> positions;
  int pumps = 0;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // path() / relative as UTF-8 in the system's separators, with a trailing separator when
  // relative ends in one.
  std::string str(const std::string& relative = "") const;

 private:
  fs::path path_;
};

// FIFOs and device files exist on POSIX only, and std::filesystem makes links only there:
// cases built of them are left out on Windows.
#ifdef _WIN32
inline constexpr bool kPosixFileKinds = false;
#else
inline constexpr bool kPosixFileKinds = true;
#endif
#define SKIP_WITHOUT_POSIX_FILE_KINDS() \
  if (!::palomir::test::kPosixFileKinds) GTEST_SKIP() << "no FIFOs, devices or links on Windows"

// A FIFO at path; POSIX only (on Windows it throws).
void MakeFifo(const fs::path& path);

// A path as the engine takes it: UTF-8 text, on Windows too; and back.
std::string Utf8(const fs::path& path);
fs::path FromUtf8(const std::string& utf8);

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);

// Parameter-file text as the scanner writes it: a title line, then one key per call.
class ParamText {
 public:
  explicit ParamText(const std::string& title = "##TITLE=Parameter List");
  // ##$key=value
  ParamText& Key(const std::string& key, const std::string& value);
  // ##$key=( size ) and the values on the next line
  ParamText& Array(const std::string& key, const std::string& size, const std::string& values);
  // Any raw line
  ParamText& Line(const std::string& line);
  std::string str() const { return text_ + "##END=\n"; }

 private:
  std::string text_;
};

// A plain series: x by y voxels, `slices` slices (acqp NI), `volumes` repetitions, 16-bit
// little-endian, FOV 3 x 3 cm through reco (30 mm) and method. Laid out the scanner's way:
// <root>/acqp, <root>/method, <root>/pdata/1/reco and .../2dseq.
struct SeriesShape {
  int x = 4, y = 3, slices = 2, volumes = 1;
  std::string wordType = "_16BIT_SGN_INT";
  std::string byteOrder = "littleEndian";
  int bytesPerVoxel = 2;
  bool withMethod = true;
  std::optional<std::uint64_t> seqBytes{};  // default: exactly the expected size
};
struct Series {
  fs::path root;        // the scan folder (acqp, method)
  fs::path recoFolder;  // pdata/1 (reco, 2dseq)
  std::string reco, acqp, method;
  std::string seq;  // 2dseq bytes
};
// Builds the texts and bytes; WriteSeries puts them on disk.
Series MakeSeries(const fs::path& root, const SeriesShape& shape = {});
void WriteSeries(const Series& s);

// A header file as the host reads it; a big-endian file is reversed back first.
TAnalyzeHdr ReadHeaderFile(const fs::path& path, bool bigEndian = false);

// The names in a folder as UTF-8, sorted; empty when the folder is missing.
std::vector<std::string> FolderNames(const fs::path& folder);

// n bytes of a recognisable pattern (byte i = (i * 7 + i / 251) mod 256).
std::string PatternBytes(std::uint64_t n);

}  // namespace palomir::test
