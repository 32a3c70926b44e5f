/*
 * Gives values their storage and keeps mapped chunks for the arenas. An owned value lies in one
 * malloc'd block with a reference count in front: Need measures it, Copier fills it, and the two
 * must agree on every byte. Elements inside a block are uncounted views into that same block, so
 * freeing it takes no walk over them. Copies of an owned value share its count, while copying or
 * moving a view makes a new block. TextPool packs many texts into one block under the same kind of
 * count. The chunk cache is shared by all threads behind one mutex.
 */
#include "internal/ch/value.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <sys/mman.h>
#include <variant>

#include "internal/ch/internal_value.h"

namespace orvanel::ch {

namespace {

using Kept = std::pair<char*, size_t>;

// The lists own their chunks, and each byte total must equal the sum of the sizes in its list,
// because Give decides by the totals alone.
struct KeptChunks {
  std::mutex mu;
  std::vector<Kept> held;   // guarded by mu; the last given last
  std::vector<Kept> freed;  // guarded by mu; marked MADV_FREE
  size_t held_bytes = 0;    // guarded by mu
  size_t freed_bytes = 0;   // guarded by mu
  uint64_t marked = 0;      // guarded by mu
};

// Left undestroyed on purpose of lifetime: an arena that ends during static destruction can still
// give its chunks back.
KeptChunks& Chunks() {
  static auto* k = new KeptChunks();
  return *k;
}

// Searches from the newest end and accepts an exact size only, as the arena later gives back or
// unmaps the chunk by the size it asked for.
char* TakeFrom(std::vector<Kept>& list, size_t& bytes, size_t n) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->second == n) {
      char* p = it->first;
      // A reverse iterator's base() lies one past its element, so std::next steps to the element
      // itself: for the last one, base() is end() and this erases end() - 1.
      list.erase(std::next(it).base());
      bytes -= n;
      return p;
    }
  }
  return nullptr;
}

}  // namespace

// The caller owns the chunk from here on. Its bytes may be left over from an earlier answer, so
// nothing may count on zeroed memory.
char* ChunkCache::Take(size_t n) {
  KeptChunks& k = Chunks();
  std::lock_guard lock(k.mu);
  if (char* p = TakeFrom(k.held, k.held_bytes, n)) return p;
  return TakeFrom(k.freed, k.freed_bytes, n);
}

