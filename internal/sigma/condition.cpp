/*
 * Parses the text of a condition into an expression tree built from the detection's search
 * identifiers. Tokens cuts the text into words and parentheses, and condParser descends through
 * Or, And, Not and Primary, so not binds tighter than and, and and tighter than or. The methods
 * share pos_, which moves forward past each token taken, and the first error ends the parse. The
 * tokens are views and the identifiers a reference, so both sources must outlive the run.
 */
#include "internal/sigma/condition.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::sigma {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only tok is folded to lower case, and only its ASCII letters, so w must be given in lower case.
bool Word(std::string_view tok, std::string_view w) {
  if (tok.size() != w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = tok[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != w[i]) return false;
  }
  return true;
}

bool IsTargetPattern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '*' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Good for one Run: pos_ and depth_ are not reset afterwards.
class condParser {
 public:
  condParser(std::vector<std::string_view> toks, const identifiers& ids) : toks_(std::move(toks)), ids_(ids) {}

  base::Result<expr> Run() {
    expr e = ORV_TRY(Or());
    // Two operands without and/or between them end up here: for "a b", Or returns after a and b is
    // reported.
    if (pos_ < toks_.size()) return base::Failf("unexpected {}", base::Quote(toks_[pos_]));
    return e;
  }

 private:
  const std::string_view* Peek(size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
  }

  // One more group or negation level; false past the limit.
  struct Level {
    int& d;
    // Groups and negations share this count, which also bounds the recursion. The destructor takes
    // the level back on error returns too, so groups side by side do not add up: (a) and (b) never
    // goes past 1.
    explicit Level(int& depth) : d(++depth) {}
    ~Level() { --d; }
    bool ok() const { return d <= kMaxConditionDepth; }
  };
  static std::unexpected<base::Error> TooDeep() {
    return base::Failf("nested deeper than {} levels", kMaxConditionDepth);
  }

  // A lone operand is returned as it is, without a list around it.
  base::Result<expr> Or() {
    // And takes its whole run of operands first, so "a or b and c" becomes or(a, and(b, c)).
    expr first = ORV_TRY(And());
    if (!Peek() || !Word(*Peek(), "or")) return first;
    std::vector<expr> xs;
    xs.reserve(4);
    xs.push_back(std::move(first));
    while (Peek() && Word(*Peek(), "or")) {
      ++pos_;
      xs.push_back(ORV_TRY(And()));
    }
    if (xs.size() == 1) return std::move(xs[0]);
    return expr(orE{std::move(xs)});
  }

  base::Result<expr> And() {
    expr first = ORV_TRY(Not());
    if (!Peek() || !Word(*Peek(), "and")) return first;
    std::vector<expr> xs;
    xs.reserve(4);
    xs.push_back(std::move(first));
    while (Peek() && Word(*Peek(), "and")) {
      ++pos_;
      xs.push_back(ORV_TRY(Not()));
    }
    if (xs.size() == 1) return std::move(xs[0]);
    return expr(andE{std::move(xs)});
  }

  base::Result<expr> Not() {
    if (Peek() && Word(*Peek(), "not")) {
      ++pos_;
      Level level(depth_);
      if (!level.ok()) return TooDeep();
      // The qualifier is needed: inside the class, a bare Not is the parsing method.
      return sigma::Not(ORV_TRY(Not()));
    }
    return Primary();
  }

  base::Result<expr> Primary() {
    const std::string_view* t = Peek();
    if (t == nullptr) return base::Fail("it ends where a search identifier was expected");
    if (*t == "(") {
      ++pos_;
      Level level(depth_);
      if (!level.ok()) return TooDeep();
      expr e = ORV_TRY(Or());
      // Or stops at the first token it cannot use, so "(a b)" is also reported as a missing
      // parenthesis.
      if (!Peek() || *Peek() != ")") return base::Fail("a ( without its )");
      ++pos_;
      return e;
    }
    if (*t == ")") return base::Fail("a ) without its (");
    if (Word(*t, "near")) return base::Fail("near is a correlation; it is not supported");
    // Looked at before the identifiers, so a word followed by "of" is read as a quantifier even if
    // an identifier has that name.
    if (const std::string_view* n = Peek(1); n && Word(*n, "of")) return Quantified();
    if (Word(*t, "of") || Word(*t, "or") || Word(*t, "and") || Word(*t, "them"))
      return base::Failf("{} where a search identifier was expected", base::Quote(*t));
    if (const expr* e = ids_.find(*t)) {
      ++pos_;
      // The caller gets its own copy of the tree, though the leaves in it stay shared.
      return *e;
    }
    if (t->find('*') != std::string::npos) return base::Failf("{}: a pattern goes after 1 of or all of", base::Quote(*t));
    return base::Failf("{} is not a search identifier of this detection", base::Quote(*t));
  }

