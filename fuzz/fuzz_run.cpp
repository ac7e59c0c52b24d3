// libFuzzer target over whole conversion runs on a small series whose parameter files, and the
// size of whose 2dseq, come from the fuzzer's bytes.
//
// The input is split at NUL bytes (which the line reader drops anyway): the first part is reco,
// the second acqp, the third method, the fourth visu_pars; a missing part reuses the whole
// input, an empty third or fourth part means no such file. The last two bytes of the input pick
// the size of 2dseq (0 to 4095 bytes), so runs meet short, exact and surplus data. A plain
// parameter file is a useful seed as it stands.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/DiskSpaceKludge.h"
#include "common/fileio.h"
#include "common/null_services.h"
#include "conversion/travic.h"

namespace {

namespace fs = std::filesystem;
using palomir::NullServices;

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

void WriteOptional(const fs::path& path, const std::vector<std::string_view>& parts,
                   std::size_t index, std::string_view whole) {
  std::error_code ec;
  fs::remove(path, ec);
  if (parts.size() <= index)
    WriteBytes(path, whole);
  else if (!parts[index].empty())
    WriteBytes(path, parts[index]);
}

void Run(const Workspace& w, std::string_view text, bool epi,
         const palomir::ConvertOptions& options, const char* outputName) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    parts.push_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  const bool single = parts.size() == 1;
  WriteBytes(w.recoFolder / "reco", parts[0]);
  WriteBytes(w.scan / "acqp", single ? text : parts[1]);
  WriteOptional(w.scan / "method", parts, 2, text);
  WriteOptional(w.recoFolder / "visu_pars", parts, 3, text);

  std::size_t seqBytes = 96;  // whole volumes of several small geometries
  if (text.size() >= 2)
    seqBytes = (static_cast<unsigned char>(text[text.size() - 2]) << 8 |
                static_cast<unsigned char>(text.back())) &
               0xFFF;
  std::string seq(seqBytes, '\0');
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<char>(i * 7);
  WriteBytes(w.recoFolder / "2dseq", seq);

  std::error_code ec;
  fs::remove_all(w.out, ec);
  fs::create_directories(w.out);
  NullServices ws(epi);
  try {
    palomir::Travic(ws, (w.recoFolder / "2dseq").string(), (w.out / outputName).string(), options);
  } catch (const palomir::RunError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Options and format from the length, so mutating the text reaches every combination.
  const bool epi = size & 1;
  const palomir::ConvertOptions options{(size & 2) != 0, (size & 4) != 0};
  const char* outputs[] = {"image.img", "image.nii", "image.img", "image.nii.gz"};
  Run(workspace, text, epi, options, outputs[(size >> 3) & 3]);
  return 0;
}
