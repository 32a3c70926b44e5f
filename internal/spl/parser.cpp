// The parser frame: entry points, the macro pass and size check, errors,
// the pipeline grammar, command dispatch and the option readers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/spl/commands_internal.h"
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

// ---- small helpers ----

void RaiseParseError(int64_t pos, std::string msg) { throw ParseFailure{pos, std::move(msg)}; }

std::string Q(std::string_view s) { return base::Quote(s); }

// Accepts an optional sign and then at least one digit, with nothing before or after. On failure
// *out is left untouched, so a caller must look at the result before reading it.
bool ParseInt64(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  // The bound is on the magnitude: 2^63 for a negative number and 2^63 - 1 otherwise, so
  // -9223372036854775808 is accepted and +9223372036854775808 is refused.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Eighteen digits always fit; only longer numbers are checked digit by digit.
  const bool short_number = s.size() - i <= 18;
  for (; i < s.size(); i++) {
    // The subtraction is unsigned, so a byte below '0' wraps to a huge value and the single test d
    // > 9 refuses bytes on both sides of the digits.
    const uint64_t d = static_cast<uint64_t>(static_cast<unsigned char>(s[i])) - '0';
    if (d > 9) return false;
    // Tests v * 10 + d > limit without computing it, since that could overflow. With v =
    // 922337203685477580 and the positive limit, d = 7 gives (limit - 7) / 10 = v and passes,
    // while d = 8 gives one less than v and fails.
    if (!short_number && v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string Lower(std::string_view s) {
  if (IsASCIILower(s)) return std::string(s);
  return base::ToLower(s);
}

bool LowerIs(std::string_view s, std::string_view lower) {
  if (s.size() == lower.size()) {
    size_t i = 0;
    for (; i < s.size(); i++) {
      unsigned char c = s[i];
      if (c >= 0x80) break;
      if (c >= 'A' && c <= 'Z') c += 32;
      // An ASCII mismatch settles the answer unless a byte from here on is outside ASCII; then the
      // whole text is lowered and compared.
      if (c != static_cast<unsigned char>(lower[i])) return HasHighByte(s.substr(i)) && Lower(s) == lower;
    }
    if (i == s.size()) return true;
  }
  // Outside ASCII a text may lower to one of another length.
  return HasHighByte(s) && Lower(s) == lower;
}

// The view returned points into *buf, so it holds only while the caller keeps that string alive
// and unchanged.
std::string_view LowerSlow(std::string_view s, std::string* buf) {
  *buf = base::ToLower(s);
  return *buf;
}

bool EqualFoldSlow(std::string_view a, std::string_view b) {
  // Unequal lengths can fold equal only outside ASCII.
  if (a.size() != b.size()) return (HasHighByte(a) || HasHighByte(b)) && base::EqualFold(a, b);
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    // One byte outside ASCII hands over the whole pair, not just the rest, to the Unicode
    // comparison.
    if ((x | y) >= 0x80) return base::EqualFold(a, b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) {
      // A later non-ASCII byte sends the pair to the Unicode folding.
      return (HasHighByte(a.substr(i)) || HasHighByte(b.substr(i))) && base::EqualFold(a, b);
    }
  }
  return true;
}

// ---- errors ----

std::string ParseError::Error() const {
  if (!Src.empty()) {
    // Pos is a byte offset, and clamping keeps the caret within one place past the end of Src. Pos
    // 4 prints as column 5 with four spaces before the caret, to which the two-space indent is
    // added.
    int64_t p = std::clamp<int64_t>(Pos, 0, static_cast<int64_t>(Src.size()));
    int64_t col = p + 1;
    return fmt::format("parse error at column {}: {}\n  {}\n  {}^", col, Msg, Src,
                       std::string(static_cast<size_t>(col - 1), ' '));
  }
  // Without a source text there is nothing to point into; a negative Pos then means that the error
  // concerns the search as a whole, as the size check in Expand uses it.
  if (Pos < 0) return "parse error: " + Msg;
  return fmt::format("parse error at {}: {}", Pos, Msg);
}

base::Error MakeParseError(ParseError pe) {
  // The text is made before pe is moved into the attachment below, which callers read back with
  // base::As to get Pos and Msg.
  std::string text = pe.Error();
  base::Error err(kErrParse, std::move(text));
  err.Attach(std::make_shared<ParseError>(std::move(pe)));
  return err;
}

const std::string& NestingMessage() {
  static const std::string m = fmt::format("the search nests more than {} levels", kMaxDepth);
  return m;
}

const std::string& NestingText() {
  static const std::string t = "<" + NestingMessage() + ">";
  return t;
}

// ---- process-wide settings ----

namespace {

// Readers load their own shared_ptr, so an expander replaced during a call to it lives until that
// call is done.
std::atomic<std::shared_ptr<const MacroExpander>>& ExpanderSlot() {
  static std::atomic<std::shared_ptr<const MacroExpander>> slot;
  return slot;
}

std::atomic<int64_t>& MaxBytesSlot() {
  static std::atomic<int64_t> n{kDefaultMaxQueryBytes};
  return n;
}

}  // namespace

void SetMacroExpander(MacroExpander expander) {
  // An empty function clears the slot; Expand then leaves text with backquotes as it is.
  if (!expander) {
    ExpanderSlot().store(nullptr);
    return;
  }
  ExpanderSlot().store(std::make_shared<const MacroExpander>(std::move(expander)));
}

void SetMaxQueryBytes(int64_t n) { MaxBytesSlot().store(n <= 0 ? kDefaultMaxQueryBytes : n); }

int64_t MaxQueryBytes() {
  int64_t n = MaxBytesSlot().load();
  return n <= 0 ? kDefaultMaxQueryBytes : n;
}

// ---- entry points ----

base::Result<std::string> Expand(std::string_view text) {
  std::string out(text);
  if (text.find('`') != std::string_view::npos) {
    if (auto expander = ExpanderSlot().load()) {
      auto r = (*expander)(text);
      if (!r) {
        // The wrapped error is built first because the original is moved into the MacroError a few
        // lines down.
        base::Error err = r.error().Wrapped("macros");
        err.Add(kErrMacro);
        auto me = std::make_shared<MacroError>();
        me->Err = std::move(r.error());
        err.Attach(std::move(me));
        return std::unexpected(std::move(err));
      }
      out = std::move(*r);
    }
  }
  const int64_t limit = MaxQueryBytes();
  // The limit applies to the text after expansion, so a short search whose macros grow too large
  // is refused before it is parsed.
  if (static_cast<int64_t>(out.size()) > limit) {
    ParseError pe;
    pe.Pos = -1;
    pe.Msg = fmt::format(
        "the search is {} bytes long after its macros are expanded, more than the {} a search may "
        "be",
        out.size(), limit);
    return std::unexpected(MakeParseError(std::move(pe)));
  }
  return out;
}

// Failures thrown anywhere in the descent become an error value here. Src takes its own copy of
// the text, since text expanded by Parse dies when that call returns.
base::Result<Pipeline> ParseExpanded(std::string_view text) {
  try {
    Parser p(text, 0);
    return p.ParsePipeline(false);
  } catch (ParseFailure& f) {
    ParseError pe;
    pe.Pos = f.pos;
    pe.Msg = std::move(f.msg);
    pe.Src = std::string(text);
    return std::unexpected(MakeParseError(std::move(pe)));
  }
}

base::Result<Pipeline> Parse(std::string_view text) {
  // Without macros the text is parsed where it is.
  if (text.find('`') == std::string_view::npos && static_cast<int64_t>(text.size()) <= MaxQueryBytes()) {
    return ParseExpanded(text);
  }
  // Text over the limit comes here even without a macro, so that Expand makes the size error.
  auto expanded = Expand(text);
  if (!expanded) return std::unexpected(std::move(expanded).error());
  return ParseExpanded(*expanded);
}

// ---- the frame ----

Token Parser::Expect(Kind k, Mode m) {
  Token t = Next(m);
  if (t.Kind != k) Failf(t.Pos, "expected {}, found {}", KindString(k), t.String());
  return t;
}

void Parser::Enter(int64_t pos) {
  depth_++;
  if (depth_ > kMaxDepth) {
    // Level's destructor does not run when its constructor throws, so the count is taken back here
    // before failing.
    depth_--;
    Fail(pos, NestingMessage());
  }
}

Pipeline Parser::ParsePipeline(bool in_brackets) {
  // Held as an optional so that the level, when there is one, lasts to the end of the function and
  // covers every command inside the brackets.
  std::optional<Level> level;
  if (in_brackets) level.emplace(*this, Peek().Pos);
  Pipeline p;
  if (!in_brackets) {
    // One command per '|' at most: no growing of the list on the way.
    const std::string_view src = Source();
    // Pipes within quotes or sub-searches are counted too, so this is an upper bound: a | b | c
    // reserves room for three commands.
    size_t pipes = 0;
    for (size_t i = src.find('|'); i != std::string_view::npos; i = src.find('|', i + 1)) pipes++;
    p.Commands.reserve(1 + pipes);
  }
  {
    const Token& first = Peek();
    // Text that starts with '|' has no implied search, and its first command is read by the loop
    // below. Otherwise the leading terms are a search command, whether or not the word "search" is
    // written.
    if (first.Kind != Kind::Pipe) {
      if (first.Kind == Kind::End || (in_brackets && first.Kind == Kind::RBracket)) {
        Fail(first.Pos, "empty search");
      }
      if (first.Kind == Kind::Word && EqualFoldASCII(first.Text, "search")) Next();
      p.Commands.push_back(Named(first.Pos, [&] { return SearchCommand(in_brackets); }));
    }
  }
  while (Peek().Kind == Kind::Pipe) {
    Next();
    p.Commands.push_back(ParseCommand(in_brackets));
  }
  if (in_brackets) {
    // A command parser may stop before its end; whatever it left is refused here, or just below at
    // the top level.
    Expect(Kind::RBracket, Mode::WordMode);
  } else if (const Token& t = Peek(); t.Kind != Kind::End) {
    Failf(t.Pos, "unexpected {}", t.String());
  }
  return p;
}

namespace {

// Commands whose parsers are not written yet fall through to GenericCmd,
// which the planner refuses. The first byte picks the one or few candidates.
// Compares with a literal of known length, which the compiler does in place.
template <size_t N>
bool SameText(std::string_view w, const char (&name)[N]) {
  // N counts the literal's closing null, so "bin" has N = 4 and compares three bytes. The size is
  // tested first so that memcmp stays within w.
  return w.size() == N - 1 && std::memcmp(w.data(), name, N - 1) == 0;
}

// Matches lower-case names only and returns null for the rest; ParseCommand tries again with the
// lowered word.
Parser::CommandParser FindCommandParser(std::string_view w) {
  if (w.empty()) return nullptr;
  using P = Parser;
  switch (w[0]) {
    case 'b':
      if (SameText(w, "bin") || SameText(w, "bucket")) return &P::BinCmdP;
      break;
    case 'c':
      if (SameText(w, "chart")) return &P::ChartCmdP;
      break;
    case 'd':
      if (SameText(w, "dedup")) return &P::DedupCmdP;
      break;
    case 'e':
      if (SameText(w, "eval")) return &P::EvalCmdP;
      if (SameText(w, "eventstats")) return &P::EventstatsCmdP;
      break;
    case 'f':
      if (SameText(w, "fields")) return &P::FieldsCmdP;
      if (SameText(w, "fillnull")) return &P::FillnullCmdP;
      break;
    case 'h':
      if (SameText(w, "head")) return &P::HeadCmdP;
      break;
    case 'm':
      if (SameText(w, "mvexpand")) return &P::MvexpandCmdP;
      break;
    case 'r':
      if (SameText(w, "rename")) return &P::RenameCmdP;
      if (SameText(w, "rare")) return &P::RareCmdP;
      if (SameText(w, "rex")) return &P::RexCmdP;
      break;
    case 's':
      if (SameText(w, "search")) return &P::SearchCmdP;
      if (SameText(w, "sort")) return &P::SortCmdP;
      if (SameText(w, "stats")) return &P::StatsCmdP;
      if (SameText(w, "streamstats")) return &P::StreamstatsCmdP;
      if (SameText(w, "spath")) return &P::SpathCmdP;
      break;
    case 't':
      if (SameText(w, "table")) return &P::TableCmdP;
      if (SameText(w, "top")) return &P::TopCmdP;
      if (SameText(w, "timechart")) return &P::TimechartCmdP;
      break;
    case 'w':
      if (SameText(w, "where")) return &P::WhereCmdP;
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace

// The name is looked up as written, then lowered, then among the extension parsers, and only then
// kept as a GenericCmd. The closing '|' or bracket is left for ParsePipeline.
CommandPtr Parser::ParseCommand(bool in_brackets) {
  Token word = Next();
  if (word.Kind != Kind::Word) {
    Failf(word.Pos, "expected a command name after '|', found {}", word.String());
  }
  // A word found as written is in lower case already; the rest are lowered.
  CommandParser parse = FindCommandParser(word.Text);
  // lw may point into this string, so it is declared outside the block that fills it.
  std::string lowered;
  std::string_view lw = word.Text;
  if (parse == nullptr) {
    lw = LowerView(word.Text, &lowered);
    if (lw != word.Text) parse = FindCommandParser(lw);
  }
  if (parse != nullptr) {
    return Named(word.Pos, [&] { return (this->*parse)(in_brackets, word); });
  }
  if (ExtParser ext = FindExtParser(lw)) {
    return Named(word.Pos, [&] { return ext(*this, in_brackets, word); });
  }

  auto g = New<GenericCmd>();
  g->Cmd = lw;
  while (!PeekAtEnd(in_brackets)) {
    Token t = Next();
    // Strings are quoted again so that an argument "a b" stays distinct from two words.
    g->Args.push_back(t.Kind == Kind::String ? Q(t.Text) : std::string(t.Text));
  }
  return g;
}

// ---- option readers ----

std::optional<Parser::Option> Parser::ReadOption() {
  // Nothing has been consumed when this returns nullopt, so the caller can read the same word as
  // something else. Once the "=" is seen, a missing value is an error.
  if (!WordThenEquals()) return std::nullopt;
  Token name = Next();
  Next();  // the "="
  Token v = Next();
  if (v.Kind != Kind::Word && v.Kind != Kind::String) {
    Failf(v.Pos, "expected a value for option {}, found {}", name.Text, v.String());
  }
  // A name that has to be lowered is handed to the lexer to keep, because the Option holds only
  // views and the lowered string is a temporary.
  return Option{IsASCIILower(name.Text) ? name.Text : lex_.Keep(Lower(name.Text)), v.Text,
                name.Pos};
}

bool Parser::OptionAhead() { return WordThenEquals(); }

int64_t Parser::IntOption(std::string_view name, std::string_view value, int64_t pos) {
  int64_t v;
  if (!ParseInt64(value, &v)) Failf(pos, "option {} needs a whole number, got {}", name, Q(value));
  return v;
}

bool Parser::ParseBool(std::string_view v) {
  // Text with high bytes skips this shortcut because lowering can change its length.
  if (v.size() > 4 && !HasHighByte(v)) return false;  // longer than every true word
  // Anything that is not a true word counts as false, including an empty or misspelled value; no
  // error is raised.
  return v == "1" || LowerIs(v, "t") || LowerIs(v, "y") || LowerIs(v, "yes") || LowerIs(v, "true");
}

std::vector<std::string> Parser::FieldList(bool in_brackets, std::string_view where) {
  std::vector<std::string> out;
  out.reserve(kFewItems);
  while (!PeekAtEnd(in_brackets)) {
    Token t = Next();
    // Commas are optional separators, so "a, b", "a b" and "a,,b" give the same list. Order and
    // duplicates are kept.
    if (t.Kind == Kind::Comma) continue;
    if (t.Kind != Kind::Word && t.Kind != Kind::String) {
      Failf(t.Pos, "unexpected {} in field list", t.String());
    }
    out.emplace_back(FieldText(t, where));
  }
  return out;
}

ExprPtr Parser::OptionExpr(std::string_view cmd, std::string_view opt, std::string_view value,
                           int64_t pos) {
  // The inner parser starts at the current depth, so an expression inside an option value counts
  // toward the same nesting limit.
  Parser sub(value, depth_);
  try {
    if (value.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
      sub.Fail(0, "needs an expression");
    }
    ExprPtr e = sub.ParseExpr();
    if (const Token& t = sub.Peek(Mode::ExprMode); t.Kind != Kind::End) {
      sub.Failf(t.Pos, "unexpected {} after the expression", t.String());
    }
    // The expression may outlive sub: its nodes keep their arena until the last of them is
    // released.
    return e;
  } catch (ParseFailure& f) {
    // Positions inside value do not match the outer text, so the inner one is dropped and the
    // error points at pos, with the command and option named before the message.
    Failf(pos, "{} {}: {}", cmd, opt, f.msg);
  }
}

// ---- commands the dispatcher reads itself ----

CommandPtr Parser::SearchCmdP(bool in, const Token&) { return SearchCommand(in); }

CommandPtr Parser::WhereCmdP(bool, const Token&) {
  auto c = New<WhereCmd>();
  // ParseExpr stops at the first token it cannot use; if that does not end the command,
  // ParsePipeline reports it.
  c->Expr = ParseExpr();
  return c;
}

CommandPtr Parser::EvalCmdP(bool in, const Token&) { return EvalCommand(in); }

CommandPtr Parser::TableCmdP(bool in, const Token&) {
  auto c = New<TableCmd>();
  c->Fields = FieldList(in, "table");
  return c;
}

}  // namespace orvanel::spl
