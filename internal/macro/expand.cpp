/*
 * Expands backtick calls in query text by recursion: the text is cut into literal and call
 * segments, each call is parsed to a name and arguments, its macro is looked up by identity, the
 * arguments are put into the definition and the result goes through the same steps again. One
 * Expander carries the state of a whole expansion: the output limit and a budget of bytes read.
 * The chain of open calls stops cycles and deep nesting. The lookup table points into the caller's
 * macros, so these must stay in place until Expand returns.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/macro/internal_expand.h"
#include "internal/macro/macro.h"
#include "internal/spl/parse.h"

namespace orvanel::macro {
namespace {

constexpr std::string_view kUnpaired =
    "a backtick with no closing backtick: a macro is written `name` or `name(a, b)`";

// Expansion may read at most this many times the size limit in total. The
// size limit alone does not bound the work: calls that expand to nothing can
// be repeated in every definition of a chain ten deep.
constexpr int64_t kWorkFactor = 64;

// \s of the call syntax: ASCII white space.
bool IsCallSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsNameByte(char c) { return IsNameStart(c) || c == '.' || c == '-'; }

// The arguments of a call: split at commas outside double quotes and outside
// brackets, each trimmed and otherwise kept as written.
std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> args;
  // Blank text means no arguments, so `src()` has the identity src. Otherwise the count is one
  // more than the splitting commas, empty values included: `a,,b` gives a, an empty string and b.
  if (base::TrimSpace(text).empty()) return args;
  bool quoted = false;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        --depth;
        break;
      case ',':
        // The comma in `f(1, 2)` is met at depth 1 and stays inside the argument.
        if (depth == 0) {
          args.emplace_back(base::TrimSpace(text.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  args.emplace_back(base::TrimSpace(text.substr(std::min(start, text.size()))));
  return args;
}

using Table = std::unordered_map<std::string, const Macro*>;

struct Expander {
  const Table& table;
  int64_t limit;
  // Bytes of text expand may still read. The whole recursion draws on it and nothing is given
  // back, so side by side calls count as much as nested ones.
  int64_t work_left;

  base::Error tooLong() const {
    return base::Error(
        fmt::format("the query is longer than {} bytes once its macros are expanded", limit));
  }

  // " (there is a, b(2))" for the other macros of that name, else "".
  std::string others(std::string_view name) const {
    std::vector<std::string> ids;
    for (const auto& [id, m] : table) {
      if (m->Name == name) ids.push_back(id);
    }
    if (ids.empty()) return "";
    std::sort(ids.begin(), ids.end());
    return " (there is " + fmt::format("{}", fmt::join(ids, ", ")) + ")";
  }

  static std::string Chain(const std::vector<std::string>& chain, const std::string& id) {
    return fmt::format("{} -> {}", fmt::join(chain, " -> "), id);
  }

  // The definition with the call's arguments put in, or tooLong once it would
  // pass the limit (checked before the text is built).
  base::Result<std::string> Substitute(const Macro& m, const Call& call, int64_t before) const {
    std::string text = m.Definition;
    // Arguments go in one after another, each into the text left by the one before, so a value
    // holding a later marker is replaced too: `both($b$, y)` on "$a$ and $b$" gives "$b$ and $b$",
    // then "y and y".
    for (size_t i = 0; i < m.Args.size() && i < call.args.size(); ++i) {
      const std::string marker = "$" + m.Args[i] + "$";
      const std::string& value = call.args[i];
      int64_t count = 0;
      for (size_t at = text.find(marker); at != std::string::npos;
           at = text.find(marker, at + marker.size())) {
        ++count;
      }
      if (count == 0) continue;
      // Exact, since both loops find the same non-overlapping markers: "<$v$>" with ab is 5 + 1 *
      // (2 - 3) = 4 bytes.
      int64_t size = static_cast<int64_t>(text.size()) +
                     count * (static_cast<int64_t>(value.size()) -
                              static_cast<int64_t>(marker.size()));
      if (before + size > limit) return std::unexpected(tooLong());
      std::string next;
      next.reserve(static_cast<size_t>(size));
      size_t from = 0;
      for (size_t at = text.find(marker); at != std::string::npos;
           at = text.find(marker, from)) {
        next.append(text, from, at - from);
        next.append(value);
        // The search goes on behind the marker in the old text, so a value holding its own marker
        // is not replaced again and the loop ends.
        from = at + marker.size();
      }
      next.append(text, from, std::string::npos);
      text = std::move(next);
    }
    return text;
  }

  base::Result<std::string> expand(std::string_view text, std::vector<std::string>& chain,
                                   int64_t written) {
    // Charged for the full text, calls included, before it is split; a call that yields nothing
    // has thus still been paid for in the text that holds it.
    work_left -= static_cast<int64_t>(text.size());
    if (work_left < 0) {
      return base::Failf(
          "the query's macros call each other too often: expanding them would go through more "
          "than {} bytes",
          limit * kWorkFactor);
    }
    auto segs = segments(text);
    if (!segs) return std::unexpected(std::move(segs).error());
    std::string out;
    for (const Segment& seg : *segs) {
      if (!seg.call) {
        if (written + static_cast<int64_t>(out.size() + seg.text.size()) > limit) {
          return std::unexpected(tooLong());
        }
        out.append(seg.text);
        continue;
      }
      auto call = parseCall(seg.text);
      if (!call) return std::unexpected(std::move(call).error());
      std::string id = call->ID();
      auto it = table.find(id);
      if (it == table.end()) return base::Failf("unknown macro `{}`{}", id, others(call->name));
      // Only calls still open are on the chain, so a macro may be used twice side by side. The
      // match is on identity, so src may call src(2). Testing this before the depth reports a
      // cycle as a cycle even at full depth.
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
        return base::Failf("macro {} uses itself ({})", id, Chain(chain, id));
      }
      if (chain.size() >= kMaxNesting) {
        return base::Failf("macros nested more than {} deep ({})", kMaxNesting, Chain(chain, id));
      }
      // Output bytes in front of this call, passed down so that nested text is measured against
      // the whole result and not just its own piece.
      int64_t before = written + static_cast<int64_t>(out.size());
      // body owns the text whose segments the nested expand looks at, so it has to live until that
      // call returns.
      auto body = Substitute(*it->second, *call, before);
      if (!body) return body;
      chain.push_back(id);
      auto inner = expand(*body, chain, before);
      chain.pop_back();
      if (!inner) return inner;
      if (before + static_cast<int64_t>(inner->size()) > limit) return std::unexpected(tooLong());
      out.append(*inner);
    }
    return out;
  }
};

}  // namespace

std::string Identity(std::string_view name, size_t n) {
  if (n == 0) return std::string(name);
  return fmt::format("{}({})", name, n);
}

std::string Call::ID() const { return Identity(name, args.size()); }

// The segments are views into text, which must outlive them. Empty literal runs are left out, but
// an empty call is kept so that parseCall can refuse it.
base::Result<std::vector<Segment>> segments(std::string_view text) {
  std::vector<Segment> out;
  bool quoted = false;
  size_t lit = 0;  // start of the literal text gathered so far
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      i += 2;
    } else if (c == '"') {
      quoted = !quoted;
      ++i;
    } else if (c == '`' && !quoted) {
      // The next backtick closes the call even inside quotes, so an argument cannot hold one.
      size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) return base::Fail(std::string(kUnpaired));
      if (i > lit) out.push_back({text.substr(lit, i - lit), false});
      out.push_back({text.substr(i + 1, close - i - 1), true});
      i = lit = close + 1;
    } else {
      ++i;
    }
  }
  if (text.size() > lit) out.push_back({text.substr(lit), false});
  return out;
}

base::Result<Call> parseCall(std::string_view text) {
  auto fail = [&] {
    return base::Failf("`{}` is not a macro call: write `name` or `name(a, b)`",
                       base::TrimSpace(text));
  };
  std::string_view s = text;
  while (!s.empty() && IsCallSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsCallSpace(s.back())) s.remove_suffix(1);
  if (s.empty() || !IsNameStart(s[0])) return fail();
  size_t n = 1;
  while (n < s.size() && IsNameByte(s[n])) ++n;
  Call call;
  call.name.assign(s.substr(0, n));
  for (char& c : call.name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = s.substr(n);
  while (!rest.empty() && IsCallSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return call;
  // The argument list runs to the last closing parenthesis, which ends the call.
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return fail();
  call.args = SplitArgs(rest.substr(1, rest.size() - 2));
  return call;
}

base::Result<std::string> Expand(std::string_view text, std::span<const Macro> macros,
                                 int64_t max_bytes) {
  // Taken before the limit is worked out, so text without calls is not measured here.
  if (text.find('`') == std::string_view::npos) return std::string(text);
  if (max_bytes <= 0) max_bytes = spl::MaxQueryBytes();
  Table table;
  for (const Macro& m : macros) table[m.ID()] = &m;
  Expander ex{table, max_bytes, max_bytes * kWorkFactor};
  std::vector<std::string> chain;
  return ex.expand(text, chain, 0);
}

std::vector<std::string> References(std::string_view text) {
  std::vector<std::string> ids;
  auto segs = segments(text);
  if (!segs) return ids;
  std::unordered_set<std::string> seen;
  for (const Segment& seg : *segs) {
    if (!seg.call) continue;
    auto call = parseCall(seg.text);
    if (!call) continue;
    std::string id = call->ID();
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace orvanel::macro
