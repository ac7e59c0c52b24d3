#include "common/gzip_writer.h"

#include <zlib.h>

#include "common/fileio.h"
#include "common/platform.h"
#include "common/worker_thread.h"

#if PALOMIR_LINUX_CALLS
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palomir {

namespace {

// Deflate's window: the most a back reference can reach.
constexpr std::size_t kWindowBytes = 32 * 1024;

// The input before a block that its matches can reach: a run continues the byte before.
std::size_t ReachOf(GzipMatching m) {
  return m == GzipMatching::Runs ? 1 : kWindowBytes;
}

// The cores this process may run on: a process pinned to a few cores gets a thread for each of
// them, not one for every core of the machine competing for them.
unsigned UsableCores() {
#if PALOMIR_LINUX_CALLS
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// The compressing threads of a writer that leaves the count to the machine.
unsigned DefaultThreads() {
  return std::clamp(UsableCores(), 1u, kGzipMaxThreads);
}
constexpr std::size_t kMaxBlockBytes = 64 * 1024 * 1024;

std::atomic<unsigned> liveThreads{0};

// A byte buffer that grows without zeroing and keeps its capacity when reused.
class Buffer {
 public:
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[n]);  // not zeroed: overwritten
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void SetSize(std::size_t n) { size_ = n; }
  void Append(const unsigned char* p, std::size_t n) {
    if (n == 0) return;  // p may be null then, which memcpy does not allow
    Reserve(size_ + n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Block {
  Buffer input;
  Buffer dictionary;  // the input just before this block that its matches can reach
  Buffer output;      // raw deflate, ending byte-aligned
  bool final = false;
  bool done = false;
  std::uint32_t crc = 0;
  std::exception_ptr error;
};

[[noreturn]] void ThrowZlib(const char* what, int code) {
  throw std::runtime_error(std::string("Compression failed: ") + what + " returned " +
                           std::to_string(code));
}

// One raw deflate stream per thread, reset for every block.
class Deflater {
 public:
  Deflater(int level, GzipMatching matching)
      : level_(level), strategy_(matching == GzipMatching::Runs ? Z_RLE : Z_DEFAULT_STRATEGY) {}
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool Is(int level, GzipMatching matching) const {
    return level_ == level &&
           strategy_ == (matching == GzipMatching::Runs ? Z_RLE : Z_DEFAULT_STRATEGY);
  }

  void Compress(Block& b) {
    if (!ready_) {
      // Negative window bits: no zlib header or trailer, the gzip framing is written here.
      const int r = deflateInit2(&stream_, level_, Z_DEFLATED, -15, 8, strategy_);
      if (r != Z_OK) ThrowZlib("deflateInit2", r);
      ready_ = true;
    } else if (const int r = deflateReset(&stream_); r != Z_OK) {
      ThrowZlib("deflateReset", r);
    }
    if (b.dictionary.size() > 0) {
      const int r = deflateSetDictionary(&stream_, b.dictionary.data(),
                                         static_cast<uInt>(b.dictionary.size()));
      if (r != Z_OK) ThrowZlib("deflateSetDictionary", r);
    }
    b.crc =
        static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), b.input.data(), b.input.size()));

    // A sync flush ends a block on a byte boundary with an empty stored block, so the next
    // block's bytes can simply follow; only the last block closes the stream.
    const int flush = b.final ? Z_FINISH : Z_SYNC_FLUSH;
    b.output.Reserve(deflateBound(&stream_, b.input.size()) + 16);
    stream_.next_in = b.input.data();
    stream_.avail_in = static_cast<uInt>(b.input.size());
    std::size_t produced = 0;
    for (;;) {
      stream_.next_out = b.output.data() + produced;
      stream_.avail_out = static_cast<uInt>(b.output.capacity() - produced);
      const int r = deflate(&stream_, flush);
      produced = b.output.capacity() - stream_.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) ThrowZlib("deflate", r);
      if (!b.final && stream_.avail_out != 0 && stream_.avail_in == 0) break;
      b.output.SetSize(produced);
      b.output.Reserve(b.output.capacity() * 2);
    }
    b.output.SetSize(produced);
  }

 private:
  int level_;
  int strategy_;
  bool ready_ = false;
  z_stream stream_{};
};

// The calling thread's deflater for small inputs, kept for its next one: zlib's state for a
// stream is a few hundred KiB, which a run of many small files would otherwise allocate for each.
Deflater& CallerDeflater(int level, GzipMatching matching) {
  thread_local std::unique_ptr<Deflater> kept;
  if (!kept || !kept->Is(level, matching)) kept = std::make_unique<Deflater>(level, matching);
  return *kept;
}

// What a writer shares with the threads that compress its blocks.
struct BlockOwner {
  BlockOwner(int l, GzipMatching m) : level(l), matching(m) {}
  const int level;
  const GzipMatching matching;
  std::mutex mutex;
  std::condition_variable block_done;  // a thread finished one of the writer's blocks
  std::size_t pending = 0;             // under mutex: blocks handed on, not yet compressed
};

struct Job {
  BlockOwner* owner;
  Block* block;
};

}  // namespace

