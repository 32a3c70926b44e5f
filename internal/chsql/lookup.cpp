// lookup and a first inputlookup over the ClickHouse copies of lookup
// tables: a LEFT ANY JOIN on the key texts, or no join when a key field
// cannot be named; automatic lookups add a sourcetype guard.
#include <algorithm>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

bool hasField(const LookupDef& d, std::string_view f) {
  return std::find(d.Fields.begin(), d.Fields.end(), f) != d.Fields.end();
}

}  // namespace

std::string Builder::exceptMaterialized(const std::vector<spl::LookupField>& outputs) const {
  std::vector<std::string> known;
  for (const auto& o : outputs) {
    if (schema_->Lookup(o.Local)) known.push_back(q(o.Local));
  }
  if (known.empty()) return "*";
  return fmt::format("* EXCEPT ({})", fmt::join(known, ", "));
}

base::Status Builder::lookup(const spl::Command& c, const spl::LookupCmd& l,
                             std::string_view sourcetype) {
  if (!opts_.Lookup) return base::Fail("lookup: no lookups are available here");
  auto resolved = opts_.Lookup(l.Table);
  if (!resolved) return base::Wrap(std::move(resolved).error(), "lookup");
  const LookupDef& def = *resolved;
  if (def.Table.empty()) {
    return base::Fail(stayInProcess(c, "an in-process lookup", "the lookup has no ClickHouse table"));
  }
  if (!def.InProcess.empty()) return base::Fail(stayInProcess(c, "an in-process lookup", def.InProcess));
  const std::string d = def.Default ? lit(*def.Default) : "NULL";
  for (const auto& k : l.Keys) {
    if (!hasField(def, k.Lookup)) return base::Failf("lookup {} has no field {}", l.Table, k.Lookup);
  }
  std::vector<spl::LookupField> outputs = l.Outputs;
  if (outputs.empty()) {
    for (const auto& f : def.Fields) {
      bool key = std::any_of(l.Keys.begin(), l.Keys.end(),
                             [&](const spl::LookupField& k) { return k.Lookup == f; });
      if (!key) outputs.push_back({f, f});
    }
  }
  for (const auto& o : outputs) {
    if (!hasField(def, o.Lookup)) return base::Failf("lookup {} has no field {}", l.Table, o.Lookup);
  }
  // Every column is a key: nothing to add, so the rows stay as they are.
  if (outputs.empty()) {
    in_.clear();
    return base::kOk;
  }
  // A list or a time a row keeps (OUTPUTNEW, or where the guard does not
  // hold) would share one column with the texts written: it stays a list
  // or a time in the engine.
  for (const auto& o : outputs) {
    Ref x = ref(o.Local);
    if ((l.OutputNew || !sourcetype.empty()) && x.present && x.kind == Kind::kArray) {
      return base::Fail(stayInProcess(c, "a lookup onto a list", "keeps a list beside the texts it writes"));
    }
    if ((l.OutputNew || !sourcetype.empty()) && x.present && x.kind == Kind::kTime) {
      return base::Fail(stayInProcess(c, "a lookup onto a time", "keeps a time beside the texts it writes"));
    }
  }
  std::vector<std::string> writes;
  for (const auto& o : outputs) writes.push_back(o.Local);
  pinLevel("lookup", writes);
  // A join keeps no order of its input: rows that are no events (top's,
  // stats', chart's) are ordered again after it, numbered first where no
  // key holds their order.
  if (!events_ && orderSQL().empty()) rowNumber("lookup");

  std::vector<std::string> left, right, aliases;
  for (size_t i = 0; i < l.Keys.size(); i++) {
    Ref x = ref(l.Keys[i].Local);
    const std::string a = q(fmt::format("__lk{}", i));
    // A key no row has is the empty text, as an absent value is where the
    // rows are events: the table's row for the empty key matches.
    std::string lv = x.present ? "coalesce(" + strOf(x.sql, x.kind) + ", '')" : std::string("''");
    std::string rv = q(l.Keys[i].Lookup);
    // Lower-cased as the engine's matcher does, one character to one (lower
    // alone left É and Σ as they were).
    if (def.CaseInsensitive) {
      lv = CaseMapped(lv, false);
      rv = CaseMapped(rv, false);
    }
    left.push_back(lv + " AS " + a);
    right.push_back(rv + " AS " + a);
    aliases.push_back(a);
  }
  // A number a row keeps (OUTPUTNEW, or where the guard does not hold):
  // beside the texts written, each keeps its kind.
  auto keepsNumber = [&](const std::string& local) {
    Ref x = ref(local);
    return (l.OutputNew || !sourcetype.empty()) && x.present &&
           (x.kind == Kind::kNumber || x.kind == Kind::kDynamic || schema_->Mixed(local));
  };
  // The field's value where the guard does not hold, read at the current alias.
  auto guarded = [&](const std::string& e, const std::string& local) {
    if (sourcetype.empty()) return e;
    Ref cur = ref(local);
    if (keepsNumber(local)) {
      return "if(" + column("sourcetype") + " = " + lit(sourcetype) + ", " +
             (l.OutputNew ? e : dynamicOf(e, Kind::kString)) + ", " + dynamicOf(cur.sql, cur.kind) + ")";
    }
    return "if(" + column("sourcetype") + " = " + lit(sourcetype) + ", " + e + ", " +
           (cur.present ? strKeepNull(cur.sql, cur.kind) : std::string("NULL")) + ")";
  };
  chsql::Schema next = schema_->clone();
  for (const auto& o : outputs) next.set(o.Local, Kind::kString);
  for (const auto& o : outputs) {
    // An event's value kept is as the events' own are: of numbers beside
    // texts only where it was.
    Ref x = ref(o.Local);
    if (keepsNumber(o.Local)) next.set(o.Local, Kind::kDynamic, x.kind != Kind::kDynamic || schema_->Mixed(o.Local));
  }

  const std::string inner = withItems(left);
  std::vector<std::string> except{"`__m`"};
  except.insert(except.end(), aliases.begin(), aliases.end());
  right.push_back("1 AS `__m`");
  for (size_t i = 0; i < outputs.size(); i++) {
    const std::string a = q(fmt::format("__o{}", i));
    right.push_back(q(outputs[i].Lookup) + " AS " + a);
    except.push_back(a);
  }
  for (const auto& o : outputs) {
    if (schema_->Lookup(o.Local)) except.push_back(q(o.Local));
  }
  in_ = fmt::format("j{}", n_);
  const std::string order = events_ ? "" : orderSQL();
  const std::string ordered = order.empty() ? "" : "\nORDER BY " + order;
  // items as joined; matched where only rows with a match remain, so
  // `__m` = 1 holds. fields: the outputs that are NULL exactly on the rows
  // without a match (no default, no value of their own kept, no guard).
  std::vector<std::string> items, matched, fields;
  for (size_t i = 0; i < outputs.size(); i++) {
    const std::string a = q(fmt::format("__o{}", i));
    const std::string& local = outputs[i].Local;
    Ref x = ref(local);
    std::string v, m;
    if (!l.OutputNew || !x.present) {
      v = "if(`__m` = 1, " + a + ", " + d + ")";
      m = a;
      if (!def.Default && sourcetype.empty()) fields.push_back(local);
    } else {
      const std::string cur = strKeepNull(x.sql, x.kind);
      const bool typed = keepsNumber(local) && l.OutputNew;
      auto text = [&](const std::string& t) { return typed ? dynamicOf(t, Kind::kString) : t; };
      const std::string kept = typed ? dynamicOf(x.sql, x.kind) : cur;
      if (def.Default) {
        v = "if(ifNull(" + cur + ", '') = '', " + text("if(`__m` = 1, " + a + ", " + d + ")") + ", " + kept + ")";
      } else {
        v = "if(`__m` = 1 AND ifNull(" + cur + ", '') = '', " + text(a) + ", " + kept + ")";
      }
      m = "if(ifNull(" + cur + ", '') = '', " + text(a) + ", " + kept + ")";
    }
    items.push_back(guarded(v, local) + " AS " + q(local));
    matched.push_back(guarded(m, local) + " AS " + q(local));
  }
  const std::string right_sql = fmt::format("SELECT {}\nFROM {}.{}", fmt::join(right, ", "),
                                            q(opts_.Database), q(def.Table));
  auto level = [&](const std::vector<std::string>& list, std::string_view where) {
    return fmt::format(
        "SELECT * EXCEPT ({}), {}\nFROM (\n{}\n) AS j{}\nLEFT ANY JOIN (\n{}\n) AS l{} USING ({}){}",
        fmt::join(except, ", "), fmt::join(list, ", "), indent(inner), n_, indent(right_sql), n_,
        fmt::join(aliases, ", "), where);
  };
  MatchedLookup kept{level(items, ordered), level(matched, "\nWHERE `__m` = 1" + ordered), std::move(fields)};
  commit(kept.joined, std::move(next));
  if (!kept.fields.empty()) matched_ = std::move(kept);
  return base::kOk;
}

