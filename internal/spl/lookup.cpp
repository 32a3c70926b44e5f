// Lookup commands (lookup, inputlookup, outputlookup) and the commands that
// work with a second result set (join, append, return, format).
#include "internal/spl/commands_internal.h"

namespace orvanel::spl {

namespace {

// Makes users.csv and users name the same table. The match is on lower-case ".csv" and one suffix
// at most is removed.
std::string TrimCsv(std::string name) {
  if (name.ends_with(".csv")) name.resize(name.size() - 4);
  return name;
}

// Reads fields written as "name" or "name AS local", with commas optional: "id AS user_id, host"
// gives id/user_id and host/host. A token that is not a name ends the list unread, so the caller
// must check what follows. With stop_at_output the words OUTPUT and OUTPUTNEW end it as well.
std::vector<LookupField> LookupFields(Parser& p, bool in, bool stop_at_output) {
  std::vector<LookupField> out;
  while (!p.PeekAtEnd(in)) {
    const Token& t = p.Peek();
    if (t.Kind == Kind::Comma) {
      p.Next();
      continue;
    }
    if (!IsName(t)) break;
    if (stop_at_output && (WordIs(t, "OUTPUT") || WordIs(t, "OUTPUTNEW"))) break;
    Token name = p.Next();
    LookupField f{std::string(name.Text), std::string(name.Text)};
    if (WordIs(p.Peek(), "AS")) {
      p.Next();
      Token local = p.Next();
      if (!IsName(local)) {
        p.Failf(local.Pos, "expected a field name after AS, found {}", local.String());
      }
      f.Local = std::string(local.Text);
    }
    p.KeptName(f.Lookup);
    p.KeptName(f.Local);
    out.push_back(std::move(f));
  }
  return out;
}

// The leading options and the table name of inputlookup and outputlookup.
std::string TableName(Parser& p, bool in, std::string_view word, TakeFn handler) {
  while (true) {
    const Token& t = p.Peek();
    // Tested before anything is consumed, so a command that stops after its options gets this
    // message at the point where the name was due.
    if (Parser::AtEnd(t.Kind, in)) p.Failf(t.Pos, "{} needs the table's name", word);
    if (auto o = p.ReadOption()) {
      // The handler stores the option and gives true; false means it does not know the name. It
      // may also raise its own error for a bad value.
      if (!handler(*o)) p.Failf(o->pos, "{} option {} is not supported yet", word, o->name);
      continue;
    }
    Token n = p.Next();
    if (!IsName(n)) p.Failf(n.Pos, "{} needs the table's name, found {}", word, n.String());
    return TrimCsv(std::string(n.Text));
  }
}

// Options are read only before the table's name, so in "inputlookup users append=true" the word
// append is rejected here.
void AfterTable(Parser& p, bool in) {
  if (const Token& t = p.Peek(); !Parser::AtEnd(t.Kind, in)) {
    p.Failf(t.Pos, "unexpected {} after the table's name", t.String());
  }
}

// "[" at the cursor: the subsearch up to its "]", and nothing after it.
Pipeline Subsearch(Parser& p, bool in, std::string_view after_what) {
  p.Expect(Kind::LBracket, Mode::WordMode);
  Pipeline sub = p.ParsePipeline(true);
  // The subsearch was parsed with true, but this check takes the caller's in, because what may end
  // the outer command depends on where that command itself stands.
  if (const Token& t = p.Peek(); !Parser::AtEnd(t.Kind, in)) {
    p.Failf(t.Pos, "unexpected {} after the {} subsearch", t.String(), after_what);
  }
  return sub;
}

}  // namespace

// Reads options, table, match fields and then an optional output list, in that order. "lookup
// users.csv id AS user_id OUTPUT name" gives table users, the key id/user_id and the output
// name/name.
CommandPtr LookupP(Parser& p, bool in, const Token&) {
  auto c = p.New<LookupCmd>();
  while (auto o = p.ReadOption()) {
    if (o->name != "local" && o->name != "update") {
      p.Failf(p.Peek().Pos, "unknown lookup option {}", o->name);
    }
  }
  Token table = p.Next();
  if (!IsName(table)) p.Failf(table.Pos, "lookup needs the table's name, found {}", table.String());
  c->Table = TrimCsv(std::string(table.Text));
  c->Keys = LookupFields(p, in, true);
  // "lookup users OUTPUT name" ends up here: the key list stops at OUTPUT before reading a field.
  if (c->Keys.empty()) p.Fail(table.Pos, "lookup needs at least one field to match on");
  if (const Token& t = p.Peek(); WordIs(t, "OUTPUT") || WordIs(t, "OUTPUTNEW")) {
    // Kept as a copy because it decides OutputNew and also gives the position if the list after it
    // is empty.
    Token ow = p.Next();
    c->OutputNew = WordIs(ow, "OUTPUTNEW");
    // With false, OUTPUT and OUTPUTNEW no longer end the list.
    c->Outputs = LookupFields(p, in, false);
    if (c->Outputs.empty()) {
      p.Failf(ow.Pos, "{} needs at least one field", c->OutputNew ? "OUTPUTNEW" : "OUTPUT");
    }
  }
  if (const Token& t = p.Peek(); !Parser::AtEnd(t.Kind, in)) {
    p.Failf(t.Pos, "unexpected {} in lookup", t.String());
  }
  return c;
}

CommandPtr InputlookupP(Parser& p, bool in, const Token&) {
  auto c = p.New<InputlookupCmd>();
  c->Table = TableName(p, in, "inputlookup", [&](const Parser::Option& o) {
    if (o.name == "append") {
      c->Append = Parser::ParseBool(o.value);
    } else if (o.name == "strict") {
    } else if (o.name == "start" || o.name == "max") {
      int64_t n = p.IntOption(o.name, o.value, o.pos);
      if (n < 0) p.Failf(o.pos, "inputlookup {} is a row count, 0 or more", o.name);
      (o.name == "start" ? c->Start : c->Max) = n;
    } else {
      // Hands the unknown name back to TableName, which raises the "not supported yet" error.
      return false;
    }
    return true;
  });
  if (const Token& t = p.Peek(); WordIs(t, "where")) {
    Token where = p.Next();
    const Kind k = p.Peek().Kind;
    // Checked before SearchCommand runs, so an empty where is reported at the word where, with a
    // message of its own.
    if (k == Kind::End || k == Kind::Pipe || k == Kind::RParen || k == Kind::RBracket) {
      p.Fail(where.Pos, "inputlookup's where needs search terms");
    }
    // The terms are read by the search command's own parser, which can also fill Earliest and
    // Latest. Only Expr is carried over, so a time bound has to be refused here or it would be
    // lost silently.
    auto s = p.SearchCommand(in);
    if (!s->Earliest.empty() || !s->Latest.empty()) {
      p.Fail(where.Pos, "inputlookup's where takes field comparisons, not earliest= or latest=");
    }
    c->Where = s->Expr;
  }
  AfterTable(p, in);
  return c;
}

CommandPtr OutputlookupP(Parser& p, bool in, const Token&) {
  auto c = p.New<OutputlookupCmd>();
  c->Table = TableName(p, in, "outputlookup", [&](const Parser::Option& o) {
    if (o.name == "append") {
      c->Append = Parser::ParseBool(o.value);
    } else if (o.name == "create_empty") {
      c->CreateEmpty = Parser::ParseBool(o.value);
    } else if (o.name == "override_if_empty") {
      c->OverrideIfEmpty = Parser::ParseBool(o.value);
    } else if (o.name == "max") {
      c->Max = p.IntOption(o.name, o.value, o.pos);
      if (c->Max < 0) p.Fail(o.pos, "outputlookup max is a row count, 0 for every row");
    } else if (o.name == "key_field") {
      c->KeyField = o.value;
    } else {
      return false;
    }
    return true;
  });
  AfterTable(p, in);
  return c;
}

// Fields, commas and options may come in any order until "[", and the subsearch ends the command:
// "join type=left id, host [...]" gives type left and the fields id and host. With no field named,
// Fields stays empty.
CommandPtr JoinP(Parser& p, bool in, const Token& w) {
  auto c = p.New<JoinCmd>();
  while (true) {
    const Token& t = p.Peek();
    if (Parser::AtEnd(t.Kind, in)) p.Fail(w.Pos, "join needs a [subsearch]");
    // Only peeked at, since Subsearch expects to consume the bracket itself.
    if (t.Kind == Kind::LBracket) {
      c->Pipeline = Subsearch(p, in, "join's");
      return c;
    }
    if (auto o = p.ReadOption()) {
      if (o->name == "type") {
        std::string lv = Lower(o->value);
        if (lv != "inner" && lv != "left" && lv != "outer") {
          p.Failf(o->pos, "join type is inner, left or outer, not {}", o->value);
        }
        // The lower-case form is stored, so type=LEFT becomes left; outer is kept as outer, not
        // folded into left.
        c->Type = std::move(lv);
      } else if (o->name == "overwrite") {
        c->Overwrite = Parser::ParseBool(o->value);
      } else if (o->name == "max") {
        c->Max = p.IntOption(o->name, o->value, o->pos);
        if (c->Max < 0) p.Fail(o->pos, "join max is a count of rows, 0 for every matching one");
      } else if (o->name == "usetime") {
        c->UseTime = Parser::ParseBool(o->value);
      } else if (o->name == "earlier") {
        c->Earlier = Parser::ParseBool(o->value);
      } else {
        p.Failf(o->pos, "join option {} is not supported yet", o->name);
      }
      continue;
    }
    Token x = p.Next();
    if (x.Kind == Kind::Comma) continue;
    if (!IsName(x)) p.Failf(x.Pos, "unexpected {} in join", x.String());
    p.KeptName(x.Text);
    c->Fields.push_back(std::string(x.Text));
  }
}

CommandPtr AppendP(Parser& p, bool in, const Token& w) {
  auto c = p.New<AppendCmd>();
  while (true) {
    const Token& t = p.Peek();
    if (Parser::AtEnd(t.Kind, in)) p.Fail(w.Pos, "append needs a [subsearch]");
    if (t.Kind == Kind::LBracket) {
      c->Pipeline = Subsearch(p, in, "append's");
      return c;
    }
    auto o = p.ReadOption();
    // Unlike join, append takes no field names, so whatever is neither an option nor a subsearch
    // is an error.
    if (!o) p.Failf(p.Peek().Pos, "unexpected {} in append", p.Peek().String());
    if (o->name == "maxout") {
      c->MaxOut = p.IntOption(o->name, o->value, o->pos);
      if (c->MaxOut < 1) p.Fail(o->pos, "append maxout is rows, at least 1");
    } else if (o->name == "maxtime") {
      c->MaxTime = p.IntOption(o->name, o->value, o->pos);
      if (c->MaxTime < 1) p.Fail(o->pos, "append maxtime is seconds, at least 1");
    } else {
      p.Failf(o->pos, "append option {} is not supported yet", o->name);
    }
  }
}

CommandPtr ReturnP(Parser& p, bool in, const Token&) {
  auto c = p.New<ReturnCmd>();
  // A bare number is a count only as the very first item: "return 5 host" sets Count to 5, while
  // in "return host 5" the 5 is handled like a field. An option or a comma in front also uses up
  // the first place.
  bool first = true;
  while (!p.PeekAtEnd(in)) {
    if (auto o = p.ReadOption()) {
      first = false;
      p.KeptName(o->value);
      // For "ip=src" the item holds src first and ip second, the reverse of the written order.
      c->Items.push_back(ReturnItem{std::string(o->value), std::string(o->name), false});
      continue;
    }
    Token t = p.Next();
    const bool was_first = first;
    first = false;
    if (t.Kind == Kind::Comma) continue;
    if (was_first && t.Kind == Kind::Word && !t.Text.empty() &&
        t.Text.find_first_not_of("0123456789") == std::string::npos) {
      int64_t n;
      // 0 passes the digit test above and is refused here, as is a run of digits that ParseInt64
      // cannot read.
      if (!ParseInt64(t.Text, &n) || n < 1) p.Fail(t.Pos, "return's count must be at least 1");
      c->Count = n;
      continue;
    }
    if (t.Kind == Kind::Word && t.Text.starts_with('$')) {
      p.KeptName(t.Text.substr(1));
      // "$src" is stored as src with the flag set to true; the dollar sign itself is dropped.
      c->Items.push_back(ReturnItem{std::string(t.Text.substr(1)), {}, true});
      continue;
    }
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in return", t.String());
    p.KeptName(t.Text);
    c->Items.push_back(ReturnItem{std::string(t.Text), {}, false});
  }
  return c;
}

CommandPtr FormatP(Parser& p, bool in, const Token&) {
  auto c = p.New<FormatCmd>();
  while (true) {
    const Token& t = p.Peek();
    if (Parser::AtEnd(t.Kind, in)) {
      // The count is checked only once the command ends, so a seventh string is still collected
      // and then reported as "not 7".
      if (c->Seps.size() != 0 && c->Seps.size() != 6) {
        p.Failf(t.Pos, "format takes six quoted strings or none, not {}", c->Seps.size());
      }
      return c;
    }
    if (auto o = p.ReadOption()) {
      if (o->name == "mvsep") {
        c->MvSep = o->value;
      } else if (o->name == "emptystr") {
        c->EmptyStr = o->value;
      } else if (o->name == "maxresults") {
        c->MaxResults = p.IntOption(o->name, o->value, o->pos);
        if (c->MaxResults < 0) p.Fail(o->pos, "format maxresults is a count of rows, 0 for every one");
      } else {
        p.Failf(o->pos, "unknown format option {}", o->name);
      }
      continue;
    }
    Token x = p.Next();
    // The separators must be quoted, though an empty "" counts as one of the six. Options may
    // stand between them.
    if (x.Kind != Kind::String) {
      p.Failf(x.Pos,
              "format takes options and six quoted strings (row prefix, column prefix, column "
              "separator, column end, row separator, row end), not {}",
              x.String());
    }
    // Order gives each string its role, as listed in the message above: the first is the row
    // prefix and the sixth the row end.
    c->Seps.push_back(std::string(x.Text));
  }
}

}  // namespace orvanel::spl
