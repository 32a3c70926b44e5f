/*
 * Breaks a regular expression into tokens and into parts described in plain English. parseRegex
 * runs rxParser, a recursive descent parser: alt calls seq, seq calls atom and quantify, and atom
 * calls group, which comes back to alt. The nodes hold byte offsets into the regex, so emitTokens
 * and partOf must be given the very string that was parsed. The words functions walk the same tree
 * to build the sentences. A failure at any depth gives up the whole tree, and Explain then returns
 * the regex as one literal with a fixed phrase.
 */
#include "internal/extract/explain.h"

#include <fmt/format.h>

#include "internal/base/unicode.h"

namespace orvanel::extract {

namespace {

// Limits how many groups may be open at once. Recursion in the parser, and later in the functions
// that walk the tree, deepens through groups, so this also bounds the stack they use.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kUnreadable = "a regular expression this page cannot break into parts";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes of the UTF-8 character at s[at], at least 1 and within s.
size_t CharLen(std::string_view s, size_t at) {
  size_t w = 0;
  base::DecodeRune(s.substr(at), &w);
  return std::max<size_t>(w, 1);
}

// A decimal number of at most 18 digits (larger counts saturate), or -1.
int64_t Decimal(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    if (v < 100000000000000000) v = v * 10 + (c - '0');
  }
  return v;
}

// Reads re from left to right with pos as the shared cursor. The methods that build nodes return
// false when the text cannot be read; pos and depth are not restored then, so the parser must not
// be used further after a failure.
struct rxParser {
  std::string_view re;
  size_t pos = 0;
  bool dotAll = false;
  int depth = 0;

  bool more() const { return pos < re.size(); }
  char peek() const { return re[pos]; }

  // Reads branches up to a ")" or the end of the text and leaves the ")" for group to check. A
  // lone branch is returned as it is, so an alt node has at least two kids.
  bool alt(node* out) {
    const size_t start = pos;
    std::vector<node> branches(1);
    if (!seq(&branches.back())) return false;
    while (more() && peek() == '|') {
      ++pos;
      branches.emplace_back();
      if (!seq(&branches.back())) return false;
    }
    if (branches.size() == 1) {
      *out = std::move(branches[0]);
      return true;
    }
    *out = node{.kind = "alt", .start = start, .end = pos, .kids = std::move(branches)};
    return true;
  }

  bool seq(node* out) {
    const size_t start = pos;
    std::vector<node> items;
    // Stopping at "|" and ")" without consuming them lets alt and group decide what they mean.
    while (more() && peek() != '|' && peek() != ')') {
      node a;
      if (!atom(&a)) return false;
      quantify(&a);
      // Joins neighbouring literals, so "abc" is one node. It has to come after quantify: in "ab+"
      // the sign binds to b alone, which is a repeat by now and stays apart from a. The offsets
      // still cover the source text, while lit holds the decoded characters.
      if (a.kind == "literal" && !items.empty() && items.back().kind == "literal" && items.back().end == a.start) {
        items.back().lit += a.lit;
        items.back().end = a.end;
      } else {
        items.push_back(std::move(a));
      }
    }
    // One item stands for itself. With no items, as behind the bar in "a|", an empty seq is
    // returned, whose words are empty and are turned into "nothing" further up.
    if (items.size() == 1) {
      *out = std::move(items[0]);
      return true;
    }
    *out = node{.kind = "seq", .start = start, .end = pos, .kids = std::move(items)};
    return true;
  }