bool ChunkCache::Give(char* p, size_t n) {
  KeptChunks& k = Chunks();
  std::lock_guard lock(k.mu);
  // Whole chunks (huge pages for the large ones), so the kernel marks them
  // free without splitting them.
  auto mark = [&k](char* q, size_t m) {
    // On failure nothing is recorded and q still has to be unmapped, by Give's caller or by the
    // loop below.
    if (madvise(q, m, MADV_FREE) != 0) return false;
    ++k.marked;
    k.freed.emplace_back(q, m);
    k.freed_bytes += m;
    return true;
  };
  // A chunk above 32 MiB can't fit among the held ones, so it goes straight to the freed list.
  // held_bytes is at most kHeldBytes here, so the subtraction can't wrap: with 32 MiB held, up to
  // 224 MiB is accepted.
  if (n > kHeldBytes) {
    if (n > kMaxBytes - k.held_bytes || !mark(p, n)) return false;
  } else {
    k.held.emplace_back(p, n);
    k.held_bytes += n;
    // The oldest held ones make room.
    size_t moved = 0;
    // With 30 MiB held and 4 MiB given, 34 exceeds 32 and the oldest chunks leave until the total
    // fits. The new chunk alone fits, so the loop stops before reaching it.
    while (k.held_bytes > kHeldBytes) {
      auto [q, m] = k.held[moved++];
      k.held_bytes -= m;
      if (!mark(q, m)) munmap(q, m);
    }
    k.held.erase(k.held.begin(), k.held.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  // Past the whole bound the oldest freed ones are unmapped.
  size_t gone = 0;
  // The held bytes alone are below kMaxBytes, so while this holds there is a freed chunk left to
  // unmap and the index stays in range.
  while (k.held_bytes + k.freed_bytes > kMaxBytes) {
    munmap(k.freed[gone].first, k.freed[gone].second);
    k.freed_bytes -= k.freed[gone++].second;
  }
  k.freed.erase(k.freed.begin(), k.freed.begin() + static_cast<std::ptrdiff_t>(gone));
  return true;
}

// Read under one lock, so the three numbers belong to the same moment.
ChunkCache::Counts ChunkCache::Count() {
  KeptChunks& k = Chunks();
  std::lock_guard lock(k.mu);
  return {k.held_bytes, k.freed_bytes, k.marked};
}

namespace {

using Rep = ValueAccess::Rep;
using Kind = Value::Kind;

// An owned value's block: this header, then the value's storage, to which the
// value's pointer points.
struct alignas(8) BlockHeader {
  std::atomic<uint32_t> refs;
};
// The payload starts right after the header, so an 8-byte header keeps it 8-aligned and lets
// HeaderOf step back a fixed distance.
static_assert(sizeof(BlockHeader) == 8);

// The size alone doesn't tell: a time keeps its ticks there. Empty texts, lists and maps need no
// storage.
bool HasStorage(const Rep& r) {
  return r.size() > 0 && (r.kind() == Kind::kText || r.kind() == Kind::kList || r.kind() == Kind::kMap);
}

// Valid for owned values only. A pool text at offset 100 has its header 108 bytes before its first
// byte; for other owned values the offset is 0.
BlockHeader* HeaderOf(const Rep& r) {
  char* payload = const_cast<char*>(r.u.s);
  return reinterpret_cast<BlockHeader*>(payload - r.offset() - sizeof(BlockHeader));
}

// Bytes of storage a copy of r needs, alignment padding included.
size_t Need(const Rep& r) {
  if (!HasStorage(r)) return 0;
  switch (r.kind()) {
    case Kind::kText:
      return r.size();
    case Kind::kList: {
      // Align can skip up to 7 bytes before the array. A list of "ab" and "cde" needs at most 7 +
      // 2 * 16 + 5 = 44 bytes.
      size_t n = 7 + r.size() * sizeof(Value);
      for (const Value& v : std::span(r.u.l, r.size())) n += Need(ValueAccess::RepOf(v));
      return n;
    }
    case Kind::kMap: {
      size_t n = 7 + r.size() * sizeof(MapEntry);
      for (const MapEntry& e : std::span(r.u.m, r.size())) {
        n += e.key().size() + Need(ValueAccess::RepOf(e.value()));
      }
      return n;
    }
    default:
      return 0;
  }
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
char* Align(char* p) {
  return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t{7});
}

}  // namespace

// Copies what r points to at cur (advancing it); the copy points there and
// owns nothing.
struct Copier {
  static Rep Copy(const Rep& r, char*& cur) {
    Rep out = r.Borrowed();
    if (!HasStorage(r)) {
      // An empty one must not keep a pointer into the source's storage, which may go first.
      if (r.kind() == Kind::kText || r.kind() == Kind::kList || r.kind() == Kind::kMap) out.u.s = nullptr;
      return out;
    }
    switch (r.kind()) {
      case Kind::kText:
        std::memcpy(cur, r.u.s, r.size());
        out.u.s = cur;
        cur += r.size();
        break;
      case Kind::kList: {
        cur = Align(cur);
        char* dst = cur;
        // Steps over the whole array before any element is copied, so nested payloads land behind
        // it and don't overwrite it.
        cur += r.size() * sizeof(Value);
        for (uint32_t i = 0; i < r.size(); ++i) {
          Rep element = Copy(ValueAccess::RepOf(r.u.l[i]), cur);
          const Value* v = ValueAccess::Place(dst + i * sizeof(Value), element);
          if (i == 0) out.u.l = v;
        }
        break;
      }
      case Kind::kMap: {
        cur = Align(cur);
        char* dst = cur;
        cur += r.size() * sizeof(MapEntry);
        for (uint32_t i = 0; i < r.size(); ++i) {
          const MapEntry& e = r.u.m[i];
          Rep key = Copy(ValueAccess::KeyRep(e), cur);
          Rep value = Copy(ValueAccess::RepOf(e.value()), cur);
          const MapEntry* placed = ValueAccess::PlaceEntry(dst + i * sizeof(MapEntry), key, value);
          if (i == 0) out.u.m = placed;
        }
        break;
      }
      default:
        break;
    }
    return out;
  }
};

Value Value::Own(const Value& v) {
  size_t need = Need(v.rep_);
  // Scalars and empty values need no block, and Copy doesn't touch the cursor for them.
  if (need == 0) {
    char* none = nullptr;
    return Value(Copier::Copy(v.rep_, none));
  }
  void* block = std::malloc(sizeof(BlockHeader) + need);
  if (!block) throw std::bad_alloc();
  auto* header = new (block) BlockHeader;
  header->refs.store(1, std::memory_order_relaxed);
  char* cur = static_cast<char*>(block) + sizeof(BlockHeader);
  Rep r = Copier::Copy(v.rep_, cur);
  // Only the outermost value holds the count. The payload begins exactly where the header ends, as
  // the first Align has nothing to skip, so offset 0 is right.
  r.head |= Rep::kOwned;
  return Value(r);
}

// Call only on an owned value. Acquire and release make every other holder's use of the block
// happen before the free.
void Value::Release() noexcept {
  BlockHeader* h = HeaderOf(rep_);
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~BlockHeader();
    std::free(h);
  }
}

namespace {

// An offset has 23 bits in the head, so a larger block must still keep each text's start within
// them.
constexpr uint32_t kPoolBlock = 16 << 10;
static_assert(kPoolBlock <= Rep::kMaxOffset + 1);
// The count a pool's block starts with: the pool holds what its values have
// not taken, so making a value changes no shared count.
constexpr uint32_t kPoolCharge = uint32_t{1} << 30;

}  // namespace

Value TextPool::Make(std::string_view s) {
  // Large texts take a block of their own rather than waste the pool's.
  if (s.empty() || s.size() > kPoolBlock / 8) return Value(s);
  // A text isn't split between blocks: if the rest is too short, it is left unused and a new block
  // begins. Retire clears block_ first, so a failed malloc leaves the pool usable.
  if (!block_ || kPoolBlock - used_ < s.size()) {
    Retire();
    void* raw = std::malloc(sizeof(BlockHeader) + kPoolBlock);
    if (!raw) throw std::bad_alloc();
    auto* header = new (raw) BlockHeader;
    header->refs.store(kPoolCharge, std::memory_order_relaxed);
    block_ = static_cast<char*>(raw) + sizeof(BlockHeader);
    used_ = 0;
    made_ = 0;
  }
  char* p = block_ + used_;
  std::memcpy(p, s.data(), s.size());
  Rep r = ValueAccess::Text(p, s.size());
  // The offset is taken before used_ moves on: texts of 5 and 3 bytes get offsets 0 and 5, and
  // used_ ends at 8.
  r.head |= Rep::kOwned | uint64_t{used_} << Rep::kOffsetShift;
  used_ += static_cast<uint32_t>(s.size());
  // Each text takes at least one byte, so a block makes at most 16384 values, far fewer than
  // kPoolCharge.
  made_++;
  return Value(r);
}

// Gives back the part of the charge no value took. With 3 values made and 1 already released, the
// count is kPoolCharge - 1; taking off kPoolCharge - 3 leaves 2 for the living ones. If nothing
// remains, the block is freed here.
void TextPool::Retire() noexcept {
  if (!block_) return;
  auto* header = reinterpret_cast<BlockHeader*>(block_ - sizeof(BlockHeader));
  const uint32_t left = kPoolCharge - made_;
  if (header->refs.fetch_sub(left, std::memory_order_acq_rel) == left) {
    header->~BlockHeader();
    std::free(header);
  }
  block_ = nullptr;
}

void Value::BadAccess() { throw std::bad_variant_access(); }

Value::Value(std::string_view s) : Value(Own(Value(ValueAccess::Text(s.data(), s.size())))) {}

Value::Value(const List& l) {
  Rep r = ValueAccess::Make(Kind::kList, static_cast<uint32_t>(l.size()), 0);
  r.u.l = l.data();
  // Take moves the count out of the temporary, whose destructor would otherwise release the new
  // block.
  rep_ = Own(Value(r)).Take();
}

Value::Value(Map m) {
  // Stability keeps equal keys in the order given, so the last of a run is the later one: b:1,
  // a:2, b:3 sorts to a:2, b:1, b:3 and the loop keeps a:2 and b:3.
  std::stable_sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Entries viewing m, which the copy below turns into one owned block.
  auto views = std::make_unique<char[]>(m.size() * sizeof(MapEntry));
  const MapEntry* first = nullptr;
  uint32_t n = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // the later wins
    // Borrowed, since the views array is plain bytes whose entries are not destroyed; m holds the
    // counts until the copy is made.
    Rep value = m[i].second.rep_.Borrowed();
    const MapEntry* e = ValueAccess::PlaceEntry(views.get() + n * sizeof(MapEntry),
                                                ValueAccess::Text(m[i].first.data(), m[i].first.size()), value);
    if (n++ == 0) first = e;
  }
  Rep r = ValueAccess::Make(Kind::kMap, n, 0);
  r.u.m = first;
  rep_ = Own(Value(r)).Take();
}

