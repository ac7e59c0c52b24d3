#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/DiskSpaceKludge.h"

namespace palomir::test {

// Plays the free-space query while it lives: query i answers answers[i], the last answer
// repeating (an empty list answers -1, a failed query). The roots asked are recorded.
class ScopedFreeBytes {
 public:
  explicit ScopedFreeBytes(std::vector<std::int64_t> answers)
      : previous_(GetDiskFreeBytesMethod()) {
    State().answers = std::move(answers);
    State().roots.clear();
    SetDiskFreeBytesMethod(&Answer);
  }
  ~ScopedFreeBytes() { SetDiskFreeBytesMethod(previous_); }
  ScopedFreeBytes(const ScopedFreeBytes&) = delete;
  ScopedFreeBytes& operator=(const ScopedFreeBytes&) = delete;

  const std::vector<std::string>& roots() const { return State().roots; }

 private:
  struct Script {
    std::vector<std::int64_t> answers;
    std::vector<std::string> roots;
  };
  static Script& State() {
    static Script script;
    return script;
  }
  static std::int64_t Answer(const std::string& root) {
    Script& s = State();
    const std::size_t i = s.roots.size();
    s.roots.push_back(root);
    if (s.answers.empty()) return -1;
    return s.answers[std::min(i, s.answers.size() - 1)];
  }

  DiskFreeBytesMethod previous_;
};

}  // namespace palomir::test
