// The parts of the safe outputs that do not depend on the platform: keeping a file in place, the
// staging sink, the output sets on a thread with the folders they share, and the groups put in
// place together.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "common/outputs.h"

namespace palomir {

namespace {

// The staging buffer the thread's last sink left; only its pages that were used are touched.
thread_local PageBuffer gSpareStaging;

// The innermost output set of the thread.
thread_local OutputSet* gCurrentSet = nullptr;

std::atomic<bool> gAnonymousTemporaries{true};

}  // namespace

void SetAnonymousTemporaries(bool allowed) {
  gAnonymousTemporaries.store(allowed);
}

bool AnonymousTemporaries() {
  return gAnonymousTemporaries.load();
}

std::shared_ptr<OutputFolder> OutputSet::SharedFolder(const std::string& folder) {
  for (const OutputSet* set = gCurrentSet; set; set = set->outer_)
    if (set->folder_ && set->folder_->path == folder) return set->folder_;
  return nullptr;
}

void OutputSet::ShareFolder(const std::shared_ptr<OutputFolder>& folder) {
  for (OutputSet* set = gCurrentSet; set; set = set->outer_) set->folder_ = folder;
}

OutputSet::OutputSet(std::vector<WrittenFile>* written)
    : written_(written), outer_(std::exchange(gCurrentSet, this)) {}

OutputSet::~OutputSet() {
  gCurrentSet = outer_;
}

void SafeOutFile::Keep() {
  if (state_ != State::Moved) return;
  state_ = State::Kept;
  Release();
}

StagedOutSink::StagedOutSink(SafeOutFile& file)
    : file_(file),
      buffer_(gSpareStaging ? std::move(gSpareStaging) : AllocatePageBuffer(kBufferBytes)) {}

StagedOutSink::~StagedOutSink() {
  if (!gSpareStaging) gSpareStaging = std::move(buffer_);
}

void StagedOutSink::Flush() {
  file_.WriteAt(buffer_.get(), used_, flushed_);
  flushed_ += used_;
  used_ = 0;
}

void StagedOutSink::Write(const void* data, std::size_t n) {
  const auto* in = static_cast<const char*>(data);
  while (n > 0) {
    const std::size_t k = std::min(n, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, in, k);
    used_ += k;
    in += k;
    n -= k;
    if (used_ == kBufferBytes) Flush();
  }
}

bool StagedOutSink::CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) {
  while (n > 0) {
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, kBufferBytes - used_));
    // A positioned read: the source's read position is no one's concern here.
    const_cast<InFile&>(file).ReadAt(offset, buffer_.get() + used_, k);
    used_ += k;
    offset += k;
    n -= k;
    if (used_ == kBufferBytes) Flush();
  }
  return true;
}

void StagedOutSink::Finish() {
  if (used_ > 0) Flush();
}

void OutputSet::CommitGroup(const std::vector<Member>& group) {
  std::size_t moved = 0;
  try {
    for (const Member& m : group) {
      m.file->Commit();
      ++moved;
    }
  } catch (...) {
    for (std::size_t i = 0; i < moved; ++i) group[i].file->Abandon();
    throw;
  }
  for (const Member& m : group) {
    m.file->Keep();
    if (written_) written_->push_back({m.file->path(), m.kind});
  }
}

}  // namespace palomir
