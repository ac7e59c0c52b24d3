// libFuzzer target over everything that reads parameter text: the line reader and number
// lists, the three reading phases, and a whole run over a small series whose parameter files
// are the fuzzer's bytes.
//
// For the run the input is split at NUL bytes (which the line reader drops anyway): the first
// part is reco, the second acqp, the third method; a missing part reuses the whole input, an
// empty third part means no method file. The phases read the whole input, so a plain parameter
// file is a useful seed as it stands.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "analyze/DiskSpaceKludge.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "common/window_services.h"
#include "conversion/travic.h"

namespace {

namespace fs = std::filesystem;

// A window that shows nothing and answers nothing.
class NullServices : public palomir::WindowServices {
 public:
  explicit NullServices(bool epi) : epi_(epi) {}
  void ShowMessage(const std::string&) override {}
  bool AskOutputName(std::string&) override { return false; }
  void SetStatusText(const std::string&) override {}
  void RepaintWindow() override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
  bool EpiBigEndian() override { return epi_; }

 private:
  bool epi_;
};

// A disk that never fills up, so runs get past the free-space check whatever the machine has.
std::int64_t PlentyOfSpace(const std::string&) {
  return std::int64_t{1} << 40;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One series folder for the whole fuzzing process; its files are rewritten for every input.
struct Workspace {
  fs::path root;
  fs::path scan, recoFolder, out;
  Workspace() {
    root = fs::temp_directory_path() / ("palomir-fuzz-" + std::to_string(::getpid()));
    scan = root / "scan";
    recoFolder = scan / "pdata" / "1";
    out = root / "out";
    fs::create_directories(recoFolder);
    palomir::SetDiskFreeBytesMethod(PlentyOfSpace);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void ReadPhases(std::string_view text, bool epi) {
  NullServices ws(epi);
  const std::string bytes(text);
  palomir::ParamValues values;
  palomir::ParamFile file;

  file.OpenText(bytes);
  palomir::ReadRecoPhase(ws, file, values);
  file.OpenText(bytes);
  palomir::ReadAcqpPhase(ws, file, values, "acqp");
  file.OpenText(bytes);
  palomir::ReadMethodPhase(ws, file, values);

  // A number list of a length the input picks, then the rest line by line, as the diffusion
  // phase reads method.
  file.OpenText(bytes);
  palomir::TValueTable table{};
  const int count = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) * 3;
  try {
    palomir::ReadNumberList(file, table, count);
  } catch (const palomir::RunError&) {
  }
  while (!file.AtEnd()) palomir::ReadParamLine(file);
}

void Run(const Workspace& w, std::string_view text, bool epi, bool split, bool scale) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    parts.push_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || parts.size() == 3) break;
    start = nul + 1;
  }
  const bool single = parts.size() == 1;
  WriteBytes(w.recoFolder / "reco", parts[0]);
  WriteBytes(w.scan / "acqp", single ? text : parts[1]);
  std::error_code ec;
  fs::remove(w.scan / "method", ec);
  if (parts.size() < 3 || !parts[2].empty())
    WriteBytes(w.scan / "method", parts.size() < 3 ? text : parts[2]);
  // 96 bytes: whole volumes of several small geometries, so runs reach the copy.
  std::string seq(96, '\0');
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<char>(i * 7);
  WriteBytes(w.recoFolder / "2dseq", seq);

  fs::remove_all(w.out, ec);
  fs::create_directories(w.out);
  NullServices ws(epi);
  try {
    palomir::Travic(ws, (w.recoFolder / "2dseq").string(), (w.out / "image.img").string(), split,
                    scale);
  } catch (const palomir::RunError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Options from the length, so mutating the text reaches every combination.
  const bool epi = size & 1, split = size & 2, scale = size & 4;
  ReadPhases(text, epi);
  Run(workspace, text, epi, split, scale);
  return 0;
}
