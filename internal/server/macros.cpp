/*
 * Serves the HTTP routes that list, store, delete and try out search macros. registerMacroRoutes
 * puts each handler behind its guard; the handlers that need the store get it through macrosOn,
 * which has already answered when it returns null. Writes go through the store with the version
 * the caller read, and both writes and deletions are audited whether they succeed or fail. A
 * deletion first asks macroUsers which saved searches and dashboards call the macro, and is
 * refused while there are some unless the caller forces it.
 */
#include "internal/server/macros.h"

#include <algorithm>
#include <stdexcept>

#include "internal/macro/macro.h"
#include "internal/server/auth.h"
#include "internal/spl/parse.h"

namespace orvanel::server {
namespace {

// Limit given to decodeUpTo for both bodies read here, the macro to store and the query to expand:
// 1 << 20 is 1048576.
constexpr int64_t kMacroBodyCap = 1 << 20;

// A rejected pattern, such as one that conflicts with another route, becomes an exception, so the
// server can't carry on with a route silently absent.
void mustRegister(const base::Status& st) {
  if (!st) throw std::logic_error(st.error().message());
}

// The "kind" key is left out when empty, so callers must treat it as optional.
json::Value errorBody(std::string_view message, std::string_view kind = {}) {
  json::Value v = json::Value::NewObject();
  v.Set("error", std::string(message));
  if (!kind.empty()) v.Set("kind", std::string(kind));
  return v;
}

// The macro store, or the 404 answer when the engine runs without one.
macro::Store* macrosOn(Server& s, ResponseWriter& w) {
  if (!s.cfg().Macros) {
    writeJSON(w, 404, errorBody("no data directory configured"));
    return nullptr;
  }
  return s.cfg().Macros.get();
}

// The id is computed from the macro, and is added here because the PUT and DELETE paths address a
// macro by it.
json::Value listed(const macro::Macro& m) {
  json::Value v = json::ToValue(m);
  v.Set("id", m.ID());
  return v;
}

// Only direct calls count: a search that reaches the macro through another macro is not found by
// this comparison.
bool calls(std::string_view text, std::string_view id) {
  auto refs = macro::References(text);
  return std::find(refs.begin(), refs.end(), id) != refs.end();
}

struct expandBody {
  std::string query;
};
ORV_JSON(expandBody, F("query", &expandBody::query))

}  // namespace

std::vector<std::string> macroUsers(Server& s, std::string_view id) {
  std::vector<std::string> users;
  if (s.cfg().Saved) {
    if (auto list = s.cfg().Saved->List()) {
      for (const auto& search : *list) {
        if (calls(search.Query, id)) users.push_back("saved search " + search.ID);
      }
    }
  }
  if (s.cfg().Dashboards) {
    if (auto list = s.cfg().Dashboards->List()) {
      for (const auto& d : *list) {
        for (const auto& text : d.Searches) {
          // Stops at the first matching search, so a dashboard with several panels calling the
          // macro is named once.
          if (calls(text, id)) {
            users.push_back("dashboard " + d.ID);
            break;
          }
        }
      }
    }
  }
  return users;
}

void handleMacros(Server& s, ResponseWriter& w, Request&) {
  auto* store = macrosOn(s, w);
  if (!store) return;
  auto list = store->List();
  if (!list) {
    writeJSON(w, 500, errorBody(list.error().message()));
    return;
  }
  json::Value macros = json::Value::NewArray();
  for (const auto& m : *list) macros.Push(listed(m));
  json::Value v = json::Value::NewObject();
  v.Set("macros", std::move(macros));
  writeOrdered(w, 200, v);
}

void handlePutMacro(Server& s, ResponseWriter& w, Request& r) {
  auto* store = macrosOn(s, w);
  if (!store) return;
  macro::Macro m;
  if (!decodeUpTo(w, r, &m, kMacroBodyCap)) return;
  // The body's stamp is the version the caller read; the store stamps the rest.
  const absl::Time expected = m.UpdatedAt;
  m.CreatedAt = base::ZeroTime();
  m.UpdatedAt = base::ZeroTime();
  m.UpdatedBy.clear();
  if (auto st = m.Validate(); !st) {
    writeJSON(w, 400, errorBody(st.error().message(), "invalid"));
    return;
  }
  // Checked after validation, so the identity compared is that of a valid macro. Without the
  // check, a body with an argument added would be stored under another identity than the one in
  // the path.
  const std::string id = r.PathValue("id");
  if (id != m.ID()) {
    writeJSON(w, 400, errorBody("the path names " + id + " but the body is " + m.ID() +
                                "; a macro is known by its name and how many arguments it takes"));
    return;
  }
  const principal* p = principalFrom(r);
  macro::PutResult put;
  // Without a principal the author is stored as an empty name. The expected stamp lets the store
  // detect that the macro changed since the caller read it, which is answered with 409 below.
  auto st = store->Put(p ? p->User.Name : "", expected, m, &put);
  json::Value args = json::Value::NewArray();
  for (const auto& a : m.Args) args.Push(a);
  // Comes before the status is examined, so refused and failed writes reach the audit log too,
  // with their error.
  audit(s, r, put.created ? "macro.create" : "macro.update", m.ID(), st ? nullptr : &st.error(),
        Details{{"args", std::move(args)}});
  if (!st) {
    const auto& err = st.error();
    if (base::Is(err, macro::kErrValidation)) writeJSON(w, 400, errorBody(err.message(), "invalid"));
    else if (base::Is(err, macro::kErrMacroChanged)) writeJSON(w, 409, errorBody(err.message(), "conflict"));
    else writeJSON(w, 500, errorBody(err.message()));
    return;
  }
  // Keys sorted as in every answer; the macro keeps its field order.
  json::Value v = json::Value::NewObject();
  v.Set("id", put.stored.ID());
  v.Set("macro", json::ToValue(put.stored));
  writeOrdered(w, put.created ? 201 : 200, v);
}

void handleDeleteMacro(Server& s, ResponseWriter& w, Request& r) {
  auto* store = macrosOn(s, w);
  if (!store) return;
  const std::string id = r.PathValue("id");
  // Other lookup failures are left to the deletion, which reports them.
  if (auto got = store->Get(id); !got && base::Is(got.error(), macro::kErrNoSuchMacro)) {
    // Answered before the users are looked up, so a missing macro gives 404 even when searches
    // still call it.
    writeJSON(w, 404, errorBody("no such macro"));
    return;
  }
  auto users = macroUsers(s, id);
  // Any non-empty value of force counts, "0" included. The 409 carries the users twice, joined in
  // the message for people and as the used_by array for programs.
  if (!users.empty() && r.Query("force").empty()) {
    std::string joined;
    json::Value used = json::Value::NewArray();
    for (const auto& u : users) {
      if (!joined.empty()) joined += ", ";
      joined += u;
      used.Push(u);
    }
    json::Value v = errorBody("the macro is used by " + joined + "; delete it with force to leave them failing", "in_use");
    v.Set("used_by", std::move(used));
    writeJSON(w, 409, std::move(v));
    return;
  }
  auto st = store->Delete(id);
  audit(s, r, "macro.delete", id, st ? nullptr : &st.error());
  if (!st) {
    // The macro may have gone between the lookup above and the deletion, so a missing one is
    // recognised here again.
    writeJSON(w, base::Is(st.error(), macro::kErrNoSuchMacro) ? 404 : 500, errorBody(st.error().message()));
    return;
  }
  w.WriteHeader(204);
}

void handleExpandMacros(Server&, ResponseWriter& w, Request& r) {
  expandBody body;
  if (!decodeUpTo(w, r, &body, kMacroBodyCap)) return;
  auto expanded = spl::Expand(body.query);
  if (!expanded) {
    writeJSON(w, 400, errorBody(expanded.error().message(), "macro"));
    return;
  }
  json::Value v = json::Value::NewObject();
  // Must be computed before the next line moves the expanded text away.
  const bool changed = *expanded != body.query;
  v.Set("expanded", std::move(*expanded));
  v.Set("changed", changed);
  writeJSON(w, 200, std::move(v));
}

void registerMacroRoutes(Server& s) {
  // The handlers keep this pointer, so the Server has to outlive the routes registered on it. The
  // function pointer h is captured by value, since each call of route has its own.
  Server* srv = &s;
  auto route = [&](std::string_view pattern, guard g, void (*h)(Server&, ResponseWriter&, Request&)) {
    mustRegister(s.HandleFunc(pattern, s.require(std::move(g), [srv, h](ResponseWriter& w, Request& r) {
      h(*srv, w, r);
    })));
  };
  // Listing and expanding are open to those who may search; replacing and deleting need
  // macros.write.
  route("GET /api/macros", {.any = {"search"}, .searchScope = true}, handleMacros);
  route("PUT /api/macros/{id}", {.any = {"macros.write"}}, handlePutMacro);
  route("DELETE /api/macros/{id}", {.any = {"macros.write"}}, handleDeleteMacro);
  route("POST /api/macros/expand", {.any = {"search"}, .searchScope = true}, handleExpandMacros);
}

}  // namespace orvanel::server
