#include <algorithm>
#include <cstdint>
#include <new>

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

void* NodeArena::Allocate(size_t size, size_t align) {
  auto aligned = [&](char* p) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<char*>((v + align - 1) & ~(uintptr_t{align} - 1));
  };
  char* p = next_ != nullptr ? aligned(next_) : nullptr;
  if (p == nullptr || p + size > end_) {
    // Blocks double up to 64 KiB; a larger node gets a block of its own size.
    const size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) &
                          ~(alignof(std::max_align_t) - 1);
    const size_t want = std::max(block_size_, header + size + align);
    if (block_size_ < 64 * 1024) block_size_ *= 2;
    auto* b = static_cast<Block*>(::operator new(want));
    b->prev = last_;
    last_ = b;
    end_ = reinterpret_cast<char*>(b) + want;
    p = aligned(reinterpret_cast<char*>(b) + header);
  }
  next_ = p + size;
  made_++;
  return p;
}

NodeArena::~NodeArena() {
  while (last_ != nullptr) {
    Block* prev = last_->prev;
    ::operator delete(last_);
    last_ = prev;
  }
}

}  // namespace orvanel::spl
