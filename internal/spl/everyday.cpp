// The everyday commands (tail, reverse, regex, makeresults, eventcount,
// addtotals, addcoltotals, convert, makemv, nomv, strcat, addinfo, rangemap,
// delta, accum, timewrap), the readers several commands share, and the
// dispatch table of every command of commands.h.
#include <cstdlib>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/spl/commands_internal.h"
#include "internal/spl/wildcard.h"

namespace orvanel::spl {

// Turns the text of one search command into a command object. FindExtParser maps the command word
// to its parse function, or to null for a word not in the table; the match is exact and the keys
// are lower case. A parse function reads tokens from the shared Parser, fills its object and
// returns it, with w giving the position for errors about the command as a whole. FieldAs and
// TotalsFields run the token loop for several commands and hand options back through a callback.
// Code after p.Fail and p.Failf relies on them not returning.
ExtParser FindExtParser(std::string_view word) {
  // Built on the first call and never freed, so no destructor runs at exit. The keys are views of
  // string literals, which live as long as the program.
  static const auto* table = new absl::flat_hash_map<std::string_view, ExtParser>{
      {"tail", &TailP},
      {"reverse", &ReverseP},
      {"addinfo", &AddinfoP},
      {"regex", &RegexP},
      {"makeresults", &MakeresultsP},
      {"eventcount", &EventcountP},
      {"addtotals", &AddtotalsP},
      {"addcoltotals", &AddcoltotalsP},
      {"convert", &ConvertP},
      {"makemv", &MakemvP},
      {"nomv", &NomvP},
      {"strcat", &StrcatP},
      {"rangemap", &RangemapP},
      {"delta", &DeltaP},
      {"accum", &AccumP},
      {"timewrap", &TimewrapP},
      {"foreach", &ForeachP},
      {"lookup", &LookupP},
      {"inputlookup", &InputlookupP},
      {"outputlookup", &OutputlookupP},
      {"join", &JoinP},
      {"append", &AppendP},
      {"return", &ReturnP},
      {"format", &FormatP},
      {"appendcols", &AppendcolsP},
      {"appendpipe", &AppendpipeP},
      {"union", &UnionP},
      {"multisearch", &MultisearchP},
      {"selfjoin", &SelfjoinP},
      {"baseline", &BaselineP},
      {"ioc", &IocP},
      {"iplocation", &IplocationP},
      {"fieldsummary", &FieldsummaryP},
      {"from", &FromP},
      {"transaction", &TransactionP},
  };
  auto it = table->find(word);
  return it == table->end() ? nullptr : it->second;
}

// ---- shared readers ----

bool WordIs(const Token& t, std::string_view w) {
  return t.Kind == Kind::Word && EqualFoldASCII(t.Text, w);
}

// A quoted string counts as a name too; callers that need a bare word test Kind themselves.
bool IsName(const Token& t) { return t.Kind == Kind::Word || t.Kind == Kind::String; }

std::string RegexError(std::string_view pattern) {
  // The pattern is compiled only to learn whether it is valid, and an empty result means it is.
  // Logging is off because a user's typo is returned as text. What gets compiled is the rewritten
  // pattern, so the message may refer to that form.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(base::RewriteNamedGroups(pattern), opts);
  return re.ok() ? std::string() : re.error();
}

std::string PlainNumber(double v) {
  std::string s = base::FormatFloat(v, 'f', -1);
  // Negative zero would print with its sign. Only the exact text "-0" changes; -0.5 stays as it
  // is.
  return s == "-0" ? "0" : s;
}

void NoArgs(Parser& p, std::string_view word, bool in) {
  // Peeks without consuming, so the end token stays in place for whoever reads next.
  if (const Token& t = p.Peek(); !Parser::AtEnd(t.Kind, in)) {
    p.Failf(t.Pos, "{} takes no arguments, found {}", word, t.String());
  }
}

std::string OneField(Parser& p, std::string_view word, bool in, int64_t pos) {
  std::string field;
  bool have = false;
  while (!p.PeekAtEnd(in)) {
    Token t = p.Next();
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in {}", t.String(), word);
    // An empty quoted string is passed over and does not count as the field: nomv "" a yields a,
    // while nomv "" alone ends in the "needs a field" error.
    if (t.Kind == Kind::String && t.Text.empty()) continue;
    if (have) p.Failf(t.Pos, "{} takes a single field, found a second: {}", word, t.Text);
    field = std::string(t.Text);
    have = true;
  }
  if (!have) p.Failf(pos, "{} needs a field", word);
  return field;
}

std::pair<std::string, std::string> FieldAs(Parser& p, std::string_view word, bool in,
                                            int64_t pos, const OptionFn* handler) {
  std::string field, as;
  bool have = false;
  while (!p.PeekAtEnd(in)) {
    // Options are tried before names on each turn, so they may stand before, between or after the
    // field and its AS part.
    if (auto o = p.ReadOption()) {
      // A null handler means the command has no options. The next line dereferences it, so this
      // call must not return.
      if (handler == nullptr) p.Failf(o->pos, "unknown {} option {}", word, o->name);
      (*handler)(*o);
      continue;
    }
    Token t = p.Next();
    // Tested before the field branch, so a bare as in any case is the keyword. A quoted "as" is a
    // String token, fails WordIs and is read as a field.
    if (WordIs(t, "AS")) {
      Token n = p.Next();
      if (!IsName(n)) p.Failf(n.Pos, "expected a field name after AS, found {}", n.String());
      as = p.FieldName(std::move(n), "AS");
      continue;
    }
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in {}", t.String(), word);
    if (have) p.Failf(t.Pos, "{} takes a single field, found a second: {}", word, t.Text);
    field = p.FieldName(std::move(t), word);
    have = true;
  }
  if (!have) p.Failf(pos, "{} needs a field", word);
  // The second part is empty when no AS was given; callers use that to tell the two cases apart.
  return {std::move(field), std::move(as)};
}

std::vector<std::string> TotalsFields(Parser& p, std::string_view word, bool in,
                                      OptionFn handler) {
  std::vector<std::string> fields;
  while (!p.PeekAtEnd(in)) {
    if (auto o = p.ReadOption()) {
      handler(*o);
      continue;
    }
    Token t = p.Next();
    // Commas are optional separators: a, b c gives a, b and c. Repeated names are kept, and an
    // empty list is no error here.
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in {}", t.String(), word);
    fields.emplace_back(p.FieldText(t, word));
  }
  return fields;
}

// ---- the commands ----

CommandPtr TailP(Parser& p, bool in, const Token&) {
  auto c = p.New<TailCmd>();
  if (!p.PeekAtEnd(in)) {
    Token t = p.Next();
    int64_t n;
    // The order of the tests matters: n is compared only once ParseInt64 has set it. A count of 0
    // is accepted.
    if (t.Kind != Kind::Word || !ParseInt64(t.Text, &n) || n < 0) {
      p.Failf(t.Pos, "tail expects a count of zero or more, found {}", t.String());
    }
    c->N = n;
  }
  // At most one token was taken above, so tail 5 6 fails here on the 6.
  NoArgs(p, "tail", in);
  return c;
}

CommandPtr ReverseP(Parser& p, bool in, const Token&) {
  // One const object serves every parse, as there are no arguments to store. Per-search state
  // added to ReverseCmd would be shared by all searches.
  static const auto shared = std::make_shared<const ReverseCmd>();
  NoArgs(p, "reverse", in);
  return shared;
}

CommandPtr AddinfoP(Parser& p, bool in, const Token&) {
  static const auto shared = std::make_shared<const AddinfoCmd>();
  NoArgs(p, "addinfo", in);
  return shared;
}

CommandPtr RegexP(Parser& p, bool in, const Token& w) {
  auto c = p.New<RegexCmd>();
  if (p.PeekAtEnd(in)) p.Fail(w.Pos, "regex needs a regular expression");
  Token t = p.Next();
  // Kept because a bad pattern is reported at the start of the arguments, after more tokens have
  // been consumed.
  const int64_t first = t.Pos;
  // One token of lookahead separates the two forms: host!=web sets Field to host, Negate to true
  // and Regex to web, while a lone token is the pattern itself. The first token must be a bare
  // word to count as a field.
  if (const Token& op = p.Peek();
      t.Kind == Kind::Word && op.Kind == Kind::Op && (op.Text == "=" || op.Text == "!=")) {
    Token o = p.Next();
    Token v = p.Next();
    if (!IsName(v)) {
      p.Failf(v.Pos, "expected a regular expression after {}{}, found {}", t.Text, o.Text,
              v.String());
    }
    c->Field = std::string(t.Text);
    c->Negate = o.Text == "!=";
    c->Regex = std::string(v.Text);
  } else if (IsName(t)) {
    c->Regex = std::string(t.Text);
  } else {
    p.Failf(t.Pos, "unexpected {} in regex", t.String());
  }
  // Compiling now turns a bad pattern into a parse error with a position.
  if (std::string err = RegexError(c->Regex); !err.empty()) p.Failf(first, "regex: {}", err);
  NoArgs(p, "regex", in);
  p.KeptName(c->Field);
  return c;
}

CommandPtr MakeresultsP(Parser& p, bool in, const Token&) {
  auto c = p.New<MakeresultsCmd>();
  while (!p.PeekAtEnd(in)) {
    auto o = p.ReadOption();
    if (!o) {
      const Token& t = p.Peek();
      p.Failf(t.Pos, "makeresults takes options only, found {}", t.String());
    }
    if (o->name == "count") {
      c->Count = p.IntOption(o->name, o->value, o->pos);
      if (c->Count < 1) p.Fail(o->pos, "makeresults count needs one or more");
    } else if (o->name == "annotate") {
      c->Annotate = Parser::ParseBool(o->value);
    } else if (o->name == "data" || o->name == "format") {
      // Known names get their own message, apart from the one for unknown options.
      p.Failf(o->pos, "makeresults option {} is not supported yet", o->name);
    } else {
      p.Failf(o->pos, "unknown makeresults option {}", o->name);
    }
  }
  return c;
}

CommandPtr EventcountP(Parser& p, bool in, const Token&) {
  auto c = p.New<EventcountCmd>();
  while (!p.PeekAtEnd(in)) {
    auto o = p.ReadOption();
    if (!o) {
      const Token& t = p.Peek();
      p.Failf(t.Pos, "eventcount takes options only, found {}", t.String());
    }
    if (o->name == "index") {
      // index= may be repeated. Each value is appended as written, neither split at commas nor
      // checked for duplicates.
      c->Indexes.emplace_back(o->value);
    } else if (o->name == "summarize") {
      c->Summarize = Parser::ParseBool(o->value);
    } else if (o->name == "list_vix" || o->name == "report_size") {
      p.Failf(o->pos, "eventcount option {} is not supported yet", o->name);
    } else {
      p.Failf(o->pos, "unknown eventcount option {}", o->name);
    }
  }
  return c;
}

CommandPtr AddtotalsP(Parser& p, bool in, const Token&) {
  auto c = p.New<AddtotalsCmd>();
  c->Fields = TotalsFields(p, "addtotals", in, [&](const Parser::Option& o) {
    if (o.name == "row") {
      c->Row = Parser::ParseBool(o.value);
    } else if (o.name == "col") {
      c->Col = Parser::ParseBool(o.value);
    } else if (o.name == "label") {
      c->Label = o.value;
    } else if (o.name == "labelfield") {
      c->LabelField = o.value;
    } else if (o.name == "fieldname") {
      c->FieldName = o.value;
    } else {
      p.Failf(o.pos, "unknown addtotals option {}", o.name);
    }
  });
  // Must follow TotalsFields, because fieldname= can appear anywhere among the arguments and is
  // final only once they are all read.
  p.KeptName(c->FieldName);
  return c;
}

CommandPtr AddcoltotalsP(Parser& p, bool in, const Token&) {
  auto c = p.New<AddcoltotalsCmd>();
  c->Fields = TotalsFields(p, "addcoltotals", in, [&](const Parser::Option& o) {
    if (o.name == "label") {
      c->Label = o.value;
    } else if (o.name == "labelfield") {
      c->LabelField = o.value;
    } else {
      // Only the two label options are known here; row, col and fieldname, which addtotals takes,
      // end in this error.
      p.Failf(o.pos, "unknown addcoltotals option {}", o.name);
    }
  });
  return c;
}

namespace {

// The lookup is exact, so callers must pass f in lower case.
bool ConvertFunc(std::string_view f) {
  static const auto* set = new absl::flat_hash_set<std::string_view>{
      "auto", "ctime", "dur2sec", "memk", "mktime", "mstime", "none", "num", "rmcomma", "rmunit"};
  return set->contains(f);
}

}  // namespace

CommandPtr ConvertP(Parser& p, bool in, const Token& w) {
  auto c = p.New<ConvertCmd>();
  while (!p.PeekAtEnd(in)) {
    if (p.Peek().Kind == Kind::Comma) {
      p.Next();
      continue;
    }
    if (auto o = p.ReadOption()) {
      if (o->name != "timeformat") p.Failf(o->pos, "unknown convert option {}", o->name);
      // There is one format for the whole command, wherever the option stands; a later timeformat=
      // replaces an earlier one.
      c->TimeFormat = o->value;
      continue;
    }
    Token fn = p.Next();
    // Lets CTIME(x) work and stores ctime, while the messages quote the name as typed.
    std::string lf = Lower(fn.Text);
    if (fn.Kind != Kind::Word || !ConvertFunc(lf)) {
      p.Failf(fn.Pos,
              "convert expects a conversion such as auto(field) or ctime(field), found {}",
              fn.String());
    }
    p.Expect(Kind::LParen, Mode::WordMode);
    Token f = p.Next();
    if (!IsName(f)) p.Failf(f.Pos, "expected a field in {}(), found {}", fn.Text, f.String());
    p.Expect(Kind::RParen, Mode::WordMode);
    // lf is moved from here on; read cv.Func instead.
    Conversion cv{std::move(lf), std::string(f.Text), {}};
    p.KeptName(cv.Field);
    if (WordIs(p.Peek(), "AS")) {
      p.Next();
      Token n = p.Next();
      if (!IsName(n)) p.Failf(n.Pos, "expected a field name after AS, found {}", n.String());
      const int64_t stars = WildcardCount(n.Text);
      // A target without wildcards passes with any source. One with wildcards needs as many as the
      // source: num(a_*) AS b_* is 1 against 1 and passes, num(a) AS b_* is 1 against 0 and fails.
      if (stars > 0 && stars != WildcardCount(cv.Field)) {
        p.Failf(n.Pos, "convert wildcard mismatch: {} AS {}", Q(cv.Field), Q(n.Text));
      }
      if (cv.Func == "none") p.Fail(n.Pos, "none() takes no AS");
      // Comes last because the checks above still read n, which is given away here.
      cv.As = p.FieldName(std::move(n), "AS");
    }
    c->Conversions.push_back(std::move(cv));
  }
  if (c->Conversions.empty()) p.Fail(w.Pos, "convert needs at least one conversion");
  return c;
}

CommandPtr MakemvP(Parser& p, bool in, const Token& w) {
  auto c = p.New<MakemvCmd>();
  // Flags record what the user wrote, since the strings alone cannot tell an option that was given
  // from a value the object started with.
  bool delim = false, tokenizer = false;
  auto handle = [&](const Parser::Option& o) {
    if (o.name == "delim") {
      c->Delim = o.value;
      delim = true;
    } else if (o.name == "tokenizer") {
      if (std::string err = RegexError(o.value); !err.empty()) {
        p.Failf(o.pos, "makemv tokenizer: {}", err);
      }
      c->Tokenizer = o.value;
      tokenizer = true;
    } else if (o.name == "allowempty") {
      c->AllowEmpty = Parser::ParseBool(o.value);
    } else if (o.name == "setsv") {
      p.Fail(o.pos, "makemv option setsv is not supported yet");
    } else {
      p.Failf(o.pos, "unknown makemv option {}", o.name);
    }
  };
  // FieldAs takes a pointer to an OptionFn, so the lambda goes into a named object that outlives
  // the call.
  const OptionFn handler = handle;
  c->Field = FieldAs(p, "makemv", in, w.Pos, &handler).first;
  if (delim && tokenizer) p.Fail(w.Pos, "makemv takes delim= or tokenizer=, not both");
  // With a tokenizer Delim is emptied, so the object does not carry both ways of splitting.
  // Without one, delim="" is refused.
  if (tokenizer) {
    c->Delim.clear();
  } else if (c->Delim.empty()) {
    p.Fail(w.Pos, "makemv delim needs at least one character");
  }
  return c;
}

CommandPtr NomvP(Parser& p, bool in, const Token& w) {
  auto c = p.New<NomvCmd>();
  c->Field = OneField(p, "nomv", in, w.Pos);
  return c;
}

CommandPtr StrcatP(Parser& p, bool in, const Token& w) {
  auto c = p.New<StrcatCmd>();
  std::vector<StrcatPart> parts;
  while (!p.PeekAtEnd(in)) {
    if (auto o = p.ReadOption()) {
      if (o->name != "allrequired") p.Failf(o->pos, "unknown strcat option {}", o->name);
      c->AllRequired = Parser::ParseBool(o->value);
      continue;
    }
    Token t = p.Next();
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in strcat", t.String());
    // The quoting has to be remembered: a quoted token is literal text, a bare one names a field.
    parts.push_back(StrcatPart{std::string(t.Text), t.Kind == Kind::String});
  }
  if (parts.size() < 2) p.Fail(w.Pos, "strcat needs at least one source and a destination field");
  if (parts.back().Literal) {
    p.Fail(w.Pos, "strcat's last argument is the destination field, not a quoted string");
  }
  // The destination is simply the last argument, so it is moved out before pop_back destroys it,
  // and the rest become the sources. strcat a "-" b d gives Dest d and the sources a, "-" and b.
  c->Dest = std::move(parts.back().Value);
  parts.pop_back();
  c->Sources = std::move(parts);
  p.KeptName(c->Dest);
  // Literals are skipped because they are text, not field names.
  for (const auto& part : c->Sources) {
    if (!part.Literal) p.KeptName(part.Value);
  }
  return c;
}

CommandPtr RangemapP(Parser& p, bool in, const Token& w) {
  // The first group is the low end, the second the optional high end. Each may have its own minus
  // sign, so -5--1 reads as -5 to -1 and 1-5 as 1 to 5.
  static const auto* range_re =
      new RE2(R"(^(-?\d+(?:\.\d+)?)(?:-(-?\d+(?:\.\d+)?))?$)");
  auto c = p.New<RangemapCmd>();
  bool have_field = false;
  while (!p.PeekAtEnd(in)) {
    Token name = p.Next();
    Token eq = p.Next();
    if (name.Kind != Kind::Word || eq.Kind != Kind::Op || eq.Text != "=") {
      p.Failf(name.Pos, "rangemap expects name=value pairs, found {}", name.String());
    }
    Token v = p.Next();
    if (!IsName(v)) p.Failf(v.Pos, "expected a value for {}, found {}", name.Text, v.String());
    // Lower case is used only to spot field and default, which therefore cannot name a range in
    // any case. The range itself keeps its name as typed.
    std::string ln = Lower(name.Text);
    if (ln == "field") {
      c->Field = std::string(v.Text);
      have_field = true;
      continue;
    }
    if (ln == "default") {
      c->Default = std::string(v.Text);
      continue;
    }
    std::string lo, hi;
    if (!RE2::FullMatch(v.Text, *range_re, &lo, &hi)) {
      p.Failf(name.Pos, "rangemap range {} needs <low>-<high> numbers, got {}", name.Text,
              Q(v.Text));
    }
    Range r;
    r.Name = std::string(name.Text);
    r.Lo = std::strtod(lo.c_str(), nullptr);
    // RE2 leaves hi empty when the optional group did not match, so a single number such as 7
    // becomes the range 7 to 7.
    r.Hi = hi.empty() ? r.Lo : std::strtod(hi.c_str(), nullptr);
    // Equal ends pass; 5-1 fails. Ranges are not compared with each other, so overlaps are kept in
    // the order written.
    if (r.Lo > r.Hi) p.Failf(name.Pos, "rangemap range {} ends below its start", r.Name);
    r.Text = std::string(v.Text);
    c->Ranges.push_back(std::move(r));
  }
  if (!have_field) p.Fail(w.Pos, "rangemap needs field=");
  if (c->Ranges.empty()) p.Fail(w.Pos, "rangemap needs at least one name=<low>-<high> range");
  p.KeptName(c->Field);
  return c;
}

CommandPtr DeltaP(Parser& p, bool in, const Token& w) {
  auto c = p.New<DeltaCmd>();
  auto handle = [&](const Parser::Option& o) {
    if (o.name != "p") p.Failf(o.pos, "unknown delta option {}", o.name);
    c->P = p.IntOption(o.name, o.value, o.pos);
    if (c->P < 1) p.Fail(o.pos, "delta p needs one or more");
  };
  const OptionFn handler = handle;
  // As is left empty when no AS was given.
  std::tie(c->Field, c->As) = FieldAs(p, "delta", in, w.Pos, &handler);
  return c;
}

CommandPtr AccumP(Parser& p, bool in, const Token& w) {
  auto c = p.New<AccumCmd>();
  // The null handler makes every option an error.
  std::tie(c->Field, c->As) = FieldAs(p, "accum", in, w.Pos, nullptr);
  return c;
}

CommandPtr TimewrapP(Parser& p, bool in, const Token& w) {
  auto c = p.New<TimewrapCmd>();
  bool have_span = false;
  while (!p.PeekAtEnd(in)) {
    if (auto o = p.ReadOption()) {
      std::string lv = Lower(o->value);
      if (o->name == "align") {
        if (lv != "end" && lv != "now") {
          p.Failf(o->pos, "timewrap align needs end or now, got {}", Q(o->value));
        }
        // The lower-case form is stored, so later comparisons need no case folding.
        c->Align = std::move(lv);
      } else if (o->name == "series") {
        if (lv != "relative" && lv != "exact" && lv != "short") {
          p.Failf(o->pos, "timewrap series needs relative, exact or short, got {}", Q(o->value));
        }
        c->Series = std::move(lv);
      } else if (o->name == "time_format") {
        // Takes the original value, not lv, because case matters in a time format: %Y and %y
        // differ.
        c->TimeFormat = o->value;
      } else {
        p.Failf(o->pos, "unknown timewrap option {}", o->name);
      }
      continue;
    }
    Token t = p.Next();
    if (t.Kind != Kind::Word) p.Failf(t.Pos, "unexpected {} in timewrap", t.String());
    // Options may stand on either side of the span, but a second bare word is refused. The span's
    // text is stored without being checked here.
    if (have_span) p.Failf(t.Pos, "timewrap takes a single span, found a second: {}", t.Text);
    c->Span = std::string(t.Text);
    have_span = true;
  }
  if (!have_span) p.Fail(w.Pos, "timewrap needs a span, such as 1d or 1week");
  // Done after the loop so that a time_format= given before or after series= wins. 1d series=Exact
  // stores exact and gets this default.
  if (c->Series == "exact" && c->TimeFormat.empty()) c->TimeFormat = "%Y-%m-%d";
  return c;
}

}  // namespace orvanel::spl
