// An event-collector input's tokens: list with traffic, create (the secret is
// shown once), change, delete. Changes are only stored ("pending": true).
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/ingest/api/internal.h"

namespace orvanel::ingest::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeOrdered;

namespace {

// A body of the token routes; absent keys leave the token as it was.
struct tokenRequest {
  // Used by create alone: apply never touches the name, and update finds its token by the name in
  // the path, so a token cannot be renamed here.
  std::string Name;
  std::optional<bool> Enabled;
  std::optional<std::string> Index, Sourcetype, Source, Host;
  std::optional<std::vector<std::string>> Indexes;
  std::optional<std::string> Expires;
  // Zero or less counts as not given.
  int64_t TTLHours = 0;

  // Copies the keys that are present onto t. The expiry comes last and is the one step that can
  // fail, so after an error t may already hold the other changes; callers must not store it then.
  base::Status apply(ingest::HECToken& t) const {
    if (Enabled) t.Enabled = *Enabled;
    if (Index) t.Index = std::string(base::TrimSpace(*Index));
    if (Sourcetype) t.Sourcetype = std::string(base::TrimSpace(*Sourcetype));
    if (Source) t.Source = std::string(base::TrimSpace(*Source));
    if (Host) t.Host = std::string(base::TrimSpace(*Host));
    // Blank entries are dropped, and a list with nothing left removes the token's list altogether:
    // ["", " main "] becomes ["main"], while [] or [" "] resets it.
    if (Indexes) {
      std::vector<std::string> list;
      for (const auto& i : *Indexes) {
        auto s = base::TrimSpace(i);
        if (!s.empty()) list.emplace_back(s);
      }
      if (list.empty()) {
        t.Indexes.reset();
      } else {
        t.Indexes = std::move(list);
      }
    }
    // A date that is given wins, and ttl_hours is then ignored.
    if (Expires && !Expires->empty()) {
      auto at = base::ParseRFC3339(*Expires);
      if (!at) return base::Fail("expires: " + at.error().message());
      t.Expires = *at;
    } else {
      // An empty string clears the expiry, but a lifetime in the same body still sets a new one:
      // {"expires": "", "ttl_hours": 24} ends a day from now.
      if (Expires) t.Expires.reset();
      // Going through Unix seconds drops the fraction, so the stored expiry is a whole second.
      if (TTLHours > 0) t.Expires = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now() + absl::Hours(TTLHours)));
    }
    return base::kOk;
  }
};
ORV_JSON(tokenRequest, F("name", &tokenRequest::Name), F("enabled", &tokenRequest::Enabled),
         F("index", &tokenRequest::Index), F("sourcetype", &tokenRequest::Sourcetype),
         F("source", &tokenRequest::Source), F("host", &tokenRequest::Host), F("indexes", &tokenRequest::Indexes),
         F("expires", &tokenRequest::Expires), F("ttl_hours", &tokenRequest::TTLHours))

ingest::HECToken withoutSecret(ingest::HECToken t) {
  // The token comes by value, so the secret is cleared in a copy and the one in the caller's input
  // stays to be stored.
  t.Secret.clear();
  return t;
}

// The set makes the result sorted and free of duplicates. Create passes it as the names after the
// change, update passes one list for each side.
std::vector<std::string> reservedOfToken(const ingest::HECToken& t) {
  std::set<std::string> out;
  reservedNames(&out, t.Index, t.Indexes);
  return {out.begin(), out.end()};
}

// The gate all four handlers pass first. On nullopt they return at once and write nothing more.
// The input returned is the handler's own: changing its tokens has no effect until UpdateInput
// stores it.
std::optional<ingest::Input> hecInput(Area& a, ResponseWriter& w, const Request& r) {
  if (!inputsWritable(a, w)) return std::nullopt;
  const std::string id = r.PathValue("id");
  auto in = a.deps().Store->Input(id);
  if (!in) {
    writeError(w, 404, in.error().message(), "not_found");
    return std::nullopt;
  }
  if (in->Type != "hec") {
    writeError(w, 400, "input " + id + " is not a HEC input", "invalid");
    return std::nullopt;
  }
  return std::move(*in);
}

}  // namespace

// Counts are looked up only with state=1. A missing client or a failed query does not fail the
// request: the tokens are still listed with zero counts, and state_error says why.
void handleHECTokens(Area& a, ResponseWriter& w, Request& r) {
  auto in = hecInput(a, w, r);
  if (!in) return;
  struct traffic {
    int64_t h1 = 0, h24 = 0;
    std::optional<base::Time> last;
  };
  // Keyed by token name, which is what the events carry in hec_token. A token without events in
  // the last day has no entry.
  std::map<std::string, traffic> by;
  std::string state_error;
  const Deps& d = a.deps();
  if (r.Query("state") == "1" && !in->Tokens.empty()) {
    if (!d.Search) {
      state_error = "ClickHouse: no ClickHouse client";
    } else {
      // The WHERE clause already limits the rows to one day, so the plain count() is the 24-hour
      // figure and countIf narrows it to the last hour. The input's id enters the query as a
      // quoted literal.
      std::string sql = "SELECT toString(`fields`.`hec_token`) AS t, countIf(`_time` >= now() - INTERVAL 1 HOUR), "
                        "count(), max(`_time`) FROM " +
                        eventsTable(d) + " WHERE `_time` >= now() - INTERVAL 1 DAY AND toString(`fields`.`hec_input`) = " +
                        chsql::Literal(in->ID) + " GROUP BY t";
      auto res = d.Search->QueryWith(r.ctx.WithTimeout(std::chrono::seconds(20)), sql, "", 0, {});
      if (!res) {
        state_error = "ClickHouse: " + res.error().message();
      } else {
        for (const auto& row : res->rows) {
          if (!row[0].is_text()) continue;
          traffic t;
          t.h1 = row[1].is_int() ? row[1].integer() : 0;
          t.h24 = row[2].is_int() ? row[2].integer() : 0;
          // A time in 1970 or before counts as no time at all, and last_seen is then left out of
          // the answer.
          if (row[3].is_time() && absl::ToCivilYear(row[3].time(), absl::UTCTimeZone()).year() > 1970) {
            t.last = row[3].time();
          }
          by[std::string(row[0].text())] = t;
        }
      }
    }
  }
  json::Value list = json::Value::NewArray();
  for (const auto& t : in->Tokens) {
    json::Value e = json::ToValue(withoutSecret(t));
    auto it = by.find(t.Name);
    e.Set("events_1h", it == by.end() ? 0 : it->second.h1);
    e.Set("events_24h", it == by.end() ? 0 : it->second.h24);
    if (it != by.end() && it->second.last) e.Set("last_seen", json::ToValue(*it->second.last));
    list.Push(std::move(e));
  }
  json::Value v = json::Value::NewObject();
  v.Set("input", in->ID);
  v.Set("tokens", std::move(list));
  if (!state_error.empty()) v.Set("state_error", state_error);
  writeOrdered(w, 200, v);
}

