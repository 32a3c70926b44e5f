// The recursive-descent parser shared by the command parsers of this package.
// A parse error is thrown as ParseFailure where it is found and caught once, at
// ParseExpanded (and where optionExpr rewords it); nothing else is caught.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "internal/spl/ast.h"
#include "internal/spl/lexer.h"
#include "internal/spl/parse.h"

namespace orvanel::spl {

struct ParseFailure {
  int64_t pos;
  std::string msg;
};

[[noreturn]] void RaiseParseError(int64_t pos, std::string msg);

// Go's %q of a text.
std::string Q(std::string_view s);
// Whether s is a signed decimal whole number within 64 bits; sets *out.
bool ParseInt64(std::string_view s, int64_t* out);
namespace ascii {

// Words are short: a text of 4 to 8 bytes is read as two overlapping loads
// of 4 or 8, a longer one 8 bytes at a time, with the last load overlapping.
// Bad(w) has the high bit of a byte set when that byte is at or above 0x80
// or, with upper set, in 'A'..'Z' (adding 0x3f sets the high bit of a byte
// from 'A' up, 0x25 from '[' up; a carry comes only from a high byte).
template <typename W>
inline W Bad(W w, bool upper) {
  constexpr W kOnes = static_cast<W>(~W{0}) / 0xff;
  W b = w;
  if (upper) b |= (w + kOnes * 0x3f) & ~(w + kOnes * 0x25);
  return b & (kOnes * 0x80);
}

template <typename W>
inline W Load(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof(W));
  return w;
}

inline bool AnyBad(std::string_view s, bool upper) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (Bad(Load<uint64_t>(p + i), upper) != 0) return true;
    }
    return Bad(Load<uint64_t>(p + n - 8), upper) != 0;
  }
  if (n >= 4) return (Bad(Load<uint32_t>(p), upper) | Bad(Load<uint32_t>(p + n - 4), upper)) != 0;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = p[i];
    if (c >= 0x80 || (upper && c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

}  // namespace ascii

// Whether s is ASCII without an upper-case letter.
inline bool IsASCIILower(std::string_view s) { return !ascii::AnyBad(s, true); }
// Whether a byte of s is at or above 0x80.
inline bool HasHighByte(std::string_view s) { return ascii::AnyBad(s, false); }

std::string Lower(std::string_view s);
std::string_view LowerSlow(std::string_view s, std::string* buf);
// s in lower case: s itself when it is written so (most words are), else the
// lowered text, kept in *buf.
inline std::string_view LowerView(std::string_view s, std::string* buf) {
  return IsASCIILower(s) ? s : LowerSlow(s, buf);
}
bool EqualFoldSlow(std::string_view a, std::string_view b);
// Whether Lower(s) == lower (an ASCII lower-case word), without making it.
bool LowerIs(std::string_view s, std::string_view lower);
// Most words are compared with a keyword they are not, and their first
// bytes already differ; most of the rest are the keyword (AND, OR, BY, AS)
// in ASCII: those answers are given here, the rest out of line.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty()) {
    unsigned char x = a[0], y = b[0];
    if ((x | y) < 0x80) {
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
      if (x != y) return false;
    }
  }
  if (a.size() != b.size() || a.size() > 4) return EqualFoldSlow(a, b);
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if ((x | y) >= 0x80) return EqualFoldSlow(a, b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return EqualFoldSlow(a, b);
  }
  return true;
}

// Fills an empty string: appending takes the short path, where assigning
// goes through the general replace.
inline void SetText(std::string& to, std::string_view text) { to.append(text); }

// Memory for the nodes one parse makes. Nodes stay std::shared_ptr (made with
// allocate_shared), so whoever keeps a subtree keeps it as before; the blocks
// are freed when the last node made in them is gone. While the parse runs the
// shared count carries a large bias for the parser's hold and makes are
// counted in a plain field, so a node costs one atomic step, when it is freed.
// The arena sits at the start of its first block, which is sized from the
// text (a parse takes some six bytes of nodes per byte of text), so most
// parses make one allocation for all their nodes.
class NodeArena {
 public:
  static constexpr size_t kAlign = alignof(std::max_align_t);

  static NodeArena* Create(size_t text_size);
  // On the parsing thread only. Every node is aligned as max_align_t: sizes
  // round up to it, so the next free byte stays aligned.
  void* Allocate(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<size_t>(end_ - next_) < size) [[unlikely]] return AllocateSlow(size);
    void* p = next_;
    next_ += size;
    made_++;
    return p;
  }
  // One node's memory given back; any thread.
  void Release() {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  // The parser is done: its hold becomes the count of the nodes it made.
  void EndParse() {
    const int64_t change = made_ - kParseHold;
    if (live_.fetch_add(change, std::memory_order_acq_rel) + change == 0) Destroy();
  }

  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

 private:
  static constexpr int64_t kParseHold = int64_t{1} << 62;
  struct Block {
    Block* prev;
  };
  NodeArena() = default;
  ~NodeArena();
  void* AllocateSlow(size_t size);
  void Destroy();

  std::atomic<int64_t> live_{kParseHold};
  int64_t made_ = 0;  // parsing thread only
  Block* last_ = nullptr;  // blocks after the first
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t block_size_ = 0;
};

