/*
 * Holds JSON as a tree of Values whose numbers stay in text form, and converts that tree to and
 * from JSON text. Parser walks the input once on its own stack, and its build flag decides whether
 * Values are made: Parse gets a tree, while Valid, Compact and Indent use the walk as a grammar
 * check. Compact and Indent then rewrite the original bytes, which relies on that check having
 * passed. Writer goes from tree to text and shares AppendQuotedString with QuoteString. The detail
 * helpers at the end turn Values into typed results and build the error messages for values that
 * do not fit.
 */
#include "internal/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::json {
namespace {

// Bounds the containers open at once in Parser::Run: 10000 nested brackets are accepted and the
// 10001st is refused.
constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's number grammar; the whole of s.
bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (n == 0) return false;
  // A lone "-" fails here, so s[i] below is in range.
  if (s[i] == '-') {
    if (++i == n) return false;
  }
  // A leading zero must stand alone. For "017" i stops at 1, neither a point nor an exponent
  // follows, and the final i == n test fails because 1 is not 3.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    if (++i == n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// The const accessors return references, so they need an object that outlives the call to stand
// for "no text".
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "null";
}

// ---- Value ----

std::string Value::FormatInt(int64_t v) { return std::to_string(v); }
std::string Value::FormatUint(uint64_t v) { return std::to_string(v); }

Value::Value(double d) : v_(NumberText{base::FormatJSONFloat(d, 64)}) {
  // NaN is the value unequal to itself, and an infinity minus itself is NaN, which differs from 0.
  // Both tests are false for a finite d, which keeps the JSON form set above.
  if (d != d || d - d != 0) std::get<NumberText>(v_).text = base::FormatFloat(d);
}

// The width 32 tells the formatter the source precision. Widened to double, 0.1f is about
// 0.100000001490116, and formatting it as 64 bits would have to account for those extra digits.
Value::Value(float f) : v_(NumberText{base::FormatJSONFloat(f, 32)}) {
  if (f != f || f - f != 0) std::get<NumberText>(v_).text = base::FormatFloat(f);
}

// Keeps the caller's spelling, so "1.50" or an integer too long for 64 bits is stored digit for
// digit. Empty text counts as "0"; anything else outside the grammar throws std::invalid_argument,
// so check or scan the text first where an exception is unwelcome.
Value Value::Number(std::string text) {
  if (text.empty()) text = "0";
  if (!ValidNumber(text)) {
    throw std::invalid_argument("json: invalid number literal " + base::Quote(text));
  }
  Value v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

// False both for a stored false and for a value of another type; check the type first where the
// difference matters.
bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

const std::string& Value::AsString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : EmptyString();
}

const std::string& Value::number_text() const {
  const NumberText* n = std::get_if<NumberText>(&v_);
  return n ? n->text : EmptyString();
}

// The conversion runs on the stored text at each call. No result means either that this is not a
// number or that its text does not parse as an int64_t.
std::optional<int64_t> Value::AsInt64() const {
  if (!is_number()) return std::nullopt;
  return detail::ParseInt64(number_text());
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!is_number()) return std::nullopt;
  return detail::ParseUint64(number_text());
}

std::optional<double> Value::AsDouble() const {
  if (!is_number()) return std::nullopt;
  return detail::ParseFloat(number_text(), 64);
}

// Reading is lenient: a value that is not an array looks like an empty one. The overload below is
// strict, because a caller about to modify needs real storage.
const Value::Array& Value::items() const {
  static const Array empty;
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : empty;
}

Value::Array& Value::items() {
  // A null becomes an empty array on first mutable access, which lets Push start from a default
  // Value. This means that merely calling the non-const items() changes a null.
  if (is_null()) v_ = Array{};
  Array* a = std::get_if<Array>(&v_);
  if (!a) throw std::logic_error("json: items() of a " + std::string(TypeName(type())));
  return *a;
}

const Value::Object& Value::members() const {
  static const Object empty;
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : empty;
}

Value::Object& Value::members() {
  // As with items(), a null turns into an empty object here, and Set relies on it. Other types
  // throw std::logic_error and are left untouched.
  if (is_null()) v_ = Object{};
  Object* o = std::get_if<Object>(&v_);
  if (!o) throw std::logic_error("json: members() of a " + std::string(TypeName(type())));
  return *o;
}

