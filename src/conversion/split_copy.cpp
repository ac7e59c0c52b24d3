#include "conversion/split_copy.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "common/fileio.h"
#include "common/range_copy.h"
#include "common/worker_pool.h"

namespace palomir {

bool CopySplitVolumes(const InFile& seq, std::int64_t VolumeBytes, int SlicesPerVolume,
                      int VolumeCount, const SplitCopySteps& steps, int threads) {
  struct Volume {
    int v = 0;
    SplitPair pair;
    WorkerPool::Ticket copy;
    std::exception_ptr startError;
    bool ended = false;    // start ended the run
    bool company = false;  // it failed while other volumes were in flight
  };
  const auto copy = [&](Volume& vol) {
    seq.CopyTo(static_cast<std::uint64_t>(std::int64_t{vol.v - 1} * VolumeBytes),
               {vol.pair.image->fd(), &vol.pair.image->path(), 0},
               static_cast<std::uint64_t>(VolumeBytes));
  };
  // Declared before the pool, so that the workers are done with the files before they go.
  std::deque<Volume> window;
  WorkerPool pool(VolumeCount > 1 ? std::min(threads, VolumeCount) : 0);
  const bool concurrent = pool.threads() > 0;
  // Two volumes a worker: one being copied, one ready for when it is done.
  const auto depth = static_cast<std::size_t>(std::max(1, 2 * pool.threads()));
  int next = 1;
  int reported = 0;  // the last volume whose slices were reported
  bool stopped = false;
  for (;;) {
    while (!stopped && next <= VolumeCount && window.size() < depth) {
      Volume& vol = window.emplace_back();
      vol.v = next++;
      try {
        vol.ended = !steps.start(vol.v, vol.pair);
      } catch (...) {
        vol.startError = std::current_exception();
        vol.company = window.size() > 1;
      }
      if (vol.ended || vol.startError) {
        stopped = true;
        break;
      }
      vol.company = concurrent;
      vol.copy = pool.Submit([&copy, &vol] { copy(vol); });
      // A volume tried again after a failure was reported the first time.
      for (int s = 1; reported < vol.v && s <= SlicesPerVolume; ++s)
        steps.onSlice((vol.v - 1) * SlicesPerVolume + s);
      reported = std::max(reported, vol.v);
    }
    if (window.empty()) return true;
    Volume& front = window.front();
    if (front.ended) return false;
    std::exception_ptr error = front.startError;
    if (!error) {
      try {
        pool.Wait(front.copy);
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) {
      // The volumes in flight beside it may have taken what it needed (a full disk): the later
      // ones are taken back and it is tried once more alone, as one volume after the other.
      if (!front.company) std::rethrow_exception(error);
      pool.WaitAll();
      while (window.size() > 1) window.pop_back();
      next = front.v + 1;
      stopped = false;
      if (front.startError) {
        front.pair.image.reset();
        front.pair.companions.clear();
        front.pair.kinds.clear();
        front.startError = nullptr;
        if (!steps.start(front.v, front.pair)) return false;
      }
      copy(front);
    }
    steps.finish(front.v, front.pair);
    window.pop_front();
  }
}

}  // namespace palomir
