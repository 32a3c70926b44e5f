// The inputs routes: the list with each input's live state, and create,
// change and delete. Changes are only stored ("pending": true).
#include <algorithm>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <unistd.h>

#include "internal/chsql/builder.h"
#include "internal/ingest/api/internal.h"

namespace orvanel::ingest::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeOrdered;

// Lists, creates, changes and deletes the stored inputs, and registers all routes of the area. A
// write goes from the guard through decoding and PrepareInput to the store, and is then audited;
// running Vector is left as it is. The list can add traffic and error counts, which inputsState
// reads from ClickHouse and keeps for 30 seconds under a mutex. Events are matched to inputs by
// the condition that attribution builds, and Vector's own log lines by component name.
bool inputsWritable(const Area& a, ResponseWriter& w) {
  if (a.deps().Store && a.deps().Vector) return true;
  writeError(w, 404, "inputs are not editable here: no data directory or Vector settings", "not_found");
  return false;
}

void reservedNames(std::set<std::string>* out, const std::string& index,
                   const std::optional<std::vector<std::string>>& indexes) {
  // The pattern "_*" is taken along with the names that ReservedIndex knows. The set drops names
  // given twice.
  if (ingest::ReservedIndex(index) || index == "_*") out->insert(index);
  if (indexes) {
    for (const auto& i : *indexes) {
      if (ingest::ReservedIndex(i) || i == "_*") out->insert(i);
    }
  }
}

// A null input, as on create, gives an empty list, so every reserved name in the new input counts
// as newly named. The result is sorted and free of duplicates.
std::vector<std::string> reservedOfInput(const ingest::Input* in) {
  std::set<std::string> out;
  if (!in) return {};
  if (ingest::ReservedIndex(in->Index)) out.insert(in->Index);
  for (const auto& t : in->Tokens) reservedNames(&out, t.Index, t.Indexes);
  return {out.begin(), out.end()};
}

namespace {

// Compares the reserved names before and after a change, and refuses only added ones. With
// {"_internal"} before and {"_*", "_internal"} after, just "_*" is refused. Someone without
// settings.write can therefore still edit an input that already names such an index, or take the
// name out. A null principal is held to the same comparison.
base::Status reservedAllowed(const server::principal* p, const std::vector<std::string>& before,
                             const std::vector<std::string>& after) {
  if (p && p->Access.Can("settings.write")) return base::kOk;
  std::vector<std::string> fresh;
  for (const auto& n : after) {
    if (std::find(before.begin(), before.end(), n) == before.end()) fresh.push_back(n);
  }
  if (fresh.empty()) return base::kOk;
  std::sort(fresh.begin(), fresh.end());
  std::string names;
  for (const auto& n : fresh) names += (names.empty() ? "" : ", ") + n;
  return base::Fail(kErrReservedIndex, names + ": the platform's own indexes take settings.write as well as inputs.write");
}

}  // namespace

// On false the reply has already been written, so the caller must return without writing another.
bool mayNameReserved(ResponseWriter& w, const Request& r, const std::vector<std::string>& before,
                     const std::vector<std::string>& after) {
  auto st = reservedAllowed(server::principalFrom(r), before, after);
  if (!st) writeError(w, st.error());
  return st.has_value();
}

std::string eventsTable(const Deps& d) { return chsql::Quote(d.Database) + "." + chsql::Quote(d.EventsTable); }

namespace {

// "*" and "?" of a glob as LIKE's "%" and "_", LIKE's own signs escaped.
std::string likePattern(std::string_view glob) {
  // Each character is translated once, so added backslashes are not escaped again: "app_?.log"
  // becomes "app\_" followed by "_.log". The result is not quoted yet; sourceCondition passes it
  // through chsql::Literal.
  std::string out;
  for (char c : glob) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      case '*': out += '%'; break;
      case '?': out += '_'; break;
      default: out += c;
    }
  }
  return out;
}