// Compressing threads with one queue, for one writer or for every writer of a scope. Each
// thread keeps its deflater from block to block.
class GzipThreads {
 public:
  explicit GzipThreads(unsigned count) {
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) {
        ++liveThreads;
        try {
          threads_.push_back(StartWorkerThread([this] { Work(); }));
        } catch (...) {
          --liveThreads;  // never started
          throw;
        }
      }
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~GzipThreads() { Stop(); }
  GzipThreads(const GzipThreads&) = delete;
  GzipThreads& operator=(const GzipThreads&) = delete;

  unsigned Count() const { return static_cast<unsigned>(threads_.size()); }

  // Blocks a finished writer left for the next one: a run of many files allocates (and the
  // kernel faults in) its block buffers once, not once a file. Only the writers' own thread,
  // the scope's, touches them.
  std::vector<std::unique_ptr<Block>> kept;

  void Submit(const Job& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    ready_.notify_one();
  }

  // Takes back the owner's blocks that no thread has begun; returns how many.
  std::size_t Withdraw(const BlockOwner* owner) {
    std::lock_guard lock(mutex_);
    const auto kept = std::remove_if(queue_.begin(), queue_.end(),
                                     [&](const Job& j) { return j.owner == owner; });
    const auto n = static_cast<std::size_t>(queue_.end() - kept);
    queue_.erase(kept, queue_.end());
    return n;
  }

