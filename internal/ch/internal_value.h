// The decoder's side of Value: building values that point into an arena
// shared by the rows of one answer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <type_traits>
#include <vector>

#include "internal/ch/value.h"

namespace orvanel::ch {

// Mapped chunks an arena is done with, kept for the next answer's arena:
// their pages are mapped and filled already, so the kernel need not fault and
// zero them again. Up to kHeldBytes of the chunks given last are held as they
// are; older ones, up to kMaxBytes in all, are kept only as MADV_FREE pages,
// which the kernel may take back under memory pressure (an arena taking one
// back then gets zeroed pages, as from a fresh map). Past kMaxBytes a chunk
// is unmapped. Chunks are marked free only when they leave the held ones, so
// answers whose arenas fit in kHeldBytes make no system call however large
// an answer before them was (one madvise per chunk given back had made every
// small answer after a large one a third slower).
struct ChunkCache {
  static constexpr size_t kHeldBytes = size_t{32} << 20;
  static constexpr size_t kMaxBytes = size_t{256} << 20;
  // A kept chunk of exactly n bytes, or nullptr: a held one first.
  static char* Take(size_t n);
  // Whether the chunk was kept; when not, the caller unmaps it.
  static bool Give(char* p, size_t n);

  struct Counts {
    size_t held_bytes = 0;
    size_t freed_bytes = 0;  // kept as MADV_FREE pages
    uint64_t marked = 0;     // madvise calls made since the start
  };
  static Counts Count();
};

// Bump allocation in growing chunks, all freed together. Nothing placed here
// has a destructor that needs running: only text and borrowed values.
// Chunks from 64 KiB on are mapped and kept for later answers (ChunkCache);
// those from 2 MiB on lie on huge-page boundaries and are asked for huge
// pages: a large answer otherwise pays a page fault per 4 KiB it fills.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // The last chunks are given back first, so that the first, small ones
  // are the ones given last and stay held after a large answer.
  ~Arena() {
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
      const Chunk& c = *it;
      if (c.mapped) {
        if (!ChunkCache::Give(c.p, c.size)) munmap(c.p, c.size);
      } else {
        std::free(c.p);
      }
    }
  }

  char* Text(std::string_view s) {
    if (s.empty()) return nullptr;
    char* p = Take(s.size(), 1);
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // Room for n objects of 8-byte alignment and the given size.
  void* Array(size_t n, size_t size) { return Take(n * size, 8); }

  // Room for up to n bytes to be written in place; Commit keeps the first
  // `used` of them. Nothing else may be taken in between.
  char* Reserve(size_t n) {
    if (cur_ && static_cast<size_t>(end_ - cur_) >= n) [[likely]] {
      spare_ = false;
      return cur_;
    }
    char* p = Grow(n, false);
    spare_ = p != cur_;
    return p;
  }
  void Commit(size_t used) {
    if (!spare_) cur_ += used;
  }

 private:
  struct Chunk {
    char* p;
    size_t size;
    bool mapped;
  };

  char* Take(size_t n, size_t align) {
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(align - 1));
    if (!cur_ || p > end_ || static_cast<size_t>(end_ - p) < n) [[unlikely]] return Grow(n, true);
    cur_ = p + n;
    return p;
  }

  // A new chunk for a piece of n bytes, taken from it when `take`.
  char* Grow(size_t n, bool take) {
    if (n > next_ / 4) {
      // Large pieces get a chunk of their own; the current one stays in use.
      return NewChunk(n);
    }
    char* c = NewChunk(next_);
    cur_ = take ? c + n : c;
    end_ = c + next_;
    if (next_ < kMaxChunk) next_ *= 2;
    return c;
  }

  char* NewChunk(size_t n) {
    chunks_.reserve(chunks_.size() + 1);
    if (n >= kMapFrom && n % kPage == 0) {
      if (char* c = Map(n)) return c;
    }
    auto* c = static_cast<char*>(std::malloc(n ? n : 1));
    if (!c) throw std::bad_alloc();
    chunks_.push_back({c, n, false});
    return c;
  }

  // n bytes (a multiple of kPage) from the cache or newly mapped, or nullptr.
  // malloc would map pieces this size afresh for every answer and unmap them
  // at its end, so a small answer paid a page fault for every 4 KiB it filled.
  char* Map(size_t n) {
    if (char* kept = ChunkCache::Take(n)) {
      chunks_.push_back({kept, n, true});
      return kept;
    }
    if (n % kHuge == 0) return MapHuge(n);
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    chunks_.push_back({static_cast<char*>(m), n, true});
    return static_cast<char*>(m);
  }

  // n bytes (a multiple of kHuge) on a kHuge boundary, or nullptr.
  char* MapHuge(size_t n) {
    void* m = mmap(nullptr, n + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* raw = static_cast<char*>(m);
    auto* c = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
    if (c > raw) munmap(raw, static_cast<size_t>(c - raw));
    size_t tail = static_cast<size_t>(raw + n + kHuge - (c + n));
    if (tail > 0) munmap(c + n, tail);
    madvise(c, n, MADV_HUGEPAGE);
    chunks_.push_back({c, n, true});
    return c;
  }

  static constexpr size_t kPage = size_t{4} << 10;
  static constexpr size_t kMapFrom = size_t{64} << 10;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kMaxChunk = size_t{8} << 20;
  std::vector<Chunk> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool spare_ = false;  // the last Reserve gave a chunk of its own
  size_t next_ = size_t{4} << 10;
};