// Guesses an input's events from their columns, for events that carry no input_id. A source set on
// the input is compared exactly, whatever the type. Without one, a file input matches its path as
// a pattern and a journald input its units.
std::string sourceCondition(const ingest::Input& in) {
  if (in.Type == "file" && in.Source.empty()) return "`source` LIKE " + chsql::Literal(likePattern(in.Path));
  if (in.Type == "journald" && in.Source.empty()) {
    if (!in.Units.empty()) {
      std::string list;
      for (const auto& u : in.Units) list += (list.empty() ? "" : ", ") + chsql::Literal(u);
      return "`source` IN (" + list + ")";
    }
    // A journald input without units has no fixed source to compare, so index and sourcetype stand
    // in for it. An empty index is read as "main".
    std::string c = "`index` = " + chsql::Literal(in.Index.empty() ? "main" : in.Index);
    if (!in.Sourcetype.empty()) c += " AND `sourcetype` = " + chsql::Literal(in.Sourcetype);
    return c;
  }
  return "`source` = " + chsql::Literal(in.Source.empty() ? in.DefaultSource() : in.Source);
}

// The form of an input that replies and audit entries carry. The secret of a token just made is
// not taken from here: the create and update handlers set it beside the input.
json::Value redacted(const ingest::Input& in) { return json::ToValue(in.Public()); }

// Must give the same names as the components in Vector's log, since inputsState looks up error
// counts by them. Letters become lower case, and a run of other characters becomes one underscore:
// "in_" with "Web--01" gives "in_web_01". Underscores already in the ID are kept one by one.
std::string componentId(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  bool run = false;
  for (char c : id) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') {
      out += l;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return out;
}

void handleInputs(Area& a, ResponseWriter& w, Request& r) {
  const Deps& d = a.deps();
  if (!d.Store) return writeError(w, 404, "no data directory configured", "not_found");
  auto inputs = d.Store->Inputs();
  if (!inputs) return writeError(w, 500, inputs.error().message());
  std::map<std::string, json::Value> state;
  std::string state_error;
  // Counts are read only on request, as they cost ClickHouse queries. If that fails, the list is
  // still sent, with zero counts and the reason in "state_error".
  if (r.Query("state") == "1" && !inputs->empty()) {
    auto got = a.inputsState(r.ctx, *inputs, r.Query("refresh") == "1");
    if (got) {
      state = std::move(*got);
    } else {
      state_error = "ClickHouse: " + got.error().message();
    }
  }
  json::Value list = json::Value::NewArray();
  for (const auto& in : *inputs) {
    json::Value e = redacted(in);
    e.Set("listen", in.Listener());
    e.Set("group", in.ID.starts_with("self-") ? std::string("engine") : in.Type);
    // An input can be missing from the counts, for example when it was added after they were
    // cached; it then shows zeros and no hourly series.
    auto counts = state.find(in.ID);
    // Find is dereferenced without a test because inputsState sets the event, hourly and error
    // keys on every entry. "newest" and "last_error" are optional and are tested below.
    e.Set("events_1h", counts != state.end() ? *counts->second.Find("events_1h") : json::Value(0));
    e.Set("events_24h", counts != state.end() ? *counts->second.Find("events_24h") : json::Value(0));
    if (counts != state.end()) {
      e.Set("hourly", *counts->second.Find("hourly"));
      if (auto* n = counts->second.Find("newest")) e.Set("newest", *n);
    }
    e.Set("counted_by", attribution(in).second);
    e.Set("errors_1h", counts != state.end() ? *counts->second.Find("errors_1h") : json::Value(0));
    if (counts != state.end()) {
      if (auto* le = counts->second.Find("last_error")) e.Set("last_error", *le);
    }
    if (in.Type == "hec" && d.Vector && d.Vector->Front) {
      if (auto err = d.Vector->Front->Error(in.ID); !err.empty()) e.Set("listen_error", err);
    }
    list.Push(std::move(e));
  }
  json::Value types = json::Value::NewArray();
  for (auto t : ingest::InputTypes) types.Push(std::string(t));
  json::Value v = json::Value::NewObject();
  v.Set("inputs", std::move(list));
  v.Set("types", std::move(types));
  v.Set("editable", d.Vector != nullptr);
  if (!state_error.empty()) v.Set("state_error", state_error);
  if (d.Vector) v.Set("vector", a.vectorStatus(r.ctx));
  // What the page's sending examples trust the listeners by.
  json::Value tls = json::Value::NewObject();
  // With no TLSPublic function the certificate counts as public, and then no CA file is named.
  bool is_public = !d.TLSPublic || d.TLSPublic();
  if (!is_public && d.TLSCAFile) {
    if (std::string file = d.TLSCAFile(); !file.empty()) tls.Set("ca_file", file);
  }
  tls.Set("public", is_public);
  v.Set("tls", std::move(tls));
  writeOrdered(w, 200, v);
}