Value::Value(Time t) noexcept {
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) {
    rep_ = ValueAccess::Make(Kind::kTime, kInfiniteTicks, t == absl::InfiniteFuture() ? INT64_MAX : INT64_MIN);
    return;
  }
  // Flooring keeps the remainder in [0, 1 s) before 1970 too: -0.25 s becomes second -1 and
  // 3,000,000,000 ticks. Finite ticks stay below 4,000,000,000, so they can't equal
  // kInfiniteTicks.
  int64_t secs = absl::ToUnixSeconds(t);  // floored
  absl::Duration rem = t - absl::FromUnixSeconds(secs);
  int64_t ticks = absl::IDivDuration(rem, absl::Nanoseconds(1) / 4, &rem);
  rep_ = ValueAccess::Make(Kind::kTime, static_cast<uint32_t>(ticks), secs);
}

Time Value::time() const {
  Check(Kind::kTime);
  if (rep_.size() == kInfiniteTicks) return rep_.u.i > 0 ? absl::InfiniteFuture() : absl::InfinitePast();
  return absl::FromUnixSeconds(rep_.u.i) + absl::Nanoseconds(1) / 4 * int64_t{rep_.size()};
}

Value::Value(const Value& o) : rep_(o.rep_) {
  if (rep_.owned()) {
    // Relaxed is enough: o already holds a count, so the block can't be freed meanwhile.
    HeaderOf(rep_)->refs.fetch_add(1, std::memory_order_relaxed);
  } else if (HasStorage(rep_)) {
    rep_ = Own(o).Take();
  }
}