 private:
  void Work() {
    struct Uncounted {
      ~Uncounted() { --liveThreads; }
    } uncounted;
    std::unique_ptr<Deflater> deflater;
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      BlockOwner& owner = *job.owner;
      try {
        if (!deflater || !deflater->Is(owner.level, owner.matching))
          deflater = std::make_unique<Deflater>(owner.level, owner.matching);
        deflater->Compress(*job.block);
      } catch (...) {
        job.block->error = std::current_exception();
      }
      // Notified under the lock: once its last block is done, the writer may end at once.
      std::lock_guard lock(owner.mutex);
      job.block->done = true;
      --owner.pending;
      owner.block_done.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// The innermost scope of the calling thread, if any.
thread_local GzipThreadScope* gScope = nullptr;

void PutLE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

struct GzipWriter::State {
  State(ByteSink& s, const GzipOptions& o) : sink(s), options(o) {}

  ByteSink& sink;
  GzipOptions options;
  std::size_t max_blocks = 0;
  std::size_t reach = ReachOf(options.matching);

  BlockOwner owner{options.level, options.matching};  // its mutex guards done flags, in_flight
  std::deque<std::unique_ptr<Block>> in_flight;       // submitted, in stream order

  // Only the calling thread touches these.
  std::vector<std::unique_ptr<Block>> spare;
  std::unique_ptr<Block> current;
  Buffer window;  // the last `reach` bytes of input before `current`
  std::size_t allocated = 0;
  std::size_t peak = 0;
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  bool header_written = false;
  bool closed = false;  // the last block is handed on
  bool finished = false;
  bool failed = false;
  std::exception_ptr error;  // what failed this writer while a follower wrote its blocks

  // The closed writer this one follows, until this one is closed: its finished blocks are
  // written out and their buffers taken over from here.
  State* previous = nullptr;

  // A small input: every block compressed here, by this deflater, and no thread started; the
  // stream goes to the sink in one write at the end.
  bool on_caller = false;
  Buffer staged;

  void Emit(const unsigned char* data, std::size_t n) {
    if (on_caller)
      staged.Append(data, n);
    else
      sink.Write(data, n);
  }

  // The threads compressing the blocks: the scope's, or this writer's own. Last members: the
  // own threads are joined before what they use goes away.
  GzipThreads* threads = nullptr;
  std::unique_ptr<GzipThreads> own_threads;
  // The scope's kept blocks, which this writer takes from and gives back to.
  std::vector<std::unique_ptr<Block>>* shared_blocks = nullptr;

  // No thread works on a block of this writer any longer; its own threads are joined. A scope
  // gets its blocks back.
  void StopWorkers() {
    if (threads) {
      const std::size_t withdrawn = threads->Withdraw(&owner);
      std::unique_lock lock(owner.mutex);
      owner.pending -= withdrawn;
      owner.block_done.wait(lock, [&] { return owner.pending == 0; });
    }
    threads = nullptr;
    own_threads.reset();
    if (shared_blocks) {
      const auto giveBack = [&](std::unique_ptr<Block>& b) {
        if (b && shared_blocks->size() < kGzipMaxBlocks) shared_blocks->push_back(std::move(b));
      };
      for (auto& b : in_flight) giveBack(b);
      for (auto& b : spare) giveBack(b);
      giveBack(current);
      in_flight.clear();
      spare.clear();
      current.reset();
      shared_blocks = nullptr;
    }
  }

  std::unique_ptr<Block> NewBlock() {
    std::unique_ptr<Block> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    } else if (shared_blocks && !shared_blocks->empty()) {
      b = std::move(shared_blocks->back());
      shared_blocks->pop_back();
      peak = std::max(peak, ++allocated);
    } else {
      b = std::make_unique<Block>();
      peak = std::max(peak, ++allocated);
    }
    // A small input's one block is only as large as the input. A reused one (a spare taken
    // over from a small file's writer too) may be smaller than this writer's blocks.
    b->input.Reserve(on_caller ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                     options.block_bytes, options.input_bytes))
                               : options.block_bytes);
    b->input.SetSize(0);
    return b;
  }

  void Submit(bool final) {
    Block* b = current.get();
    b->final = final;
    b->done = false;
    b->error = nullptr;
    b->dictionary.SetSize(0);
    b->dictionary.Append(window.data(), window.size());
    const std::size_t n = b->input.size();
    if (n >= reach) {
      window.SetSize(0);
      window.Append(b->input.data() + n - reach, reach);
    } else {
      window.Append(b->input.data(), n);
      if (window.size() > reach) {
        const std::size_t drop = window.size() - reach;
        std::memmove(window.data(), window.data() + drop, reach);
        window.SetSize(reach);
      }
    }
    total += n;
    if (on_caller) {
      try {
        CallerDeflater(options.level, options.matching).Compress(*b);
      } catch (...) {
        b->error = std::current_exception();
      }
      b->done = true;
      in_flight.push_back(std::move(current));
      return;
    }
    {
      std::lock_guard lock(owner.mutex);
      in_flight.push_back(std::move(current));
      ++owner.pending;
    }
    threads->Submit({&owner, b});
  }

  bool FrontDone() {
    std::lock_guard lock(owner.mutex);
    return !in_flight.empty() && in_flight.front()->done;
  }

  // Waits for the oldest block, writes it and keeps it for reuse.
  void WriteFront() {
    std::unique_ptr<Block> b;
    {
      std::unique_lock lock(owner.mutex);
      owner.block_done.wait(lock, [&] { return in_flight.front()->done; });
      b = std::move(in_flight.front());
      in_flight.pop_front();
    }
    if (b->error) std::rethrow_exception(b->error);
    if (!header_written) {
      // Magic, deflate, no flags, no time, the extra-flags byte gzip sets for its fastest and
      // best levels, Unix.
      const unsigned char xfl = options.level == 1 ? 4 : options.level == 9 ? 2 : 0;
      const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
      Emit(header, sizeof header);
      header_written = true;
    }
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, b->crc, static_cast<z_off_t>(b->input.size())));
    Emit(b->output.data(), b->output.size());
    spare.push_back(std::move(b));
  }

  bool HasInFlight() {
    std::lock_guard lock(owner.mutex);
    return !in_flight.empty();
  }

  // Writes the finished blocks of the writer followed (with wait, at least its oldest one when
  // it has one) and takes over their buffers. A failure there is that writer's: kept for its
  // Finish(), and thrown here too, as the run cannot go on past it.
  void ReclaimFromPrevious(bool wait) {
    State& p = *previous;
    try {
      while (p.FrontDone()) p.WriteFront();
      if (wait && p.spare.empty() && p.HasInFlight()) p.WriteFront();
    } catch (...) {
      p.error = std::current_exception();
      p.failed = true;
      p.StopWorkers();
      previous = nullptr;
      throw;
    }
    for (; !p.spare.empty(); p.spare.pop_back()) {
      spare.push_back(std::move(p.spare.back()));
      --p.allocated;
      ++allocated;
    }
    peak = std::max(peak, allocated);
  }

  // Hands the full current block to the workers and takes a fresh one, waiting for the oldest
  // block in flight (the followed writer's first) when every block is taken.
  void Advance() {
    Submit(false);
    while (FrontDone()) WriteFront();
    if (previous) ReclaimFromPrevious(false);
    const std::size_t held = allocated + (previous ? previous->allocated : 0);
    if (spare.empty() && held >= max_blocks) {
      if (previous && previous->HasInFlight())
        ReclaimFromPrevious(true);
      else
        WriteFront();
    }
    current = NewBlock();
  }

  // Appends n input bytes, which `put(to, k)` stores k at a time into the blocks.
  template <typename Put>
  void Fill(std::uint64_t n, Put put) {
    CheckUsable();
    try {
      while (n > 0) {
        // A full block is handed on only when more input follows: the last block is the one
        // Finish() closes the stream with.
        if (current->input.size() == options.block_bytes) Advance();
        Buffer& in = current->input;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, options.block_bytes - in.size()));
        put(in.data() + in.size(), take);
        in.SetSize(in.size() + take);
        n -= take;
      }
    } catch (...) {
      failed = true;
      StopWorkers();
      throw;
    }
  }

  void CheckUsable() const {
    if (failed || finished || closed)
      throw std::logic_error("GzipWriter used after Close, Finish or a failure");
  }

  void Close() {
    CheckUsable();
    try {
      Submit(true);
    } catch (...) {
      failed = true;
      StopWorkers();
      throw;
    }
    closed = true;
    previous = nullptr;
  }
};

