#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/outputs.h"

namespace palomir {

class InFile;

// The files of one volume of a split run (its image and what goes beside it, such as its
// header), while they are temporaries.
struct SplitPair {
  std::vector<SafeOutFile> companions;
  std::vector<OutputKind> kinds;  // of the companions
  std::optional<SafeOutFile> image;
};

// What a split run does around the copy of each volume, all of it on the calling thread and in
// volume order.
struct SplitCopySteps {
  // Creates volume v's temporaries, the companions written; false when the run ends (message
  // shown).
  std::function<bool(int v, SplitPair& pair)> start;
  // Progress and events for one slice position (from 1).
  std::function<void(int position)> onSlice;
  // Puts volume v's complete pair in place.
  std::function<void(int v, SplitPair& pair)> finish;
};

// Workers of a split run of a plain series: each copies whole volumes while the calling thread
// creates the next pairs and puts the complete ones in place.
constexpr int kSplitVolumeThreads = 4;

// Copies volume v (from 1) of seq, VolumeBytes at (v - 1) * VolumeBytes, into its image by range
// copies on a few workers. A bounded window of volumes is in flight: progress runs ahead of the
// copies by at most that window, and the pairs are put in place strictly in volume order, each
// only once complete, so a run that ends early has exactly the pairs before the volume that
// failed. A volume whose copy failed while others were in flight (they may have taken the disk
// space it needed) is tried once more alone, the later volumes taken back first: the run ends at
// the same volume, with the same error, as one volume after the other would. False when start
// ended the run; a failure is thrown once the pairs before it are in place.
bool CopySplitVolumes(const InFile& seq, std::int64_t VolumeBytes, int SlicesPerVolume,
                      int VolumeCount, const SplitCopySteps& steps,
                      int threads = kSplitVolumeThreads);

}  // namespace palomir
