// libFuzzer target over the zip reader: the input is written as an archive file, its directory
// read and checked, and every member it lists read whole and by range (forward, then behind the
// inflation's position). A refusal (FileError) is an answer; a crash, a hang or an allocation
// beyond the bounds is a fault.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/paths.h"
#include "common/zip_archive.h"

namespace {

// Every member below folder, at most a bounded number, each read as the converter reads.
void ReadBelow(const std::shared_ptr<const palomir::ZipArchive>& archive, const std::string& folder,
               int depth, int& budget) {
  if (depth > 8) return;
  for (const palomir::FolderEntry& e : archive->List(folder)) {
    if (--budget < 0) return;
    const std::string inner = folder.empty() ? e.name : folder + "/" + e.name;
    if (e.isFolder) {
      ReadBelow(archive, inner, depth + 1, budget);
      continue;
    }
    const palomir::ZipMember* m = archive->FindMember(inner);
    if (!m) continue;
    try {
      palomir::ZipMemberReader reader(archive, *m, inner);
      // The reader's bound is the caller's: as the parameter readers do, at most 1 MiB.
      if (m->size <= (1u << 20)) (void)reader.ReadAll();
      char block[4096];
      const std::uint64_t n = m->size < sizeof block ? m->size : sizeof block;
      reader.ReadAt(m->size - n, block, n);
      reader.ReadAt(0, block, n);
    } catch (const palomir::FileError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      "/tmp/palomir-fuzz-zip-" + std::to_string(static_cast<long long>(::getpid())) + ".zip";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    const auto archive = std::make_shared<const palomir::ZipArchive>(path, size);
    int budget = 256;
    ReadBelow(archive, "", 0, budget);
  } catch (const palomir::FileError&) {
  }
  return 0;
}
