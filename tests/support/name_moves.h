#pragma once
#include <cerrno>

#include "common/outputs.h"

namespace palomir::test {

// Plays, while it lives, a file system that refuses the no-replace rename and the hard link
// (FUSE passthroughs, shared folders of virtual machines), each with its own errno.
class ScopedRefusedMoves {
 public:
  ScopedRefusedMoves(int renameErrno, int linkErrno) : previous_(GetNameMoveMethods()) {
    Errnos() = {renameErrno, linkErrno};
    SetNameMoveMethods({&Rename, &Link});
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

  NameMoveMethods previous_;
};

}  // namespace palomir::test
