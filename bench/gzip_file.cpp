// Compresses one file with the engine's gzip writer, for the benchmark to time against other
// gzip programs on the same bytes:
//   palomir-gzip-file [-LEVEL] [-r] [-p THREADS] [-b BLOCK_KIB] [-m MAX_BLOCKS] IN OUT
// -r: look for runs only (GzipMatching::Runs), as for integer voxels.
// Prints nothing; exit status 1 with a message on failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/gzip_writer.h"

namespace {

// Call it straight after the failed call, while errno still holds that error.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Owns one descriptor; copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  Fd(const char* path, int flags) : fd_(::open(path, flags, 0644)) {
    if (fd_ < 0) throw std::runtime_error(Errno(path));
  }
  // Drops the result of close, as a destructor should not throw; Close is the way to learn of a
  // failure.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the number again when this
    // throws.
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error(Errno("close"));
  }

 private:
  int fd_;
};

// Borrows its descriptor, which must stay open while the sink is written to.
struct FdSink : palomir::ByteSink {
  explicit FdSink(int f) : fd(f) {}
  void Write(const void* data, std::size_t n) override {
    auto p = static_cast<const char*>(data);
    // write may take only part: of 100 bytes with 60 taken, the next turn sends the 40 left. A
    // result of 0 counts as failure, so the loop cannot spin.
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error(Errno("write"));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int fd;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    palomir::GzipOptions options;
    int i = 1;
    // Stops at the first argument that is no complete option. For "-x a b" three arguments remain,
    // which brings up the usage text.
    for (; i < argc && argv[i][0] == '-'; ++i) {
      const std::string a = argv[i];
      if (a == "-p" && i + 1 < argc) {
        options.threads = static_cast<unsigned>(std::atoi(argv[++i]));
      } else if (a == "-m" && i + 1 < argc) {
        options.max_blocks = static_cast<std::size_t>(std::atol(argv[++i]));
      } else if (a == "-b" && i + 1 < argc) {
        options.block_bytes = static_cast<std::size_t>(std::atol(argv[++i])) * 1024;
      } else if (a == "-r") {
        options.matching = palomir::GzipMatching::Runs;
      } else if (a.size() == 2 && a[1] >= '0' && a[1] <= '9') {
        options.level = a[1] - '0';
      } else {
        break;
      }
    }
    if (argc - i != 2) {
      std::fprintf(stderr,
                   "usage: %s [-LEVEL] [-r] [-p THREADS] [-b BLOCK_KIB] [-m MAX_BLOCKS] IN OUT\n",
                   argv[0]);
      return 2;
    }
    // IN is opened first, so a missing input ends the run before OUT is truncated.
    Fd in(argv[i], O_RDONLY);
    Fd out(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC);
    FdSink sink(out.get());
    palomir::GzipWriter writer(sink, options);
    constexpr std::size_t kChunk = 1 << 20;
    auto buffer = std::make_unique<char[]>(kChunk);
    for (;;) {
      const ssize_t r = ::read(in.get(), buffer.get(), kChunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::runtime_error(Errno("read"));
      if (r == 0) break;
      writer.Write(buffer.get(), static_cast<std::size_t>(r));
    }
    // Finish has to precede Close, as the writer's output goes through this descriptor. Status 0
    // also needs close to succeed, since some write errors show only there.
    writer.Finish();
    out.Close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "palomir-gzip-file: %s\n", e.what());
    return 1;
  }
}
