#include "internal/hec/carry.h"

#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "internal/json/json.h"

namespace orvanel::hec {
namespace {

constexpr size_t kMaxDepth = 10000;
constexpr std::array<std::string_view, 4> kCarried = {"host", "index", "source", "sourcetype"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool stopsString(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte from i on that ends or escapes a string or may not stand in
// one, eight bytes at a time: event texts are most of a body. A word's lowest
// flagged byte is exact (a false flag only sits above a true one).
size_t stringStop(std::string_view s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      uint64_t quote = w ^ (kOnes * '"');
      uint64_t slash = w ^ (kOnes * '\\');
      uint64_t m = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
      if (m) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
  }
  while (i < s.size() && !stopsString(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// A validating reader over a stream of JSON values. It reads each value once
// and keeps positions only; member values are never decoded.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // A string at the cursor; escaped is set when it holds a backslash.
  bool str(bool* escaped = nullptr) {
    if (peek() != '"') return false;
    ++i_;
    bool esc = false;
    while ((i_ = stringStop(s_, i_)) < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (escaped) *escaped = esc;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          if (i_ + 4 >= s_.size()) return false;
          for (int k = 1; k <= 4; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++i_;
    }
    return true;
  }

  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // One member name and its colon.
  bool key(size_t* start = nullptr, bool* escaped = nullptr) {
    ws();
    if (start) *start = i_;
    if (!str(escaped)) return false;
    ws();
    if (peek() != ':') return false;
    ++i_;
    return true;
  }

  // Any value, nesting kept on a stack of its own rather than the call stack.
  bool value() {
    std::vector<char>& open = open_;
    open.clear();
    for (;;) {
      ws();
      char c = peek();
      bool done_scalar = true;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return false;
        ++i_;
        ws();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return false;
          done_scalar = false;
        }
      } else if (c == '"') {
        if (!str()) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (c == 't') {
        if (!lit("true")) return false;
      } else if (c == 'f') {
        if (!lit("false")) return false;
      } else if (c == 'n') {
        if (!lit("null")) return false;
      } else {
        return false;
      }
      if (!done_scalar) continue;
      // After a value: close containers or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        char close = open.back() == '{' ? '}' : ']';
        if (peek() == close) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++i_;
        if (open.back() == '{' && !key()) return false;
        break;
      }
    }
  }

  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> open_;  // value's containers, kept from one value to the next
};

// What one event names of the carried fields.
struct named {
  std::array<int, 4> field{};  // 0 absent, 1 a string, 2 another value
  bool time = false;
  bool any = false;
};

// Reads one object at the cursor, noting its top-level members.
bool readObject(scanner& sc, named* n) {
  if (sc.peek() != '{') return false;
  sc.lit("{");
  sc.ws();
  if (sc.peek() == '}') {
    sc.lit("}");
    return true;
  }
  n->any = true;
  for (;;) {
    size_t kstart = 0;
    bool escaped = false;
    if (!sc.key(&kstart, &escaped)) return false;
    // The name as written, without its quotes and colon.
    std::string_view raw = sc.slice(kstart, sc.pos());
    raw = raw.substr(0, raw.rfind('"') + 1);
    std::string decoded;
    std::string_view name;
    if (escaped) {
      auto v = json::Parse(raw);
      if (!v || !v->is_string()) return false;
      decoded = v->AsString();
      name = decoded;
    } else {
      name = raw.substr(1, raw.size() - 2);
    }
    sc.ws();
    char first = sc.peek();
    if (!sc.value()) return false;
    for (size_t k = 0; k < kCarried.size(); ++k) {
      if (name == kCarried[k]) n->field[k] = first == '"' ? 1 : 2;  // the last one given counts
    }
    if (name == "time") n->time = true;
    sc.ws();
    if (sc.peek() == ',') {
      sc.lit(",");
      continue;
    }
    if (sc.peek() == '}') {
      sc.lit("}");
      return true;
    }
    return false;
  }
}

}  // namespace

bool isString(std::string_view raw) {
  auto t = base::TrimASCIISpace(raw);
  return !t.empty() && t.front() == '"';
}

namespace {

// insertFields, appended to out.
template <typename Members>
void appendWithFields(std::string* out, std::string_view object, const Members& members, bool has_members) {
  size_t brace = object.find('{');
  if (brace == std::string_view::npos) {
    out->append(object);
    return;
  }
  out->append(object.substr(0, brace + 1));
  for (size_t k = 0; k < members.size(); ++k) {
    if (k) out->push_back(',');
    out->append(members[k]);
  }
  if (has_members) out->push_back(',');
  out->append(object.substr(brace + 1));
}

}  // namespace

std::string insertFields(std::string_view object, const std::vector<std::string>& members,
                         bool has_members) {
  std::string out;
  size_t extra = 1;
  for (const auto& m : members) extra += m.size() + 1;
  out.reserve(object.size() + extra);
  appendWithFields(&out, object, members, has_members);
  return out;
}

base::Result<Carried> carryFree(std::string_view body, base::Time received, std::string_view host) {
  struct event {
    size_t from, to;
    named n;
  };
  std::vector<event> events;
  scanner sc(body);
  for (;;) {
    sc.ws();
    if (sc.atEnd()) break;
    event e{sc.pos(), 0, {}};
    if (!readObject(sc, &e.n)) return base::Fail("the body is not a stream of JSON objects");
    e.to = sc.pos();
    events.push_back(e);
  }
  if (events.size() < 2 && host.empty()) return Carried{};
  std::string host_member;
  if (!host.empty()) {
    host_member = "\"host\":";
    json::AppendQuotedString(&host_member, host, true);
  }

  int64_t ms = absl::ToUnixMillis(received);
  std::string now = fmt::format("{}{}.{:03d}", ms < 0 ? "-" : "", (ms < 0 ? -ms : ms) / 1000, (ms < 0 ? -ms : ms) % 1000);
  std::string time_member = "\"time\":" + now;
  // The members an event may be given, made once; each event points at them.
  std::array<std::string, 4> unset;
  for (size_t k = 0; k < kCarried.size(); ++k) unset[k] = fmt::format("\"{}\":\"{}\"", kCarried[k], kUnsetMarker);
  std::array<bool, 4> seen{};
  bool time_seen = false;
  bool changed = false;
  std::string out;
  out.reserve(body.size() + events.size() * 8);
  std::vector<std::string_view> ins;
  for (const auto& e : events) {
    ins.clear();
    for (size_t k = 0; k < kCarried.size(); ++k) {
      if (e.n.field[k] == 1) {
        seen[k] = true;
      } else if (e.n.field[k] == 0 && k == 0 && !host_member.empty()) {
        ins.push_back(host_member);
      } else if (e.n.field[k] == 0 && seen[k]) {
        ins.push_back(unset[k]);
      }
    }
    if (e.n.time) {
      time_seen = true;
    } else if (time_seen) {
      ins.push_back(time_member);
    }
    std::string_view text = body.substr(e.from, e.to - e.from);
    if (ins.empty()) {
      out.append(text);
    } else {
      appendWithFields(&out, text, ins, e.n.any);
      changed = true;
    }
    out.push_back('\n');
  }
  if (!changed) return Carried{};
  return Carried{std::move(out), true};
}

}  // namespace orvanel::hec