Value::Value(Value&& o) : rep_(o.rep_) {
  if (rep_.owned()) {
    o.rep_ = Rep{};
  } else if (HasStorage(rep_)) {
    // The source keeps its view, so moving out of a row leaves the row unchanged. This path
    // allocates and may throw.
    rep_ = Own(o).Take();
  }
}

// o may lie inside this value, as in v = v.list()[0]. It is copied before the old block is
// released with tmp, and a throwing copy leaves this value as it was.
Value& Value::operator=(const Value& o) {
  Value tmp(o);
  std::swap(rep_, tmp.rep_);
  return *this;
}

Value& Value::operator=(Value&& o) {
  Value tmp(std::move(o));
  std::swap(rep_, tmp.rep_);
  return *this;
}

// A count held by the state goes with it, so the caller must put the result into a Value that will
// release it.
Value::Rep Value::Take() {
  Rep r = rep_;
  rep_ = Rep{};
  return r;
}

// Binary search, so it depends on the entries being sorted by key. The result points into this
// value's storage.
const Value* Value::Find(std::string_view key) const {
  if (!is_map()) return nullptr;
  auto m = map();
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key() < k; });
  if (it == m.end() || it->key() != key) return nullptr;
  return &it->value();
}

// Texts inside lists and maps are not quoted, so a list of "a b" and a list of "a" and "b" give
// the same string.
std::string Value::String() const {
  switch (rep_.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return rep_.u.i ? "true" : "false";
    case Kind::kInt:
      return std::to_string(rep_.u.i);
    case Kind::kFloat:
      return base::FormatFloat(rep_.u.d, 'g', -1, 64);
    case Kind::kText:
      return std::string(text());
    case Kind::kTime:
      return base::FormatRFC3339Nano(time());
    case Kind::kList: {
      std::string out = "[";
      for (const Value& v : list()) {
        if (out.size() > 1) out += ' ';
        out += v.String();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const MapEntry& e : map()) {
        if (!first) out += ' ';
        first = false;
        out.append(e.key()).append(":").append(e.value().String());
      }
      return out + "]";
    }
  }
  return "";
}

// Kinds must match, so integer 1 differs from float 1.0. Floats compare as doubles: NaN is unequal
// to itself, and 0.0 equals -0.0.
bool Value::operator==(const Value& o) const {
  if (rep_.kind() != o.rep_.kind()) return false;
  switch (rep_.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return rep_.u.i == o.rep_.u.i;
    case Kind::kInt:
      return rep_.u.i == o.rep_.u.i;
    case Kind::kFloat:
      return rep_.u.d == o.rep_.u.d;
    case Kind::kText:
      return text() == o.text();
    case Kind::kTime:
      return rep_.u.i == o.rep_.u.i && rep_.size() == o.rep_.size();
    case Kind::kList:
      return std::ranges::equal(list(), o.list());
    case Kind::kMap:
      // Entries are sorted with unique keys, so the order a map was built in doesn't matter.
      return std::ranges::equal(map(), o.map());
  }
  return false;
}

// GoogleTest prints values through this; quoting tells the text "1" from the integer 1.
void PrintTo(const Value& v, std::ostream* os) {
  *os << (v.is_text() ? base::Quote(v.text()) : v.String());
}

// Copies all values as one list into a single block, which storage_ keeps alive; the cells are
// views into it.
Row::Row(std::span<const Value> values) {
  Rep r = ValueAccess::Make(Value::Kind::kList, static_cast<uint32_t>(values.size()), 0);
  r.u.l = values.data();
  auto list = std::make_shared<const Value>(ValueAccess::Own(r));
  // Read before list is moved into storage_ below.
  data_ = list->list().data();
  size_ = values.size();
  storage_ = std::move(list);
}

const Value& Row::at(size_t i) const {
  if (i >= size_) throw std::out_of_range("ch::Row::at: index past the end");
  return data_[i];
}

bool Row::operator==(const Row& o) const { return std::ranges::equal(*this, o); }

void PrintTo(const Row& row, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) *os << ", ";
    PrintTo(row[i], os);
  }
  *os << "]";
}

}  // namespace orvanel::ch
