// Threat-intelligence matching: the values of chosen fields against the
// indicator dictionaries of the active intel build, and the automatic
// enrichment of event results.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

// output name, dictionary attribute (empty: the matched field), kind.
struct IocOutput {
  std::string_view name;
  Kind kind;
};
constexpr IocOutput kIocOutputs[] = {
    {"value", Kind::kString},      {"type", Kind::kString},      {"field", Kind::kString},
    {"feeds", Kind::kString},      {"confidence", Kind::kNumber}, {"threat", Kind::kString},
    {"tags", Kind::kString},       {"first_seen", Kind::kString}, {"last_seen", Kind::kString},
    {"expires", Kind::kString},    {"ref", Kind::kString},
};

// The network lookup of an address text. A constant that is no address is
// folded in this branch too, so the conversion must not throw.
std::string NetLookup(std::string_view net, std::string_view x) {
  return fmt::format("dictGetOrDefault({}, 'id', tuple(toIPv6OrDefault({})), toUInt64(0))", net, x);
}

std::string IsAddress(std::string_view x) {
  return fmt::format("(isIPv4String({}) OR isIPv6String({}))", x, x);
}

}  // namespace

std::string litList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(lit(t));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Lower-cased as the indicators are stored: lowerUTF8 alone makes a final
// Σ ς and İ i with a dot, which no stored indicator holds.
std::string IocKey(std::string_view v) { return CaseMapped(fmt::format("trimBoth({})", v), false); }

std::string IocHost(std::string_view k) {
  // The part after the last '@' is the whole key when it holds none.
  return fmt::format("if(position({0}, '://') > 0, domain({0}), substringIndex({0}, '@', -1))", k);
}

std::string IocMatch(std::string_view net, std::string_view val, std::string_view v,
                     std::string_view h) {
  // The host's names longest first, down to its last two labels; the host
  // itself is left out when it is the key, which was looked up already.
  const std::string parents = fmt::format(
      "arrayMap(i -> substringIndex({0}, '.', -i), arrayReverse(range(2, countSubstrings({0}, '.') + if({0} = {1}, "
      "1, 2))))",
      h, v);
  // An empty host (an empty key, a URL without one, a mail address ending
  // in '@') leaves only the whole key to look up. Testing it first also
  // computes the host once for every row: read only by later branches, it
  // would be computed again for each of them.
  return fmt::format(
      "multiIf({h} = '', if({v} = '', toUInt64(0), dictGetOrDefault({V}, 'id', tuple({v}), toUInt64(0))), {isv}, "
      "{netv}, dictHas({V}, tuple({v})), dictGet({V}, 'id', tuple({v})), {ish}, {neth}, dictGetOrDefault({V}, 'id', "
      "tuple(arrayFirst(x -> dictHas({V}, tuple(x)), {P})), toUInt64(0)))",
      fmt::arg("h", h),
      fmt::arg("v", v), fmt::arg("isv", IsAddress(v)), fmt::arg("netv", NetLookup(net, v)),
      fmt::arg("V", val), fmt::arg("ish", IsAddress(h)), fmt::arg("neth", NetLookup(net, h)),
      fmt::arg("P", parents));
}

std::string IocKeep(std::string_view ind, std::string_view id, int64_t min_confidence,
                    const std::vector<std::string>& types, const std::vector<std::string>& feeds) {
  // dictGetOrDefault with the attribute's own default gives what dictGet
  // gives, but ClickHouse does not turn a comparison of it into a scan of
  // the whole dictionary for the keys that pass (its inverse look-up), which
  // costs a full read per statement however few keys there are.
  auto g = [&](std::string_view attr, std::string_view none) {
    return fmt::format("dictGetOrDefault({}, {}, {}, {})", ind, lit(attr), id, none);
  };
  std::vector<std::string> parts;
  parts.push_back(std::string(id) + " != 0");
  // Never expiring (the zero time) or not yet expired, with one read.
  parts.push_back("(" + g("expires", "toDateTime(0, 'UTC')") + " NOT BETWEEN toDateTime(1) AND now())");
  if (min_confidence > 0) parts.push_back(fmt::format("{} >= {}", g("confidence", "toUInt8(0)"), min_confidence));
  if (auto set = spl::IocTypeSet(types); !set.empty()) {
    parts.push_back(g("type", "''") + " IN (" + litList(set) + ")");
  }
  if (!feeds.empty()) {
    parts.push_back("hasAny(splitByChar(',', " + g("feeds", "''") + "), [" + litList(feeds) + "])");
  }
  return fmt::format("{}", fmt::join(parts, " AND "));
}