  // Wraps the node in a repeat when a quantifier follows it; max is -1 when there is no upper
  // limit. On a brace that is not a valid count it returns with pos unmoved, and the brace is then
  // read as an ordinary character: "a{,5}" ends up as one literal.
  void quantify(node* a) {
    if (!more()) return;
    const size_t at = pos;
    int64_t lo = 0, hi = 0;
    size_t after = pos + 1;
    switch (peek()) {
      case '*': lo = 0, hi = -1; break;
      case '+': lo = 1, hi = -1; break;
      case '?': lo = 0, hi = 1; break;
      case '{': {
        size_t close = re.find('}', pos + 1);
        if (close == std::string_view::npos) return;
        std::string_view body = re.substr(pos + 1, close - pos - 1);
        size_t comma = body.find(',');
        // Without a comma the substr takes the whole body, as npos is cut to its length. "{3}"
        // gives 3 and 3, "{2,}" gives 2 and -1, "{2,5}" gives 2 and 5.
        lo = Decimal(body.substr(0, comma));
        if (lo < 0) return;
        if (comma == std::string_view::npos) {
          hi = lo;
        } else if (comma + 1 == body.size()) {
          hi = -1;
        } else {
          hi = Decimal(body.substr(comma + 1));
          if (hi < 0) return;
        }
        after = close + 1;
        break;
      }
      default: return;
    }
    // The cursor moves only now that the quantifier is known to be valid. A "?" right behind it
    // makes it lazy and belongs to its text, so quant is "{2,}?" for "x{2,}?".
    pos = after;
    bool lazy = more() && peek() == '?';
    if (lazy) ++pos;
    node r{.kind = "repeat", .start = a->start, .end = pos, .min = lo, .max = hi, .lazy = lazy,
           .quant = std::string(re.substr(at, pos - at))};
    // The start was copied into r above, before the node is moved from. The repeat has exactly
    // this one kid, which is not itself a repeat.
    r.kids.push_back(std::move(*a));
    *a = std::move(r);
  }

  // Reads one unit that a quantifier can follow. Callers make sure that a character is left, since
  // peek does not check.
  bool atom(node* out) {
    const size_t start = pos;
    const char c = peek();
    if (c == '^' || c == '$') {
      ++pos;
      *out = node{.kind = "anchor", .start = start, .end = pos, .lit = std::string(1, c)};
      return true;
    }
    if (c == '.') {
      ++pos;
      *out = node{.kind = "any", .start = start, .end = pos, .dotAll = dotAll};
      return true;
    }
    if (c == '[') {
      size_t end = classEnd(pos);
      if (end == std::string_view::npos) return false;
      pos = end;
      *out = node{.kind = "class", .start = start, .end = pos, .lit = std::string(re.substr(start, pos - start))};
      return true;
    }
    if (c == '(') return group(out);
    if (c == '\\') return escape(out);
    // Moves by a whole UTF-8 character, so a quantifier behind a multi-byte letter applies to the
    // letter and not to its last byte.
    pos += CharLen(re, pos);
    *out = node{.kind = "literal", .start = start, .end = pos, .lit = std::string(re.substr(start, pos - start))};
    return true;
  }

  // Gives an anchor, an escape or a literal. Escapes that stand for one known character, such as
  // \t or \x41, become literals with the decoded character, so seq can join them with the text
  // around them.
  bool escape(node* out) {
    const size_t start = pos;
    // A backslash at the very end escapes nothing and fails the parse.
    if (pos + 1 >= re.size()) return false;
    const char e = re[pos + 1];
    pos += 2;
    auto make = [&](std::string kind, std::string lit) {
      *out = node{.kind = std::move(kind), .start = start, .end = pos, .lit = std::move(lit)};
      return true;
    };
    switch (e) {
      case 'A': case 'B': case 'b': case 'z': return make("anchor", std::string("\\") + e);
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W': return make("escape", std::string(1, e));
      case 'p': case 'P': {
        if (!more()) return false;
        if (peek() == '{') {
          size_t close = re.find('}', pos);
          if (close == std::string_view::npos) return false;
          pos = close + 1;
        } else {
          pos += CharLen(re, pos);
        }
        // Keeps the name with its letter, as in "pL" or "p{Greek}". Being longer than one
        // character is how charWords tells it from \d and its like.
        return make("escape", std::string(re.substr(start + 1, pos - start - 1)));
      }
      case 'n': return make("literal", "\n");
      case 'r': return make("literal", "\r");
      case 't': return make("literal", "\t");
      case 'x': {
        std::string_view hex;
        if (more() && peek() == '{') {
          size_t close = re.find('}', pos);
          if (close == std::string_view::npos) return false;
          hex = re.substr(pos + 1, close - pos - 1);
          pos = close + 1;
        } else {
          if (re.size() - pos < 2) return false;
          hex = re.substr(pos, 2);
          pos += 2;
        }
        uint32_t code = 0;
        for (char h : hex) {
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          // The range is tested before the multiplication, so code is at most 0x10FFFF there and
          // the product fits in 32 bits. A wrong digit or a value out of range falls back to code
          // 0.
          if (d < 0 || code > 0x10FFFF) {
            code = 0;
            break;
          }
          code = code * 16 + d;
        }
        if (code > 0x10FFFF) code = 0;
        std::string lit;
        if (code < 0x80) {
          lit.push_back(static_cast<char>(code));
        } else {
          base::AppendRune(lit, code);
        }
        return make("literal", std::move(lit));
      }
      default:
        // A letter or digit with no case above stays an escape for otherEscape to name;
        // punctuation stands for itself, so "\." is the literal dot.
        if (IsAlnum(e)) return make("escape", std::string(1, e));
        // A backslash before a byte of a multi-byte character keeps the whole character.
        pos = start + 1 + CharLen(re, start + 1);
        return make("literal", std::string(re.substr(start + 1, pos - start - 1)));
    }
  }

