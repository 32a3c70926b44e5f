// Typed values of ClickHouse answers. A Value is 16 bytes: scalars are held
// inline; text, lists and maps point into storage. Values decoded from an
// answer point into storage shared by the rows of that answer; a Value built
// by hand, or copied or moved out of a row, owns its storage (one block,
// shared between copies; a TextPool's texts share one block between many
// values). Views given by text(), list() and map() live as long as the Value
// they came from.
//
//   for (const ch::Row& row : result.rows) {
//     if (const ch::Value* user = row[7].Find("user"); user && user->is_text()) use(user->text());
//   }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace orvanel::ch {

// A point in time (read from the answer as UTC).
using Time = base::Time;

class MapEntry;
class TextPool;
struct ValueAccess;

// One value of an answer row: null, a boolean, a 64-bit signed integer, a
// 64-bit float, text, a point in time, a list or a map from text to value.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kText, kTime, kList, kMap };
  // What lists and maps are built from.
  using List = std::vector<Value>;
  // Sorted by key on construction; of equal keys the later wins.
  using Map = std::vector<std::pair<std::string, Value>>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept { rep_.head = Rep::Head(Kind::kBool, 0), rep_.u.i = b; }
  Value(int64_t i) noexcept { rep_.head = Rep::Head(Kind::kInt, 0), rep_.u.i = i; }
  Value(int i) noexcept : Value(int64_t{i}) {}
  Value(double d) noexcept { rep_.head = Rep::Head(Kind::kFloat, 0), rep_.u.d = d; }
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Time t) noexcept;
  Value(const List& l);
  Value(Map m);

  // A copy of a value that points into a row's storage (or into another
  // value's block) gets a block of its own; so does a move of one.
  Value(const Value& o);
  Value(Value&& o);
  Value& operator=(const Value& o);
  Value& operator=(Value&& o);
  ~Value() {
    if (rep_.owned()) Release();
  }

  Kind kind() const { return rep_.kind(); }
  bool is_null() const { return rep_.kind() == Kind::kNull; }
  bool is_bool() const { return rep_.kind() == Kind::kBool; }
  bool is_int() const { return rep_.kind() == Kind::kInt; }
  bool is_float() const { return rep_.kind() == Kind::kFloat; }
  bool is_text() const { return rep_.kind() == Kind::kText; }
  bool is_time() const { return rep_.kind() == Kind::kTime; }
  bool is_list() const { return rep_.kind() == Kind::kList; }
  bool is_map() const { return rep_.kind() == Kind::kMap; }

  // Accessors; each must match the kind held (std::bad_variant_access otherwise).
  bool boolean() const { return Check(Kind::kBool), rep_.u.i != 0; }
  int64_t integer() const { return Check(Kind::kInt), rep_.u.i; }
  double number() const { return Check(Kind::kFloat), rep_.u.d; }
  std::string_view text() const { return Check(Kind::kText), std::string_view(rep_.u.s, rep_.size()); }
  Time time() const;
  std::span<const Value> list() const { return Check(Kind::kList), std::span(rep_.u.l, rep_.size()); }
  // Entries sorted by key, keys unique.
  std::span<const MapEntry> map() const;
  // The member of a map value, or nullptr (also when this is no map).
  const Value* Find(std::string_view key) const;

  // Plain text form: text as it is, integers in decimal, floats as %g would
  // give them in Go, true/false, "<nil>" for null, times as RFC 3339 with
  // nanoseconds, lists "[a b]" and maps "map[k:v]".
  std::string String() const;

  bool operator==(const Value& o) const;
  friend void PrintTo(const Value& v, std::ostream* os);

 private:
  friend struct ValueAccess;
  friend class TextPool;

  // The whole state, trivially copyable, in two words so that it travels in
  // registers. Time: seconds since the epoch (floored) in u.i and quarter
  // nanoseconds as the size; infinities have the size kInfiniteTicks.
  struct Rep {
    // The kind in the low byte, kOwned when this value holds a count on the
    // block its payload lies in, then how far past the block's start the
    // payload lies (nonzero only for a TextPool's texts), the size (text
    // length, list or map length, time ticks) in the high half.
    uint64_t head = 0;
    union {
      int64_t i;  // also booleans, as 0 and 1
      double d;
      const char* s;
      const Value* l;
      const MapEntry* m;
    } u{.i = 0};

    static constexpr uint64_t kOwned = 0x100;
    static constexpr int kOffsetShift = 9;
    static constexpr uint32_t kMaxOffset = (uint32_t{1} << 23) - 1;
    static constexpr uint64_t kOffsetBits = uint64_t{kMaxOffset} << kOffsetShift;
    static constexpr uint64_t Head(Kind k, uint32_t size) {
      return uint64_t{static_cast<uint8_t>(k)} | uint64_t{size} << 32;
    }
    Kind kind() const { return static_cast<Kind>(head & 0xff); }
    bool owned() const { return head & kOwned; }
    uint32_t offset() const { return static_cast<uint32_t>((head & kOffsetBits) >> kOffsetShift); }
    // The same payload as a view that holds no count.
    Rep Borrowed() const {
      Rep r = *this;
      r.head &= ~(kOwned | kOffsetBits);
      return r;
    }
    uint32_t size() const { return static_cast<uint32_t>(head >> 32); }
  };
  static constexpr uint32_t kInfiniteTicks = ~uint32_t{0};

  explicit Value(const Rep& r) noexcept : rep_(r) {}
  void Check(Kind k) const {
    if (rep_.kind() != k) [[unlikely]] BadAccess();
  }
  [[noreturn]] static void BadAccess();
  void Release() noexcept;
  Rep Take();  // the state, leaving null behind
  // A new owned copy of a value that points into storage it does not own.
  static Value Own(const Value& v);

  Rep rep_;
};