struct ValueAccess {
  using Rep = Value::Rep;
  using Kind = Value::Kind;
  struct EntryRep {
    Rep key;
    Rep value;
  };

  static Rep Make(Kind k, uint32_t size, int64_t payload) {
    Rep r;
    r.head = Rep::Head(k, size);
    r.u.i = payload;
    return r;
  }
  static Rep Scalar(Kind k) { return Make(k, 0, 0); }
  static Rep Bool(bool b) { return Make(Kind::kBool, 0, b); }
  static Rep Int(int64_t i) { return Make(Kind::kInt, 0, i); }
  static Rep Float(double d) {
    Rep r;
    r.head = Rep::Head(Kind::kFloat, 0);
    r.u.d = d;
    return r;
  }
  // nanos in [0, 1e9).
  static Rep TimeOf(int64_t secs, int64_t nanos) {
    return Make(Kind::kTime, static_cast<uint32_t>(nanos * 4), secs);
  }
  static Rep Text(const char* p, size_t n) {
    Rep r;
    r.head = Rep::Head(Kind::kText, static_cast<uint32_t>(n));
    r.u.s = p;
    return r;
  }

  // Lists and maps copied into the arena from reps gathered elsewhere.
  static Rep List(Arena& a, const Rep* items, size_t n) {
    Rep r;
    r.head = Rep::Head(Kind::kList, static_cast<uint32_t>(n));
    if (n) {
      auto* dst = static_cast<Value*>(a.Array(n, sizeof(Value)));
      for (size_t i = 0; i < n; ++i) new (dst + i) Value(items[i]);
      r.u.l = dst;
    }
    return r;
  }
  static Rep Map(Arena& a, const EntryRep* entries, size_t n) {
    Rep r;
    r.head = Rep::Head(Kind::kMap, static_cast<uint32_t>(n));
    if (n) {
      auto* dst = static_cast<MapEntry*>(a.Array(n, sizeof(MapEntry)));
      for (size_t i = 0; i < n; ++i) {
        MapEntry* e = new (dst + i) MapEntry();
        e->key_.rep_ = entries[i].key;
        e->value_.rep_ = entries[i].value;
      }
      r.u.m = dst;
    }
    return r;
  }

  static Row MakeRow(Arena& a, const Rep* items, size_t n, const std::shared_ptr<const void>& storage) {
    Row row;
    Rep list = List(a, items, n);
    row.data_ = list.u.l;
    row.size_ = n;
    row.storage_ = storage;
    return row;
  }

  // Values and entries made in place, in storage that outlives them.
  static const Value* Place(void* at, const Rep& r) { return new (at) Value(r); }
  static const MapEntry* PlaceEntry(void* at, const Rep& key, const Rep& value) {
    MapEntry* e = new (at) MapEntry();
    e->key_.rep_ = key;
    e->value_.rep_ = value;
    return e;
  }

  // An owning copy of what r points to.
  static Value Own(const Rep& r) { return Value::Own(Value(r)); }
  static const Rep& RepOf(const Value& v) { return v.rep_; }
  static const Rep& KeyRep(const MapEntry& e) { return e.key_.rep_; }
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(MapEntry) == 2 * sizeof(Value));
static_assert(sizeof(ValueAccess::EntryRep) == sizeof(MapEntry));
static_assert(std::is_trivially_copyable_v<ValueAccess::Rep>);
static_assert(std::is_standard_layout_v<Value> && std::is_standard_layout_v<MapEntry>);

}  // namespace orvanel::ch
