/*
 * Turns the text around highlighted example values into regex fragments. tokenize cuts text into
 * runs, and general merges a column, one token from each example, into a fragment meant to match
 * them all. The generator methods line the examples up token by token and join the fragments,
 * leftwards from the value, rightwards from it, or from the start of the event. Tokens are views
 * into the samples, so the samples must stay unchanged while tokens are in use.
 */
#include "internal/extract/tokens.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/extract/generate.h"

namespace orvanel::extract {

namespace {

// Words such as months, weekdays, log levels and HTTP methods, which tend to differ in other
// events even when all examples agree. They are therefore not used as fixed text. The set is built
// once and never freed, so it stays usable during shutdown.
const std::set<std::string, std::less<>>& CommonWords() {
  static const auto* words = [] {
    auto* s = new std::set<std::string, std::less<>>;
    std::string_view all =
        "jan feb mar apr may jun jul aug sep oct nov dec january february march april june july august september "
        "october november december mon tue wed thu fri sat sun monday tuesday wednesday thursday friday saturday "
        "sunday am pm utc gmt debug info information notice warn warning error err crit critical alert emerg fatal "
        "trace severe fine get post put delete head options patch connect";
    for (size_t at = 0; at < all.size();) {
      size_t sp = all.find(' ', at);
      // The last word has no space behind it; its end is the end of the list.
      if (sp == std::string_view::npos) sp = all.size();
      s->emplace(all.substr(at, sp - at));
      at = sp + 1;
    }
    return s;
  }();
  return *words;
}
// Builds the set during static initialisation instead of at the first lookup.
[[maybe_unused]] const auto& kTokensAtStart = CommonWords();

bool Common(std::string_view text) { return CommonWords().contains(base::ToLower(text)); }

bool Volatile(const tok& t) { return isVolatile(t.text, t.kind); }

// The decoded character at the start of s (an invalid byte: a rune that is
// neither a word character nor space) and its width.
char32_t Rune(std::string_view s, size_t* width) {
  char32_t r = base::DecodeRune(s, width);
  // An error of width 0 or 1 is a bad byte and becomes a value above kMaxRune. The error character
  // itself, when the text really holds it, is wider and passes through.
  if (r == base::kRuneError && *width <= 1) return 0xFFFFFFFF;
  return r;
}

}  // namespace

// The range check comes first, so the marker for a bad byte never reaches IsLetter or IsDigit.
bool isWordRune(char32_t r) { return r == '_' || (r <= base::kMaxRune && (base::IsLetter(r) || base::IsDigit(r))); }

// Leaves no byte out: the tokens put together give back the text, up to where `most` stops it.
std::vector<tok> tokenize(std::string_view s, size_t most) {
  std::vector<tok> out;
  for (size_t i = 0; i < s.size() && out.size() < most;) {
    size_t w = 0;
    char32_t r = Rune(s.substr(i), &w);
    const size_t start = i;
    if (isWordRune(r)) {
      bool letters = false, digits = false, other = false;
      while (i < s.size()) {
        r = Rune(s.substr(i), &w);
        if (!isWordRune(r)) break;
        if (r == '_') other = true;
        else if (base::IsDigit(r)) digits = true;
        else letters = true;
        i += w;
      }
      // So "user" is 'a', "42" is 'd', and "abc123", "user_id" and a lone "_" are 'w'.
      const char kind = other || (letters && digits) ? 'w' : digits ? 'd' : 'a';
      out.push_back(tok{s.substr(start, i - start), kind});
    } else if (r <= base::kMaxRune && base::IsSpace(r)) {
      while (i < s.size()) {
        r = Rune(s.substr(i), &w);
        if (r > base::kMaxRune || !base::IsSpace(r)) break;
        i += w;
      }
      out.push_back(tok{s.substr(start, i - start), 's'});
    } else {
      // Moves at least one byte, or a character of width 0 would keep the loop here forever.
      i += std::max<size_t>(w, 1);
      out.push_back(tok{s.substr(start, i - start), 'p'});
    }
  }
  return out;
}

// Letters alone never count as volatile, so "deadbeef", of kind 'a', does not even reach the hex
// test.
bool isVolatile(std::string_view text, char kind) {
  if (kind == 'd') return true;
  if (kind != 'w') return false;
  static const RE2* hex = new RE2("^[0-9A-Fa-f]{8,}$");
  if (RE2::FullMatch(text, *hex)) return true;
  const size_t digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Two digits in six or more bytes, or digits making up more than half: "req123" and "a12" are
  // volatile, "http2" is not.
  return (digits >= 2 && text.size() >= 6) || text.size() < 2 * digits;
}

// For text outside a character class: "a.b" becomes a\.b, but a "-" passes as it is.
std::string escapeLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// An alternation of two to four different words, in order of first appearance: "accepted",
// "failed", "accepted" gives (?:accepted|failed). One volatile or common word refuses the whole
// column, since more values are to be expected there. A single distinct word is refused too;
// general handles that case itself.
std::optional<std::string> fixedWords(const std::vector<tok>& column) {
  std::vector<std::string_view> distinct;
  for (const auto& t : column) {
    if (Volatile(t) || Common(t.text)) return std::nullopt;
    if (std::find(distinct.begin(), distinct.end(), t.text) == distinct.end()) distinct.push_back(t.text);
  }
  if (distinct.size() < 2 || distinct.size() > 4) return std::nullopt;
  std::string out = "(?:";
  for (size_t i = 0; i < distinct.size(); ++i) out += (i ? "|" : "") + escapeLiteral(distinct[i]);
  return out + ")";
}

Fragment general(const std::vector<tok>& column) {
  if (column.empty()) return {};
  char kind = column[0].kind;
  bool equal = true;
  for (size_t i = 1; i < column.size(); ++i) {
    const tok& t = column[i];
    if (t.kind == kind) {
      // Comparing with the first token is enough to know whether all are equal.
      if (t.text != column[0].text) equal = false;
    } else if ((kind == 'a' || kind == 'w') && (t.kind == 'a' || t.kind == 'w')) {
      kind = 'w';
      equal = false;
    } else {
      return {};
    }
  }
  const std::string_view first = column[0].text;
  switch (kind) {
    case 'a':
      // From exact to loose: one literal, then a short alternation, then any run of letters. "GET"
      // and "POST" are common words, so they end at the letter class.
      if (equal && !Common(first)) return {escapeLiteral(first), true, true};
      if (auto f = fixedWords(column)) return {*f, true, true};
      return {R"([^\W\d_]+)", false, true};
    case 'd': return {R"(\d+)", false, true};
    case 'p':
      // Differing punctuation has no fragment, which stops the caller at this column.
      if (equal) return {escapeLiteral(first), false, true};
      return {};
    case 's': {
      // A literal space only when each example has exactly one; a tab or a longer run anywhere
      // gives \s+.
      bool single = std::all_of(column.begin(), column.end(), [](const tok& t) { return t.text == " "; });
      return {single ? " " : R"(\s+)", false, true};
    }
    default:
      if (equal && !Volatile(column[0])) return {escapeLiteral(first), true, true};
      if (auto f = fixedWords(column)) return {*f, true, true};
      return {R"(\w+)", false, true};
  }
}

// ---- contexts of the generator ----

std::vector<generator::Gap> generator::gaps(size_t i) const {
  std::vector<Gap> out;
  // One gap for each example, in their order: the text between the nearest earlier field, or the
  // start of the event, and the value.
  for (const auto& e : ordered[i].Examples) {
    Gap g;
    int64_t boundary = 0;
    // The nearest earlier field's example in this event that ends at or
    // before this value: fields in another order elsewhere give no
    // boundary behind the value.
    for (size_t j = i; j-- > 0 && !g.earlier;) {
      for (const auto& p : ordered[j].Examples) {
        if (p.Event == e.Event && p.End <= e.Start) {
          boundary = p.End;
          g.earlier = true;
          break;
        }
      }
    }
    const std::string& ev = samples[e.Event];
    g.tokens = tokenize(std::string_view(ev).substr(boundary, e.Start - boundary));
    // Reversed, so index 0 touches the value and equal indexes line up across examples. For
    // user=bob with bob highlighted the tokens are "=", then "user".
    std::reverse(g.tokens.begin(), g.tokens.end());
    out.push_back(std::move(g));
  }
  return out;
}

namespace {

// Each gap must have more than c tokens; the callers check the lengths first.
std::vector<tok> Column(const std::vector<generator::Gap>& gaps, size_t c) {
  std::vector<tok> col;
  for (const auto& g : gaps) col.push_back(g.tokens[c]);
  return col;
}

// The fragments of the columns from c on, leftmost first, when every one is
// space or punctuation and generalises.
std::optional<std::string> restNonWord(const std::vector<generator::Gap>& gaps, size_t c) {
  const size_t n = gaps[0].tokens.size();
  for (const auto& g : gaps) {
    if (g.tokens.size() != n) return std::nullopt;
  }
  // With no token left there is no rest to add, and the caller keeps looking at its own context.
  if (c >= n) return std::nullopt;
  std::string text;
  for (size_t k = c; k < n; ++k) {
    for (const auto& g : gaps) {
      if (g.tokens[k].kind != 's' && g.tokens[k].kind != 'p') return std::nullopt;
    }
    Fragment f = general(Column(gaps, k));
    if (!f.ok) return std::nullopt;
    text = f.text + text;
  }
  return text;
}

}  // namespace

// Walks the columns away from the value, putting each fragment in front of the text. It stops at
// the wanted number of fixed words, at the end of a gap, at a column that does not generalise, or
// after 4 * words + 2 columns, which is 6 for one word.
Context generator::leftContext(size_t i, int words) {
  const auto gs = gaps(i);
  enum { kOther, kRanOut, kRest } stop = kOther;
  std::string text;
  int fixed = 0;
  size_t collected = 0, last = 0;
  bool ran_out_evenly = false;
  for (size_t c = 0; fixed < words && c < static_cast<size_t>(4 * words + 2); ++c) {
    size_t short_of = 0;
    for (const auto& g : gs) short_of += g.tokens.size() <= c;
    if (short_of) {
      stop = kRanOut;
      // True only when all gaps end at this same column, so that the collected text covers each
      // gap completely.
      ran_out_evenly = short_of == gs.size() &&
                       std::all_of(gs.begin(), gs.end(), [&](const Gap& g) { return g.tokens.size() == c; });
      break;
    }
    Fragment f = general(Column(gs, c));
    if (!f.ok) break;
    text = f.text + text;
    ++collected;
    last = c;
    if (f.word) ++fixed;
    // For a later field, a remainder of only space and punctuation is taken along, so the context
    // reaches back to where the gap begins.
    if (fixed == words && i > 0) {
      if (auto rest = restNonWord(gs, c + 1)) {
        text = *rest + text;
        stop = kRest;
        break;
      }
    }
  }
  const bool all_earlier = std::all_of(gs.begin(), gs.end(), [](const Gap& g) { return g.earlier; });
  const bool none_earlier = std::none_of(gs.begin(), gs.end(), [](const Gap& g) { return g.earlier; });
  // The \b keeps the leftmost word from matching the tail of a longer one. In front of punctuation
  // it would demand a word character there, so it is left out.
  bool boundary_rule = collected > 0 && (gs[0].tokens[last].kind == 'a' || gs[0].tokens[last].kind == 'd' ||
                                         gs[0].tokens[last].kind == 'w');
  Context out;
  if (stop == kRanOut && ran_out_evenly) {
    // Without an earlier field the gap begins at the start of the event. When only some examples
    // have an earlier field, neither case below holds and the looser form at the end is used.
    if (i == 0) return {text, true, true};
    if (all_earlier) return {text, true, false};
    if (none_earlier) return {text, false, false};
  } else if (stop == kRest) {
    return {text, all_earlier, false};
  }
  out.text = boundary_rule ? "\\b" + text : text;
  return out;
}

// Collects only the space and punctuation right before the value: user="bob" gives =" and stops at
// the word.
Context generator::punctContext(size_t i) {
  const auto gs = gaps(i);
  std::string text;
  Context out;
  for (size_t c = 0;; ++c) {
    size_t short_of = 0;
    for (const auto& g : gs) short_of += g.tokens.size() <= c;
    if (short_of == gs.size()) {
      out.adjacent = i > 0 && std::all_of(gs.begin(), gs.end(), [](const Gap& g) { return g.earlier; });
      out.anchored = i == 0;
      break;
    }
    if (short_of) break;
    const char k = gs[0].tokens[c].kind;
    // Looking at the first gap is enough, because general refuses a column in which another kind
    // appears.
    if (k != 's' && k != 'p') break;
    Fragment f = general(Column(gs, c));
    if (!f.ok) break;
    text = f.text + text;
  }
  // White space alone, tied neither to an earlier field nor to the start, would fit almost
  // anywhere, so it is dropped.
  if (!out.adjacent && !out.anchored && (text == " " || text == R"(\s+)")) text.clear();
  out.text = std::move(text);
  return out;
}

// Describes the first field's event from its start: "42 user=" and "7 user=" before the value give
// ^\d+ user=.
std::string generator::layoutPrefix() {
  std::vector<std::vector<tok>> lists;
  size_t m = SIZE_MAX;
  for (const auto& e : ordered[0].Examples) {
    lists.push_back(tokenize(std::string_view(samples[e.Event]).substr(0, e.Start)));
    m = std::min(m, lists.back().size());
  }
  std::string text = "^";
  size_t done = 0;
  for (; done < m; ++done) {
    std::vector<tok> col;
    for (const auto& l : lists) col.push_back(l[done]);
    Fragment f = general(col);
    if (!f.ok) break;
    text += f.text;
  }
  // Only when all prefixes have the same length and each column generalised does the text lead
  // right up to the value. Otherwise a lazy skip bridges the unknown part, and one word of left
  // context finds the value again.
  const bool whole = done == m && std::all_of(lists.begin(), lists.end(), [&](const auto& l) { return l.size() == m; });
  if (whole) return text;
  return text + ".*?" + leftContext(0, 1).text;
}

// What follows the value: "$" if it ends the event in each example, and an empty string if the
// examples share no usable text.
std::string generator::rightLiteral(const FieldExamples& f) {
  std::vector<std::vector<tok>> lists;
  size_t with = 0;
  for (const auto& e : f.Examples) {
    // Two tokens are all the literal reads.
    auto t = tokenize(std::string_view(samples[e.Event]).substr(e.End), 2);
    with += !t.empty();
    lists.push_back(std::move(t));
  }
  if (with == 0) return "$";
  if (with != lists.size()) return "";
  std::vector<tok> first;
  for (const auto& l : lists) first.push_back(l[0]);
  Fragment a = general(first);
  if (!a.ok) return "";
  // White space says little by itself, so the next token is added when it is a fixed word or
  // punctuation. Before "HTTP" in each example the result is " HTTP"; before 200 and 404 it stays
  // " ".
  if (lists[0][0].kind != 's') return a.text;
  std::vector<tok> second;
  for (const auto& l : lists) {
    if (l.size() < 2) return "";
    second.push_back(l[1]);
  }
  Fragment b = general(second);
  if (b.ok && (b.word || second[0].kind == 'p')) return a.text + b.text;
  return a.text;
}

}  // namespace orvanel::extract
