/*
 * Registers the lookup routes and answers those that list, read, try, fetch and delete lookups or
 * work on single kv rows; the helpers shared with the PUT and PATCH handlers are here too. A
 * handler first checks that there is a store and cleans the path name, and returns at once if
 * either has already written an error. Writes are audited before their answer, whether they
 * succeeded or not. Register keeps one shared copy of the dependencies, which each route's closure
 * holds.
 */
#include <algorithm>
#include <cstdlib>

#include <absl/time/clock.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/exec/timefmt.h"
#include "internal/logx/logx.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/api/internal.h"
#include "internal/lookup/rows.h"
#include "internal/lookup/sync.h"
#include "internal/lookup/table.h"
#include "internal/server/reply.h"

namespace orvanel::lookup::api {

using server::Request;
using server::ResponseWriter;

// ---- shared helpers ----

void answer(ResponseWriter& w, int status, json::Value::Object members) {
  // Only errors get the two extra members. They are added before the sort, so a 409 with an
  // "error" member goes out as error, kind, request_id.
  if (status >= 400) {
    bool has_kind = std::any_of(members.begin(), members.end(), [](const auto& m) { return m.first == "kind"; });
    if (!has_kind) members.emplace_back("kind", std::string(server::kindForStatus(status)));
    std::string id = w.Header().Get("X-Request-Id");
    if (!id.empty()) members.emplace_back("request_id", id);
  }
  // Sorts the top level only; objects nested in the members keep the order they were built in.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  server::writeOrdered(w, status, json::Value(std::move(members)));
}

// Handlers send a Meta by way of Public, not as stored. Calling json::ToValue on the Meta itself
// would bypass that step.
json::Value record(const Meta& m) { return json::ToValue(Public(m)); }

bool lookupsOn(const Deps& d, ResponseWriter& w) {
  if (d.Lookups.Lookups) return true;
  answer(w, 404, {{"error", "no data directory configured"}});
  return false;
}

std::optional<std::string> lookupName(ResponseWriter& w, const Request& r) {
  auto name = CleanName(r.PathValue("name"));
  if (!name) {
    writeLookupError(w, name.error());
    return std::nullopt;
  }
  return *name;
}

// The first match wins, so an error that is both kErrNotKV and kErrInvalid is answered as not_kv.
// The 404 and the 500 give no kind and leave it to answer. An error with no case here becomes a
// 500.
void writeLookupError(ResponseWriter& w, const base::Error& err) {
  std::string msg = err.message();
  if (err.Is(kErrNotKV)) return answer(w, 400, {{"error", msg}, {"kind", "not_kv"}});
  if (err.Is(kErrInvalid)) return answer(w, 400, {{"error", msg}, {"kind", "invalid"}});
  if (err.Is(kErrNoSuchLookup) || err.Is(kErrNoSuchRow)) return answer(w, 404, {{"error", msg}});
  if (err.Is(kErrRowExists)) return answer(w, 409, {{"error", msg}, {"kind", "exists"}});
  answer(w, 500, {{"error", msg}});
}

int64_t intParam(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  int64_t n = 0;
  for (char c : text) {
    // Signs, spaces and other non-digits are refused, so "-5" gives -1. The bound is checked
    // before multiplying: n of at most (INT64_MAX - 9) / 10 leaves room for any next digit, so the
    // sum below cannot overflow, and a number too long also gives -1.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return text == "0" ? 0 : -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Empty when the request has no principal.
std::string actor(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

// The pointer is into st, so st must outlive its use; callers keep the status in a local for this
// reason.
const base::Error* errOf(const base::Status& st) { return st ? nullptr : &st.error(); }

namespace {

constexpr int64_t kMaxRowsPage = 1000;

// Copies at most n rows starting at from, each as an array of cells without field names. A start
// past the end gives an empty array, not an error.
json::Value rowsOf(const Table& t, size_t from, size_t n) {
  json::Value rows = json::Value::NewArray();
  for (size_t i = from; i < t.Rows.size() && i < from + n; ++i) {
    json::Value row = json::Value::NewArray();
    for (const auto& cell : t.Rows[i]) row.Push(cell);
    rows.Push(std::move(row));
  }
  return rows;
}

void handleLookups(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto list = d.Lookups.Lookups->List();
  if (!list) return answer(w, 500, {{"error", list.error().message()}});
  const server::principal* p = server::principalFrom(r);
  // Worked out once for the whole list and then matched by name. The callback answers false for
  // every capability when there is no principal.
  auto uses = search::lookupUses(d.Uses, p ? p->User.Name : "",
                                 [p](std::string_view cap) { return p && p->Access.Can(cap); });
  json::Value items = json::Value::NewArray();
  for (const Meta& m : *list) {
    json::Value item = record(m);
    // A lookup without uses has no "used_by" member at all, rather than an empty array.
    if (auto it = uses.find(m.Name); it != uses.end() && !it->second.empty()) {
      json::Value used = json::Value::NewArray();
      for (const auto& u : it->second) used.Push(json::ToValue(u));
      item.Set("used_by", std::move(used));
    }
    items.Push(std::move(item));
  }
  json::Value limits = json::Value::NewObject();
  limits.Set("bytes", static_cast<int64_t>(kMaxBytes));
  limits.Set("rows", static_cast<int64_t>(kMaxRows));
  limits.Set("fields", static_cast<int64_t>(kMaxFields));
  answer(w, 200, {{"limits", std::move(limits)}, {"lookups", std::move(items)}});
}

// Answers one lookup, either as a page of rows with its record or, with download set, as a file of
// the whole table. The download returns before offset and limit are read, so they have no effect
// on it. Any format other than "json" gives CSV.
void handleLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  Store& store = *d.Lookups.Lookups;
  auto m = store.Get(*name);
  if (!m) return writeLookupError(w, m.error());
  if (!r.Query("download").empty()) {
    std::string body, type, ext;
    if (r.Query("format") == "json") {
      auto t = store.Read(*name);
      if (!t) return writeLookupError(w, t.error());
      body = t->JSON();
      type = "application/json";
      ext = "json";
    } else {
      auto t = store.Read(*name);
      if (!t) return writeLookupError(w, t.error());
      body = t->DownloadCSV();
      type = "text/csv; charset=utf-8";
      ext = "csv";
    }
    // The response is written by hand because the body is the file itself, not the JSON members
    // that answer builds.
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + *name + "." + ext + "\"");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  auto t = store.Read(*name);
  if (!t) return writeLookupError(w, t.error());
  int64_t offset = intParam(r.Query("offset"), 0);
  int64_t limit = intParam(r.Query("limit"), 100);
  // Text that is not a whole number has become -1 in intParam, so this one test catches it for
  // both parameters.
  if (offset < 0 || limit < 1 || limit > kMaxRowsPage) {
    return answer(w, 400, {{"error", fmt::format("offset is 0 or more and limit 1 to {}", kMaxRowsPage)}});
  }
  json::Value rows = rowsOf(*t, static_cast<size_t>(offset), static_cast<size_t>(limit));
  // True when the answer is not the whole table. With 250 rows and no parameters, 100 rows go out
  // and preview is true; with 80 rows, all go out and it is false.
  bool preview = offset > 0 || rows.size() < t->Rows.size();
  answer(w, 200, {{"lookup", record(*m)}, {"offset", offset}, {"preview", preview}, {"rows", std::move(rows)}});
}

// The store's copy goes first and decides the answer. The ClickHouse tables are dropped
// afterwards, and a failure there is only logged, since the lookup is already gone; the client
// still gets 204.
void handleDeleteLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  const Engine& e = d.Lookups;
  auto st = e.Lookups->Delete(*name);
  d.Audit->audit(r, "lookup.delete", *name, errOf(st));
  if (!st) return writeLookupError(w, st.error());
  if (e.Client) {
    // One limit of 30 seconds for the local drop and all the nodes together, not for each.
    base::Context ctx = r.ctx.WithTimeout(std::chrono::seconds(30));
    Syncer local(e.Lookups.get(), *e.Client, e.Database);
    if (auto dropped = local.Drop(ctx, *name); !dropped) {
      e.log().Warn("lookup table not dropped from ClickHouse; the next reconcile drops it",
                   {{"lookup", *name}, {"err", dropped.error()}});
    }
    if (e.Nodes) {
      for (const Replica& node : e.Nodes->DataReplicas()) {
        // The local replica was handled by the drop above, and a replica without a client cannot
        // be reached.
        if (node.Local || !node.Client) continue;
        // No store is passed, as this Syncer is used only to drop a table.
        Syncer remote(nullptr, *node.Client, e.Database);
        if (auto dropped = remote.Drop(ctx, *name); !dropped) {
          e.log().Warn("lookup table not dropped on a data node; its engine's next reconcile drops it",
                       {{"lookup", *name}, {"node", node.Node}, {"err", dropped.error()}});
        }
      }
    }
  }
  w.WriteHeader(204);
}

// Runs a match against the stored table without changing anything, so a user can see which rows
// given key values would find. The nth field goes with the nth value, which is why the counts must
// be equal.
void handleTryLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  auto fields = r.QueryAll("field");
  auto values = r.QueryAll("value");
  if (fields.empty() || fields.size() > 10 || fields.size() != values.size()) {
    return answer(w, 400, {{"error", "name 1 to 10 key fields, each field= with its value="}, {"kind", "invalid"}});
  }
  auto t = d.Lookups.Lookups->Read(*name);
  if (!t) return writeLookupError(w, t.error());
  for (const auto& f : fields) {
    if (t->Col(f) < 0) return answer(w, 400, {{"error", "the lookup has no field " + f}, {"kind", "invalid"}});
  }
  // Turns a cell into a number for the matcher, or none if it cannot be read. With a format the
  // cell is a time, read as UTC unless it says otherwise, and given in seconds since the epoch:
  // 1500 milliseconds becomes 1.5.
  auto reader = [](std::string_view cell, std::string_view format) -> std::optional<double> {
    if (!format.empty()) {
      auto p = exec::Strptime(cell, format, absl::UTCTimeZone());
      if (!p) return std::nullopt;
      return static_cast<double>(absl::ToUnixMillis(p->time)) / 1000.0;
    }
    // strtod needs text that ends in a null, which a string_view does not promise, hence the copy.
    std::string text(base::TrimSpace(cell));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" would pass as 12 without the
    // end test. It also reads "inf" and "nan", which isfinite turns away.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  const Definition* def = t->Def ? &*t->Def : nullptr;
  auto m = NewMatcher(*t, def, fields, reader);
  if (!m) return writeLookupError(w, m.error());
  // In seconds with a fraction, the same unit the reader gives for times, so the two can be
  // compared.
  double now = static_cast<double>(absl::ToUnixMillis(absl::Now())) / 1000.0;
  json::Value rows = json::Value::NewArray();
  for (const Row* row : m->Match(values, now)) {
    json::Value cells = json::Value::NewArray();
    for (const auto& c : *row) cells.Push(c);
    rows.Push(std::move(cells));
  }
  json::Value field_list = json::Value::NewArray();
  for (const auto& f : t->Fields) field_list.Push(f);
  json::Value keys = json::Value::NewArray();
  for (const auto& f : fields) keys.Push(f);
  json::Value definition = IsZero(def) ? json::Value() : json::ToValue(*def);
  answer(w, 200, {{"definition", std::move(definition)},
                  {"fields", std::move(field_list)},
                  {"keys", std::move(keys)},
                  {"rows", std::move(rows)}});
}

void handleFetchLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  const std::string who = actor(r);
  Fetched got = d.Lookups.fetcher().Fetch(r.ctx, *name, who);
  d.Audit->audit(r, "lookup.update", *name, got.Err ? &*got.Err : nullptr, {{"op", "fetch"}});
  if (got.Err) {
    // A record that came back with the error is sent along in a 502. Without one, the error is
    // answered by its own type, for example 404 for a lookup that does not exist.
    if (!got.M.Name.empty()) {
      return answer(w, 502, {{"error", "the fetch failed: " + got.Err->message()},
                             {"kind", "fetch"},
                             {"lookup", record(got.M)}});
    }
    return writeLookupError(w, *got.Err);
  }
  // Reached only without an error, and got.T is then taken to hold the fetched table.
  d.Lookups.pushLookup(r.ctx, *got.T, got.M.Hash);
  answer(w, 200, {{"lookup", record(got.M)}});
}

void handleKVRow(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  auto row = d.Lookups.Lookups->KVRow(*name, r.PathValue("key"));
  if (!row) return writeLookupError(w, row.error());
  json::Value obj = json::Value::NewObject();
  for (const auto& [k, v] : *row) obj.Set(k, v);
  answer(w, 200, {{"row", std::move(obj)}});
}

constexpr int64_t kRowBodyCap = 1 << 20;

// Serves insert, replace and merge; the route fixes the mode. The key comes from the path where
// the pattern has one, and after a success the audit and the answer use the key the store
// returned.
void handleKVWrite(const Deps& d, std::string_view mode, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  json::Value body;
  if (!server::decodeValue(w, r, &body, kRowBodyCap)) return;
  if (!body.is_object()) {
    return answer(w, 400, {{"error", "bad request body: the row is a JSON object of field names and values"}});
  }
  std::map<std::string, std::string> values;
  // Names are trimmed before they become map keys, so "host" and " host " in one body end as one
  // entry holding the later value. Values of any JSON type are turned into text by ValueText.
  for (const auto& [k, v] : body.members()) values[std::string(base::TrimSpace(k))] = ValueText(json::Encode(v));
  const std::string key = r.PathValue("key");
  auto res = d.Lookups.Lookups->KVWrite(*name, key, mode, std::move(values), actor(r));
  base::Status st = res ? base::kOk : base::Status(std::unexpected(res.error()));
  d.Audit->audit(r, "lookup.update", *name, errOf(st),
                 {{"row", res ? res->Key : key}, {"op", std::string(mode)}});
  if (!res) return writeLookupError(w, res.error());
  // An added row gives 201 and a changed one 200, whichever mode was used.
  answer(w, res->Added ? 201 : 200, {{"key", res->Key}, {"lookup", record(res->M)}});
}

void handleKVDelete(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  const std::string key = r.PathValue("key");
  auto res = d.Lookups.Lookups->KVDelete(*name, key, actor(r));
  base::Status st = res ? base::kOk : base::Status(std::unexpected(res.error()));
  // Uses the key as it was asked for, so a failed delete is recorded with it too.
  d.Audit->audit(r, "lookup.update", *name, errOf(st), {{"row", key}, {"op", "delete"}});
  if (!res) return writeLookupError(w, res.error());
  w.WriteHeader(204);
}

}  // namespace

void Register(server::Router& router, Deps deps) {
  // Shared because the routes outlive this call; each handler closure copies the pointer.
  auto d = std::make_shared<const Deps>(std::move(deps));
  using H = void (*)(const Deps&, ResponseWriter&, Request&);
  const server::guard read{.any = {"search"}, .searchScope = true};
  const server::guard write{.any = {"lookups.write"}};
  // route and kv capture by reference and are used only in this function. The closures they hand
  // to the router capture by value, as those run after it has returned.
  auto route = [&](std::string_view pattern, const server::guard& g, H h) {
    router.Add(pattern, g, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  // handleKVWrite takes a mode as well and does not fit H, so its routes are added here, all with
  // the write guard.
  auto kv = [&](std::string_view pattern, std::string mode) {
    router.Add(pattern, write, [d, mode](ResponseWriter& w, Request& r) { handleKVWrite(*d, mode, w, r); });
  };
  route("GET /api/lookups", read, handleLookups);
  route("GET /api/lookups/{name}", read, handleLookup);
  route("PUT /api/lookups/{name}", write, handlePutLookup);
  route("PATCH /api/lookups/{name}", write, handleEditLookup);
  route("DELETE /api/lookups/{name}", write, handleDeleteLookup);
  // Trying a lookup changes nothing and needs only the read guard, while a fetch stores new rows
  // and needs the write one.
  route("GET /api/lookups/{name}/try", read, handleTryLookup);
  route("POST /api/lookups/{name}/fetch", write, handleFetchLookup);
  route("GET /api/lookups/{name}/rows/{key}", read, handleKVRow);
  kv("POST /api/lookups/{name}/rows", std::string(kInsert));
  kv("PUT /api/lookups/{name}/rows/{key}", std::string(kReplace));
  kv("PATCH /api/lookups/{name}/rows/{key}", std::string(kMerge));
  route("DELETE /api/lookups/{name}/rows/{key}", write, handleKVDelete);
}

}  // namespace orvanel::lookup::api