// Inputs of other types keep an empty sourcetype, and a value already set is never replaced.
void defaultSourcetype(ingest::Input& in) {
  if (!in.Sourcetype.empty()) return;
  if (in.Type == "syslog") in.Sourcetype = "syslog";
  if (in.Type == "journald") in.Sourcetype = "journald";
}

// The hook may change the input, which it takes by reference, so it must run before the input is
// stored.
base::Status prepareConnector(const Deps& d, ingest::Input& in, const ingest::Input* stored, bool check) {
  if (!d.PrepareConnector) return base::Fail("apps are not available on this engine");
  return d.PrepareConnector(in, stored, check);
}

// Reads the digits after the last colon, so "[::1]:8686" gives 8686. Zero means that no port was
// found, and checkInputPorts then adds nothing. The size test within the loop keeps a long run of
// digits from overflowing.
int64_t portOf(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int64_t p = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || p > 65535) return 0;
    p = p * 10 + (c - '0');
  }
  return p;
}

// Refuses a port another listener of this host holds, before it is stored:
// Vector would not start on it, and a Vector that does not start takes every
// input down with it.
base::Status checkInputPorts(const Area& a, const ingest::Input& in) {
  const Deps& d = a.deps();
  // Starts from the ports held by configuration. Vector's own two listeners are added below, so an
  // input cannot take them either.
  ingest::PortCheck pc{.Held = d.HeldPorts, .Probe = d.ProbePorts};
  if (d.Vector) {
    ingest::RenderOptions o = d.Vector->Render.defaults();
    if (int64_t p = portOf(o.APIAddress)) pc.Held.push_back({p, "Vector's API"});
    if (int64_t p = portOf(o.MetricsAddress)) pc.Held.push_back({p, "Vector's metrics endpoint"});
    // Without a runner the binary stays unset and the other port checks still run.
    if (auto runner = d.Vector->runner()) {
      pc.VectorBinary = runner->Binary;
      pc.VectorInheritsPrivilege = ::geteuid() == 0;
    }
  }
  auto stored = d.Store->Inputs();
  return ingest::CheckPorts(in, stored ? *stored : std::vector<ingest::Input>{}, pc);
}

// A refusal of PrepareInput as the routes answer it.
void writeRefusal(ResponseWriter& w, const base::Error& e) {
  // A forbidden error, such as a reserved index, keeps its own status and code. Other refusals are
  // answered as invalid input.
  if (base::CategoryOf(e) == base::Category::kForbidden) return writeError(w, e);
  writeError(w, 400, e.message(), "invalid");
}