GzipWriter::GzipWriter(ByteSink& sink, const GzipOptions& options, GzipWriter* follows)
    : state_(std::make_unique<State>(sink, options)) {
  State& s = *state_;
  if (follows) {
    if (!follows->state_->closed || follows->state_->finished || follows->state_->failed)
      throw std::logic_error("GzipWriter can follow only a closed writer");
    s.previous = follows->state_.get();
  }
  if (options.level < 0 || options.level > 9)
    throw std::invalid_argument("GzipWriter: level must be 0-9");
  if (options.block_bytes == 0 || options.block_bytes > kMaxBlockBytes)
    throw std::invalid_argument("GzipWriter: block size must be 1 B - 64 MiB");
  // In a scope the threads are started once for the run, so an input of a few blocks gains
  // from them: only a one-block input, which no thread would share, stays on this thread.
  const bool scoped = options.threads == 0 && gScope;
  const std::uint64_t inlineBlocks = scoped ? 1 : kGzipInlineBlocks;
  s.on_caller = options.input_bytes != 0 &&
                options.input_bytes <= inlineBlocks * std::uint64_t{options.block_bytes};
  // A scope's threads serve a writer that leaves the count to the machine.
  GzipThreads* shared = nullptr;
  if (!s.on_caller && scoped) shared = &gScope->Threads();
  unsigned threads = options.threads;
  if (shared)
    threads = shared->Count();
  else if (threads == 0)
    threads = s.on_caller ? 1u : DefaultThreads();
  // Two blocks per thread keep every thread busy while the oldest block waits to be written;
  // one more is the block being filled. Beyond the memory bound, fewer: the writes of the
  // finished blocks then pace the threads a little.
  s.max_blocks = options.max_blocks != 0 ? std::max<std::size_t>(options.max_blocks, 2)
                                         : std::min(2 * std::size_t{threads} + 1, kGzipMaxBlocks);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, s.max_blocks - 1));
  if (shared) s.shared_blocks = &shared->kept;
  // The first block too is within the bound the two writers share.
  if (s.previous) s.ReclaimFromPrevious(s.previous->allocated >= s.max_blocks && !s.on_caller);
  s.current = s.NewBlock();
  if (s.on_caller) return;
  if (shared) {
    s.threads = shared;
  } else {
    s.own_threads = std::make_unique<GzipThreads>(threads);
    s.threads = s.own_threads.get();
  }
}