template <typename T>
struct NodeAllocator {
  using value_type = T;
  explicit NodeAllocator(NodeArena* a) : arena(a) {}
  template <typename U>
  NodeAllocator(const NodeAllocator<U>& o) : arena(o.arena) {}  // NOLINT: rebinding
  static_assert(alignof(T) <= NodeArena::kAlign);
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T))); }
  void deallocate(T*, size_t) { arena->Release(); }
  template <typename U>
  bool operator==(const NodeAllocator<U>& o) const {
    return arena == o.arena;
  }
  NodeArena* arena;
};

// Lists of fields, terms, arguments and aggregations are mostly this short:
// room for them is made once rather than grown item by item.
inline constexpr size_t kFewItems = 4;

class Parser {
 public:
  Parser(std::string_view src, int depth) : lex_(src), depth_(depth) {}
  ~Parser() {
    if (arena_ != nullptr) arena_->EndParse();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A node of this parse, from its arena.
  template <typename T, typename... A>
  std::shared_ptr<T> New(A&&... args) {
    if (arena_ == nullptr) arena_ = NodeArena::Create(lex_.src().size());
    return std::allocate_shared<T>(NodeAllocator<T>(arena_), std::forward<A>(args)...);
  }

  // ---- frame ----
  Pipeline ParsePipeline(bool in_brackets);
  CommandPtr ParseCommand(bool in_brackets);

  [[noreturn]] void Fail(int64_t pos, std::string msg) { RaiseParseError(pos, std::move(msg)); }
  template <typename... A>
  [[noreturn]] void Failf(int64_t pos, fmt::format_string<A...> f, A&&... args) {
    RaiseParseError(pos, fmt::format(f, std::forward<A>(args)...));
  }

  const Token& Peek(Mode m = Mode::WordMode) { return lex_.Peek(m); }
  // Whether a word followed by "=" comes next, read without consuming.
  bool WordThenEquals() {
    const Token& t = Peek();
    return t.Kind == Kind::Word && lex_.EqualsFollowsPeek();
  }
  Token Next(Mode m = Mode::WordMode) { return lex_.Next(m); }
  Token Expect(Kind k, Mode m);
  // Whether a token of kind k ends the current command.
  static bool AtEnd(Kind k, bool in_brackets) {
    return k == Kind::End || k == Kind::Pipe || (in_brackets && k == Kind::RBracket);
  }
  bool PeekAtEnd(bool in_brackets) { return AtEnd(Peek().Kind, in_brackets); }
  // The offset just after the last token read: where "the end of the command"
  // failures point.
  int64_t EndPos() const { return static_cast<int64_t>(lex_.last_end()); }
  // The whole text being parsed.
  std::string_view Source() const { return lex_.src(); }

  struct Mark {
    size_t pos, last_end;
  };
  Mark Save() const { return {lex_.Save(), lex_.last_end()}; }
  void Restore(Mark m) {
    lex_.Restore(m.pos);
    lex_.set_last_end(m.last_end);
  }

  // Nesting: one level per bracketed sub-pipeline, NOT, group, unary sign,
  // call with arguments and parenthesised expression.
  void Enter(int64_t pos);
  void Leave() { depth_--; }
  class Level {
   public:
    Level(Parser& p, int64_t pos) : p_(p) { p_.Enter(pos); }
    ~Level() { p_.Leave(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Parser& p_;
  };

  // ---- option readers ----
  struct Option {
    // Lower case; the text itself when it is written so (most are), else
    // the lexer's copy: valid while the parser lives.
    std::string_view name;
    // Where the value lies in the text or the lexer's copy: valid while the
    // parser lives.
    std::string_view value;
    int64_t pos = 0;  // the name's position
  };
  std::optional<Option> ReadOption();
  bool OptionAhead();
  int64_t IntOption(std::string_view name, std::string_view value, int64_t pos);
  static bool ParseBool(std::string_view v);
  // The fields named up to the end of the command; `where` names the
  // command or clause in the refusal of an empty name.
  std::vector<std::string> FieldList(bool in_brackets, std::string_view where);
  // A field name as read. An empty one ("", or a sign with nothing after it)
  // can name no column or path, so it is refused here rather than compiled.
  std::string FieldName(Token&& t, std::string_view where) {
    return std::string(FieldText(t, where));
  }
  // The same, as a view of the token's text.
  std::string_view FieldText(const Token& t, std::string_view where) {
    NonEmptyField(t.Text, t.Pos, where);
    return t.Text;
  }
  void NonEmptyField(std::string_view name, int64_t pos, std::string_view where) {
    if (name.empty()) Failf(pos, "{} needs a field name, not an empty one", where);
  }
  // A field name a command keeps from an option value or a form of its
  // own, as it stands once the command is read (a later option may replace
  // an earlier one): an empty one makes Named refuse the command.
  void KeptName(std::string_view name) { empty_name_ = empty_name_ || name.empty(); }
  // The one rule every command's field arguments pass: the command parse
  // reads, or the refusal of an empty field name it kept, at pos (the
  // command word). A command inside it answers for its own names.
  template <typename F>
  CommandPtr Named(int64_t pos, F&& parse) {
    const bool outer = empty_name_;
    empty_name_ = false;
    CommandPtr c = parse();
    if (empty_name_) Failf(pos, "{} needs a field name, not an empty one", c->Name());
    empty_name_ = outer;
    return c;
  }
  ExprPtr OptionExpr(std::string_view cmd, std::string_view opt, std::string_view value,
                     int64_t pos);

  // ---- search terms ----
  std::shared_ptr<const SearchCmd> SearchCommand(bool in_brackets);
  SearchExprPtr SearchExpression(SearchCmd* lift = nullptr);

  // ---- eval expressions ----
  ExprPtr ParseExpr();  // the OR level
  // Binary operator levels, loose to tight.
  static constexpr int kOrLevel = 1, kAndLevel = 2, kCmpLevel = 3, kConcatLevel = 4,
                       kAddLevel = 5, kMulLevel = 6;
  std::shared_ptr<const EvalCmd> EvalCommand(bool in_brackets);

  // ---- aggregations ----
  // Reads one aggregation into a (a fresh Agg), in place.
  void AggTerm(Agg& a);
  // Options by name, a later one replacing an earlier; a command has few, so
  // they sit in place rather than in a tree.
  class Options {
   public:
    void Set(Option o) {
      for (Option& e : list_) {
        if (e.name == o.name) {
          e = std::move(o);
          return;
        }
      }
      list_.push_back(std::move(o));
    }
    const Option* Find(std::string_view name) const {
      for (const Option& e : list_) {
        if (e.name == name) return &e;
      }
      return nullptr;
    }
    bool contains(std::string_view name) const { return Find(name) != nullptr; }

   private:
    absl::InlinedVector<Option, 2> list_;
  };
  struct AggList {
    std::vector<Agg> aggs;
    std::vector<std::string> by;
    Options options;
  };
  AggList Aggs(bool in_brackets, std::initializer_list<std::string_view> allowed);

  // ---- command parsers; each reads to the end of its command ----
  using CommandParser = CommandPtr (Parser::*)(bool in_brackets, const Token& word);
  CommandPtr SearchCmdP(bool in, const Token& w);
  CommandPtr WhereCmdP(bool in, const Token& w);
  CommandPtr EvalCmdP(bool in, const Token& w);
  CommandPtr TableCmdP(bool in, const Token& w);
  CommandPtr FieldsCmdP(bool in, const Token& w);
  CommandPtr RenameCmdP(bool in, const Token& w);
  CommandPtr SortCmdP(bool in, const Token& w);
  CommandPtr HeadCmdP(bool in, const Token& w);
  CommandPtr DedupCmdP(bool in, const Token& w);
  CommandPtr TopCmdP(bool in, const Token& w);
  CommandPtr RareCmdP(bool in, const Token& w);
  CommandPtr StatsCmdP(bool in, const Token& w);
  CommandPtr EventstatsCmdP(bool in, const Token& w);
  CommandPtr StreamstatsCmdP(bool in, const Token& w);
  CommandPtr TimechartCmdP(bool in, const Token& w);
  CommandPtr ChartCmdP(bool in, const Token& w);
  CommandPtr BinCmdP(bool in, const Token& w);
  CommandPtr RexCmdP(bool in, const Token& w);
  CommandPtr FillnullCmdP(bool in, const Token& w);
  CommandPtr SpathCmdP(bool in, const Token& w);
  CommandPtr MvexpandCmdP(bool in, const Token& w);

  std::vector<SortKey> SortKeys(bool in_brackets, SortCmd* sort);

  int depth() const { return depth_; }

 private:
  // Expression grammar levels.
  ExprPtr BinaryE(int lowest);
  ExprPtr UnaryE();
  ExprPtr PrimaryE();

  // Search grammar levels.
  SearchExprPtr OrGroup();
  SearchExprPtr UnaryTerm();
  SearchExprPtr PrimaryTerm();
  SearchExprPtr InList(std::string_view field);

  std::string RenameName(std::string_view what);
  std::pair<int64_t, bool> SeriesLimit(std::string_view cmd, std::string_view value, int64_t pos);
  std::shared_ptr<const ChartWhere> ChartWhereClause();

  Lexer lex_;
  int depth_;
  NodeArena* arena_ = nullptr;  // made at the first node
  bool empty_name_ = false;      // the command being read kept an empty name
};

}  // namespace orvanel::spl
