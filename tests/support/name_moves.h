#pragma once
#include <cerrno>

#include "common/outputs.h"

namespace palomir::test {

// While it lives, temporaries are unnamed where the system offers them (anonymous) or always
// named, as on the systems and file systems without unnamed ones.
class ScopedTemporaries {
 public:
  explicit ScopedTemporaries(bool anonymous) : previous_(AnonymousTemporaries()) {
    SetAnonymousTemporaries(anonymous);
  }
  ~ScopedTemporaries() { SetAnonymousTemporaries(previous_); }
  ScopedTemporaries(const ScopedTemporaries&) = delete;
  ScopedTemporaries& operator=(const ScopedTemporaries&) = delete;

 private:
  bool previous_;
};

// Plays, while it lives, a file system that refuses the no-replace rename and the hard link
// (FUSE passthroughs, shared folders of virtual machines), each with its own errno; the link of
// an unnamed temporary is refused as the hard link is.
class ScopedRefusedMoves {
 public:
  ScopedRefusedMoves(int renameErrno, int linkErrno) : previous_(GetNameMoveMethods()) {
    Errnos() = {renameErrno, linkErrno};
    SetNameMoveMethods({&Rename, &Link, &LinkUnnamed});
  }
  ~ScopedRefusedMoves() { SetNameMoveMethods(previous_); }
  ScopedRefusedMoves(const ScopedRefusedMoves&) = delete;
  ScopedRefusedMoves& operator=(const ScopedRefusedMoves&) = delete;

 private:
  struct Refusals {
    int rename, link;
  };
  static Refusals& Errnos() {
    static Refusals refusals{};
    return refusals;
  }
  static int Rename(int, const char*, const char*) {
    errno = Errnos().rename;
    return -1;
  }
  static int Link(int, const char*, const char*) {
    errno = Errnos().link;
    return -1;
  }
  static int LinkUnnamed(int, int, const char*) {
    errno = Errnos().link;
    return -1;
  }

  NameMoveMethods previous_;
};

}  // namespace palomir::test