void handleCreateInput(Area& a, ResponseWriter& w, Request& r) {
  if (!inputsWritable(a, w)) return;
  ingest::Input in;
  if (!server::decodeUpTo(w, r, &in, kBodyCap)) return;
  // Tokens in the body are thrown away: a caller cannot choose a secret here, nor set a token's
  // indexes past the token routes.
  in.Token.clear();
  in.Tokens.clear();
  std::string secret;
  if (in.Type == "hec") {
    // Made before PrepareInput, which also looks at the indexes of the tokens. The secret is kept
    // aside because the input in the reply is the redacted one.
    auto t = in.AddToken({.Name = "default"});
    if (!t) return writeError(w, 400, t.error().message(), "invalid");
    secret = t->Secret;
  }
  if (auto st = a.PrepareInput(server::principalFrom(r), in, nullptr, false); !st) return writeRefusal(w, st.error());
  auto st = a.deps().Store->AddInput(in);
  // Audited before the result is checked, so a change that the store refuses is recorded too, with
  // its error.
  a.deps().Audit->audit(r, "input.create", in.ID, st ? nullptr : &st.error(),
                        server::Details{{"type", in.Type},
                                        {"listen", in.Listener()},
                                        {"index", in.Index},
                                        {"sourcetype", in.Sourcetype}});
  if (!st) return writeError(w, 400, st.error().message(), "invalid");
  json::Value v = json::Value::NewObject();
  v.Set("input", redacted(in));
  v.Set("pending", true);
  if (!secret.empty()) v.Set("token", secret);
  writeOrdered(w, 201, v);
}

void handleUpdateInput(Area& a, ResponseWriter& w, Request& r) {
  if (!inputsWritable(a, w)) return;
  const std::string id = r.PathValue("id");
  auto old = a.deps().Store->Input(id);
  if (!old) return writeError(w, 404, fmt::format("no input named {}", base::Quote(id)), "not_found");
  ingest::Input in;
  if (!server::decodeUpTo(w, r, &in, kBodyCap)) return;
  // The ID in the path wins over one in the body, so an update cannot rename an input.
  in.ID = id;
  in.Token.clear();
  // Tokens come from the stored input and not from the body, so saving the form neither loses nor
  // changes them.
  in.Tokens = old->Tokens;
  std::string secret;
  // Covers a change of type: an input that becomes "hec" without tokens gets a default one, whose
  // secret is in this reply, and one of another type drops its tokens.
  if (in.Type == "hec" && in.Tokens.empty()) {
    auto t = in.AddToken({.Name = "default"});
    if (!t) return writeError(w, 400, t.error().message(), "invalid");
    secret = t->Secret;
  } else if (in.Type != "hec") {
    in.Tokens.clear();
  }
  // The stored input goes along so that reserved indexes it already names are not refused again.
  if (auto st = a.PrepareInput(server::principalFrom(r), in, &*old, false); !st) return writeRefusal(w, st.error());
  auto st = a.deps().Store->UpdateInput(in);
  a.deps().Audit->audit(r, "input.update", id, st ? nullptr : &st.error(),
                        server::Details{{"before", redacted(*old)}, {"after", redacted(in)}});
  if (!st) return writeError(w, 400, st.error().message(), "invalid");
  json::Value v = json::Value::NewObject();
  v.Set("input", redacted(in));
  v.Set("pending", true);
  if (!secret.empty()) v.Set("token", secret);
  writeOrdered(w, 200, v);
}

void handleDeleteInput(Area& a, ResponseWriter& w, Request& r) {
  if (!inputsWritable(a, w)) return;
  const std::string id = r.PathValue("id");
  auto st = a.deps().Store->RemoveInput(id);
  a.deps().Audit->audit(r, "input.delete", id, st ? nullptr : &st.error());
  if (!st) return writeError(w, 404, st.error().message(), "not_found");
  json::Value v = json::Value::NewObject();
  v.Set("ok", true);
  v.Set("pending", true);
  writeOrdered(w, 200, v);
}

}  // namespace

base::Status Area::PrepareInput(const server::principal* caller, ingest::Input& in, const ingest::Input* stored,
                                bool check) const {
  // The permission comes first, so a caller who may not name an index never reaches the connector
  // hook or the port check. The default sourcetype follows the hook, so it fills only what the
  // hook left empty.
  ORV_CHECK(reservedAllowed(caller, reservedOfInput(stored), reservedOfInput(&in)));
  if (in.Type == "connector") ORV_CHECK(prepareConnector(d_, in, stored, check));
  defaultSourcetype(in);
  return checkInputPorts(*this, in);
}

