#include <algorithm>
#include <cstdint>
#include <new>

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

constexpr size_t kMinArenaBlock = 1024;
constexpr size_t kMaxArenaBlock = 64 * 1024;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

NodeArena* NodeArena::Create(size_t text_size) {
  const size_t want = std::clamp(RoundUp(text_size * 8, kMinArenaBlock), kMinArenaBlock, kMaxArenaBlock);
  void* mem = ::operator new(want);
  auto* a = new (mem) NodeArena();
  a->next_ = static_cast<char*>(mem) + RoundUp(sizeof(NodeArena), kAlign);
  a->end_ = static_cast<char*>(mem) + want;
  a->block_size_ = want;
  return a;
}

void* NodeArena::AllocateSlow(size_t size) {
  // Later blocks double up to 64 KiB; a larger node gets a block of its own
  // size.
  const size_t header = RoundUp(sizeof(Block), kAlign);
  if (block_size_ < kMaxArenaBlock) block_size_ *= 2;
  const size_t want = std::max(block_size_, header + size);
  auto* b = static_cast<Block*>(::operator new(want));
  b->prev = last_;
  last_ = b;
  char* p = reinterpret_cast<char*>(b) + header;
  next_ = p + size;
  end_ = reinterpret_cast<char*>(b) + want;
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

void NodeArena::Destroy() {
  this->~NodeArena();
  ::operator delete(static_cast<void*>(this));
}

}  // namespace orvanel::spl
