// The one JSON encoder and decoder of the system, with the rules of Go's
// encoding/json: record fields in declared order, map keys sorted, exact number
// text, U+2028/U+2029 always escaped, invalid UTF-8 written as \ufffd, "<", ">"
// and "&" escaped only when asked; on decoding unknown members are ignored,
// members match exactly first and then without regard to case, absent members
// leave fields as they were, and absent, null and empty stay apart.
//
//   struct User {
//     std::string name;
//     int64_t age = 0;
//     std::vector<std::string> roles;
//     std::optional<std::string> note;
//   };
//   ORV_JSON(User, F("name", &User::name), F("age", &User::age, kOmitEmpty),
//            F("roles", &User::roles), F("note", &User::note, kOmitEmpty))
//
//   auto text = json::Marshal(user);                 // {"name":"a","roles":[]}
//   User u;
//   if (auto st = json::Unmarshal(body, &u); !st) ...  // st.error().message()
//
// A Value keeps member order and number text as read (as a Go
// json.RawMessage would); where Go held a map[string]any, use
// std::map<std::string, json::Value> or the kSortKeys flag.
//
// ORV_JSON goes in the namespace of the type (it is found by argument-dependent
// lookup); ORV_JSON_FRIEND goes inside the struct, for private members.
// Types with their own text form (times, enums) provide, in their namespace,
//   json::Value ToJSON(const T&);                 // or base::Result<json::Value>
//   base::Status FromJSON(const json::Value&, T*);
//   bool IsEmptyJSON(const T&);                   // optional, for kOmitEmpty
//   std::string JSONTypeName(const T*);           // optional, for error texts
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"

namespace orvanel::json {

// Syntax errors (message as Go's: "unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value", ...) and decoding type errors
// ("json: cannot unmarshal string into Go struct field User.age of type int64").
inline constexpr base::Kind kErrSyntax{"json_syntax", "invalid JSON", base::Category::kValidation};
// What a kErrType failure found, for callers that say it in their own words:
// the JSON it got ("array", "number 1.5"), the Go name of the type it wanted
// ("string", "int64", "[]string", a record's name) and the member's path
// ("limits.events"; empty at the top).
struct TypeMismatch : base::Detail {
  std::string got;
  std::string want;
  std::string field;
};

inline constexpr base::Kind kErrType{"json_type", "json: cannot unmarshal", base::Category::kValidation};
// Values with no JSON form (NaN, infinities): "json: unsupported value: NaN".
inline constexpr base::Kind kErrUnsupported{"json_unsupported", "json: unsupported value"};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object".
std::string_view TypeName(Type t);

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(NumberText{FormatInt(static_cast<int64_t>(i))}) {}  // NOLINT
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(NumberText{FormatUint(static_cast<uint64_t>(i))}) {}  // NOLINT
  // Go's float64 text ("0.1", "1e+21"). NaN and infinities keep Go's names
  // ("NaN", "+Inf") and make Marshal fail with kErrUnsupported.
  Value(double d);  // NOLINT
  Value(float f);   // NOLINT: float32 text
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(Array a) : v_(std::move(a)) {}                // NOLINT
  Value(Object o) : v_(std::move(o)) {}               // NOLINT

