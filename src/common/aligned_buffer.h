#pragma once
// Page-aligned byte buffers: the kernel copies to and from such buffers markedly faster.
#include <cstddef>
#include <memory>
#include <new>

namespace palomir {

inline constexpr std::align_val_t kPageAlignment{4096};

struct PageAlignedDelete {
  void operator()(char* p) const noexcept { ::operator delete[](p, kPageAlignment); }
};
using PageBuffer = std::unique_ptr<char[], PageAlignedDelete>;

// Throws std::bad_alloc when the memory cannot be had.
inline PageBuffer AllocatePageBuffer(std::size_t bytes) {
  return PageBuffer(static_cast<char*>(::operator new[](bytes, kPageAlignment)));
}

// Null when the memory cannot be had.
inline PageBuffer TryAllocatePageBuffer(std::size_t bytes) noexcept {
  return PageBuffer(static_cast<char*>(::operator new[](bytes, kPageAlignment, std::nothrow)));
}

}  // namespace palomir
