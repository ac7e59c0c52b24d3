// Times the copy blocks alone, without a run around them, for bench/copy_blocks.sh:
//   palomir-copy-blocks transposed SRC OUTDIR FULLX ROWS SLICES PACKAGES one-pass|per-volume
//                       [split] [advise] [threads=N]
//   palomir-copy-blocks split SRC OUTDIR VOLUMES kernel|read-write [advise]
//   palomir-copy-blocks find START-FOLDER alone|finder
// 16-bit voxels. Each output is a safe output file put in place, as a run does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bruker/bruker_params.h"
#include "bruker/layout.h"
#include "common/fileio.h"
#include "common/null_services.h"
#include "common/outputs.h"
#include "common/range_copy.h"
#include "common/window_services.h"
#include "conversion/transposed_copy.h"
#include "conversion/volumes.h"

using namespace palomir;

namespace {

// Both ways of copying fill the same outputs: one-pass hands every package's target to a single
// call, per-volume reads and writes slice by slice. Nothing is committed until all the copying is
// done, so an exception on the way leaves every output uncommitted.
int Transposed(int argc, char** argv) {
  const std::string src = argv[2], dir = argv[3];
  BrukerLayout stored;
  stored.columns = static_cast<std::int16_t>(std::atoi(argv[4]));
  stored.rows = static_cast<std::int16_t>(std::atoi(argv[5]));
  const int slices = std::atoi(argv[6]);
  const auto packages = static_cast<std::int16_t>(std::atoi(argv[7]));
  // Any other word here selects the per-volume way.
  const bool onePass = std::strcmp(argv[8], "one-pass") == 0;
  bool split = false, advise = false;
  int threads = 1;
  // The options may come in any order, unknown words are ignored, and threads matters only to the
  // one-pass way.
  for (int i = 9; i < argc; ++i) {
    split |= std::strcmp(argv[i], "split") == 0;
    advise |= std::strcmp(argv[i], "advise") == 0;
    if (std::strncmp(argv[i], "threads=", 8) == 0) threads = std::atoi(argv[i] + 8);
  }
  stored.type = WordType::Int16;
  stored.SlicePackages = packages;
  // The stored layout must be complete, word type and package count included, before it is
  // adjusted.
  const PackageLayout layout = AdjustForPackages(stored);
  const std::int64_t RowBytes = std::int64_t{stored.columns} * 2;
  const std::int64_t SliceBytes = RowBytes * stored.rows;
  InFile seq(src);
  if (advise) seq.AdviseSequential();
  std::vector<SafeOutFile> files;
  files.reserve(static_cast<std::size_t>(packages));
  // Without split, scan1.img alone takes all the packages, one after another.
  for (int v = 1; v <= (split ? packages : 1); ++v)
    files.emplace_back(dir + "/scan" + std::to_string(v) + ".img");
  if (onePass) {
    std::vector<SafeOutWriter> writers;
    writers.reserve(files.size());
    for (auto& f : files) writers.emplace_back(f);
    // Targets hold pointers into writers, so writers must be complete before the first address is
    // taken.
    std::vector<PackageTarget> targets;
    // In a joined file package v starts after v whole volumes: 256 columns and 128 rows make 65536
    // bytes a slice, so with 10 slices v = 2 starts at byte 1310720.
    for (int v = 0; v < packages; ++v)
      targets.push_back(
          split ? PackageTarget{&writers[static_cast<std::size_t>(v)], 0}
                : PackageTarget{&writers[0], static_cast<std::uint64_t>(v * SliceBytes * slices)});
    CopyTransposedPackages(
        seq, layout, RowBytes, stored.rows, slices, targets, [](int) {}, kTransposedBlockBytes,
        threads);
  } else {
    std::vector<char> full(static_cast<std::size_t>(layout.FullSliceBytes));
    std::vector<char> slice(static_cast<std::size_t>(SliceBytes));
    // The writes carry no offset, so packages must be the outer loop and slices the inner one to
    // give the order the one-pass offsets give.
    for (int v = 1; v <= packages; ++v)
      for (int s = 1; s <= slices; ++s) {
        ReadTransposedSlice(seq, layout, v, s, RowBytes, stored.rows, full.data(), slice.data());
        files[split ? static_cast<std::size_t>(v - 1) : 0].WriteExact(
            slice.data(), static_cast<std::uint64_t>(SliceBytes));
      }
  }
  for (auto& f : files) {
    f.Commit();
    f.Keep();
  }
  return 0;
}

// Cuts SRC into equal runs of bytes, one file each. Each file is committed before the next is
// opened, so a later failure leaves the earlier ones in place.
int Split(int argc, char** argv) {
  const std::string src = argv[2], dir = argv[3];
  const int volumes = std::atoi(argv[4]);
  const RangeCopyWay way =
      std::strcmp(argv[5], "kernel") == 0 ? RangeCopyWay::KernelFirst : RangeCopyWay::ReadWriteOnly;
  InFile seq(src);
  if (argc > 6 && std::strcmp(argv[6], "advise") == 0) seq.AdviseSequential();
  // The division rounds down and the remainder is not copied: 1000 bytes in 3 volumes gives 333
  // each, the third read from byte 666.
  const std::uint64_t volumeBytes = seq.Size() / static_cast<std::uint64_t>(volumes);
  std::uint64_t byKernel = 0;
  for (int v = 1; v <= volumes; ++v) {
    SafeOutFile out(dir + "/scan" + std::to_string(v) + ".img");
    byKernel += CopyRange({seq.fd(), &seq.path(), (v - 1) * volumeBytes},
                          {out.fd(), &out.path(), 0}, volumeBytes, way);
    out.Commit();
    out.Keep();
  }
  std::fprintf(stderr, "kernel-copied bytes: %llu\n", static_cast<unsigned long long>(byKernel));
  return 0;
}

// The study-file searches of one run, for counting their system calls with strace.
int Find(char** argv) {
  NullServices ws;
  const std::string start = argv[2];
  const bool shared = std::strcmp(argv[3], "finder") == 0;
  // Built in both modes, but only finder mode shares it across the five searches; alone starts
  // each one afresh.
  StudyFileFinder finder(start);
  for (const char* name : {"reco", "2dseq", "acqp", "method", "method"}) {
    const std::string path =
        shared ? finder.Find(ws, name, false) : FindStudyFile(ws, start, name, false);
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Each minimum covers the last argument its mode reads unconditionally, here argv[8]; a
    // shorter line falls through to the usage text and exit code 2, while an exception gives 1.
    if (argc >= 9 && std::strcmp(argv[1], "transposed") == 0) return Transposed(argc, argv);
    if (argc >= 6 && std::strcmp(argv[1], "split") == 0) return Split(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "find") == 0) return Find(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the top of bench/copy_blocks.cpp\n");
  return 2;
}
