// searchMatch: search terms over rows in memory, the counterpart of the SQL
// the builder writes for the same terms.
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/steps.h"

namespace orvanel::exec {

namespace {

// Bytes from 0x80 up count as part of a word, so in UTF-8 text a non-ASCII letter beside a token
// joins it, and hasToken finds no boundary there.
bool IsTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Stricter than IsTokenByte: ASCII letters and digits only. termMatch sends such terms to the
// whole-word test; one with a dash, a space or a non-ASCII letter is searched for as a substring.
bool IsPlainToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<double> ParseValue(std::string_view v) {
  auto f = base::ParseFloat(v);
  if (!f) return std::nullopt;
  return *f;
}

// The row's _raw, folded once for all the terms of one match.
class RawText {
 public:
  // Keeps a reference, so the row must outlive this object.
  explicit RawText(const Row& row) : row_(row) {}
  const std::optional<std::string>& Get() {
    if (!done_) {
      // Set before the lookup, so a row without a textual _raw is remembered as nullopt and not
      // looked up again by the next term.
      done_ = true;
      if (auto s = ToString(row_.Get("_raw"))) folded_ = base::SearchFold(*s);
    }
    return folded_;
  }

 private:
  const Row& row_;
  bool done_ = false;
  std::optional<std::string> folded_;
};

base::Result<bool> termMatch(const spl::TermExpr& term, RawText& raw,
                             std::span<const std::string> columns) {
  // Answered before the column check: a bare * matches a row even where _raw is gone. A quoted one
  // goes on and needs _raw.
  if (!term.Quoted && term.Value == "*") return true;
  if (!hasColumn(columns, "_raw")) {
    return base::Failf("the term {} needs _raw, which is no longer in the results",
                       base::Quote(term.Value));
  }
  const auto& text = raw.Get();
  if (!text) return false;
  std::string t = base::SearchFold(term.Value);
  // The added stars let the pattern match anywhere in the text: fail*ed is tried as *fail*ed*.
  // Quoting does not turn the star off.
  if (t.find('*') != std::string::npos) return globMatch("*" + t + "*", *text);
  if (!term.Quoted && IsPlainToken(term.Value)) return hasToken(*text, t);
  return text->find(t) != std::string::npos;
}

base::Result<bool> Leaf(const spl::SearchExpr* e, const Row& row, RawText& raw,
                        std::span<const std::string> columns) {
  if (e == nullptr) return base::Fail("unknown search expression <nil>");
  switch (e->kind()) {
    case spl::SearchKind::kCmp: {
      const auto& c = *e->As<spl::CmpExpr>();
      return cmpMatch(c.Field, c.Op, c.Value, row);
    }
    case spl::SearchKind::kTerm:
      return termMatch(*e->As<spl::TermExpr>(), raw, columns);
    case spl::SearchKind::kIn: {
      const auto& in = *e->As<spl::InExpr>();
      for (const std::string& v : in.Values) {
        // The values are joined by OR and the first hit ends the walk, so an empty list matches no
        // row.
        if (ORV_TRY(cmpMatch(in.Field, "=", v, row))) return true;
      }
      return false;
    }
    case spl::SearchKind::kSubsearch:
      return base::Fail("a subsearch must be resolved before the search runs");
    default:
      return base::Fail("unknown search expression <nil>");
  }
}

// Shared by checkTimesCompared and cmpValue, so the message is the same whether the field's kind
// or a row's cell gives the time away.
base::Error TimeCompared(std::string_view field) {
  return base::Error(fmt::format("comparing {} in search is not supported; use earliest= and latest=", field));
}

bool InOrder(std::string_view op) { return op == "<" || op == ">" || op == "<=" || op == ">="; }

}  // namespace

// Unlike searchMatch, this visits the terms without stopping at an answer, so a time comparison is
// refused even if no row would ever reach it. With no kinds given, nothing is checked.
base::Status checkTimesCompared(const spl::SearchExpr* root, const TimeKind& kinds) {
  if (!kinds) return base::kOk;
  // Depth first, left to right, as the builder compiles the terms; a stack
  // of its own, as searchMatch.
  absl::InlinedVector<const spl::SearchExpr*, 16> stack{root};
  while (!stack.empty()) {
    const spl::SearchExpr* e = stack.back();
    stack.pop_back();
    // A missing expression is passed over here; Leaf reports it if a row gets that far.
    if (e == nullptr) continue;
    switch (e->kind()) {
      case spl::SearchKind::kNot:
        stack.push_back(e->As<spl::NotExpr>()->X.get());
        break;
      case spl::SearchKind::kAnd:
      case spl::SearchKind::kOr: {
        const auto& terms =
            e->kind() == spl::SearchKind::kAnd ? e->As<spl::AndExpr>()->Terms : e->As<spl::OrExpr>()->Terms;
        // Pushed in reverse so that the leftmost term is popped first: in k>1 OR _time<5, with
        // both fields times, the error names k.
        for (auto it = terms.rbegin(); it != terms.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case spl::SearchKind::kCmp: {
        const auto& c = *e->As<spl::CmpExpr>();
        // Equality on a time field passes, and so does a field whose kind is unknown.
        if (InOrder(c.Op) && kinds(c.Field).value_or(false)) return base::Fail(TimeCompared(c.Field));
        break;
      }
      default:
        break;
    }
  }
  return base::kOk;
}

bool hasToken(std::string_view text, std::string_view token) {
  // find() would report an empty token at position 0, so it is turned down first.
  if (token.empty()) return false;
  for (size_t from = 0;;) {
    size_t at = text.find(token, from);
    if (at == std::string_view::npos) return false;
    size_t end = at + token.size();
    bool before = at > 0 && IsTokenByte(static_cast<unsigned char>(text[at - 1]));
    bool after = end < text.size() && IsTokenByte(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
    // Moves on by one byte, not past the hit, since a good hit may overlap a bad one: "a a" in "xa
    // a a" fails at 1, after the x, and holds at 3.
    from = at + 1;
  }
}

base::Result<bool> searchMatch(const spl::SearchExpr* root, const Row& row,
                               std::span<const std::string> columns) {
  RawText raw(row);
  // Nested AND, OR and NOT walked with a stack of their own: the depth of
  // the terms costs no C++ frames.
  struct Frame {
    const spl::SearchExpr* e;
    size_t next;
  };
  absl::InlinedVector<Frame, 16> stack{{root, 0}};
  // The answer of the frame popped last; its parent reads it when it is on top again.
  bool result = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const spl::SearchExpr* e = f.e;
    if (e != nullptr && e->kind() == spl::SearchKind::kNot) {
      if (f.next == 0) {
        // Must come before the push, which may move the stack's storage and leave f dangling.
        f.next = 1;
        stack.push_back({e->As<spl::NotExpr>()->X.get(), 0});
        continue;
      }
      result = !result;
      stack.pop_back();
      continue;
    }
    bool is_and = e != nullptr && e->kind() == spl::SearchKind::kAnd;
    bool is_or = e != nullptr && e->kind() == spl::SearchKind::kOr;
    if (!is_and && !is_or) {
      // An error ends the whole match. A null expression also comes here, and Leaf turns it into
      // an error.
      result = ORV_TRY(Leaf(e, row, raw, columns));
      stack.pop_back();
      continue;
    }
    const auto& terms = is_and ? e->As<spl::AndExpr>()->Terms : e->As<spl::OrExpr>()->Terms;
    // A child has answered: the first false ends an AND, the first true an OR.
    if (f.next > 0 && result != is_and) {
      stack.pop_back();
      continue;
    }
    // No term has decided: an AND is true and an OR false, also when they have no terms at all.
    if (f.next == terms.size()) {
      result = is_and;
      stack.pop_back();
      continue;
    }
    // Advances f.next while f is still valid; the push below may move the frames.
    const spl::SearchExpr* child = terms[f.next++].get();
    stack.push_back({child, 0});
  }
  return result;
}

base::Result<bool> cmpMatch(std::string_view field, std::string_view op, std::string_view value,
                            const Row& row) {
  const Value& cell = row.Get(field);
  // A missing field fails every operator, != included: host!=a does not match a row without host.
  if (cell.is_null()) return false;
  if (cell.is_list()) {
    auto list = cell.list();
    // On a list, != asks that no element be equal, while the other operators need just one that
    // fits. For [1, 5], !=5 is false, !=7 is true and >3 is true.
    if (op == "!=") {
      if (list.empty()) return false;
      for (const Value& e : list) {
        if (ORV_TRY(cmpValue(field, "=", value, e))) return false;
      }
      return true;
    }
    for (const Value& e : list) {
      if (ORV_TRY(cmpValue(field, op, value, e))) return true;
    }
    return false;
  }
  return cmpValue(field, op, value, cell);
}

// Compares one cell that is not a list; cmpMatch has already taken lists apart, and an element may
// still be null.
base::Result<bool> cmpValue(std::string_view field, std::string_view op, std::string_view value,
                            const Value& cell) {
  if (cell.is_null()) return false;
  if (op == "=" || op == "!=") {
    std::string s = ToStringOrEmpty(cell);
    bool match;
    if (value.find('*') != std::string_view::npos) {
      // A star makes this a text match for cells of any kind, numbers included.
      match = globMatch(base::SearchFold(value), base::SearchFold(s));
    } else if (cell.is_bool() || cell.is_time() || cell.is_int() || cell.is_float()) {
      // Typed cells compare as numbers if the value parses as one, so an integer 5 equals "5.0";
      // otherwise their exact text counts. A text cell "5" goes to the branch below and does not
      // equal "5.0".
      if (auto v = ParseValue(value)) {
        auto n = ToNumber(cell);
        match = n && *n == *v;
      } else {
        match = s == value;
      }
    } else {
      match = base::EqualSearchFold(s, value);
    }
    return op == "=" ? match : !match;
  }
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    if (cell.is_time()) return base::Fail(TimeCompared(field));
    int c = 0;
    if (auto v = ParseValue(value)) {
      auto n = ToNumber(cell);
      // A cell that has no number fails all four operators against a numeric value.
      if (!n) return false;
      c = *v > *n ? -1 : *v < *n ? 1 : 0;
    } else {
      // Plain byte order without folding, so "Zeta" comes before "alpha". The value decides which
      // way is taken: text "10" is not below 9, but is below "9a". The result is cut down to -1, 0
      // or 1 for the tests that follow.
      int k = ToStringOrEmpty(cell).compare(value);
      c = k < 0 ? -1 : k > 0 ? 1 : 0;
    }
    if (op == "<") return c == -1;
    if (op == ">") return c == 1;
    if (op == "<=") return c <= 0;
    return c >= 0;
  }
  return base::Failf("unknown comparison {}", op);
}

}  // namespace orvanel::exec