  // Reads a named group, a plain one, "(?:", a group with flags such as "(?i:", or a bare setting
  // such as "(?i)". The setting has no content and no kids; the others have one kid, which holds
  // everything up to the closing bracket.
  bool group(node* out) {
    const size_t start = pos;
    if (++depth > kMaxDepth) return false;
    ++pos;
    node g{.kind = "group", .start = start, .capture = true};
    std::string_view rest = re.substr(pos);
    if (rest.starts_with("?P<") || rest.starts_with("?<")) {
      size_t open = re.find('<', pos), close = re.find('>', pos);
      if (close == std::string_view::npos) return false;
      g.name = std::string(re.substr(open + 1, close - open - 1));
      pos = close + 1;
    } else if (rest.starts_with("?:")) {
      g.capture = false;
      pos += 2;
    } else if (rest.starts_with("?")) {
      // Whichever comes first decides: ":" opens a group with content, while ")" ends a setting
      // that stands alone.
      size_t stop = re.find_first_of(":)", pos + 1);
      if (stop == std::string_view::npos) return false;
      g.flags = std::string(re.substr(pos + 1, stop - pos - 1));
      if (g.flags.find('s') != std::string::npos && g.flags.find('-') == std::string::npos) dotAll = true;
      pos = stop + 1;
      if (re[stop] == ')') {
        // The setting is complete here, so it must give back its level; otherwise a long row of
        // settings would use up the depth limit.
        --depth;
        *out = node{.kind = "flag", .start = start, .end = pos, .lit = std::string(re.substr(start, pos - start)),
                    .flags = std::move(g.flags)};
        return true;
      }
      g.capture = false;
    }
    node content;
    content.start = pos;
    if (!alt(&content)) return false;
    // alt also stops at the end of the text, so the closing bracket has to be checked here.
    if (!more() || peek() != ')') return false;
    ++pos;
    --depth;
    g.end = pos;
    g.kids.push_back(std::move(content));
    *out = std::move(g);
    return true;
  }

