// The pattern warnings of the cost estimate, read from the tree of the
// explaining parser: a merged literal is one node, and an alternation counts
// its branches as written.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/extract/cost.h"
#include "internal/extract/explain.h"

namespace orvanel::extract {

namespace {

// Comparing only the start of the quantifier includes the lazy forms, such as .*? and .+?.
bool Wildcard(const node& n) {
  return n.kind == "repeat" && (n.quant.starts_with("*") || n.quant.starts_with("+")) && n.kids[0].kind == "any";
}

// Totals over the whole pattern, filled by one walk of Gather and compared with the limits in
// regexWarnings.
struct Gathered {
  size_t longest = 0;
  int64_t wildcards = 0, count = 0;
  size_t widest = 0;
  bool nested = false;
};

// inside_unbounded tells whether a repeat without upper limit encloses n. It is passed down by
// value, so a repeat affects its own children and not its siblings.
void Gather(const node& n, bool inside_unbounded, Gathered* g) {
  // Counted in characters, not bytes, so one accented letter is still a text of length one.
  if (n.kind == "literal") g->longest = std::max(g->longest, base::RuneCount(n.lit));
  if (n.kind == "alt") g->widest = std::max(g->widest, n.kids.size());
  bool unbounded = inside_unbounded;
  if (n.kind == "repeat") {
    if (Wildcard(n)) ++g->wildcards;
    // Takes the larger bound; with {200,} the maximum is negative, and the minimum of 200 counts.
    if (n.quant.starts_with("{")) g->count = std::max({g->count, n.min, n.max});
    // A negative maximum means no upper limit: (a+)+ is nested, (a+){2,5} is not.
    if (n.max < 0) {
      if (inside_unbounded) g->nested = true;
      unbounded = true;
    }
  }
  for (const auto& k : n.kids) Gather(k, unbounded, g);
}

// Groups and sequences lead to their first item; flags at the front make no node.
const node* Leading(const node* n) {
  // An alternation is returned as it stands, not entered, so .*a|b has no leading wildcard. A
  // sequence with nothing but flags ends in null.
  while (n) {
    if (n->kind == "group") {
      n = &n->kids[0];
    } else if (n->kind == "seq") {
      const node* first = nullptr;
      for (const auto& k : n->kids) {
        if (k.kind != "flag") {
          first = &k;
          break;
        }
      }
      n = first;
    } else {
      return n;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<Warning> regexWarnings(std::string_view regex, int64_t position) {
  std::vector<Warning> out;
  auto root = parseRegex(regex);
  // A regex that does not parse gets no warnings here.
  if (!root) return out;
  const node* lead = Leading(root.get());
  Gathered g;
  Gather(*root, false, &g);
  // One regex can collect several warnings, all with the same position: .*a.*b.* gives
  // leading-wildcard, no-literal and many-wildcards.
  auto add = [&](std::string code, std::string text) { out.push_back(Warning{std::move(code), std::move(text), position}); };
  if (lead && Wildcard(*lead)) {
    add("leading-wildcard",
        "It starts with .* or .+, so every position of every event is tried and each try reads to the end. Drop the "
        "leading .*: a regex already searches the whole event.");
  }
  const bool anchored = lead && lead->kind == "anchor" && (lead->lit == "^" || lead->lit == "\\A");
  // An anchor at the front already fixes where a match starts, so ^\d+ passes, while \d+x is
  // reported.
  if (g.longest < 2 && !anchored) {
    add("no-literal",
        "It has no fixed text of two characters or more to look for, so a match may start anywhere. Anchor it on a "
        "word that is always next to the value, such as user= or from.");
  }
  if (g.wildcards >= 3) {
    add("many-wildcards",
        fmt::format("It has {} .* or .+: the matcher weighs many ways of splitting the text between them. Classes "
                    "such as [^ ]+ or [^\"]+ between fixed text are cheaper and more exact.",
                    g.wildcards));
  }
  // The limits themselves still pass: a count of 100 here and 20 choices below give no warning.
  if (g.count > 100) {
    add("big-repeat", fmt::format("A repeat count of {} makes the compiled matcher large; RE2 may refuse it or fall "
                                  "back to its slower engine.",
                                  g.count));
  }
  if (g.widest > 20) {
    add("long-alternation",
        fmt::format("An alternation of {} choices is tried at every position; a lookup on the extracted value is "
                    "cheaper.",
                    g.widest));
  }
  if (g.nested) {
    add("nested-repeat",
        "A repeat inside a repeat, such as (\\w+\\s?)+, is linear in RE2 but slow on long events; a single class "
        "repeated once does the same.");
  }
  if (regex.find("(?s") != std::string_view::npos && g.wildcards >= 1) {
    add("dotall-wildcard",
        "With (?s) a .* runs across every line of a multi-line event; keep it within the line where the value is.");
  }
  return out;
}

}  // namespace orvanel::extract