// Gives the SQL condition that picks an input's events, and the label shown as "counted_by".
// Connector events are known by their connector field. Others are known by input_id, and where an
// event has none, the guess of sourceCondition decides.
std::pair<std::string, std::string> attribution(const ingest::Input& in) {
  if (in.Type == "connector") {
    return {"toString(`fields`.`connector`) = " + chsql::Literal(in.ID), "connector=" + in.ID};
  }
  return {"if(isNull(`fields`.`input_id`), " + sourceCondition(in) + ", toString(`fields`.`input_id`) = " +
              chsql::Literal(in.ID) + ")",
          "input_id=" + in.ID};
}

// Makes the next call of inputsState query again, even within the 30 seconds.
void Area::dropCounts() {
  std::lock_guard lk(countsMu_);
  counts_.reset();
}

base::Result<std::map<std::string, json::Value>> Area::inputsState(const base::Context& parent,
                                                                   const std::vector<ingest::Input>& inputs,
                                                                   bool refresh) {
  // Held during the queries as well: requests that arrive meanwhile wait, and then find the fresh
  // counts instead of running the same queries.
  std::lock_guard lk(countsMu_);
  auto now = absl::Now();
  // The cache does not look at the inputs passed in; it returns the map of the last full run.
  if (!refresh && counts_ && now - counts_->first < absl::Seconds(30)) return counts_->second;
  if (!d_.Search) return base::Fail("no ClickHouse client");
  // One limit of 20 seconds for both queries together.
  auto ctx = parent.WithTimeout(std::chrono::seconds(20));
  // The age of an event in whole hours, held within 0 to 23: 5400 seconds give 1, a time in the
  // future gives 0, and exactly 24 hours give 23.
  std::string cols =
      "greatest(0, least(23, intDiv(toInt64(toUnixTimestamp(now())) - toInt64(toUnixTimestamp(`_time`)), 3600))) AS "
      "`__h`";
  for (const auto& in : inputs) {
    auto cond = attribution(in).first;
    // Adds two columns per input after the hour, so input k has its count at 2k+1 and its newest
    // time at 2k+2; the second input reads columns 3 and 4. The reading loop depends on this
    // order.
    cols += fmt::format(", countIf({0}), maxIf(`_time`, {0})", cond);
  }
  std::string sql = "SELECT " + cols + " FROM " + eventsTable(d_) +
                    " WHERE `_time` >= now() - INTERVAL 1 DAY GROUP BY `__h`";
  auto traffic = d_.Search->QueryWith(ctx, sql, "", 0, {});
  if (!traffic) return std::unexpected(std::move(traffic).error());
  struct counts {
    int64_t h1 = 0, h24 = 0, errors = 0;
    std::vector<int64_t> hourly = std::vector<int64_t>(24, 0);
    std::optional<base::Time> newest;
    std::string last_error;
  };
  std::vector<counts> c(inputs.size());
  auto asInt = [](const ch::Value& v) -> int64_t {
    if (v.is_int()) return v.integer();
    if (v.is_float()) return static_cast<int64_t>(v.number());
    return 0;
  };
  for (const auto& row : traffic->rows) {
    int64_t h = asInt(row[0]);
    if (h < 0 || h >= 24) continue;
    for (size_t k = 0; k < inputs.size(); ++k) {
      int64_t n = asInt(row[2 * k + 1]);
      // Turns the age round so that the series runs from oldest to newest: age 23 goes to place 0,
      // and the current hour to place 23.
      c[k].hourly[23 - h] += n;
      c[k].h24 += n;
      if (h == 0) c[k].h1 += n;
      const auto& t = row[2 * k + 2];
      // maxIf over no matching rows gives the start of 1970, which must not pass for an event's
      // time.
      if (t.is_time() && absl::ToCivilYear(t.time(), absl::UTCTimeZone()).year() > 1970) {
        if (!c[k].newest || t.time() > *c[k].newest) c[k].newest = t.time();
      }
    }
  }
  // lower() folds ASCII alone, as a search compares an ASCII value
  // (lowerUTF8 takes the kelvin sign for k).
  std::string esql = "SELECT toString(`fields`.`span.component_id`) AS c, count(), argMax(toString(`fields`.`message`), "
                     "`_time`) FROM " +
                     eventsTable(d_) +
                     " WHERE `_time` >= now() - INTERVAL 1 HOUR AND `index` = '_internal' AND `sourcetype` = 'vector' "
                     "AND lower(toString(`fields`.`level`)) IN ('error', 'warn') GROUP BY c";
  auto errs = d_.Search->QueryWith(ctx, esql, "", 0, {});
  if (!errs) return std::unexpected(std::move(errs).error());
  std::map<std::string, std::pair<int64_t, std::string>> by;
  for (const auto& row : errs->rows) {
    // Log lines without a component ID form a group with no text as key, and belong to no input.
    if (!row[0].is_text()) continue;
    by[std::string(row[0].text())] = {asInt(row[1]), row[2].is_text() ? std::string(row[2].text()) : ""};
  }
  std::map<std::string, json::Value> out;
  for (size_t k = 0; k < inputs.size(); ++k) {
    // An input can have two components in Vector, and their errors are added up. If both have a
    // message, that of "tag_" is kept because it is read last.
    for (auto prefix : {"in_", "tag_"}) {
      auto it = by.find(componentId(prefix, inputs[k].ID));
      if (it == by.end()) continue;
      c[k].errors += it->second.first;
      if (!it->second.second.empty()) c[k].last_error = it->second.second;
    }
    json::Value v = json::Value::NewObject();
    v.Set("events_1h", c[k].h1);
    v.Set("events_24h", c[k].h24);
    json::Value hourly = json::Value::NewArray();
    for (auto n : c[k].hourly) hourly.Push(n);
    v.Set("hourly", std::move(hourly));
    if (c[k].newest) v.Set("newest", json::ToValue(*c[k].newest));
    v.Set("errors_1h", c[k].errors);
    if (!c[k].last_error.empty()) v.Set("last_error", c[k].last_error);
    out[inputs[k].ID] = std::move(v);
  }
  // Reached only when both queries have worked, so a failure is never cached. The age counts from
  // the start of the call, not from the end of the queries.
  counts_ = std::make_pair(now, out);
  return out;
}

