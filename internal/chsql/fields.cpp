// Projections: fields keeps or drops columns, table keeps exactly the named
// ones in order, rename gives them new names. Names of the events' `fields`
// column are read, removed or renamed through the schema's pending ops.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"
#include "internal/spl/wildcard.h"

namespace orvanel::chsql {

namespace {

bool HasWildcard(std::string_view s) { return s.find('*') != std::string_view::npos; }

// Dynamic, not a Variant: a Variant's NULL reads as the text "ᴺᵁᴸᴸ" where a
// step takes its text, Dynamic's as the empty text a field of the events'
// gives, so the steps after read the two alike.
std::string MultiColumn(const std::string& a) {
  return "if(length(" + a + ") > 1, CAST(" + a + ", 'Dynamic'), CAST(arrayElementOrNull(" + a + ", 1), 'Dynamic'))";
}

// The WITH items of one column-list step.
class MultiValues {
 public:
  MultiValues(const Builder& b, int n) : b_(b), n_(n) {}
  Compiled keep(const std::string& x, Kind k) {
    if (k == Kind::kDynamic && b_.schema_->Multi) {
      const std::string w = fmt::format("__values{}_{}", n_, entries_.size());
      entries_.push_back(dynamicValues(x) + " AS " + w);
      return b_.keepValue(x, k, w);
    }
    return b_.keepValue(x, k, "");
  }
  std::string prefix() const {
    if (entries_.empty()) return "";
    return fmt::format("WITH {}\n", fmt::join(entries_, ",\n     "));
  }