  // Behind the class that opens at `at`, or npos when it is not closed.
  size_t classEnd(size_t at) const {
    size_t i = at + 1;
    if (i < re.size() && re[i] == '^') ++i;
    // A "]" in first place, also behind "^", is a member: "[]a]" is one class of four characters.
    // A class accepted here therefore has at least one member.
    if (i < re.size() && re[i] == ']') ++i;
    while (i < re.size()) {
      // Steps over a named class such as [:alpha:] as a whole, since its own "]" would otherwise
      // end the outer class early. Without a closing ":]" the bracket is an ordinary member.
      if (re[i] == '[' && i + 1 < re.size() && re[i + 1] == ':') {
        size_t close = re.find(":]", i + 2);
        if (close != std::string_view::npos) {
          i = close + 2;
          continue;
        }
        ++i;
        continue;
      }
      if (re[i] == '\\') {
        // Skips the escaped character, so "\]" does not close the class. This may step past the
        // end, which the loop condition turns into npos.
        i += 2;
        continue;
      }
      if (re[i] == ']') return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
};

// ---- tokens ----

void emitTokens(std::string_view re, const node& n, const std::string& field, std::vector<Token>* out) {
  // Token texts are cut from the regex in order and without gaps, so joining them gives the regex
  // back; a new kind of node has to keep this up. field is the name of the innermost named group
  // around the token, or empty.
  auto text = [&](size_t a, size_t b) { return std::string(re.substr(a, b - a)); };
  if (n.kind == "alt") {
    for (size_t i = 0; i < n.kids.size(); ++i) {
      if (i) out->push_back(Token{"|", "alt", field});
      emitTokens(re, n.kids[i], field, out);
    }
  } else if (n.kind == "seq") {
    for (const auto& k : n.kids) emitTokens(re, k, field, out);
  } else if (n.kind == "group") {
    // A group without a name passes on the field it lies in, so tokens in "(?<a>(?:x))" all belong
    // to a.
    const std::string f = n.name.empty() ? field : n.name;
    const node& c = n.kids[0];
    // The text from the start of the group to the start of its content is the whole opener, for
    // example "(?<ts>". It relies on the content starting directly behind the opener.
    out->push_back(Token{text(n.start, c.start), "group", f});
    emitTokens(re, c, f, out);
    out->push_back(Token{")", "group", f});
  } else if (n.kind == "repeat") {
    emitTokens(re, n.kids[0], field, out);
    // The quantifier takes the outer field: in "(?<a>x)+" the "+" lies outside the group a.
    out->push_back(Token{n.quant, "quant", field});
  } else {
    out->push_back(Token{text(n.start, n.end), n.kind, field});
  }
}

// ---- words ----

std::string Hex(uint32_t v, int digits) { return fmt::format("{:0{}x}", v, digits); }

// Two items give "a or b", three give "a, b or c".
std::string joinOr(const std::vector<std::string>& items) {
  if (items.empty()) return "nothing";
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " or " + items.back();
}

std::string literalWords(std::string_view s) {
  // Blanks and line breaks are named, since between quotes they are hard to see or count: three
  // spaces read "3 spaces".
  if (s == " ") return "a space";
  if (s.size() >= 2 && s.find_first_not_of(' ') == std::string_view::npos) return fmt::format("{} spaces", s.size());
  if (s == "\t") return "a tab";
  if (s == "\n") return "a line break";
  return "the text " + quoted(s);
}

// The wording for one occurrence and for several; repeatWords puts a count in front of the second.
struct Words {
  std::string one, many;
};

// Escapes of letters the words would otherwise leave bare.
Words otherEscape(char e) {
  switch (e) {
    case 'f': return {"a form feed", "form feeds"};
    case 'v': return {"a vertical tab", "vertical tabs"};
    case 'a': return {"a bell character", "bell characters"};
    case 'e': return {"an escape character", "escape characters"};
    case 'C': return {"any byte", "any bytes"};
    case 'Q': return {"the start of quoted text", "the start of quoted text"};
    case 'E': return {"the end of quoted text", "the end of quoted text"};
    default: break;
  }
  if (e >= '0' && e <= '7') return {fmt::format("the character with octal code {}", e), fmt::format("characters with octal code {}", e)};
  return {fmt::format("the escape \\{}", e), fmt::format("the escape \\{}", e)};
}

// Declared ahead because charWords and repeatWords call it and it calls them.
std::string words(const node& n);

// Describes a bracketed class, brackets included in lit. Common sets get a fixed name, such as "a
// digit" for [0-9]. Others are listed member by member: [^,\s] becomes a character other than ","
// or spaces.
std::string classWords(const std::string& lit, bool plural) {
  // Dropping both brackets is within bounds, as classEnd accepts no class shorter than three
  // bytes.
  std::string_view inner = std::string_view(lit).substr(1, lit.size() - 2);
  const bool negated = inner.starts_with("^");
  if (negated) inner.remove_prefix(1);
  if (!negated) {
    std::string fixed;
    if (inner == "A-Za-z" || inner == "a-zA-Z") fixed = "a letter";
    else if (inner == "a-z") fixed = "a lower-case letter";
    else if (inner == "A-Z") fixed = "an upper-case letter";
    else if (inner == "0-9") fixed = "a digit";
    else if (inner == "0-9A-Fa-f" || inner == "0-9a-fA-F" || inner == "A-Fa-f0-9" || inner == "a-fA-F0-9" ||
             inner == "0-9a-f") fixed = "a hex digit";
    if (!fixed.empty()) {
      if (!plural) return fixed;
      // Makes the plural by dropping the article and adding an s: "an upper-case letter" becomes
      // "upper-case letters". A new fixed name has to suit this rule.
      std::string_view p = fixed;
      if (p.starts_with("a ")) p.remove_prefix(2);
      if (p.starts_with("an ")) p.remove_prefix(3);
      return std::string(p) + "s";
    }
  }
  std::vector<std::string> items;
  for (size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    if (c == '\\' && i + 1 < inner.size()) {
      const char e = inner[i + 1];
      i += 2;
      switch (e) {
        case 'D': items.push_back("non-digits"); continue;
        case 'S': items.push_back("non-spaces"); continue;
        case 'W': items.push_back("non-word characters"); continue;
        case 'd': items.push_back("digits"); continue;
        case 'n': items.push_back("line breaks"); continue;
        case 's': items.push_back("spaces"); continue;
        case 't': items.push_back("tabs"); continue;
        case 'w': items.push_back("letters, digits, underscores"); continue;
        case 'r': items.push_back("carriage returns"); continue;
        case 'p': case 'P': {
          std::string name;
          if (i < inner.size() && inner[i] == '{') {
            size_t close = inner.find('}', i);
            if (close == std::string_view::npos) close = inner.size() - 1;
            name = std::string(inner.substr(i + 1, close - i - 1));
            i = close + 1;
          } else if (i < inner.size()) {
            size_t w = CharLen(inner, i);
            name = std::string(inner.substr(i, w));
            i += w;
          }
          items.push_back(e == 'p' ? "the character class " + name : "characters outside the class " + name);
          continue;
        }
        default:
          if (IsAlnum(e)) {
            items.push_back(otherEscape(e).many);
          } else {
            // i already stands two bytes on, so the escaped character starts at i - 1. One of its
            // bytes has been counted, hence the w - 1 below.
            size_t w = CharLen(inner, i - 1);
            items.push_back(quoted(inner.substr(i - 1, w)));
            i += w - 1;
          }
          continue;
      }
    }
    if (c == '[' && inner.substr(i).starts_with("[:")) {
      size_t close = inner.find(":]", i + 2);
      if (close != std::string_view::npos) {
        items.push_back("the class " + std::string(inner.substr(i + 2, close - i - 2)));
        i = close + 2;
        continue;
      }
    }
    const auto ascii = [](char x) { return static_cast<unsigned char>(x) < 0x80; };
    // A range needs a character on both sides of the dash: "a-f" reads "a to f", while in "a-" the
    // dash is listed as a member of its own.
    if (ascii(c) && i + 2 < inner.size() && inner[i + 1] == '-' && ascii(inner[i + 2])) {
      items.push_back(fmt::format("{} to {}", c, inner[i + 2]));
      i += 3;
      continue;
    }
    if (c == ' ') {
      items.push_back("spaces");
      ++i;
      continue;
    }
    size_t w = CharLen(inner, i);
    items.push_back(quoted(inner.substr(i, w)));
    i += w;
  }
  const std::string list = joinOr(items);
  if (negated) return (plural ? "characters other than " : "a character other than ") + list;
  return (plural ? "characters among " : "one of ") + list;
}

// Wording for nodes that match one character. The final branch hands other kinds to words, which
// sends back only any, escape and class, so the two do not call each other without end.
Words charWords(const node& n) {
  if (n.kind == "any") {
    return n.dotAll ? Words{"any character", "any characters"}
                    : Words{"any character but a line break", "any characters but line breaks"};
  }
  if (n.kind == "escape") {
    if (n.lit.size() > 1) return {"a character of the class " + n.lit, "characters of the class " + n.lit};
    switch (n.lit[0]) {
      case 'd': return {"a digit", "digits"};
      case 's': return {"a space, tab or line break", "spaces, tabs or line breaks"};
      case 'w': return {"a letter, digit or underscore", "letters, digits or underscores"};
      case 'D': return {"a character that is not a digit", "characters that are not digits"};
      case 'S': return {"a character that is not a space", "characters that are not spaces"};
      case 'W': return {"a character that is not a letter, digit or underscore",
                        "characters that are not letters, digits or underscores"};
      case 'p': case 'P': return {"a character of the class " + n.lit, "characters of the class " + n.lit};
      default: return otherEscape(n.lit[0]);
    }
  }
  if (n.kind == "literal") {
    if (n.lit == " ") return {"a space", "spaces"};
    return {quoted(n.lit), quoted(n.lit) + " characters"};
  }
  if (n.kind == "class") return {classWords(n.lit, false), classWords(n.lit, true)};
  std::string w = words(n);
  return {w, w};
}

// A simple node reads as a counted noun, so \d{3} is "exactly 3 digits". Anything else has no
// plural and is described once, with the count added around it. A repeated literal is a single
// character, as seq joins literals only after quantify.
std::string repeatWords(const node& n) {
  const node& a = n.kids[0];
  const bool simple = a.kind == "escape" || a.kind == "class" || a.kind == "any" || a.kind == "literal";
  std::string S, P, W;
  if (simple) {
    auto cw = charWords(a);
    S = cw.one;
    P = cw.many;
  } else {
    W = words(a);
  }
  std::string out;
  // The cases go by the counts and not by the sign, so {0,1} reads like "?" and {1,} like "+". The
  // open-ended cases come before min == max, and the last branch has two real limits.
  if (n.min == 0 && n.max == 1) {
    out = simple ? "optionally " + S : "optionally: " + W;
  } else if (n.min == 0 && n.max < 0) {
    out = simple ? "any number of " + P : "(" + W + "), any number of times";
  } else if (n.min == 1 && n.max < 0) {
    out = simple ? "one or more " + P : "(" + W + "), one or more times";
  } else if (n.max < 0) {
    out = simple ? fmt::format("at least {} {}", n.min, P) : fmt::format("({}), at least {} times", W, n.min);
  } else if (n.min == n.max) {
    out = simple ? fmt::format("exactly {} {}", n.min, P) : fmt::format("({}), {} times", W, n.min);
  } else {
    out = simple ? fmt::format("{} to {} {}", n.min, n.max, P) : fmt::format("({}), {} to {} times", W, n.min, n.max);
  }
  // With a fixed count there is nothing to choose, so a lazy sign is not mentioned for {3}?.
  if (n.lazy && n.min != n.max) out += ", as few as possible";
  return out;
}

// The flags on (before "-") and off (after it).
std::pair<std::string, std::string> OnOff(const std::string& flags) {
  // "i-s" gives i and s, "-i" gives an empty first half and i.
  size_t dash = flags.find('-');
  if (dash == std::string::npos) return {flags, ""};
  return {flags.substr(0, dash), flags.substr(dash + 1)};
}

// Words for a setting that stands alone. The order of letters matches the order of the three
// sentence arrays, so a new letter needs an entry at the same place in each.
std::string flagWords(const std::string& flags) {
  auto [on, off] = OnOff(flags);
  const std::string letters = "ism";
  if (off.empty() && flags.find('-') == std::string::npos) {
    static const char* sentences[] = {"letters match in any case from here", "a dot also matches a line break from here",
                                      "^ and $ match at each line from here"};
    std::vector<std::string> got;
    for (size_t i = 0; i < letters.size(); ++i) {
      if (on.find(letters[i]) != std::string::npos) got.push_back(sentences[i]);
    }
    // Flags that have no sentence are shown as written: U gives "a setting: (?U)". When a known
    // letter stands beside an unknown one, only the known one is described.
    if (got.empty()) return "a setting: (?" + flags + ")";
    std::string out;
    for (size_t i = 0; i < got.size(); ++i) out += (i ? "; " : "") + got[i];
    return out;
  }
  static const char* ons[] = {"letters match in any case", "a dot also matches a line break", "^ and $ match at each line"};
  static const char* offs[] = {"matching in any case", "a dot matching a line break", "^ and $ matching at each line"};
  std::vector<std::string> a, b;
  for (size_t i = 0; i < letters.size(); ++i) {
    if (on.find(letters[i]) != std::string::npos) a.push_back(ons[i]);
    if (off.find(letters[i]) != std::string::npos) b.push_back(offs[i]);
  }
  if (a.empty() && b.empty()) return "a setting: (?" + flags + ")";
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " and " : "") + v[i];
    return out;
  };
  // "i-s" reads "letters match in any case from here on, a dot matching a line break off", and
  // "-i" reads "from here on, matching in any case off".
  std::string out = a.empty() ? "from here on, " : join(a) + " from here on, ";
  return out + (b.empty() ? "nothing" : join(b)) + " off";
}

// Describes a node and, through recursion, all below it. The result is empty for an empty seq,
// which the alt and group cases replace with "nothing".
std::string words(const node& n) {
  if (n.kind == "alt") {
    std::string out = "either ";
    for (size_t i = 0; i < n.kids.size(); ++i) {
      std::string w = words(n.kids[i]);
      out += (i ? ", or " : "") + (w.empty() ? std::string("nothing") : w);
    }
    return out;
  }
  if (n.kind == "seq") {
    std::string out;
    for (size_t i = 0; i < n.kids.size(); ++i) out += (i ? ", then " : "") + words(n.kids[i]);
    return out;
  }
  if (n.kind == "group") {
    std::string w = words(n.kids[0]);
    if (w.empty()) w = "nothing";
    // The name comes first and ends the case; a group has a name or flags, not both.
    if (!n.name.empty()) return "the value of " + n.name + ": " + w;
    auto [on, off] = OnOff(n.flags);
    if (on.find('i') != std::string::npos) return w + ", in any case";
    if (off.find('i') != std::string::npos) return w + ", with case as written";
    return w;
  }
  if (n.kind == "flag") return flagWords(n.flags);
  if (n.kind == "anchor") {
    if (n.lit == "^" || n.lit == "\\A") return "the start of the event";
    // escape stores its anchors with the backslash, while "^" and "$" are stored bare, so both
    // spellings are compared. Once these and \b are ruled out, \B is left.
    if (n.lit == "$" || n.lit == "\\z") return "the end of the event";
    if (n.lit == "\\b") return "a word boundary";
    return "a place that is not a word boundary";
  }
  if (n.kind == "literal") return literalWords(n.lit);
  if (n.kind == "repeat") return repeatWords(n);
  return charWords(n).one;
}

// Describes one top-level piece. Its text keeps the quantifier.
Part partOf(std::string_view re, const node& n) {
  Part p{.Text = std::string(re.substr(n.start, n.end - n.start)), .Words = words(n), .Kind = n.kind};
  const node* g = &n;
  // Looks through a repeat so that the part has the kind and field of what is repeated:
  // "(?<n>\d)+" is a group with field n. One step is enough, as a repeat is not nested directly in
  // another.
  if (n.kind == "repeat") {
    p.Kind = n.kids[0].kind;
    g = &n.kids[0];
  }
  if (g->kind == "group") p.Field = g->name;
  return p;
}

}  // namespace