GzipWriter::~GzipWriter() {
  state_->StopWorkers();
}

void GzipWriter::Write(const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  state_->Fill(n, [&](unsigned char* to, std::size_t k) {
    std::memcpy(to, p, k);
    p += k;
  });
}

bool GzipWriter::CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) {
  state_->Fill(n, [&](unsigned char* to, std::size_t k) {
    // A positioned read: the source's read position is no one's concern here.
    const_cast<InFile&>(file).ReadAt(offset, to, k);
    offset += k;
  });
  return true;
}

void GzipWriter::Close() {
  state_->Close();
}

void GzipWriter::Finish() {
  State& s = *state_;
  if (s.error) std::rethrow_exception(s.error);
  if (!s.closed) s.Close();
  if (s.failed || s.finished) throw std::logic_error("GzipWriter used after Finish or a failure");
  try {
    for (;;) {
      {
        std::lock_guard lock(s.owner.mutex);
        if (s.in_flight.empty()) break;
      }
      s.WriteFront();
    }
    unsigned char trailer[8];
    PutLE32(trailer, s.crc);
    PutLE32(trailer + 4, static_cast<std::uint32_t>(s.total));  // ISIZE is the size mod 2^32
    s.Emit(trailer, sizeof trailer);
    if (s.on_caller) s.sink.Write(s.staged.data(), s.staged.size());
    s.finished = true;
  } catch (...) {
    s.failed = true;
    s.StopWorkers();
    throw;
  }
  s.StopWorkers();
}

std::size_t GzipWriter::PeakBlocks() const {
  return state_->peak;
}

unsigned GzipWriter::LiveThreads() {
  return liveThreads.load();
}

GzipThreadScope::GzipThreadScope() : outer_(gScope) {
  if (!outer_) gScope = this;
}

GzipThreadScope::~GzipThreadScope() {
  if (!outer_) gScope = nullptr;
}

GzipThreads& GzipThreadScope::Threads() {
  if (!threads_) threads_ = std::make_unique<GzipThreads>(DefaultThreads());
  return *threads_;
}

}  // namespace palomir