// The order matters: the body is checked and the reserved names are allowed before AddToken, and
// the audit entry is written before the reply, for failures too.
void handleCreateHECToken(Area& a, ResponseWriter& w, Request& r) {
  auto in = hecInput(a, w, r);
  if (!in) return;
  tokenRequest body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  ingest::HECToken t{.Name = std::string(base::TrimSpace(body.Name))};
  if (auto st = body.apply(t); !st) return writeError(w, 400, st.error().message(), "invalid");
  // A new token had no names before, hence the empty list for the earlier side.
  if (!mayNameReserved(w, r, {}, reservedOfToken(t))) return;
  auto made = in->AddToken(t);
  if (made && body.Enabled && !*body.Enabled) {
    // Made enabled, as every new token is, unless the body asked otherwise.
    for (auto& x : in->Tokens) {
      // There are two copies to switch off: the entry in the input, which is stored, and the
      // returned token, which is shown in the reply.
      if (x.Name == made->Name) x.Enabled = false;
    }
    made->Enabled = false;
  }
  // A failed AddToken puts its error in the same status as a failed store, so the audit and the
  // reply below handle both alike, and nothing is stored.
  base::Status st = made ? a.deps().Store->UpdateInput(*in) : base::Status(std::unexpected(made.error()));
  json::Value indexes = t.Indexes ? json::ToValue(*t.Indexes) : json::Value();
  a.deps().Audit->audit(r, "hec.token.create", in->ID, st ? nullptr : &st.error(),
                        server::Details{{"token", t.Name},
                                        {"index", t.Index},
                                        {"sourcetype", t.Sourcetype},
                                        {"indexes", indexes},
                                        {"expires", t.Expires ? json::ToValue(*t.Expires) : json::Value()}});
  if (!st) return writeError(w, 400, st.error().message(), "invalid");
  json::Value v = json::Value::NewObject();
  v.Set("token", json::ToValue(withoutSecret(*made)));
  // No other handler here answers with the secret; the token beside it has been stripped of its
  // own.
  v.Set("secret", made->Secret);
  v.Set("pending", true);
  writeOrdered(w, 201, v);
}

void handleUpdateHECToken(Area& a, ResponseWriter& w, Request& r) {
  auto in = hecInput(a, w, r);
  if (!in) return;
  const std::string name = r.PathValue("name");
  // The iterator points into the loaded input, so apply edits the token in place and UpdateInput
  // stores the whole input with it.
  auto it = std::find_if(in->Tokens.begin(), in->Tokens.end(), [&](const auto& t) { return t.Name == name; });
  if (it == in->Tokens.end()) return writeError(w, 404, "no token named " + name, "not_found");
  tokenRequest body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  // Copied before apply changes the token, for the comparison of reserved names and for the audit.
  ingest::HECToken before = withoutSecret(*it);
  base::Status st = body.apply(*it);
  if (st) {
    if (!mayNameReserved(w, r, reservedOfToken(before), reservedOfToken(*it))) return;
    st = a.deps().Store->UpdateInput(*in);
  }
  a.deps().Audit->audit(r, "hec.token.update", in->ID, st ? nullptr : &st.error(),
                        server::Details{{"token", name},
                                        {"before", json::ToValue(before)},
                                        {"after", json::ToValue(withoutSecret(*it))}});
  if (!st) return writeError(w, 400, st.error().message(), "invalid");
  json::Value v = json::Value::NewObject();
  v.Set("token", json::ToValue(withoutSecret(*it)));
  v.Set("pending", true);
  writeOrdered(w, 200, v);
}

void handleDeleteHECToken(Area& a, ResponseWriter& w, Request& r) {
  auto in = hecInput(a, w, r);
  if (!in) return;
  const std::string name = r.PathValue("name");
  // This changes just the loaded input; a name that is not found skips the store and goes straight
  // to the audit.
  base::Status st = in->RemoveToken(name);
  if (st) st = a.deps().Store->UpdateInput(*in);
  a.deps().Audit->audit(r, "hec.token.delete", in->ID, st ? nullptr : &st.error(),
                        server::Details{{"token", name}});
  if (!st) {
    // The missing token is recognised by the text of the error, so this phrase must stay in step
    // with the message RemoveToken gives.
    bool missing = st.error().message().find("no token named") != std::string::npos;
    return writeError(w, missing ? 404 : 400, st.error().message(), "invalid");
  }
  json::Value v = json::Value::NewObject();
  v.Set("pending", true);
  writeOrdered(w, 200, v);
}

}  // namespace orvanel::ingest::api