std::shared_ptr<Area> Register(server::Router& router, Deps deps) {
  auto a = std::make_shared<Area>(std::move(deps));
  auto route = [&](std::string_view pattern, std::string capability, void (*h)(Area&, ResponseWriter&, Request&)) {
    // Each handler holds its own shared pointer, so the area lives as long as the router keeps any
    // of its routes.
    router.Add(pattern, {.any = {std::move(capability)}}, [a, h](ResponseWriter& w, Request& r) { h(*a, w, r); });
  };
  // The list is the one route open to inputs.read. The other reads, such as globs, units, tokens
  // and the diff, take inputs.write.
  route("GET /api/inputs", "inputs.read", handleInputs);
  route("POST /api/inputs", "inputs.write", handleCreateInput);
  route("POST /api/inputs/try", "inputs.write", handleTryInput);
  route("GET /api/inputs/glob", "inputs.write", handleInputGlob);
  route("GET /api/inputs/units", "inputs.write", handleInputUnits);
  route("PUT /api/inputs/{id}", "inputs.write", handleUpdateInput);
  route("DELETE /api/inputs/{id}", "inputs.write", handleDeleteInput);
  route("GET /api/inputs/{id}/tokens", "inputs.write", handleHECTokens);
  route("POST /api/inputs/{id}/tokens", "inputs.write", handleCreateHECToken);
  route("PATCH /api/inputs/{id}/tokens/{name}", "inputs.write", handleUpdateHECToken);
  route("DELETE /api/inputs/{id}/tokens/{name}", "inputs.write", handleDeleteHECToken);
  route("GET /api/vector/diff", "inputs.write", handleVectorDiff);
  route("POST /api/vector/apply", "inputs.write", handleVectorApply);
  return a;
}

}  // namespace orvanel::ingest::api