// Puts text in double quotes and escapes what would not show, so the result has no raw control
// characters and no broken UTF-8. The continue in the switch goes on with the next character of
// the loop, since i has already moved.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s.substr(i), &w);
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The width tells a byte that cannot be decoded from a real U+FFFD in the text, which takes
    // three bytes. Only the former is written as \x with its own value, 0xFF becoming \xff.
    if (r == base::kRuneError && w <= 1 && b >= 0x80) {
      out += "\\x" + Hex(b, 2);
      i += 1;
      continue;
    }
    i += w;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Catches the control characters without a short form above: a zero byte becomes \x00.
    if (r < 0x20 || r == 0x7F) {
      out += "\\x" + Hex(r, 2);
    } else if (base::IsPrint(r)) {
      base::AppendRune(out, r);
    } else if (r >= 0x10000) {
      out += "\\U" + Hex(r, 8);
    } else {
      out += "\\u" + Hex(r, 4);
    }
  }
  return out + "\"";
}

std::unique_ptr<node> parseRegex(std::string_view regex) {
  rxParser p{.re = regex};
  auto root = std::make_unique<node>();
  // alt also returns true when it stops at a ")" that nothing opened, so the whole text must have
  // been read as well: "a)" gives null.
  if (!p.alt(root.get()) || p.pos != regex.size()) return nullptr;
  return root;
}

// Fills the tokens for the whole regex and the parts for its top level. An empty regex parses to
// an empty seq and gives neither tokens nor parts.
Explanation Explain(std::string_view regex) {
  Explanation e{.Regex = std::string(regex)};
  auto root = parseRegex(regex);
  if (!root) {
    // The text is still returned in full, so a caller can show it even when it cannot be
    // explained.
    e.Tokens = {Token{std::string(regex), "literal", ""}};
    e.Parts = {Part{std::string(regex), std::string(kUnreadable), "literal", ""}};
    return e;
  }
  emitTokens(regex, *root, "", &e.Tokens);
  // Each item of the top-level sequence becomes a part. A single item or an alternation is one
  // part, so "a|b" is not split at the bar.
  if (root->kind == "seq") {
    for (const auto& k : root->kids) e.Parts.push_back(partOf(regex, k));
  } else {
    e.Parts.push_back(partOf(regex, *root));
  }
  return e;
}

}  // namespace orvanel::extract
