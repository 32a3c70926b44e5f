// Field and row commands: fields, rename, sort, head, dedup, top and rare.
// (where and table are read by the dispatcher.)
#include "internal/spl/parser_internal.h"
#include "internal/spl/wildcard.h"

namespace orvanel::spl {

namespace {

// Parsers for the commands that choose, rename, order or limit fields and rows. Each drains its
// arguments token by token until PeekAtEnd and fills one command object, with Fail and Failf
// leaving at the first error. SortKeys is shared by sort and by the sortby clause of dedup, and
// TopOrRare by top and rare. Keywords such as AS, BY and sortby count only as bare words, so the
// quoted form can still name a field. Positions needed after a further Next are copied first,
// since Peek hands out a reference.
bool IsWordFold(const Token& t, std::string_view w) {
  return t.Kind == Kind::Word && EqualFoldASCII(t.Text, w);
}
bool IsName(const Token& t) { return t.Kind == Kind::Word || t.Kind == Kind::String; }

}  // namespace

CommandPtr Parser::FieldsCmdP(bool in, const Token&) {
  auto c = New<FieldsCmd>();
  const Token& first = Peek();
  const int64_t first_pos = first.Pos;
  // The sign may stand alone or be joined to the first name. In "- a b" the token is just the sign
  // and FieldList reads both names; in "-a b" the rest of the token, "a", becomes the first field
  // and FieldList adds "b". Either way the sign applies to the whole list.
  if (first.Kind == Kind::Word && (first.Text[0] == '+' || first.Text[0] == '-')) {
    c->Remove = first.Text[0] == '-';
    Token t = Next();
    if (t.Text.size() > 1) c->Fields.emplace_back(t.Text.substr(1));
  }
  std::vector<std::string> rest = FieldList(in, "fields");
  if (c->Fields.empty()) {
    c->Fields = std::move(rest);
  } else {
    c->Fields.insert(c->Fields.end(), std::make_move_iterator(rest.begin()),
                     std::make_move_iterator(rest.end()));
  }
  // Checked after both sources are merged, so a lone "-" with nothing behind it also ends up here.
  if (c->Fields.empty()) Fail(first_pos, "fields needs at least one field");
  return c;
}

// Reads one name that may hold parentheses, such as avg(bytes), which the lexer splits into
// several tokens. Adjacent pieces are found by comparing offsets, and the result is cut from the
// source text, so spacing inside the parentheses is kept. For "avg(bytes) AS x" the word ends at
// 3, "(" starts at 3, and the group ends at 10; AS starts at 11, so the name stops at 10. A quoted
// name skips all this.
std::string Parser::RenameName(std::string_view what) {
  Token t = Next();
  if (t.Kind == Kind::String) return FieldName(std::move(t), "rename");
  if (t.Kind != Kind::Word) Failf(t.Pos, "expected {}, found {}", what, t.String());
  const size_t start = static_cast<size_t>(t.Pos);
  size_t end = lex_.last_end();
  auto so_far = [&] { return lex_.src().substr(start, lex_.last_end() - start); };
  while (true) {
    const Token& n = Peek();
    // A gap before "(" ends the name.
    if (n.Kind != Kind::LParen || static_cast<size_t>(n.Pos) != end) break;
    int open = 0;
    while (true) {
      const Token& x = Peek();
      if (x.Kind == Kind::End || x.Kind == Kind::Pipe) {
        Failf(x.Pos, "unbalanced parentheses in field name {}", so_far());
      }
      Kind k = x.Kind;
      Next();
      if (k == Kind::LParen) open++;
      // The first token of this loop is the "(" just peeked, so open is at least 1 before any ")"
      // can lower it.
      if (k == Kind::RParen && --open == 0) break;
    }
    end = lex_.last_end();
    // A word touching the ")" belongs to the name too, and the outer loop then looks for another
    // group after it, as in a(b)c(d).
    if (const Token& w = Peek(); w.Kind == Kind::Word && static_cast<size_t>(w.Pos) == end) {
      Next();
      end = lex_.last_end();
    }
  }
  return std::string(lex_.src().substr(start, end - start));
}

CommandPtr Parser::RenameCmdP(bool in, const Token&) {
  auto c = New<RenameCmd>();
  c->Pairs.reserve(kFewItems);
  while (!PeekAtEnd(in)) {
    if (Peek().Kind == Kind::Comma) {
      Next();
      continue;
    }
    std::string from = RenameName("a field name in rename");
    // A quoted "AS" does not separate the names; it fails here.
    if (const Token& as = Peek(); !IsWordFold(as, "AS")) {
      Failf(as.Pos, "expected AS after {} in rename, found {}", from, as.String());
    }
    Next();
    const int64_t to_pos = Peek().Pos;
    std::string to = RenameName("a new field name after AS");
    // Text matched by each * on the left has to land in a * on the right: src_* AS dst_* passes
    // with one each, while src_* AS dst fails. Names without any * pass as zero and zero.
    if (WildcardCount(from) != WildcardCount(to)) {
      Failf(to_pos, "rename wildcard mismatch: {} AS {}; both names need the same number of *",
            Q(from), Q(to));
    }
    c->Pairs.push_back(RenamePair{std::move(from), std::move(to)});
  }
  if (c->Pairs.empty()) Fail(Peek().Pos, "rename needs old AS new");
  return c;
}

// A non-null sort marks the sort command, the one caller for which a leading number is a row
// limit. For sortby the pointer is null and a number is an ordinary field name. The list may come
// back empty; both callers refuse that with their own message.
std::vector<SortKey> Parser::SortKeys(bool in, SortCmd* sort) {
  std::vector<SortKey> keys;
  keys.reserve(kFewItems);
  std::string_view pending;
  bool first = true;
  while (!PeekAtEnd(in)) {
    Token t = Next();
    if (t.Kind == Kind::Comma) continue;
    const bool was_first = first;
    first = false;
    int64_t n;
    // Only the first token other than a comma can be the limit: "5 x" sets Limit to 5 and sorts by
    // x, but in "x 5" the 5 is a second key.
    if (was_first && sort != nullptr && IsName(t) && ParseInt64(t.Text, &n)) {
      sort->Limit = n;
      continue;
    }
    if (t.Kind == Kind::Word) {
      if (t.Text == "+" || t.Text == "-") {
        // A sign standing alone applies to the next key only and is cleared once that key is made,
        // so "- x y" sorts x descending and y ascending.
        pending = t.Text;
        continue;
      }
      // An ASCII word longer than "desc" is none of the order words.
      const bool may_order = t.Text.size() <= 4 || HasHighByte(t.Text);
      // The bare words a, asc, d and desc are never fields; a field with such a name has to be
      // quoted. The ascending words change nothing.
      if (may_order && (LowerIs(t.Text, "a") || LowerIs(t.Text, "asc"))) continue;
      if (may_order && (LowerIs(t.Text, "d") || LowerIs(t.Text, "desc"))) {
        if (keys.empty()) Fail(t.Pos, "desc must follow a field");
        // Applies to every key read so far and to none after it: "x y desc z" makes x and y
        // descending and leaves z ascending.
        for (auto& k : keys) k.Desc = true;
        continue;
      }
    }
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in sort", t.String());
    // The field as a view of the text; the key is made once it is read.
    std::string_view field = t.Text;
    bool desc = false;
    if (t.Kind == Kind::Word && !field.empty() && (field[0] == '-' || field[0] == '+')) {
      desc = field[0] == '-';
      field.remove_prefix(1);
    }
    NonEmptyField(field, t.Pos, sort ? "sort" : "sortby");
    if (t.Kind == Kind::Word && Peek().Kind == Kind::LParen) {
      // The sign is already stripped, so "-num(size)" is recognised and gives the key size,
      // descending. Any other name before "(" becomes a key itself, and the "(" then fails on the
      // next round.
      if (LowerIs(field, "ip") || LowerIs(field, "auto") || LowerIs(field, "num") ||
          LowerIs(field, "str")) {
        Next();
        Token inner = Next();
        if (!IsName(inner)) {
          Failf(inner.Pos, "expected a field inside {}(), found {}", field, inner.String());
        }
        Expect(Kind::RParen, Mode::WordMode);
        field = FieldText(inner, sort ? "sort" : "sortby");
      }
    }
    SortKey& key = keys.emplace_back();
    SetText(key.Field, field);
    key.Desc = desc || pending == "-";
    pending = {};
  }
  return keys;
}

CommandPtr Parser::SortCmdP(bool in, const Token&) {
  auto c = New<SortCmd>();
  c->Keys = SortKeys(in, c.get());
  if (c->Keys.empty()) Fail(EndPos(), "sort needs at least one field");
  return c;
}

CommandPtr Parser::HeadCmdP(bool in, const Token&) {
  auto c = New<HeadCmd>();
  // A negative N means that no count was given; it survives the parser only when an expression is
  // present.
  c->N = -1;
  bool counted = false;
  while (!PeekAtEnd(in)) {
    if (const Token& t = Peek(); t.Kind == Kind::LParen) {
      if (c->Expr) Fail(t.Pos, "head takes a single (expression)");
      Next();
      c->Expr = ParseExpr();
      // The closing ")" has to be read in expression mode, the mode in which ParseExpr has already
      // looked ahead to it.
      Expect(Kind::RParen, Mode::ExprMode);
      continue;
    }
    if (auto o = ReadOption()) {
      if (o->name == "null") {
        c->Null = ParseBool(o->value);
      } else if (o->name == "keeplast") {
        c->KeepLast = ParseBool(o->value);
      } else if (o->name == "limit") {
        // The bare count and limit= share one flag, so any second count is refused, whichever form
        // came first.
        if (counted) Fail(o->pos, "head takes a count or limit=, not both");
        c->N = IntOption(o->name, o->value, o->pos);
        counted = true;
      } else {
        Failf(o->pos, "unknown head option {}", o->name);
      }
      continue;
    }
    Token t = Next();
    int64_t n;
    if (t.Kind != Kind::Word || !ParseInt64(t.Text, &n)) {
      Failf(t.Pos, "head expects a count or a (expression), found {}", t.String());
    }
    if (counted) Fail(t.Pos, "head takes a count or limit=, not both");
    c->N = n;
    counted = true;
  }
  if (counted && c->N < 0) Fail(EndPos(), "head needs a count of zero or more");
  // Plain head becomes ten rows, while head with only an expression keeps -1 and is bounded by the
  // expression alone.
  if (!counted && !c->Expr) c->N = 10;
  return c;
}

CommandPtr Parser::DedupCmdP(bool in, const Token&) {
  auto c = New<DedupCmd>();
  if (const Token& t = Peek(); t.Kind == Kind::Word) {
    int64_t n;
    // A count is recognised only as the very first word: "3 host" keeps Count 3, while in "host 3"
    // the 3 is a field. A quoted number in front is a field as well.
    if (ParseInt64(t.Text, &n)) {
      const int64_t pos = t.Pos;
      Next();
      if (n < 1) Failf(pos, "dedup needs a count of one or more, got {}", n);
      c->Count = n;
    }
  }
  while (!PeekAtEnd(in)) {
    if (IsWordFold(Peek(), "sortby")) {
      Token sb = Next();
      c->SortBy = SortKeys(in, nullptr);
      if (c->SortBy.empty()) Fail(sb.Pos, "sortby needs at least one field");
      // SortKeys has read to the end of the command, so sortby has to be the last clause.
      break;
    }
    if (auto o = ReadOption()) {
      if (o->name == "keepempty") {
        c->KeepEmpty = ParseBool(o->value);
      } else if (o->name == "keepevents") {
        c->KeepEvents = ParseBool(o->value);
      } else if (o->name == "consecutive") {
        c->Consecutive = ParseBool(o->value);
      } else {
        Failf(o->pos, "unknown dedup option {}", o->name);
      }
      continue;
    }
    Token t = Next();
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in dedup", t.String());
    if (c->Fields.empty()) c->Fields.reserve(kFewItems);
    c->Fields.emplace_back(FieldText(t, "dedup"));
  }
  if (c->Fields.empty()) Fail(EndPos(), "dedup needs at least one field");
  return c;
}

namespace {

CommandPtr TopOrRare(Parser& p, bool in, bool rare) {
  auto c = p.New<TopCmd>();
  c->Rare = rare;
  const std::string_view cmd = rare ? "rare" : "top";
  bool seen_first = false;
  while (!p.PeekAtEnd(in)) {
    if (IsWordFold(p.Peek(), "BY")) {
      p.Next();
      c->By = p.FieldList(in, "BY");
      break;
    }
    if (auto o = p.ReadOption()) {
      const std::string_view n = o->name;
      if (n == "limit") {
        c->Limit = p.IntOption(n, o->value, o->pos);
      } else if (n == "countfield") {
        c->CountField = o->value;
      } else if (n == "percentfield") {
        c->PercentField = o->value;
      } else if (n == "otherstr") {
        c->OtherStr = o->value;
      } else if (n == "showcount") {
        c->ShowCount = Parser::ParseBool(o->value);
      } else if (n == "showperc") {
        c->ShowPerc = Parser::ParseBool(o->value);
      } else if (n == "useother") {
        c->UseOther = Parser::ParseBool(o->value);
      } else {
        p.Failf(o->pos, "unknown {} option {}", cmd, n);
      }
      continue;
    }
    Token t = p.Next();
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in {}", t.String(), cmd);
    // The first name token may be a limit, and options or commas before it do not use up that
    // chance. "5 host" gives Limit 5 and the field host; "host 5" gives two fields.
    if (!seen_first) {
      seen_first = true;
      int64_t n;
      if (ParseInt64(t.Text, &n)) {
        c->Limit = n;
        continue;
      }
    }
    if (c->Fields.empty()) c->Fields.reserve(kFewItems);
    c->Fields.emplace_back(p.FieldText(t, cmd));
  }
  if (c->Fields.empty()) p.Failf(p.EndPos(), "{} needs at least one field", cmd);
  // Checked once here because the limit can come from the option or from the leading number; zero
  // is allowed.
  if (c->Limit < 0) p.Failf(p.EndPos(), "{} needs a limit of zero or more", cmd);
  // Run after the loop, so the names are checked whether they were given or left at their
  // defaults.
  p.KeptName(c->CountField);
  p.KeptName(c->PercentField);
  return c;
}

}  // namespace

CommandPtr Parser::TopCmdP(bool in, const Token&) { return TopOrRare(*this, in, false); }
CommandPtr Parser::RareCmdP(bool in, const Token&) { return TopOrRare(*this, in, true); }

}  // namespace orvanel::spl