  base::Result<expr> Quantified() {
    const std::string_view t = toks_[pos_];
    const std::string q = base::ToLower(t);
    if (q != "1" && q != "any" && q != "all") return base::Failf("{} of: only 1 of, any of and all of are Sigma", base::Quote(t));
    // Steps over the quantifier and the "of" that Primary has already seen.
    pos_ += 2;
    const std::string_view* target = Peek();
    if (target == nullptr || *target == "(" || *target == ")") return base::Failf("{} of what?", t);
    const std::string_view tg = *target;
    ++pos_;
    std::vector<expr> xs;
    if (Word(tg, "them")) {
      for (const auto& [n, e] : ids_.items) {
        // Names with a leading underscore are left out of "them", but a pattern such as _x* can
        // still pick them.
        if (!n.starts_with('_')) xs.push_back(e);
      }
    } else {
      if (!IsTargetPattern(tg)) return base::Failf("{} is not a search identifier pattern", base::Quote(tg));
      for (const auto& [n, e] : ids_.items) {
        if (wildMatch(tg, n)) xs.push_back(e);
      }
    }
    // An empty list must not go on: as an and without children, it would hold for every event.
    if (xs.empty()) return base::Failf("{} of {} matches no search identifier", t, tg);
    if (xs.size() == 1) return std::move(xs[0]);
    if (q == "all") return expr(andE{std::move(xs)});
    return expr(orE{std::move(xs)});
  }

  std::vector<std::string_view> toks_;  // views of the condition's text
  size_t pos_ = 0;
  int depth_ = 0;
  const identifiers& ids_;
};

// The tokens as views of text, which outlives them.
base::Result<std::vector<std::string_view>> Tokens(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(8);  // one allocation for most conditions
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (Space(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      // Parentheses need no spaces around them: "not(a)" gives four tokens.
      out.push_back(text.substr(i, 1));
      ++i;
    } else if (c == '|') {
      return base::Fail(
          "an aggregation after | (count, min, max, near), the old form; write it as a correlation rule over this one");
    } else {
      // The word stops before a | without taking it, so "sel|count()" fails on the next turn just
      // as "sel | count()" does.
      size_t j = i;
      while (j < text.size() && !Space(text[j]) && text[j] != '(' && text[j] != ')' && text[j] != '|') ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

// Copies the views into strings, so the result does not depend on text staying alive.
base::Result<std::vector<std::string>> tokenize(std::string_view text) {
  auto views = ORV_TRY(Tokens(text));
  return std::vector<std::string>(views.begin(), views.end());
}

// Unlike the keywords, names are compared with their case, and the first match wins. The pointer
// leads into items and holds while that list is unchanged.
const expr* identifiers::find(std::string_view name) const {
  for (const auto& [n, e] : items) {
    if (n == name) return &e;
  }
  return nullptr;
}

base::Result<expr> parseCondition(std::string_view text, const identifiers& ids) {
  // Text of spaces alone passes this test, yields no tokens and fails in Primary instead.
  if (text.empty()) return base::Fail("empty");
  auto toks = ORV_TRY(Tokens(text));
  return condParser(std::move(toks), ids).Run();
}

// A * stands for any run of characters, even none; no other character is special, and a pattern
// without one must equal the name.
bool wildMatch(std::string_view pat, std::string_view name) {
  size_t star = pat.find('*');
  if (star == std::string_view::npos) return pat == name;
  std::string_view first = pat.substr(0, star);
  size_t last_star = pat.rfind('*');
  std::string_view last = pat.substr(last_star + 1);
  // Keeps the two ends from sharing characters: ab*ba does not match aba, as 3 is less than 2 + 2.
  if (name.size() < first.size() + last.size()) return false;
  if (name.substr(0, first.size()) != first || name.substr(name.size() - last.size()) != last) return false;
  std::string_view mid = name.substr(first.size(), name.size() - first.size() - last.size());
  if (last_star == star) return true;
  // The middle pieces, each at its first occurrence after the one before.
  std::string_view rest = pat.substr(star + 1, last_star - star - 1);
  while (!rest.empty()) {
    size_t s = rest.find('*');
    std::string_view piece = rest.substr(0, s);
    // Three or more stars in a row leave empty pieces, which match anywhere.
    if (!piece.empty()) {
      size_t at = mid.find(piece);
      if (at == std::string_view::npos) return false;
      // Later pieces must lie after this one: s*a*b*e fails on sbae, since nothing is left of "ba"
      // once a is found. The first occurrence leaves the longest rest, so no other needs trying.
      mid.remove_prefix(at + piece.size());
    }
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  return true;
}

}  // namespace orvanel::sigma
