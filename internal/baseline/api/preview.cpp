// The builder's routes and a rule's entities: the preview that backtests a
// rule as the caller, the field suggestions of a sample, the entity page and
// the entity actions.
#include <algorithm>
#include <charconv>
#include <set>

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/baseline/api/api.h"
#include "internal/baseline/api/internal.h"
#include "internal/exec/value.h"
#include "internal/jobs/api/api.h"
#include "internal/limits/limits.h"
#include "internal/server/http.h"

namespace orvanel::baseline::api {

using server::Request;
using server::ResponseWriter;

namespace {

// The cap is used twice: it is written into the sort that ends the candidates query, and it is
// compared with the row count for candidates_capped. A result of exactly 10000 rows is therefore
// reported as capped.
constexpr int64_t kCandidates = 10000;

// A zero or negative Timeout falls back to the default engine timeout. Callers add their own
// margin and put the sum on one context, so it bounds a whole request rather than each search.
std::chrono::nanoseconds searchTimeout(const Deps& d) {
  return d.Timeout.count() > 0 ? d.Timeout : limits::Defaults().EngineTimeout();
}

// One search as the caller, off the handler workers: a preview runs several
// in a row and each may queue for a job slot.
base::Result<search::api::SearchResponse> runAsCaller(const Deps& d, const base::Context& ctx, const Request& r,
                                                      std::string query, std::string earliest, std::string latest,
                                                      int64_t limit) {
  if (!d.Jobs) return base::Fail("searches need the job manager");
  std::optional<base::Result<search::api::SearchResponse>> out;
  // The lambda captures locals by reference and the next line dereferences out unchecked, so
  // LongWait has to run it to its end before returning.
  server::LongWait([&] { out = jobs::api::runAs(*d.Jobs, ctx, r, query, earliest, latest, limit); });
  return std::move(*out);
}

// Answers 400 with the search's own message. The part tells the page which of the preview's
// searches failed; an empty one leaves the field out, as the suggestions do with their single
// search.
void searchFailed(ResponseWriter& w, const base::Error& err, std::string_view part) {
  json::Value::Object fields;
  if (!part.empty()) fields.emplace_back("part", std::string(part));
  server::writeError(w, 400, err.message(), "invalid", std::move(fields));
}

const json::Value* cell(const json::Value& row, std::string_view name) { return row.Find(name); }
// Turns a missing column into an explicit null, so the field is still present in the row. Code
// that wants the field left out calls cell instead.
json::Value cellOrNull(const json::Value& row, std::string_view name) {
  const json::Value* v = cell(row, name);
  return v ? *v : json::Value();
}

// Joins the row's values in the order of by, with kKeySep between them. A missing field adds an
// empty part instead of being skipped, so part i still belongs to by[i]; entityWhere relies on
// that when it splits the key. With two fields and only the second set to "bob", the key is the
// separator followed by "bob".
std::string keyOf(const exec::Row& row, const std::vector<std::string>& by) {
  std::vector<std::string> parts;
  parts.reserve(by.size());
  for (const auto& f : by) {
    const exec::Value* v = row.Find(f);
    parts.push_back(v ? exec::Format(*v) : "");
  }
  return absl::StrJoin(parts, std::string(1, kKeySep));
}

// The rows of a preview search, in the form the page applies a sensitivity to.
json::Value baselineRows(const Rule& rule, const search::api::SearchResponse& resp) {
  json::Value out = json::Value::NewArray();
  const auto& rows = resp.Rows.items();
  const bool band = rule.Mode == "band";
  const std::string value = band ? Cmd(rule).Agg.DefaultName() : rule.Field;
  // The response holds the rows twice: as JSON, which gives the cells, and as typed values, which
  // give the key. Index i has to mean the same row in both, and the loop ends with the shorter
  // one.
  for (size_t i = 0; i < rows.size() && i < resp.Table.Rows.size(); ++i) {
    const json::Value& row = rows[i];
    const std::string key = keyOf(resp.Table.Rows[i], rule.By);
    json::Value o = json::Value::NewObject();
    o.Set("key", key);
    o.Set("label", Label(rule.By, key));
    o.Set("t", cellOrNull(row, "_time"));
    o.Set("state", cellOrNull(row, "state"));
    o.Set("unusual", cellOrNull(row, "unusual"));
    if (band) {
      // Band rows carry this full set of fields, null where the column is missing, and their
      // reading is named "v". The other modes name it "value", so a reader of the rows has to know
      // the mode.
      for (std::string_view f :
           {"expected", "spread", "lower", "upper", "score", "direction", "samples", "first_seen"}) {
        o.Set(std::string(f), cellOrNull(row, f));
      }
      o.Set("v", cellOrNull(row, value));
    } else {
      for (std::string_view f : {"last_seen", "count", "entity_first_seen", "entities", "reason"}) {
        // Optional columns are left out when absent, not sent as null, because the modes sharing
        // this branch need not produce the same ones.
        if (const json::Value* v = cell(row, f)) o.Set(std::string(f), *v);
      }
      o.Set("value", cellOrNull(row, value));
    }
    out.Push(std::move(o));
  }
  return out;
}

// What the body leaves out has a meaning: no parts asks for all of them, no days gives the default
// window, and no entity lets the entities search choose one for the chart.
struct previewBody {
  baseline::Rule Rule;
  std::string Entity;
  int64_t Days = 0;
  std::vector<std::string> Parts;
};
ORV_JSON(previewBody, F("rule", &previewBody::Rule), F("entity", &previewBody::Entity),
         F("days", &previewBody::Days), F("parts", &previewBody::Parts))

}  // namespace

// The reverse of keyOf: splits the key and writes one equality per field of by, joined with AND. A
// key with fewer parts than by compares the remaining fields with the empty string. Names and
// values are quoted because they become part of the query text.
std::string entityWhere(const std::vector<std::string>& by, std::string_view key) {
  std::vector<std::string> values = SplitKey(key);
  std::vector<std::string> terms;
  for (size_t i = 0; i < by.size(); ++i) {
    terms.push_back(quoteEvalField(by[i]) + "==" + base::Quote(i < values.size() ? values[i] : ""));
  }
  return absl::StrJoin(terms, " AND ");
}

// Runs up to four searches in a row under one deadline: entities, candidates, chart and volume.
// Entities come first because the chart may need the entity found there. Nothing is written until
// the end, so a failure in one of the first three replaces the whole answer with an error.
void handleBaselinePreview(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  previewBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  Rule rule = std::move(body.Rule);
  // Has to come before Validate, so that a rule still being built can be previewed without a
  // title.
  if (rule.Title.empty()) rule.Title = "preview";
  if (auto st = Validate(rule); !st) return baselineError(w, st.error());
  // A value outside 1 to 28 is replaced, not clamped: 28 stays 28, while 29 and 0 both become 14.
  const int64_t days = body.Days >= 1 && body.Days <= 28 ? body.Days : 14;
  auto asked = [&](std::string_view part) {
    return body.Parts.empty() || std::find(body.Parts.begin(), body.Parts.end(), part) != body.Parts.end();
  };
  base::Context ctx = r.ctx.WithTimeout(searchTimeout(d) + std::chrono::seconds(120));

  // Integer division cuts the time down to the full hour, so second 7250 becomes 7200. Previews
  // within the same hour thus end at the same point.
  const absl::Time latest = absl::FromUnixSeconds(absl::ToUnixSeconds(nowOf(d)) / 3600 * 3600);
  const absl::Time from = latest - absl::Hours(24 * days);
  // The candidates, chart and volume searches start where History puts them for this rule, while
  // from marks the start of the backtested days. The answer carries both times.
  const absl::Time earliest = History(rule, from);
  const std::string e = std::to_string(absl::ToUnixSeconds(earliest));
  const std::string l = std::to_string(absl::ToUnixSeconds(latest));
  const auto t0 = std::chrono::steady_clock::now();

  json::Value out = json::Value::NewObject();
  out.Set("earliest", json::ToValue(earliest));
  out.Set("latest", json::ToValue(latest));
  out.Set("backtest_from", json::ToValue(from));
  out.Set("days", days);

  // Stays empty when the caller names no entity and the entities part is not asked for or finds
  // nothing; the chart is then left out without an error.
  std::string entity = body.Entity;
  if (asked("entities")) {
    // Lists the 50 entities with the most events of the last seven days, whatever window the
    // backtest uses.
    auto resp = runAsCaller(d, ctx, r,
                            rule.Query + " | stats count by " + absl::StrJoin(rule.By, ", ") + " | sort 50 - count",
                            "-7d@h", "now", 1);
    if (!resp) return searchFailed(w, resp.error(), "entities");
    json::Value list;
    const auto& rows = resp->Rows.items();
    for (size_t i = 0; i < rows.size() && i < resp->Table.Rows.size(); ++i) {
      const std::string key = keyOf(resp->Table.Rows[i], rule.By);
      json::Value o = json::Value::NewObject();
      o.Set("key", key);
      o.Set("label", Label(rule.By, key));
      o.Set("count", cellOrNull(rows[i], "count"));
      list.Push(std::move(o));
    }
    // Null, not [], when the search found no entity.
    const json::Value& found = list;
    // The caller's choice wins; otherwise the first row is taken, which is the busiest entity
    // because the search sorts by falling count. This must be read before list is moved into the
    // answer.
    if (body.Entity.empty() && !found.items().empty()) entity = found.items().front().Find("key")->AsString();
    out.Set("entities", std::move(list));
  }
  const bool band = rule.Mode == "band";
  if (asked("candidates")) {
    std::vector<std::string> extra;
    std::string tail;
    if (band) {
      // Asks for both directions with no volume floor and no warmup, so that the page can narrow
      // the rows to a chosen sensitivity without another search.
      extra = {"threshold=2", "min_volume=0", "warmup=0", "direction=both", "factor=1", "only=true"};
      // Ranks by distance from zero, so a score of -6 comes before 4 and the cap drops the weakest
      // rows. The helper column is removed again before the rows are returned. The other modes
      // keep the newest rows instead.
      tail = fmt::format(" | eval abs_score=abs(score) | sort {} - abs_score | fields - abs_score", kCandidates);
    } else {
      extra = {"warmup=0"};
      if (rule.Mode == "rare") extra.push_back("entities=100000");
      extra.push_back("only=true");
      tail = fmt::format(" | sort {} - _time", kCandidates);
    }
    auto resp = runAsCaller(d, ctx, r, PreviewQuery(rule, "", std::chrono::hours(24 * days), extra) + tail, e, l, 1);
    if (!resp) return searchFailed(w, resp.error(), "candidates");
    out.Set("candidates", baselineRows(rule, *resp));
    out.Set("candidates_capped", std::ssize(resp->Rows.items()) >= kCandidates);
  }
  if (asked("chart") && !entity.empty()) {
    std::vector<std::string> extra = {"warmup=0"};
    if (band) extra.push_back("min_volume=0");
    if (rule.Mode == "rare") extra.push_back("entities=100000");
    auto resp = runAsCaller(d, ctx, r, PreviewQuery(rule, entity, base::Duration{0}, extra), e, l, 1);
    if (!resp) return searchFailed(w, resp.error(), "chart");
    json::Value chart = json::Value::NewObject();
    chart.Set("entity", entity);
    chart.Set("label", Label(rule.By, entity));
    chart.Set("rows", baselineRows(rule, *resp));
    out.Set("chart", std::move(chart));
    // The daily event counts are an extra for the modes other than band. If this search fails, the
    // volume is left out and the preview still succeeds, unlike with the searches before it.
    if (!band) {
      auto volume = runAsCaller(d, ctx, r,
                                rule.Query + " | where " + entityWhere(rule.By, entity) + " | timechart span=1d count",
                                e, l, 1);
      if (volume) out.Set("volume", volume->Rows);
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  out.Set("took_ms", static_cast<double>(took.count()) / 1000);
  json::Value queries = json::Value::NewObject();
  // These are texts for the caller to see, not searches that ran: the chart query here is built
  // without the extras used above.
  queries.Set("chart", PreviewQuery(rule, entity, base::Duration{0}, {}));
  queries.Set("alert", Search(rule, nullptr).Query);
  queries.Set("summary", SummaryQuery(rule));
  out.Set("queries", std::move(queries));
  server::writeOrdered(w, 200, out);
}

namespace {

// One leading plus is removed because from_chars does not accept it. The whole text must be
// consumed, so "12" and "1e5" pass while "5 ms" and an empty string do not.
bool parsesAsFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range still reads as a number, as an infinity or zero would.
  return end == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

struct suggestBody {
  std::string Query;
  std::string Earliest;
};
ORV_JSON(suggestBody, F("query", &suggestBody::Query), F("earliest", &suggestBody::Earliest))

}  // namespace

// Describes each field of the sample and puts the likely entity fields first. Names starting with
// an underscore and the index, source and sourcetype fields are skipped.
std::vector<field> suggestFields(const search::Result& sample) {
  const int64_t rows = std::ssize(sample.Rows);
  std::vector<field> out;
  for (const auto& s : search::Summarize(sample, 6)) {
    if (s.Name.starts_with("_") || s.Name == "index" || s.Name == "source" || s.Name == "sourcetype") continue;
    field f{.Name = s.Name, .Distinct = s.Total};
    f.Coverage = rows > 0 ? static_cast<double>(s.Count) / static_cast<double>(rows) : 0;
    for (const auto& v : s.Values) f.Top.push_back(v.Value);
    // Judged by the values the summary returns, not by the whole column. The empty check matters
    // because all_of is true for an empty list.
    f.Numeric = !f.Top.empty() && std::all_of(f.Top.begin(), f.Top.end(), parsesAsFloat);
    // An entity field is not numeric, is filled in at least half the rows, has more than one value
    // and repeats enough. With 1000 rows and 600 filled, the limit is 0.8 * 600 = 480: 400
    // distinct values qualify, 500 do not. Below 20 rows the repetition is not tested.
    f.Entity = !f.Numeric && f.Coverage >= 0.5 && f.Distinct > 1 &&
               (rows < 20 || 0.8 * static_cast<double>(s.Count) > static_cast<double>(f.Distinct));
    out.push_back(std::move(f));
  }
  // Entity fields come first, then higher coverage; the stable sort keeps the summary's order for
  // ties.
  std::stable_sort(out.begin(), out.end(), [](const field& a, const field& b) {
    if (a.Entity != b.Entity) return a.Entity;
    return a.Coverage > b.Coverage;
  });
  return out;
}

void handleBaselineSuggest(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  suggestBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  std::string query(absl::StripAsciiWhitespace(body.Query));
  if (query.empty()) return server::writeError(w, 400, "a search is required");
  std::string earliest = body.Earliest.empty() ? "-24h" : body.Earliest;
  base::Context ctx = r.ctx.WithTimeout(searchTimeout(d) + std::chrono::seconds(60));
  // The suggestions rest on at most 5000 events, so coverage and distinct counts describe that
  // sample and not the whole time range.
  auto resp = runAsCaller(d, ctx, r, query + " | head 5000", earliest, "now", 5000);
  if (!resp) return searchFailed(w, resp.error(), "");
  search::Result sample;
  sample.Columns = resp->Table.Columns;
  sample.Rows = resp->Table.Rows;
  json::Value out = json::Value::NewObject();
  out.Set("fields", json::ToValue(suggestFields(sample)));
  out.Set("events", std::ssize(sample.Rows));
  out.Set("earliest", earliest);
  server::writeOrdered(w, 200, out);
}

void handleBaselineEntities(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  auto rule = pathRule(d, w, r);
  if (!rule) return;
  // An absent or malformed number, or one too large for 64 bits, gives the fallback instead of an
  // error: offset=abc reads as 0.
  auto number = [&](std::string_view name, int64_t fallback) {
    int64_t v = 0;
    return absl::SimpleAtoi(r.Query(name), &v) ? v : fallback;
  };
  EntityQuery q{.Q = r.Query("q"),
                .State = r.Query("state"),
                .Sort = r.Query("sort"),
                .Desc = r.Query("desc") == "1",
                .Offset = number("offset", 0),
                .Limit = number("limit", 50)};
  // The model as the picked replica holds it, which says so when that
  // replica cannot confirm it is in step.
  std::string note;
  auto client = baselineClient(d, &r.ctx, &note);
  if (!client) return server::writeError(w, 500, "no ClickHouse to read the entities from", "failure");
  auto page = d.Baselines->Entities(r.ctx.WithTimeout(std::chrono::seconds(30)), *client, rule->ID, q);
  if (!page) return baselineError(w, page.error());
  // Without a note the page is written as it is. Only with one is it turned into a JSON value
  // first, so that the messages can be added to it.
  if (note.empty()) return server::writeJSON(w, 200, *page);
  json::Value out = json::ToValue(*page);
  setNote(out, note);
  server::writeJSON(w, 200, out);
}

namespace {

struct entityBody {
  std::string Action;
  std::vector<EntityRef> Entities;
  std::string Note;
  absl::Time Until = base::kZeroTime;
  int64_t Hours = 0;
  bool DryRun = false;
};
ORV_JSON(entityBody, F("action", &entityBody::Action), F("entities", &entityBody::Entities),
         F("note", &entityBody::Note), F("until", &entityBody::Until), F("hours", &entityBody::Hours),
         F("dry_run", &entityBody::DryRun))

constexpr size_t kMaxNamed = 500;
// Bounds the audit record: an action on 500 entities lists the first 20 labels, while the count
// beside them is the full number changed.
constexpr size_t kAuditedLabels = 20;

}  // namespace

// Checks the request and counts what would change, then either answers the dry run or acts, audits
// and answers. Both paths share the checks, so a dry run refuses the same bad input as the real
// action.
void handleBaselineEntityAction(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, true)) return;
  auto rule = editableRule(d, w, r, "only the alert's owner or an admin changes its entities");
  if (!rule) return;
  entityBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  if (body.Entities.empty() || body.Entities.size() > kMaxNamed) {
    // The sentence spells out the value of kMaxNamed, so the two have to change together.
    return server::writeError(w, 400, "name 1 to 500 entities");
  }
  const absl::Time now = nowOf(d);
  // An explicit until wins over hours, and hours of zero or less are ignored. With neither, the
  // suppression is passed on without an end.
  if (body.Hours > 0 && body.Until == base::kZeroTime) body.Until = now + absl::Hours(body.Hours);
  const bool until = body.Until != base::kZeroTime;
  std::set<std::string> held;
  for (const auto& s : rule->Suppressed) {
    // Only suppressions in force now count as held; an expired one is treated as if the entity
    // were not suppressed.
    if (s.InForce(now)) held.insert(s.Entity);
  }
  int64_t change = 0;
  // This loop also validates the action. The list is known not to be empty, so an unknown action
  // is refused here, and the later branches can take their last case to be unsuppress.
  for (const auto& e : body.Entities) {
    const bool suppressed = held.contains(e.Key);
    if (body.Action == "reset") {
      ++change;
    } else if (body.Action == "suppress") {
      // An entity already suppressed counts as a change only when an end is given, since that may
      // move its end. With three entities, one of them held, the count is 2 without an end and 3
      // with one.
      change += !suppressed || until;
    } else if (body.Action == "unsuppress") {
      change += suppressed;
    } else {
      return server::writeError(w, 400, "action: suppress, unsuppress or reset");
    }
  }
  // Returns before the manager is asked to change anything and before the audit, so a dry run
  // leaves no trace in either.
  if (body.DryRun) {
    const std::string message = body.Action == "suppress"     ? "will stop firing"
                                : body.Action == "unsuppress" ? "will fire again"
                                                              : "will forget their history and warm up again; the "
                                                                "baseline is built again without it";
    json::Value out = json::Value::NewObject();
    out.Set("change", change);
    out.Set("already", std::ssize(body.Entities) - change);
    out.Set("message", message);
    return server::writeOrdered(w, 200, out);
  }
  const std::string actor = server::actorOf(r).User;
  // A placeholder, since the result needs some value at the start; each branch below overwrites
  // it.
  base::Result<Counted> done = std::unexpected(base::Error("no action"));
  if (body.Action == "reset") {
    done = d.Baselines->ResetEntities(rule->ID, body.Entities, actor);
  } else if (body.Action == "suppress") {
    done = d.Baselines->Suppress(rule->ID, body.Entities, body.Note,
                                 until ? std::optional<absl::Time>(body.Until) : std::nullopt, actor);
  } else {
    std::vector<std::string> keys;
    for (const auto& e : body.Entities) keys.push_back(e.Key);
    done = d.Baselines->Unsuppress(rule->ID, keys, actor);
  }
  // On success the labels follow the fields of the rule returned with the change, which may differ
  // from the copy read earlier; on failure only that copy is at hand.
  const std::vector<std::string>& by = done ? done->Stored.By : rule->By;
  json::Value labels = json::Value::NewArray();
  for (size_t i = 0; i < body.Entities.size() && i < kAuditedLabels; ++i) labels.Push(Label(by, body.Entities[i].Key));
  // Comes before the error return so that failed actions are audited too, with their error and a
  // count of 0.
  if (d.Audit) {
    d.Audit->audit(r, "baseline." + body.Action, rule->ID, done ? nullptr : &done.error(),
                   {{"entities", std::move(labels)}, {"count", done ? done->Count : int64_t{0}}, {"note", body.Note}});
  }
  if (!done) return baselineError(w, done.error());
  json::Value out = json::Value::NewObject();
  out.Set("changed", done->Count);
  // Only a reset of an enabled rule starts a new build; a disabled rule just gets the count of
  // what changed.
  if (body.Action == "reset" && done->Stored.Enabled) {
    // A build that does not start (one running already) leaves the answer without progress.
    if (d.Baselines->Start(rule->ID, actor)) {
      if (auto p = d.Baselines->Progress(rule->ID)) out.Set("progress", json::ToValue(*p));
    }
  }
  server::writeOrdered(w, 200, out);
}

}  // namespace orvanel::baseline::api