size_t Value::size() const {
  if (const Array* a = std::get_if<Array>(&v_)) return a->size();
  if (const Object* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

// A linear scan in member order, so with duplicate keys the first one wins. The pointer refers
// into this object and must not be kept across changes to its members.
const Value* Value::Find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  for (const auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // Casting the const away is legitimate because this overload runs only on a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

const Value* Value::FindFold(std::string_view key) const {
  // An exact match wins wherever it stands. With {"ID":1,"id":2}, "id" finds 2 although "ID" comes
  // first, while "Id" has no exact match and gets the first folded one, 1.
  if (const Value* v = Find(key)) return v;
  const Object* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  for (const auto& [k, v] : *o) {
    if (base::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Value* Value::FindFold(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindFold(key));
}

// Replaces the value of the first equal key in its old position, or appends a new member. Member
// order therefore records when a key was first set. Throws, through members(), unless this is an
// object or null.
Value& Value::Set(std::string key, Value v) {
  Object& o = members();
  for (auto& [k, existing] : o) {
    if (k == key) {
      existing = std::move(v);
      return existing;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

Value& Value::Push(Value v) {
  Array& a = items();
  a.push_back(std::move(v));
  return a.back();
}

// Erases only the first member with this key; a second one added through members() would stay.
// Returns whether something was erased.
bool Value::Remove(std::string_view key) {
  Object* o = std::get_if<Object>(&v_);
  if (!o) return false;
  auto it = std::find_if(o->begin(), o->end(), [&](const Member& m) { return m.first == key; });
  if (it == o->end()) return false;
  o->erase(it);
  return true;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

void SortKeys(Value* v) {
  // A work list instead of recursion, so the depth of the document does not use up the call stack.
  std::vector<Value*> todo{v};
  while (!todo.empty()) {
    Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_object()) {
      auto& members = cur->members();
      // Stable, so members with equal keys keep their relative order.
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
      // The children's addresses are taken only after the sort, since sorting moves members to
      // other slots. Later rounds reorder inside the children and leave this container's slots in
      // place.
      for (auto& m : members) todo.push_back(&m.second);
    } else if (cur->is_array()) {
      for (auto& e : cur->items()) todo.push_back(&e);
    }
  }
}

// ---- encoding ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

class Writer {
 public:
  // Both the output and the options are held by address and must outlive the Writer; EncodeTo uses
  // it as a temporary within one statement.
  Writer(std::string* out, const EncodeOptions& o) : out_(out), o_(o) {}

  void Write(const Value& root) {
    // Explicit stack: documents may nest deeply.
    struct Frame {
      const Value* v;
      // Index of the next child to write. It doubles as the test for the first child, which has no
      // comma before it.
      size_t next = 0;
      std::vector<const Value::Member*> order;  // sorted members, when asked
    };
    std::vector<Frame> stack;
    // Writes a scalar or an empty container completely, and for a filled container writes only the
    // opening bracket and pushes a frame. The loop below then supplies the children and the
    // closing bracket.
    auto open = [&](const Value* v) {
      if (v->is_array()) {
        if (v->items().empty()) {
          *out_ += "[]";
          return;
        }
        out_->push_back('[');
        stack.push_back({v});
      } else if (v->is_object()) {
        if (v->members().empty()) {
          *out_ += "{}";
          return;
        }
        out_->push_back('{');
        Frame f{v};
        // Sorts pointers and not the members, because the tree is const and must keep its own
        // order.
        if (o_.sort_keys) {
          for (const auto& m : v->members()) f.order.push_back(&m);
          std::stable_sort(f.order.begin(), f.order.end(),
                           [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        stack.push_back(std::move(f));
      } else {
        Scalar(*v);
      }
    };
    open(&root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      size_t n = f.v->size();
      if (f.next == n) {
        const bool is_array = f.v->is_array();
        stack.pop_back();
        // Popping comes first so that the closing bracket is indented like the line that opened
        // its container. For [1] at top level the element is written at depth 1 and the bracket at
        // depth 0.
        Newline(stack.size());
        out_->push_back(is_array ? ']' : '}');
        continue;
      }
      if (f.next > 0) out_->push_back(',');
      // The open container is itself on the stack, so the stack size is already the depth of its
      // children.
      Newline(stack.size());
      const Value* child;
      if (f.v->is_array()) {
        child = &f.v->items()[f.next];
      } else {
        const Value::Member* m = o_.sort_keys ? f.order[f.next] : &f.v->members()[f.next];
        AppendQuotedString(out_, m->first, o_.escape_html);
        out_->push_back(':');
        if (!o_.indent.empty() || !o_.prefix.empty()) out_->push_back(' ');
        child = &m->second;
      }
      // Must happen before open(), which may push a frame and so reallocate the stack, leaving f
      // dangling. child stays valid because it points into the tree and not into the stack.
      ++f.next;
      open(child);
    }
  }

 private:
  void Newline(size_t depth) {
    // Either setting alone switches on the multi-line form; with both empty the output stays on
    // one line.
    if (o_.indent.empty() && o_.prefix.empty()) return;
    out_->push_back('\n');
    *out_ += o_.prefix;
    for (size_t i = 0; i < depth; ++i) *out_ += o_.indent;
  }

  void Scalar(const Value& v) {
    switch (v.type()) {
      case Type::kNull: *out_ += "null"; break;
      case Type::kBool: *out_ += v.AsBool() ? "true" : "false"; break;
      case Type::kNumber: *out_ += v.number_text(); break;
      case Type::kString: AppendQuotedString(out_, v.AsString(), o_.escape_html); break;
      // Arrays and objects do not get here, because open() deals with them before it calls Scalar.
      default: break;
    }
  }

  std::string* out_;
  const EncodeOptions& o_;
};

}  // namespace

namespace {

// Per byte: 1 for ASCII written as it is, 2 for one also safe but escaped
// when HTML is, 0 for the rest (escapes and bytes of UTF-8 sequences).
constexpr std::array<unsigned char, 256> kPlainBytes = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = 1;
  t['"'] = t['\\'] = 0;
  // Assigned after the fill loop, which first marks these three as plain.
  t['<'] = t['>'] = t['&'] = 2;
  return t;
}();


// Where the first byte at or after i is that JSON does not take as it is
// (a control byte, '"', '\\', or one of a UTF-8 sequence), eight at a time.
size_t PlainUpTo(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Sixteen at a time; compared signed, the bytes of 0x80 and up are below
  // 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    // Bit k of the mask stands for byte k, so the count of trailing zeros is the offset of the
    // first hit in the block.
    if (int m = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Counting from the lowest bit finds the first byte in memory only on a little-endian machine;
  // others go straight to the byte loop.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      // The XOR turns each byte equal to the searched character into zero. A zero byte minus one
      // borrows and sets its high bit, which is what the (x - kOnes) & ~x terms below look for.
      uint64_t q = v ^ (kOnes * '"'), b = v ^ (kOnes * '\\');
      // The lowest flagged byte is always a true one (a borrow only flags
      // bytes above it).
      uint64_t hit = ((v - kOnes * 0x20) & ~v) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | v;
      // Keeps one flag per byte, its top bit. The bare v term above has already flagged the bytes
      // of 0x80 and up.
      hit &= kHigh;
      // The bit position divided by 8 is the byte offset. In ab"cdefg the quote is byte 2, its
      // flag is bit 23, and 23 / 8 gives 2.
      if (hit) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
    }
  }
  // Finishes the tail too short for a whole block, or the complete string where no block loop
  // applies.
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return i;
}

}  // namespace

void AppendQuotedString(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  // s[start, i) is the run that can be copied unchanged but has not been yet. Each escape first
  // flushes it and then sets start past the escaped input, so long plain stretches cost a single
  // append.
  size_t start = 0;
  // Compared with the classes of kPlainBytes: with escape_html only class 1 passes, so '<', '>'
  // and '&' fall through to the escapes below.
  const unsigned char plain_max = escape_html ? 1 : 2;
  for (size_t i = 0; i < s.size();) {
    // Without HTML escapes the runs of plain bytes (nearly all of a log
    // line) are found a word at a time.
    if (!escape_html && (i = PlainUpTo(s, i)) == s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (const unsigned char k = kPlainBytes[b]; k && k <= plain_max) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out->append(s.substr(start, i - start));
      switch (b) {
        case '\\': *out += "\\\\"; break;
        case '"': *out += "\\\""; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          *out += "\\u00";
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t w = 0;
    char32_t c = base::DecodeRune(s.substr(i), &w);
    // The width tells a bad byte from a genuine U+FFFD in the input, which takes three bytes and
    // is copied unchanged. Only the one bad byte is skipped, and decoding resumes right after it.
    if (c == base::kRuneError && w == 1) {
      out->append(s.substr(start, i - start));
      *out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two separators are escaped whether or not escape_html is set.
    if (c == 0x2028 || c == 0x2029) {
      out->append(s.substr(start, i - start));
      *out += c == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    // Other multi-byte characters just extend the pending run.
    i += w;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedString(&out, s, escape_html);
  return out;
}

// Appends to *out and keeps what it already holds.
void EncodeTo(std::string* out, const Value& v, const EncodeOptions& opts) {
  Writer(out, opts).Write(v);
}

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  EncodeTo(&out, v, opts);
  return out;
}

// ---- parsing ----

namespace {

base::Error SyntaxError(std::string message) {
  return base::Error(kErrSyntax, std::move(message));
}

base::Error Eof() { return SyntaxError("unexpected end of JSON input"); }

base::Error BadChar(char c, std::string_view context) {
  // The cast makes a byte of 0x80 or more a code from 128 to 255, where a signed char would be
  // passed on as negative. One byte is reported, even from the middle of a multi-byte character.
  return SyntaxError("invalid character " + base::QuoteRune(static_cast<unsigned char>(c)) + " " +
                     std::string(context));
}

// Returns -1 when fewer than four characters are left or one is not a hex digit; otherwise the
// result is 0 to 0xFFFF.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return -1;
    v = v * 16 + h;
  }
  return v;
}

// The contents of a scanned string literal (without quotes), unquoted the way
// Go does: bad UTF-8 and lone surrogates become U+FFFD.
std::string Unescape(std::string_view s) {
  std::string out;
  // Only a starting size: a bad byte grows from one byte to the three of U+FFFD, so the output can
  // exceed the input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // In range because Parser::String lets a body through only if each backslash is followed by
      // a complete escape. For the same reason Hex4 cannot return -1 for the first half below.
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t r = static_cast<char32_t>(Hex4(s, i));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            int lo = -1;
            if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              lo = Hex4(s, i + 2);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              r = base::kRuneError;
            }
          }
          base::AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(s.substr(i), &w);
    if (r == base::kRuneError && w == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Scans one value at pos_; with build, also makes the Value.
  base::Result<Value> Run(bool build) {
    build_ = build;
    struct Frame {
      Value v;
      bool object;
      std::string key;
      std::unordered_map<std::string, size_t> index;  // for large objects
    };
    std::vector<Frame> stack;
    Value done;
    SkipSpace();
    while (true) {
      // Begin a value.
      if (pos_ >= s_.size()) return std::unexpected(Eof());
      char c = s_[pos_];
      Value v;
      // Set to false when a container was opened but not finished; the next round then reads its
      // first child, with nothing to hand over yet.
      bool have = true;
      if (c == '{' || c == '[') {
        // Tested before looking for the closing bracket, so an empty container counts towards the
        // depth too.
        if (stack.size() + 1 > static_cast<size_t>(kMaxDepth)) {
          return std::unexpected(BadChar(c, "exceeded max depth"));
        }
        ++pos_;
        SkipSpace();
        if (pos_ >= s_.size()) return std::unexpected(Eof());
        char close = c == '{' ? '}' : ']';
        // Empty containers are finished on the spot. A closing bracket is thus not expected as the
        // first thing in a pushed frame.
        if (s_[pos_] == close) {
          ++pos_;
          if (build_) v = c == '{' ? Value::NewObject() : Value::NewArray();
        } else {
          stack.push_back(Frame{build_ ? (c == '{' ? Value::NewObject() : Value::NewArray()) : Value(),
                                c == '{', {}, {}});
          if (c == '{') {
            // The first key is read here and later ones after each comma. In both cases pos_ ends
            // at the start of the member's value, where the outer loop expects it.
            auto k = Key();
            if (!k) return std::unexpected(std::move(k).error());
            stack.back().key = std::move(*k);
          }
          have = false;
        }
      } else if (c == '"') {
        auto str = String();
        if (!str) return std::unexpected(std::move(str).error());
        if (build_) v = Value(std::move(*str));
      } else if (c == '-' || IsDigit(c)) {
        auto num = Number();
        if (!num) return std::unexpected(std::move(num).error());
        if (build_) v = NumberValue(*num);
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto lit = Literal();
        if (!lit) return std::unexpected(std::move(lit).error());
        v = std::move(*lit);
      } else {
        return std::unexpected(BadChar(c, "looking for beginning of value"));
      }
      if (!have) continue;

      // Hand finished values to their containers.
      while (true) {
        if (stack.empty()) {
          // With no container left this value is the document, and only whitespace may follow it.
          SkipSpace();
          if (pos_ < s_.size()) return std::unexpected(BadChar(s_[pos_], "after top-level value"));
          return v;
        }
        // Valid for this round: frames are pushed only in the outer loop, and the pop below comes
        // after the last use of f.
        Frame& f = stack.back();
        if (build_) {
          if (f.object) {
            // The key is moved out and stays unspecified until the next comma stores a new one.
            Add(f.v, f.index, std::move(f.key), std::move(v));
          } else {
            f.v.items().push_back(std::move(v));
          }
        }
        SkipSpace();
        if (pos_ >= s_.size()) return std::unexpected(Eof());
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          // A trailing comma is refused without a special case: in [1,] the outer loop meets ']'
          // where a value must begin, and in {"a":1,} Key() meets '}' in place of a quote.
          SkipSpace();
          if (f.object) {
            if (pos_ >= s_.size()) return std::unexpected(Eof());
            auto k = Key();
            if (!k) return std::unexpected(std::move(k).error());
            f.key = std::move(*k);
          }
          break;  // next value
        }
        if (d == (f.object ? '}' : ']')) {
          ++pos_;
          // Moved out before the pop destroys the frame. The next round treats the finished
          // container like any other value and gives it to its parent.
          v = std::move(f.v);
          stack.pop_back();
          continue;
        }
        return std::unexpected(
            BadChar(d, f.object ? "after object key:value pair" : "after array element"));
      }
    }
  }

 private:
  static Value NumberValue(std::string_view text) {
    // Value::Number checks the grammar again and could throw, but Number() below accepts only text
    // of that same grammar.
    return Value::Number(std::string(text));
  }

  // A repeated key overwrites the value in its first position, so {"a":1,"b":2,"a":3} yields a=3,
  // b=2. Keys are searched linearly while there are fewer than 16 members and by hash after that,
  // which keeps large objects from taking quadratic time.
  static void Add(Value& obj, std::unordered_map<std::string, size_t>& index, std::string key,
                  Value v) {
    auto& members = obj.members();
    constexpr size_t kLinear = 16;
    if (members.size() < kLinear) {
      for (auto& [k, existing] : members) {
        if (k == key) {
          existing = std::move(v);
          return;
        }
      }
      members.emplace_back(std::move(key), std::move(v));
      return;
    }
    // Built once, when a key arrives and 16 members exist. From then on each new member is entered
    // below as well, so index and members stay in step.
    if (index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    }
    // members.size() is the slot the new member is about to take. The key is copied into the index
    // because the original is moved into members afterwards.
    auto [it, inserted] = index.emplace(key, members.size());
    if (!inserted) {
      members[it->second].second = std::move(v);
      return;
    }
    members.emplace_back(std::move(key), std::move(v));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // An object key and its colon; pos_ at the key's quote (or what is there).
  base::Result<std::string> Key() {
    // The caller has checked that pos_ is in range. On success the colon and the space around it
    // are consumed.
    if (s_[pos_] != '"') return std::unexpected(BadChar(s_[pos_], "looking for beginning of object key string"));
    auto k = String();
    if (!k) return k;
    SkipSpace();
    if (pos_ >= s_.size()) return std::unexpected(Eof());
    if (s_[pos_] != ':') return std::unexpected(BadChar(s_[pos_], "after object key"));
    ++pos_;
    SkipSpace();
    return k;
  }

  base::Result<std::string> String() {
    // Steps over the opening quote. Body offsets are taken in the input and cover the text between
    // the quotes, escapes still in place.
    size_t start = ++pos_;
    // Stays true while the body has neither escapes nor bytes of 0x80 and up; such a body can be
    // copied without further checks.
    bool plain = true;
    while (true) {
      if (pos_ >= s_.size()) return std::unexpected(Eof());
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        // At the end of input a space stands in for the absent character. It matches no escape, so
        // the cut string is reported as an invalid ' '.
        char e = ++pos_ < s_.size() ? s_[pos_] : ' ';
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            char h = ++pos_ < s_.size() ? s_[pos_] : ' ';
            if (!IsDigit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) {
              return std::unexpected(BadChar(h, "in \\u hexadecimal character escape"));
            }
          }
        } else if (!(e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' || e == '\\' ||
                     e == '/' || e == '"')) {
          return std::unexpected(BadChar(e, "in string escape code"));
        }
        ++pos_;
        continue;
      }
      if (c < 0x20) return std::unexpected(BadChar(static_cast<char>(c), "in string literal"));
      if (c >= 0x80) plain = false;
      ++pos_;
    }
    std::string_view body = s_.substr(start, pos_ - start);
    ++pos_;
    // A pure scan stops here. Escapes and control characters have been checked, but UTF-8 has not,
    // so bad UTF-8 does not make a text invalid.
    if (!build_) return std::string();
    // Non-ASCII text that is valid and free of escapes is also copied whole; only the remainder
    // needs the slower Unescape.
    if (plain || (base::ValidUTF8(body) && body.find('\\') == std::string_view::npos)) {
      return std::string(body);
    }
    return Unescape(body);
  }

  base::Result<std::string_view> Number() {
    size_t start = pos_;
    // At the end of input Go's scanner feeds a space, so a cut number reads
    // as "invalid character ' ' ...".
    auto eof_or = [&](std::string_view context) -> base::Error {
      return BadChar(pos_ >= s_.size() ? ' ' : s_[pos_], context);
    };
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return std::unexpected(eof_or("in numeric literal"));
    }
    // A zero ends the integer part. For "01" this returns "0" and Run then rejects the '1' as a
    // character after the value.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) {
        return std::unexpected(eof_or("after decimal point in numeric literal"));
      }
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) {
        return std::unexpected(eof_or("in exponent of numeric literal"));
      }
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  base::Result<Value> Literal() {
    std::string_view word;
    Value v;
    switch (s_[pos_]) {
      case 't': word = "true"; v = Value(true); break;
      case 'f': word = "false"; v = Value(false); break;
      // The caller passes only 't', 'f' or 'n', so this is null, and v already holds null by
      // default.
      default: word = "null"; break;
    }
    // Starts at 1 because the switch has matched the first letter. The error names the first
    // letter that differs, or ' ' when the input ends early.
    for (size_t k = 1; k < word.size(); ++k) {
      size_t at = pos_ + k;
      char got = at < s_.size() ? s_[at] : ' ';
      if (got != word[k]) {
        return std::unexpected(BadChar(got, "in literal " + std::string(word) + " (expecting " +
                                                   base::QuoteRune(static_cast<unsigned char>(word[k])) + ")"));
      }
    }
    pos_ += word.size();
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool build_ = true;
};

}  // namespace

base::Result<Value> Parse(std::string_view text) { return Parser(text).Run(true); }

namespace {
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Finds where the first value in a stream stops, without judging whether it is well formed.
// Leading whitespace counts into the offset: for {"a":1} followed by more text the result is 7. A
// value that is cut short or breaks off gives text.size(), which can also be the end of a complete
// value.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return i;
  // A number or a word ends where its grammar does, whatever byte follows:
  // a decoder reads 12 from "12]" or "12abc" and stops there.
  auto digits = [&](size_t j) {
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  char first = text[i];
  if (first == '-' || (first >= '0' && first <= '9')) {
    size_t j = i + (first == '-');
    // A sign without a digit has no end within its grammar, so the whole text is claimed and a
    // later parse can report it. The same holds for "1." and "1e" below.
    if (j == text.size() || text[j] < '0' || text[j] > '9') return text.size();
    j = text[j] == '0' ? j + 1 : digits(j);
    if (j < text.size() && text[j] == '.') {
      size_t k = digits(j + 1);
      if (k == j + 1) return text.size();
      j = k;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      size_t k = j + 1;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
      size_t e = digits(k);
      if (e == k) return text.size();
      j = e;
    }
    return j;
  }
  for (std::string_view word : {"true", "false", "null"}) {
    if (first != word[0]) continue;
    // A word that differs anywhere, such as "trux", also claims the whole text.
    return text.substr(i, word.size()) == word ? i + word.size() : text.size();
  }
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string. Brackets inside
        // strings do not reach the depth count either.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        // Only the depth is counted, whichever kind of bracket closes it. A closing bracket at
        // depth 0 takes it to -1 and ends the value at once.
        if (--depth <= 0) return i + 1;
        break;
      default:
        // Handles a first byte that starts no JSON value: such a word runs up to the next space,
        // comma or colon, so "abc, 1" gives 3. Inside brackets these characters are just passed
        // over.
        if (depth == 0 && (IsJSONSpace(c) || c == ',' || c == ':')) return i;
    }
  }
  return text.size();
}


// Reports the first member, in object order, that matches no known name either exactly or by case
// folding. A value that is not an object has no keys to object to and passes.
base::Status KnownKeys(const Value& obj, const std::vector<std::string_view>& known) {
  if (!obj.is_object()) return base::kOk;
  for (const auto& [key, _] : obj.members()) {
    bool ok = std::any_of(known.begin(), known.end(),
                          [&](std::string_view k) { return k == key || base::EqualFold(k, key); });
    if (!ok) return base::Failf("json: unknown field {}", base::Quote(key));
  }
  return base::kOk;
}

bool Valid(std::string_view text) { return Parser(text).Run(false).has_value(); }

namespace {

// Rewrites valid JSON text token by token: whitespace outside strings dropped,
// strings copied as they are (but for escape_html).
void Rewrite(std::string_view s, std::string* out, bool escape_html, bool indent,
             std::string_view prefix, std::string_view ind) {
  int depth = 0;
  // The line break after a bracket waits for the next token, since [] and {} are to stay on one
  // line. For [1], the '1' raises depth to 1 and breaks the line, and the ']' lowers it to 0 and
  // breaks again.
  bool need_indent = false;  // after an opening bracket, until we see what follows
  auto newline = [&](int d) {
    out->push_back('\n');
    out->append(prefix);
    for (int i = 0; i < d; ++i) out->append(ind);
  };
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  size_t end = s.size();
  while (end > i && IsSpace(s[end - 1])) --end;
  for (; i < end; ++i) {
    char c = s[i];
    if (IsSpace(c)) continue;
    if (indent && need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    if (c == '"') {
      // The scan for the closing quote has no bounds check; it relies on the caller having
      // validated the text, so that each string is closed.
      size_t j = i + 1;
      while (s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      std::string_view str = s.substr(i, j - i + 1);
      if (escape_html) {
        for (size_t k = 0; k < str.size(); ++k) {
          unsigned char b = static_cast<unsigned char>(str[k]);
          // Looking only inside strings is enough, as these characters cannot occur elsewhere in
          // valid JSON.
          if (b == '<' || b == '>' || b == '&') {
            *out += "\\u00";
            out->push_back(kHex[b >> 4]);
            out->push_back(kHex[b & 0xF]);
          } else if (b == 0xE2 && k + 2 < str.size() && static_cast<unsigned char>(str[k + 1]) == 0x80 &&
                     (static_cast<unsigned char>(str[k + 2]) & ~1) == 0xA8) {
            *out += (static_cast<unsigned char>(str[k + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            // Together with the loop's own increment this passes all three bytes.
            k += 2;
          } else {
            out->push_back(static_cast<char>(b));
          }
        }
      } else {
        out->append(str);
      }
      // Leaves i on the closing quote, which the loop increment then steps over.
      i = j;
      continue;
    }
    if (!indent) {
      out->push_back(c);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out->push_back(c);
        break;
      case ',':
        out->push_back(c);
        newline(depth);
        break;
      case ':':
        out->push_back(c);
        out->push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays compact
        } else {
          --depth;
          newline(depth);
        }
        out->push_back(c);
        break;
      default:
        out->push_back(c);
    }
  }
  if (indent) out->append(s.substr(end));  // trailing space is kept, as Go does
}

}  // namespace

// Works on the text and not on a parsed tree, so the spelling of numbers, the order of members and
// repeated keys all survive. An invalid text returns the parser's error and no output.
base::Result<std::string> Compact(std::string_view text, bool escape_html) {
  auto ok = Parser(text).Run(false);
  if (!ok) return std::unexpected(std::move(ok).error());
  std::string out;
  out.reserve(text.size());
  Rewrite(text, &out, escape_html, false, "", "");
  return out;
}

base::Result<std::string> Indent(std::string_view text, std::string_view prefix,
                                 std::string_view indent) {
  auto ok = Parser(text).Run(false);
  if (!ok) return std::unexpected(std::move(ok).error());
  std::string out;
  // A guess to avoid regrowth; deep nesting or a long indent can need more.
  out.reserve(text.size() * 2);
  Rewrite(text, &out, false, true, prefix, indent);
  return out;
}

// ---- binding helpers ----

namespace detail {

void DecodeState::TypeError(std::string_view what, const std::string& go_type) {
  // The first error stays; later mismatches in the same decode do not replace it.
  if (err) return;
  std::string msg = "json: cannot unmarshal " + std::string(what);
  // With struct_name "T" and field_stack {"a", "b"}, a string met where an int is wanted gives
  // "json: cannot unmarshal string into Go struct field T.a.b of type int". Without either name
  // the message speaks of a Go value.
  if (!struct_name.empty() || !field_stack.empty()) {
    msg += " into Go struct field ";
    msg += struct_name;
    msg += '.';
    for (size_t i = 0; i < field_stack.size(); ++i) {
      if (i > 0) msg += '.';
      msg += field_stack[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type " + go_type;
  err = base::Error(kErrType, std::move(msg));
  auto detail = std::make_shared<TypeMismatch>();
  detail->got = std::string(what);
  detail->want = go_type;
  // The attached detail holds the dotted path alone, "a.b" in that example, so callers can read
  // the parts without taking the message apart.
  for (size_t i = 0; i < field_stack.size(); ++i) {
    if (i > 0) detail->field += '.';
    detail->field += field_stack[i];
  }
  err->Attach(std::move(detail));
}

std::string_view Describe(const Value& v) { return TypeName(v.type()); }

// strconv.ParseInt(s, 10, 64), ParseUint(s, 10, 64) and ParseFloat(s, bits)
// on a number's text, which starts with "-" or a digit as a JSON number does.
bool NumberStart(std::string_view text) {
  // Screens out spellings such as "+5" or "Inf" before the general number parsers see them, as
  // JSON numbers cannot start that way.
  return !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (!NumberStart(text)) return std::nullopt;
  auto v = base::ParseInt(text, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<uint64_t> ParseUint64(std::string_view text) {
  if (!NumberStart(text)) return std::nullopt;
  auto v = base::ParseUint(text, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

// An underflow reads as zero (as strconv does), an overflow has no value.
std::optional<double> ParseFloat(std::string_view text, int bits) {
  if (!NumberStart(text)) return std::nullopt;
  auto v = base::ParseFloat(text, bits);
  if (!v) return std::nullopt;
  return *v;
}

base::Error InvalidStringTag(const Value& v, const std::string& go_type) {
  // Unquoted values and strings with unusable contents get different messages; only the second can
  // quote the text.
  if (!v.is_string()) {
    return base::Error(kErrType,
                       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + go_type);
  }
  return base::Error(kErrType, "json: invalid use of ,string struct tag, trying to unmarshal " +
                                   base::Quote(v.AsString()) + " into " + go_type);
}

// Parses the contents of a string as a document of its own: the string "12" gives the number 12.
// No result for a value that is not a string, or when the contents are not exactly one JSON value.
std::optional<Value> UnquoteLiteral(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  auto inner = Parse(v.AsString());
  if (!inner) return std::nullopt;
  return std::move(*inner);
}

base::Error TimeEncodeError(absl::Time) {
  return base::Error(
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

void DecodeTime(const Value& v, base::ParsedTime* out, DecodeState& st) {
  // A null is accepted and leaves *out as it was.
  if (v.is_null()) return;
  if (!v.is_string()) {
    st.Fail(base::Error("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  auto t = base::ParseRFC3339WithOffset(v.AsString());
  if (!t) {
    // On a failed parse the error goes to st and *out keeps its old value.
    st.Fail(t.error());
    return;
  }
  *out = *t;
}

void DecodeTime(const Value& v, absl::Time* out, DecodeState& st) {
  // Seeded with the current time because the assignment below is unconditional: after a null or an
  // error it writes the old time back.
  base::ParsedTime p{*out, 0};
  DecodeTime(v, &p, st);
  *out = p.time;
}

}  // namespace detail
}  // namespace orvanel::json