  // A number from its text, kept exactly. "" reads as "0" (as Go's
  // json.Number); text that is no JSON number throws std::invalid_argument.
  static Value Number(std::string text);
  static Value NewArray() { return Value(Array{}); }
  static Value NewObject() { return Value(Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // The value, or false / "" / empty when of another type.
  bool AsBool() const;
  const std::string& AsString() const;
  const std::string& number_text() const;
  // The number as an exact integer (no fraction or exponent, in range), or a
  // double (finite); nullopt when not a number or not representable.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  // Elements and members; empty when of another type. The mutable forms turn a
  // null into an empty array/object and throw std::logic_error on other types.
  const Array& items() const;
  Array& items();
  const Object& members() const;
  Object& members();
  // Elements or members; 0 for scalars.
  size_t size() const;

  // Member by exact key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Go's member rule: the exact key, else the first key equal under case
  // folding.
  const Value* FindFold(std::string_view key) const;
  Value* FindFold(std::string_view key);
  // Replaces the member's value in place or appends it (object or null only).
  Value& Set(std::string key, Value v);
  // Appends an element (array or null only).
  Value& Push(Value v);
  // Removes the member; false when there was none.
  bool Remove(std::string_view key);

  // Structural equality; numbers compare by text, members in order.
  bool operator==(const Value& other) const;

 private:
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  static std::string FormatInt(int64_t v);
  static std::string FormatUint(uint64_t v);

  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

// ---- text ----

struct EncodeOptions {
  std::string prefix;  // as json.MarshalIndent: starts every line but the first
  std::string indent;  // non-empty: one member/element per line
  bool escape_html = false;  // <, >, & as \u003c \u003e \u0026 (json.Marshal's default)
  bool sort_keys = false;    // object members sorted by key (as a Go map)
};

std::string Encode(const Value& v, const EncodeOptions& opts = {});
void EncodeTo(std::string* out, const Value& v, const EncodeOptions& opts = {});
// A JSON string literal with Go's escapes.
std::string QuoteString(std::string_view s, bool escape_html = false);
void AppendQuotedString(std::string* out, std::string_view s, bool escape_html = false);

// Strict RFC 8259 (one value, surrounding whitespace allowed, nothing after).
// Nesting deeper than 10000 fails with "exceeded max depth". Invalid UTF-8 and
// lone surrogate escapes in strings read as U+FFFD; a key given twice keeps the
// first position and the last value.
base::Result<Value> Parse(std::string_view text);
// The end of the first JSON value of text (a streaming decoder reads no
// further), or the text's length when it does not end: brackets and strings
// are followed, a number or word ends with its grammar; Parse checks it.
size_t FirstValueEnd(std::string_view text);
// Syntax check only (json.Valid).
bool Valid(std::string_view text);
// The members of every object in v sorted by key, at every level (the order
// Go writes a decoded map[string]any in).
void SortKeys(Value* v);
// json.Compact / json.Indent over text (string contents left as they are,
// apart from escape_html).
base::Result<std::string> Compact(std::string_view text, bool escape_html = false);
base::Result<std::string> Indent(std::string_view text, std::string_view prefix,
                                 std::string_view indent);

// ---- record binding ----

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,    // ,omitempty: false, 0, "", empty list/map, empty optional
  kNullIfEmpty = 1u << 1,  // an empty list/map writes null (a nil slice or map in Go)
  kAsString = 1u << 2,     // ,string: a number or bool written inside a string
  kSortKeys = 1u << 3,     // a Value field written with keys sorted at every level,
                           // as Go writes a map[string]any
};

template <typename T, typename M>
struct FieldDef {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <typename T, typename... Fields>
struct RecordDef {
  std::string_view name;  // the type's name in error texts
  std::tuple<Fields...> fields;
};

namespace fields {
template <typename T, typename M>
constexpr FieldDef<T, M> F(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}
using json::kAsString;
using json::kNullIfEmpty;
using json::kSortKeys;
using json::kOmitEmpty;
}  // namespace fields
using fields::F;

template <typename T, typename... Fields>
RecordDef<T, Fields...> MakeRecord(std::string_view name, Fields... f) {
  static_assert((std::is_same_v<typename Fields::Record, T> && ...),
                "every field must belong to the record");
  return {name, std::tuple<Fields...>(f...)};
}

}  // namespace orvanel::json

#define ORV_JSON_RECORD_BODY_(Type, Name, ...)                                       \
  {                                                                                  \
    using namespace ::orvanel::json::fields;                                         \
    static const auto orv_record_ = ::orvanel::json::MakeRecord<Type>(Name, __VA_ARGS__); \
    return orv_record_;                                                              \
  }
// At namespace scope, in the type's namespace.
#define ORV_JSON(Type, ...)                                      \
  [[maybe_unused]] inline const auto& OrvJsonRecord(const Type*) \
      ORV_JSON_RECORD_BODY_(Type, #Type, __VA_ARGS__)
// The same with the type's name for error texts given, e.g. "config.Limits"
// (the part after the last dot names the struct in "Go struct field X.y").
#define ORV_JSON_NAMED(Type, Name, ...)                          \
  [[maybe_unused]] inline const auto& OrvJsonRecord(const Type*) \
      ORV_JSON_RECORD_BODY_(Type, Name, __VA_ARGS__)
// Inside the struct (for private members).
#define ORV_JSON_FRIEND(Type, ...) \
  friend const auto& OrvJsonRecord(const Type*) ORV_JSON_RECORD_BODY_(Type, #Type, __VA_ARGS__)

#include "internal/json/json_bind.h"  // IWYU pragma: export

namespace orvanel::json {

// Any supported type to a Value / from a Value. Supported: bool, integers,
// float, double, std::string, std::vector<T> (std::vector<uint8_t> is base64
// text, as a Go []byte), std::map<K, T> with string or integer keys (sorted
// by key text on output), std::optional<T> (null when empty), records,
// Value (kept as is), absl::Time (RFC 3339 with nanoseconds, in UTC; give
// such fields the initialiser base::kZeroTime, as absl::Time{} is 1970),
// base::ParsedTime (keeps the offset it was read with, as a Go time.Time does),
// std::chrono durations (integer nanoseconds, as a Go time.Duration), and
// custom types (ToJSON/FromJSON).
template <typename T>
Value ToValue(const T& v) {
  detail::EncodeState st;
  return detail::ToValueImpl(v, 0u, st);
}

// Appends the text Encode(ToValue(v)) gives, without building the Value.
template <typename T>
void AppendTo(std::string* out, const T& v) {
  detail::EncodeState st;
  detail::AppendImpl(out, v, 0u, st);
}

// Decodes into *out by Go's rules: members absent from v leave fields as they
// were, null leaves scalars and records as they were and empties lists, maps
// and optionals. On a type mismatch the rest still decodes and the first
// error is returned (as Go does).
template <typename T>
base::Status FromValue(const Value& v, T* out) {
  detail::DecodeState st;
  detail::DecodeInto(v, out, 0u, st);
  if (st.err) return std::unexpected(std::move(*st.err));
  return {};
}

template <typename T>
base::Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {}) {
  detail::EncodeState st;
  Value val = detail::ToValueImpl(v, 0u, st);
  if (st.err) return std::unexpected(std::move(*st.err));
  return Encode(val, opts);
}

template <typename T>
base::Status Unmarshal(std::string_view text, T* out) {
  auto v = Parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  if constexpr (std::is_same_v<T, Value>) {
    *out = std::move(*v);
    return {};
  } else {
    return FromValue(*v, out);
  }
}

// A strict decoder's check of one object's member names: "json: unknown
// field %q" for the first member that is not one of known (matched as
// decoding matches: exactly, then without regard to case). Not an object:
// nothing to check.
base::Status KnownKeys(const Value& obj, const std::vector<std::string_view>& known);

// A record's encoding followed by the members of raw that the record does not
// declare (matched as decoding matches them: exactly, then without regard to
// case), in raw's order. A read-modify-write that decodes into the record,
// changes it and writes this keeps the keys a newer release added, which a
// plain encoding would drop. raw that is no object adds nothing.
template <typename T>
  requires detail::HasRecord<T>
base::Result<Value> ToValueKeeping(const T& v, const Value& raw) {
  detail::EncodeState st;
  Value out = detail::ToValueImpl(v, 0u, st);
  if (st.err) return std::unexpected(std::move(*st.err));
  if (!raw.is_object()) return out;
  std::vector<std::string_view> known;
  std::apply([&](const auto&... f) { (known.push_back(f.name), ...); },
             OrvJsonRecord(static_cast<const T*>(nullptr)).fields);
  for (const auto& [key, value] : raw.members()) {
    bool declared = false;
    for (std::string_view k : known) declared = declared || k == key || base::EqualFold(k, key);
    if (!declared && out.Find(key) == nullptr) out.members().emplace_back(key, value);
  }
  return out;
}

// Whether both encode to the same bytes (records by their declared fields).
template <typename T>
bool sameJSON(const T& a, const T& b) {
  return Encode(ToValue(a)) == Encode(ToValue(b));
}

}  // namespace orvanel::json