bool Builder::keepMatched(std::string_view field) {
  if (!matched_ || gather_) return false;
  const auto& fs = matched_->fields;
  if (std::find(fs.begin(), fs.end(), field) == fs.end()) return false;
  // Still the lookup's own column: no level since has written or dropped it.
  if (schema_->Lookup(field) != Kind::kString) return false;
  if (sql_ == matched_->joined) {
    sql_ = matched_->matched;
    keptMatched_ = true;
    return true;
  }
  // An eval, where or sort level over the lookup that keeps its rows as
  // they come and leaves the field alone: written again over the matched
  // rows.
  if (!open_ || open_->base || open_->building || open_->limit || open_->below != matched_->joined ||
      open_->find(field)) {
    return false;
  }
  const std::string name = q(field);
  if (std::find(open_->out.begin(), open_->out.end(), name) != open_->out.end()) return false;
  open_->below = matched_->matched;
  const std::string at = in_;
  sql_ = open_->below;
  in_ = open_->alias;
  sql_ = openSQL(*open_);
  in_ = at;
  keptMatched_ = true;
  return true;
}

base::Status Builder::BaseLookup(const LookupDef& def, int64_t start, int64_t max) {
  if (def.Table.empty()) return base::Fail("inputlookup: the lookup has no ClickHouse table");
  earliest_ = opts_.Earliest;
  latest_ = opts_.Latest;
  in_.clear();
  chsql::Schema s;
  std::vector<std::string> cols;
  for (const auto& f : def.Fields) {
    s.set(f, Kind::kString);
    cols.push_back(q(f));
  }
  sql_ = fmt::format("SELECT {}\nFROM {}.{}\nORDER BY {}", fmt::join(cols, ", "), q(opts_.Database),
                     q(def.Table), "`__row`");
  if (max > 0) {
    sql_ += fmt::format("\nLIMIT {} OFFSET {}", max, start);
  } else if (start > 0) {
    sql_ += fmt::format("\nLIMIT 4294967295 OFFSET {}", start);
  }
  schema_ = std::move(s);
  events_ = false;
  n_ = 1;
  shards_ = gather_ = false;
  states_.clear();
  return base::kOk;
}

}  // namespace orvanel::chsql