 private:
  const Builder& b_;
  int n_;
  std::vector<std::string> entries_;
};

// One column list being built, with its new schema.
struct Columns {
  std::vector<std::string> items;
  chsql::Schema schema;
  bool has(std::string_view name) const { return schema.Lookup(name).has_value(); }
  void add(const std::string& sql, std::string_view name, Kind k) {
    items.push_back(sql + " AS " + q(name));
    schema.set(name, k);
  }
};

}  // namespace

// A column kept as it was stays a list whose empty value is none.
void Builder::keepEmptyIsNone(chsql::Schema& kept) const {
  for (const auto& f : kept.Fields) {
    if (schema_->EmptyIsNone(f.Name)) kept.markEmptyIsNone(f.Name);
  }
}

Compiled Builder::keepValue(const std::string& x, Kind k, std::string_view values_name) const {
  if (k != Kind::kDynamic) return {x, k};
  // An event's value keeps its kind: a number stays one beside the texts.
  if (!schema_->Multi) return {x, Kind::kDynamic};
  const std::string a = values_name.empty() ? valuesOfMulti(x, k) : std::string(values_name);
  return {MultiColumn(a), Kind::kDynamic};
}

base::Result<std::vector<std::string>> Builder::wildcardPaths(std::string_view pattern) const {
  if (!schema_->Dynamic || !opts_.Paths) return std::vector<std::string>{};
  auto indent8 = [](const std::string& s) { return indent(indent(s)); };
  const std::string source =
      shards_ ? "cluster(" + lit(opts_.Cluster) + ", view(\n" + indent8(sql_) + "\n    )) AS p"
              : "(\n" + indent8(sql_) + "\n    ) AS p";
  const std::string probe = "SELECT DISTINCT `path`\nFROM (\n    SELECT arrayJoin(JSONAllPaths(p.`fields`)) AS `path`\n    FROM " +
                            source + "\n) AS paths\nWHERE `path` LIKE " + likePattern(pattern) +
                            "\nORDER BY `path`\nLIMIT 1000";
  auto got = opts_.Paths(probe, pattern);
  if (!got) return base::Wrapf(got.error(), "the fields {} names", pattern);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : *got) {
    if (out.size() >= 1000) break;
    if (!seen.insert(p).second || !spl::WildcardMatch(pattern, p)) continue;
    if (ref(p).kind != Kind::kDynamic || !ref(p).present) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status Builder::fields(const spl::FieldsCmd& f) {
  if (f.Remove) {
    chsql::Schema next = schema_->clone();
    std::vector<std::string> out;
    std::set<std::string> listed;
    for (const auto& pattern : f.Fields) {
      for (const auto& field : schema_->Fields) {
        if (spl::WildcardMatch(pattern, field.Name) && listed.insert(field.Name).second) {
          out.push_back(q(field.Name));
        }
      }
      next.remove(pattern);
    }
    // Rows left with no field at all: ClickHouse has no SELECT of no
    // columns, and the engine gives those rows as they are.
    if (!next.Dynamic && next.Fields.empty()) {
      return base::Fail(stayInProcess(f, "fields", "fields would remove every column"));
    }
    auto gone = [&](const OrderKey& k) {
      return std::any_of(f.Fields.begin(), f.Fields.end(),
                         [&](const std::string& pattern) { return spl::WildcardMatch(pattern, k.Name); });
    };
    if (out.empty()) {
      // Only names of `fields` go: no SELECT, unless a key of the order is
      // among them.
      pinLevel("fields", gone);
      schema_ = std::move(next);
      in_.clear();
      return base::kOk;
    }
    Pinned pinned = pinOrder("fields", gone);
    std::string list = fmt::format("* EXCEPT ({})", fmt::join(out, ", "));
    if (!pinned.items.empty()) list += fmt::format(", {}", fmt::join(pinned.items, ", "));
    std::string sql = wrap(list, {});
    commit(std::move(sql), std::move(next));
    takePinned(std::move(pinned));
    return base::kOk;
  }
  // Over a sort's or a head's level the list joins it: the level still
  // orders by the columns below it, and a head after it takes a smaller
  // limit there instead of sorting once more.
  const bool on_top = onOrderedLevel();
  if (on_top) in_ = open_->alias;
  Columns cols;
  cols.schema.Multi = schema_->Multi;
  MultiValues mv(*this, n_);
  for (const auto& field : schema_->Fields) {
    if (field.Name.starts_with("_") && !cols.has(field.Name)) cols.add(ref(field.Name).sql, field.Name, field.Kind);
  }
  for (const auto& pattern : f.Fields) {
    bool matched = false;
    for (const auto& field : schema_->Fields) {
      if (!spl::WildcardMatch(pattern, field.Name)) continue;
      matched = true;
      if (!cols.has(field.Name)) cols.add(ref(field.Name).sql, field.Name, field.Kind);
    }
    if (matched) continue;
    if (!HasWildcard(pattern)) {
      Ref r = ref(pattern);
      if (r.present && (r.kind == Kind::kDynamic || r.kind == Kind::kArray) && !cols.has(pattern)) {
        Compiled c = mv.keep(r.sql, r.kind);
        cols.add(c.sql, pattern, c.kind);
      } else if (!r.present && schema_->Dynamic && !cols.has(pattern)) {
        // On events a name taken away is kept as one no row holds, as the
        // engine keeps every plain name over events.
        cols.add("NULL", pattern, Kind::kString);
      }
      continue;
    }
    for (const auto& p : ORV_TRY(wildcardPaths(pattern))) {
      if (cols.has(p)) continue;
      Compiled c = mv.keep(ref(p).sql, ref(p).kind);
      cols.add(c.sql, p, c.kind);
    }
  }
  if (cols.items.empty()) return base::Fail(stayInProcess(f, "fields", "fields would remove every column"));
  Pinned pinned = pinOrder("fields", [&](const OrderKey& k) { return !cols.has(k.Name); });
  keepEmptyIsNone(cols.schema);
  commitColumns(mv.prefix(), keepHidden(cols.items), std::move(cols.schema), std::move(pinned), on_top);
  return base::kOk;
}

bool Builder::onOrderedLevel() const {
  return open_ && open_->order && !open_->base && !open_->building && !open_->list && open_->items.empty() &&
         open_->out.empty() && open_->with.empty() && open_->conds.empty() && !shards_ && !gather_ &&
         !schema_->Multi;
}

void Builder::commitColumns(const std::string& prefix, std::vector<std::string> items, chsql::Schema schema,
                            Pinned pinned, bool on_top) {
  items.insert(items.end(), pinned.items.begin(), pinned.items.end());
  std::string list = fmt::format("{}", fmt::join(items, ", "));
  if (on_top) {
    reopen();
    open_->list = std::move(list);
    commitOpen(std::move(schema));
    takePinned(std::move(pinned));
    open_->keys = orderKeys();
    return;
  }
  std::string sql = prefix + wrap(list, {});
  commit(std::move(sql), std::move(schema));
  takePinned(std::move(pinned));
}

base::Status Builder::table(const spl::TableCmd& t) {
  const bool on_top = onOrderedLevel();
  if (on_top) in_ = open_->alias;
  Columns cols;
  cols.schema.Multi = schema_->Multi;
  MultiValues mv(*this, n_);
  for (const auto& pattern : t.Fields) {
    bool matched = false;
    for (const auto& field : schema_->Fields) {
      if (!spl::WildcardMatch(pattern, field.Name)) continue;
      matched = true;
      if (!cols.has(field.Name)) cols.add(ref(field.Name).sql, field.Name, field.Kind);
    }
    if (matched) continue;
    if (HasWildcard(pattern)) {
      for (const auto& p : ORV_TRY(wildcardPaths(pattern))) {
        if (cols.has(p)) continue;
        Compiled c = mv.keep(ref(p).sql, ref(p).kind);
        cols.add(c.sql, p, c.kind);
      }
      continue;
    }
    if (cols.has(pattern)) continue;
    Ref r = ref(pattern);
    if (r.present && r.kind == Kind::kDynamic) {
      Compiled c = mv.keep(r.sql, r.kind);
      cols.add(c.sql, pattern, c.kind);
    } else if (r.present && r.kind == Kind::kArray) {
      cols.add(r.sql, pattern, Kind::kArray);
    } else {
      cols.add("NULL", pattern, Kind::kString);
    }
  }
  // Nothing to select: ClickHouse has no SELECT of no columns, the engine
  // gives rows with no fields. Hidden columns (the order a tail or
  // streamstats keeps) do not count: the last SELECT takes them away.
  if (cols.items.empty()) return base::Fail(stayInProcess(t, "table", "table keeps no column"));
  // The rows keep their order past a table that drops its keys.
  Pinned pinned = pinOrder("table", [&](const OrderKey& k) { return !cols.has(k.Name); });
  keepEmptyIsNone(cols.schema);
  commitColumns(mv.prefix(), keepHidden(cols.items), std::move(cols.schema), std::move(pinned), on_top);
  return base::kOk;
}

namespace {

void RenameOrder(std::optional<std::vector<OrderKey>>& order, std::string_view from,
                 std::string_view to) {
  if (!order) return;
  for (auto& k : *order) {
    auto [name, ok] = spl::WildcardRename(from, to, k.Name);
    if (ok && !name.empty()) k.Name = name;
  }
}

// The moved value where it is not absent, else the one the new name had.
// A list is never NULL and a time or a flag would turn into its text, so
// those keep the move alone (nothing). A value of a document spath merged
// is a text or a list in one Dynamic, which takes the other's text.
// A number beside a text keeps its kind in one Dynamic, as each row's
// value keeps it in the engine.
std::optional<Compiled> keepUnlessAbsent(const Compiled& moved, const Compiled& had) {
  auto plain = [](Kind k) { return k == Kind::kString || k == Kind::kNumber; };
  const bool mixed = moved.mixed || had.mixed;
  if (moved.kind == had.kind && (plain(moved.kind) || moved.kind == Kind::kDynamic)) {
    return Compiled{"coalesce(" + moved.sql + ", " + had.sql + ")", moved.kind, mixed};
  }
  if (!(plain(moved.kind) || moved.kind == Kind::kDynamic) || !(plain(had.kind) || had.kind == Kind::kDynamic)) {
    return std::nullopt;
  }
  // Here the kinds differ: a number among them stands beside a text.
  const bool number = moved.kind == Kind::kNumber || had.kind == Kind::kNumber;
  return Compiled{"coalesce(" + dynamicOf(moved.sql, moved.kind) + ", " + dynamicOf(had.sql, had.kind) + ")",
                  Kind::kDynamic, mixed || number};
}


// keepUnlessAbsent, or where it keeps the move alone, the move beside a
// time or a flag and a list whose empty value is a list, and a list whose
// empty value is none beside another list. A row that lacks the old name
// keeps the new name's value in the engine: where one column cannot hold
// both (a list beside a value), the rename runs there.
base::Result<Compiled> KeptUnlessAbsent(std::string_view from, std::string_view to, const Compiled& moved,
                                        const Compiled& had, bool had_empty_is_none) {
  if (auto kept = keepUnlessAbsent(moved, had)) return *kept;
  // Onto a time from what is no time: a row that lacks the old name keeps
  // its time in the engine, which no one column holds beside the moved
  // values.
  if (had.kind == Kind::kTime && moved.kind != Kind::kTime) {
    return base::Fail(base::Error(
        ErrNotPushable, fmt::format("rename {} AS {} onto a time runs in the engine", from, to)));
  }
  // A time or a flag on the other side keeps the move alone, as before.
  auto apart = [](Kind k) { return k == Kind::kTime || k == Kind::kBool; };
  if (apart(moved.kind) || apart(had.kind) || (moved.kind == Kind::kArray && !moved.emptyIsNone)) return moved;
  if (moved.kind == Kind::kArray && had.kind == Kind::kArray) {
    Compiled c{"if(notEmpty(" + moved.sql + "), " + moved.sql + ", " + had.sql + ")", Kind::kArray};
    c.emptyIsNone = had_empty_is_none;
    return c;
  }
  return base::Fail(base::Error(
      ErrNotPushable, fmt::format("rename {} AS {} onto a value of another kind runs in the engine", from, to)));
}

std::string RenameList(const std::vector<std::string>& out, const std::vector<std::string>& items) {
  std::string list = out.empty() ? "*" : fmt::format("* EXCEPT ({})", fmt::join(out, ", "));
  return list + fmt::format(", {}", fmt::join(items, ", "));
}

}  // namespace

// A field's value to move: a Dynamic of numbers beside texts as it is.
Compiled Builder::movedValue(std::string_view name, const Ref& r) const {
  if (schema_->Mixed(name)) return Compiled{r.sql, r.kind, true};
  return keepValue(r.sql, r.kind, "");
}

base::Status Builder::rename(const spl::RenameCmd& r) {
  // A pair onto a name the order reads overwrites it: the key keeps the
  // values it had. A key that is renamed follows its column instead, the
  // events' own newest first included, unless the new name is there too:
  // its rows that lack the key keep that name's value, so the key keeps its
  // own. (A time of the events is on every row.)
  const Ref time = ref("_time");
  pinLevel("rename", [&](const OrderKey& k) {
    const bool always = k.Name == "_time" && time.present && time.kind == Kind::kTime;
    return std::any_of(r.Pairs.begin(), r.Pairs.end(), [&](const spl::RenamePair& p) {
      if (HasWildcard(p.From)) {
        if (spl::WildcardMatch(p.To, k.Name)) return true;
        auto [name, ok] = spl::WildcardRename(p.From, p.To, k.Name);
        return !always && ok && !name.empty() && name != k.Name && ref(name).present;
      }
      return (p.To == k.Name && p.From != k.Name) ||
             (!always && p.From == k.Name && p.To != k.Name && ref(p.To).present);
    });
  });
  if (events_ && !order_) {
    const bool moves_time = std::any_of(r.Pairs.begin(), r.Pairs.end(), [](const spl::RenamePair& p) {
      auto [name, ok] = spl::WildcardRename(p.From, p.To, "_time");
      return ok && !name.empty() && name != "_time";
    });
    if (moves_time) order_ = orderKeys();
  }
  // Plain pairs that touch none of each other's names share one SELECT.
  struct Group {
    std::vector<std::string> out, items, touched;
    std::optional<chsql::Schema> next;
  } g;
  auto flush = [&] {
    if (!g.next) return;
    std::string sql = wrap(RenameList(g.out, g.items), {});
    commit(std::move(sql), std::move(*g.next));
    g = Group{};
  };
  for (size_t i = 0; i < r.Pairs.size(); i++) {
    const std::string& from = r.Pairs[i].From;
    const std::string& to = r.Pairs[i].To;
    if (!HasWildcard(from)) {
      const bool clash = std::any_of(g.touched.begin(), g.touched.end(), [&](const std::string& t) {
        return PathOverlaps(t, from) || PathOverlaps(t, to);
      });
      if (clash) flush();
      begin();
      Ref v = ref(from);
      if (!v.present || from == to) continue;
      if (!g.next) g.next = schema_->clone();
      if (schema_->Lookup(from)) g.out.push_back(q(from));
      if (schema_->Lookup(to)) g.out.push_back(q(to));
      Compiled c = movedValue(from, v);
      c.emptyIsNone = v.kind == Kind::kArray && schema_->EmptyIsNone(from);
      const std::string moved = c.sql;
      // A row that lacks the old name keeps the new name's value, as in the
      // engine: the move is coalesce of both.
      if (Ref tv = ref(to); tv.present) {
        c = ORV_TRY(KeptUnlessAbsent(from, to, c, movedValue(to, tv), schema_->EmptyIsNone(to)));
      }
      g.next->remove(from);
      g.next->drop(to);
      g.next->set(to, c.kind, c.mixed);
      // Moved as it was, a list whose empty value is none stays one.
      if ((c.sql == moved && schema_->EmptyIsNone(from)) || c.emptyIsNone) g.next->markEmptyIsNone(to);
      RenameOrder(order_, from, to);
      g.items.push_back(c.sql + " AS " + q(to));
      g.touched.push_back(from);
      g.touched.push_back(to);
      continue;
    }
    flush();
    begin();
    struct Move {
      std::string from, to, sql;
      Kind kind;
    };
    std::vector<Move> moves;
    for (const auto& field : schema_->Fields) {
      auto [name, ok] = spl::WildcardRename(from, to, field.Name);
      if (!ok || name == field.Name) continue;
      if (name.empty()) {
        return base::Failf("rename {} AS {} would give {} an empty name", from, to, field.Name);
      }
      Ref v = ref(field.Name);
      Move m{field.Name, name, v.sql, v.kind};
      auto it = std::find_if(moves.begin(), moves.end(), [&](const Move& x) { return x.to == name; });
      if (it != moves.end()) {
        *it = std::move(m);
      } else {
        moves.push_back(std::move(m));
      }
    }
    // An event's own name moved onto a name the rows hold as a column:
    // reading the answer keeps the column's value where the engine keeps
    // the moved one, so the engine runs it.
    if (schema_->Dynamic) {
      for (const auto& field : schema_->Fields) {
        for (const auto& src : spl::WildcardSources(from, to, field.Name)) {
          if (src == field.Name || schema_->Lookup(src)) continue;
          return base::Fail(base::Error(
              ErrNotPushable, fmt::format("rename {} AS {} onto the column {} runs in the engine", from, to, field.Name)));
        }
      }
    }
    chsql::Schema next = schema_->clone();
    next.renameDynamic(from, to);
    if (moves.empty()) {
      schema_ = std::move(next);
      RenameOrder(order_, from, to);
      continue;
    }
    std::vector<std::string> out, items;
    std::set<std::string> listed;
    for (const auto& m : moves) {
      if (schema_->Lookup(m.from) && listed.insert(m.from).second) {
        out.push_back(q(m.from));
        next.drop(m.from);
      }
    }
    for (const auto& m : moves) {
      if (schema_->Lookup(m.to) && listed.insert(m.to).second) {
        out.push_back(q(m.to));
        next.drop(m.to);
      }
    }
    for (const auto& m : moves) {
      Compiled c{m.sql, m.kind, schema_->Mixed(m.from)};
      const bool moved_away = std::any_of(moves.begin(), moves.end(), [&](const Move& x) { return x.from == m.to; });
      if (Ref tv = ref(m.to); tv.present && !moved_away) {
        Compiled moved = movedValue(m.from, Ref{m.sql, m.kind, true});
        moved.emptyIsNone = m.kind == Kind::kArray && schema_->EmptyIsNone(m.from);
        c = ORV_TRY(KeptUnlessAbsent(m.from, m.to, moved, movedValue(m.to, tv), schema_->EmptyIsNone(m.to)));
      }
      items.push_back(c.sql + " AS " + q(m.to));
      next.set(m.to, c.kind, c.mixed);
      // Moved as it was, a list whose empty value is none stays one.
      if ((c.sql == m.sql && schema_->EmptyIsNone(m.from)) || c.emptyIsNone) next.markEmptyIsNone(m.to);
    }
    RenameOrder(order_, from, to);
    std::string sql = wrap(RenameList(out, items), {});
    commit(std::move(sql), std::move(next));
  }
  flush();
  in_.clear();
  return base::kOk;
}

}  // namespace orvanel::chsql
