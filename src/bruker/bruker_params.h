#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace palomir {

class WindowServices;

// The run's one open parameter text file, read one byte at a time. The whole file is read at
// open: parameter files are small, and the readers need to look ahead a few bytes.
class ParamFile {
 public:
  void Open(const std::string& path);  // throws FileError
  void OpenText(std::string bytes);    // the same reading over given bytes
  void Close();
  bool IsOpen() const { return open_; }

  // No byte left, or the next byte is 26 (Ctrl-Z), which ends a text file.
  bool AtEnd() const;
  // The next byte (only when !AtEnd()).
  unsigned char Get() { return static_cast<unsigned char>(data_[pos_++]); }
  unsigned char Peek() const { return static_cast<unsigned char>(data_[pos_]); }
  std::size_t Position() const { return pos_; }
  void SetPosition(std::size_t pos) { pos_ = pos; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool open_ = false;
};

// 768 values at positions 1 to 768 (position 0 unused): room for 256 directions of 3.
constexpr int kValueTableSize = 768;
using TValueTable = std::array<double, kValueTableSize + 1>;

// Run values the reading phases set (their start values are the run's defaults).
struct ParamValues {
  std::int16_t RecoTransposition = 0;
  std::int16_t SlicePackages = 1;
  bool BigEndianData = false;
  float FovX = 0.0f;
  float FovY = 0.0f;
  // RECO_SIZE gave three sizes: a 3D reconstruction, whose NI counts volumes, not slices.
  bool RecoThreeSizes = false;
};

struct Float3 {
  float A = 0, B = 0, C = 0;
};
struct Int3 {
  std::int16_t A = 0, B = 0, C = 0;
};

// Finds Name from StartFolder upward to the root, then down the first subfolders. On a miss,
// with report set, shows its message. Returns the path found, or empty.
std::string FindStudyFile(WindowServices& ws, const std::string& StartFolder,
                          const std::string& Name, bool Report);

bool IsKeptChar(unsigned char c);
// The next parameter line: kept characters only, letters upper-cased.
std::string ReadParamLine(ParamFile& file);

bool IsNumberChar(unsigned char c);
bool StartsWith(const std::string& Line, const std::string& Key);
void ValueAfterEquals(std::string& Line);
Float3 ParseFloat3(WindowServices& ws, const std::string& Text);
Int3 ParseInt3(WindowServices& ws, const std::string& Text);

// Reads the next Count numbers into table positions 1..Count; true when all were read. A token
// that does not convert throws RunError.
bool ReadNumberList(ParamFile& file, TValueTable& table, int Count);

// A title line: "TITLE=PARAMETER LIST", alone or followed by a space and more.
bool IsTitleLine(const std::string& line);

enum class PhaseResult { Completed, Stopped };

// The reading phases; each starts before the title line. A stop has shown its message.
// They write dimensions, data type and slice separation into AnalyzeHdr.
PhaseResult ReadRecoPhase(WindowServices& ws, ParamFile& file, ParamValues& values);
PhaseResult ReadAcqpPhase(WindowServices& ws, ParamFile& file, ParamValues& values,
                          const std::string& acqpPath);
void ReadMethodPhase(WindowServices& ws, ParamFile& file, ParamValues& values);

}  // namespace palomir