// Texts written one after another into shared blocks, for a step that makes
// many small ones (a field or two per row): each Value made holds a count on
// its block, as a copy of an owned value does, so a text costs no allocation
// of its own. A block lives while the pool or any value made from it does,
// so one kept value keeps its whole block (16 KiB). Used by one thread at a
// time; the values it makes go anywhere.
//
//   ch::TextPool texts;
//   for (Row& r : rows) r.Set("ip", texts.Make(match));
class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;
  ~TextPool() { Retire(); }

  // The same value Value(s) gives.
  Value Make(std::string_view s);

 private:
  void Retire() noexcept;

  char* block_ = nullptr;  // the current block's payload, after its header
  uint32_t used_ = 0;      // bytes of the payload written
  uint32_t made_ = 0;      // values made in the current block
};

// One member of a map value.
class MapEntry {
 public:
  std::string_view key() const { return key_.text(); }
  const Value& value() const { return value_; }
  bool operator==(const MapEntry& o) const = default;

 private:
  friend struct ValueAccess;
  friend class Value;
  MapEntry() = default;

  Value key_;  // text
  Value value_;
};

inline std::span<const MapEntry> Value::map() const {
  return Check(Kind::kMap), std::span(rep_.u.m, rep_.size());
}

// One row of an answer: its values, and a share of the storage they point
// into. Rows are immutable; copies are cheap and share that storage. A row
// keeps the storage of its whole answer: to keep a few values of a large
// answer, copy the values instead.
class Row {
 public:
  Row() = default;
  Row(std::initializer_list<Value> values) : Row(std::span(values.begin(), values.size())) {}
  explicit Row(std::span<const Value> values);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](size_t i) const { return data_[i]; }
  const Value& at(size_t i) const;  // std::out_of_range past the end
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  const Value* data() const { return data_; }
  bool operator==(const Row& o) const;

 private:
  friend struct ValueAccess;

  const Value* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> storage_;
};

void PrintTo(const Row& row, std::ostream* os);

}  // namespace orvanel::ch