base::Status Builder::ioc(const spl::IocCmd& c) {
  if (!opts_.Intel) return base::Fail(ErrNoIntel);
  IntelDef def = ORV_TRY(opts_.Intel());
  const std::vector<std::string>& fields = c.Fields.empty() ? def.Fields : c.Fields;
  if (fields.empty()) {
    return base::Fail(
        "ioc needs fields to match: name them (ioc src_ip dest_ip), or set the match fields on the "
        "Threat Intel page");
  }
  const std::string net = lit(opts_.Database + "." + def.Net);
  const std::string val = lit(opts_.Database + "." + def.Val);
  const std::string ind = lit(opts_.Database + "." + def.Ind);
  const chsql::Schema same = *schema_;
  auto level = [&](const std::string& list) {
    std::string sql = wrap(list, {});
    commit(std::move(sql), same);
    begin();
  };

  // Keys, hosts and matches are one array column each, the work per field
  // in lambdas over them. ClickHouse's analysis of a statement grows with
  // the product of each level's references to the columns of the level
  // below: a column per field, each read a dozen times by the next level,
  // took ~200 ms to analyse for four fields, a third of the whole search.
  std::vector<std::string> keys;
  for (size_t i = 0; i < fields.size(); i++) {
    Ref r = ref(fields[i]);
    std::string v;
    if (!r.present) {
      v = "''";
    } else if (multi(r.kind)) {
      v = "coalesce(arrayElement(" + valuesOfMulti(r.sql, r.kind) + ", 1), '')";
    } else {
      v = "coalesce(" + strOf(r.sql, r.kind) + ", '')";
    }
    keys.push_back(IocKey(v));
  }
  // Keys on the fields it writes keep the values they had.
  std::vector<std::string> writes;
  for (const auto& o : kIocOutputs) writes.push_back(c.Prefix + std::string(o.name));
  Pinned pinned = pinOrder("ioc", writes);
  std::string keyed = fmt::format("*, [{}] AS `__iock`", fmt::join(keys, ", "));
  if (!pinned.items.empty()) keyed += fmt::format(", {}", fmt::join(pinned.items, ", "));
  level(keyed);
  takePinned(std::move(pinned));
  level(fmt::format("*, arrayMap(__k -> {}, {}) AS `__ioch`", IocHost("__k"), column("__iock")));
  level(fmt::format("* EXCEPT (`__iock`, `__ioch`), arrayMap((__k, __h) -> {}, {}, {}) AS `__iocm`",
                    IocMatch(net, val, "__k", "__h"), column("__iock"), column("__ioch")));

  // The first field whose match is kept, by its place in the list of
  // matches.
  const std::string matches = column("__iocm");
  const std::string first = fmt::format("arrayFirstIndex(x -> {}, {})",
                                        IocKeep(ind, "x", c.MinConfidence, c.Types, c.Feeds), matches);
  level(fmt::format("* EXCEPT (`__iocm`), {}[{}] AS `__ioc`, [{}][{}] AS `__iocf`", matches, first,
                    litList(fields), first));

  const std::string id = column("__ioc");
  std::vector<std::string> except{"`__ioc`", "`__iocf`"};
  std::vector<std::string> items;
  chsql::Schema next = schema_->clone();
  for (const auto& o : kIocOutputs) {
    const std::string f = c.Prefix + std::string(o.name);
    const std::string g = fmt::format("dictGet({}, {}, {})", ind, lit(o.name), id);
    std::string x;
    if (o.name == "field") {
      x = "nullIf(" + column("__iocf") + ", '')";
    } else if (o.name == "first_seen" || o.name == "last_seen" || o.name == "expires") {
      // The zero time is the one that formats as 1970-01-01T00:00:00Z.
      x = "if(" + id + " = 0, NULL, nullIf(formatDateTime(" + g + ", '%Y-%m-%dT%H:%i:%SZ', 'UTC'), " +
          "'1970-01-01T00:00:00Z'))";
    } else if (o.name == "confidence") {
      x = "if(" + id + " = 0, NULL, toFloat64(" + g + "))";
    } else {
      x = "if(" + id + " = 0, NULL, " + g + ")";
    }
    items.push_back(x + " AS " + q(f));
    if (schema_->Lookup(f)) except.push_back(q(f));
    next.set(f, o.kind);
  }
  std::vector<std::string> clauses;
  if (c.Only) clauses.push_back("WHERE " + id + " != 0");
  std::string sql = wrap(fmt::format("* EXCEPT ({}), {}", fmt::join(except, ", "), fmt::join(items, ", ")),
                         clauses);
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

std::string Builder::FinishEnriched(int64_t event_limit, int64_t result_limit) {
  if (!events_ || !opts_.Intel) return FinishWith(event_limit, result_limit);
  auto def = opts_.Intel();
  if (!def || !def->Auto || def->Fields.empty()) return FinishWith(event_limit, result_limit);
  // Put back on a failure: the builder stays as FinishWith leaves it.
  Builder before = *this;
  // The limited rows keep their hidden order keys, so that the order read
  // again above the matching is the one they were cut in.
  sql_ = finish(event_limit, result_limit, true);
  in_.clear();
  shards_ = gather_ = false;
  n_++;
  begin();
  spl::IocCmd cmd;
  cmd.Prefix = "ioc_";
  cmd.Auto = true;
  if (!ioc(cmd)) {
    *this = std::move(before);
    return FinishWith(event_limit, result_limit);
  }
  begin();
  std::string out = sql_;
  std::vector<std::string> clauses;
  if (std::string o = orderSQL(); !o.empty()) clauses.push_back("ORDER BY " + o);
  if (!clauses.empty() || !hidden_.empty()) out = wrap(hiddenExcept(), clauses);
  in_.clear();
  return out;
}

}  // namespace orvanel::chsql
