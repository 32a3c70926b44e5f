/*
 * Serves the HTTP routes that list, read, create, update, enable, disable and delete extractions,
 * and finds the saved searches and dashboards that name a field. Register moves the dependencies
 * into one shared constant object, which the handlers keep alive. A handler first asks for the
 * store and stops if there is none. The changing handlers then call the store, audit the outcome
 * and only after that reply, so a failed store change is recorded like a successful one, while a
 * request turned away before that call is not.
 */
#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "internal/auth/store.h"
#include "internal/extract/api/api.h"
#include "internal/extract/api/internal.h"
#include "internal/extract/explain.h"
#include "internal/extract/searchtime.h"
#include "internal/extract/store.h"
#include "internal/ingest/store.h"
#include "internal/server/reply.h"

namespace orvanel::extract::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;

namespace {

// 1,048,576 bytes, the limit handed to decodeUpTo for the bodies of create and update.
constexpr int64_t kChangeCap = 1 << 20;

// On null the 404 has already been written, so the caller must return without writing again. The
// pointer is borrowed from the dependencies and must not be deleted.
extract::Store* extractionsOn(const Deps& d, ResponseWriter& w) {
  if (!d.Extractions) {
    writeError(w, 404, "no data directory configured");
    return nullptr;
  }
  return d.Extractions.get();
}

// The two 409 replies carry different codes, "conflict" for a stale version and "exists" for a
// taken ID, so a client can tell them apart. An error of none of the tested kinds ends as a 500.
void writeExtractionErr(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, kErrValidation)) return writeError(w, 400, err.message(), "invalid");
  if (base::Is(err, kErrStale)) return writeError(w, 409, err.message(), "conflict");
  if (base::Is(err, kErrIDTaken)) return writeError(w, 409, err.message(), "exists");
  if (base::Is(err, kErrNotFound)) return writeError(w, 404, err.message());
  writeError(w, 500, err.message());
}

// The first role that names no role definition, refused.
bool checkRoles(const Deps& d, ResponseWriter& w, const std::vector<std::string>& roles) {
  // Without an account store there are no definitions to check against, so the whole list passes.
  if (!d.Accounts) return true;
  for (const auto& r : roles) {
    // Trimming serves the lookup alone: " admin " is looked up as "admin", while the list and the
    // error message keep the text as sent.
    if (!d.Accounts->RoleDef(base::TrimSpace(r))) {
      writeError(w, 400, "there is no role " + r, "invalid");
      return false;
    }
  }
  return true;
}

std::string actor(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

// A request without a principal gets false, not an error.
bool can(const Request& r, std::string_view capability) {
  const server::principal* p = server::principalFrom(r);
  return p && p->Access.Can(capability);
}

json::Value names(const std::vector<std::string>& list) {
  json::Value v = json::Value::NewArray();
  for (const auto& n : list) v.Push(n);
  return v;
}

json::Value sourcetypeInfo(const ingest::Sourcetype& st) {
  json::Value v = json::Value::NewObject();
  v.Set("name", st.Name);
  // Builtin is tested first, so a sourcetype with both flags set is reported as "builtin".
  v.Set("origin", st.Builtin ? "builtin" : st.Library ? "library" : "custom");
  // Missing rules are replaced by an empty set, so the three counts come out as 0 and own_fields
  // is left out.
  const ingest::SearchTime rules = st.SearchTime ? *st.SearchTime : ingest::SearchTime{};
  v.Set("own_extract", static_cast<int64_t>(rules.Extract.size()));
  v.Set("own_aliases", static_cast<int64_t>(rules.Aliases.size()));
  v.Set("own_calculated", static_cast<int64_t>(rules.Calculated.size()));
  if (auto f = rules.Fields(); !f.empty()) v.Set("own_fields", names(f));
  return v;
}

json::Value usersValue(const std::vector<fieldUser>& users) {
  json::Value out = json::Value::NewArray();
  for (const auto& u : users) {
    json::Value v = json::Value::NewObject();
    v.Set("kind", u.Kind);
    v.Set("id", u.ID);
    v.Set("title", u.Title);
    v.Set("fields", names(u.Fields));
    out.Push(std::move(v));
  }
  return out;
}

json::Value explainAll(const ingest::SearchTime& rules) {
  // No rules give a default Value here, not an empty array.
  if (rules.Extract.empty()) return json::Value();
  json::Value out = json::Value::NewArray();
  for (const auto& re : rules.Extract) out.Push(json::ToValue(Explain(re)));
  return out;
}

json::Value withExtraction(const Extraction& x) {
  json::Value v = json::Value::NewObject();
  v.Set("extraction", json::ToValue(x));
  return v;
}

void handleExtractions(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = extractionsOn(d, w);
  if (!store) return;
  auto list = store->List();
  if (!list) return writeError(w, 500, list.error().message());
  json::Value v = json::Value::NewObject();
  v.Set("extractions", json::ToValue(*list));
  // Stays a default Value when there is no ingest store or its listing fails; the reply is still a
  // 200. Only a failure to list the extractions themselves ends the request.
  json::Value sourcetypes;
  if (d.Ingest) {
    if (auto all = d.Ingest->Sourcetypes()) {
      sourcetypes = json::Value::NewArray();
      for (const auto& st : *all) sourcetypes.Push(sourcetypeInfo(st));
    }
  }
  v.Set("sourcetypes", std::move(sourcetypes));
  json::Value roles;
  if (d.Accounts) {
    roles = json::Value::NewArray();
    for (const auto& def : d.Accounts->Roles()) roles.Push(def.Name);
  }
  v.Set("roles", std::move(roles));
  v.Set("methods", names({"highlight", "delimited", "kv", "json", "xml", "regex"}));
  // The route is open to callers who can only search, so the reply says what else they may do.
  // can_edit tests the same capability that guards the changing routes.
  v.Set("can_edit", can(r, "fields.write"));
  v.Set("can_history", can(r, "config.history"));
  server::writeOrdered(w, 200, v);
}

void handleExtraction(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = extractionsOn(d, w);
  if (!store) return;
  auto x = store->Get(r.PathValue("id"));
  if (!x) return base::Is(x.error(), kErrNotFound) ? writeError(w, 404, x.error().message())
                                                   : writeError(w, 500, x.error().message());
  // Derived once, so that the rules shown and their explanations describe the same set.
  const ingest::SearchTime rules = SearchTime(*x);
  json::Value v = withExtraction(*x);
  v.Set("search_time", json::ToValue(rules));
  v.Set("explain", explainAll(rules));
  v.Set("used_by", usersValue(fieldUsers(d, x->FieldNames())));
  server::writeOrdered(w, 200, v);
}

void handleCreateExtraction(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = extractionsOn(d, w);
  if (!store) return;
  Extraction body;
  if (!server::decodeUpTo(w, r, &body, kChangeCap)) return;
  if (!checkRoles(d, w, body.Roles)) return;
  auto made = store->Create(actor(r), body);
  // Runs before the reply on both outcomes. When the store refused, there is no stored extraction
  // to describe, so the ID and the field names come from the request body instead.
  d.Audit->audit(r, "extraction.create", made ? made->ID : body.ID, made ? nullptr : &made.error(),
                 server::Details{{"sourcetype", body.Sourcetype},
                                 {"method", body.Method},
                                 {"fields", names(made ? made->FieldNames() : body.FieldNames())}});
  if (!made) return writeExtractionErr(w, made.error());
  server::writeOrdered(w, 201, withExtraction(*made));
}

void handleUpdateExtraction(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = extractionsOn(d, w);
  if (!store) return;
  Extraction body;
  if (!server::decodeUpTo(w, r, &body, kChangeCap)) return;
  // The body's "updated_at" is the version the caller loaded.
  const base::Time loaded = body.UpdatedAt;
  // The loaded time travels to the store as its own argument, so it is cleared from the extraction
  // that is to be saved.
  body.UpdatedAt = base::kZeroTime;
  // The ID in the path replaces the one in the body, so a body cannot redirect the update to
  // another extraction.
  body.ID = r.PathValue("id");
  if (!checkRoles(d, w, body.Roles)) return;
  auto stored = store->Update(actor(r), loaded, body);
  d.Audit->audit(r, "extraction.update", body.ID, stored ? nullptr : &stored.error(),
                 server::Details{{"sourcetype", body.Sourcetype},
                                 {"method", body.Method},
                                 {"fields", names(stored ? stored->FieldNames() : body.FieldNames())}});
  if (!stored) return writeExtractionErr(w, stored.error());
  server::writeOrdered(w, 200, withExtraction(*stored));
}

// Builds the handler for both switch routes. The flag and the shared pointer are captured by
// value, because the handler runs long after this call has returned.
server::Handler handleToggleExtraction(std::shared_ptr<const Deps> d, bool disable) {
  return [d, disable](ResponseWriter& w, Request& r) {
    auto* store = extractionsOn(*d, w);
    if (!store) return;
    const std::string id = r.PathValue("id");
    auto x = store->SetDisabled(id, disable, actor(r));
    d->Audit->audit(r, disable ? "extraction.disable" : "extraction.enable", id, x ? nullptr : &x.error());
    if (!x) return writeExtractionErr(w, x.error());
    server::writeOrdered(w, 200, withExtraction(*x));
  };
}

// What else gives each field to the same events.
json::Value stillGiven(const Deps& d, const Extraction& x) {
  const std::vector<std::string> mine = x.FieldNames();
  std::map<std::string, std::vector<std::string>> given;
  // Keeps only fields that the given extraction also yields. If it yields user and src, and an
  // enabled extraction "b" of the same sourcetype yields user and app, the result is user with
  // "extraction b"; src and app do not appear.
  auto add = [&](const std::string& field, std::string what) {
    if (std::find(mine.begin(), mine.end(), field) != mine.end()) given[field].push_back(std::move(what));
  };
  // A failed listing is passed over, so the answer then holds only what the sourcetype gives.
  if (auto all = d.Extractions->List()) {
    for (const auto& other : *all) {
      // The extraction itself, those of other sourcetypes and disabled ones are left out, as none
      // of them would replace a lost field.
      if (other.ID == x.ID || other.Sourcetype != x.Sourcetype || other.Disabled) continue;
      for (const auto& f : other.FieldNames()) add(f, "extraction " + other.ID);
    }
  }
  if (d.Ingest) {
    if (auto st = d.Ingest->Sourcetype(x.Sourcetype); st && st->SearchTime) {
      for (const auto& f : st->SearchTime->Fields()) add(f, "the sourcetype " + st->Name);
    }
  }
  json::Value v = json::Value::NewObject();  // keys sorted, as a map is written
  for (const auto& [f, list] : given) v.Set(f, names(list));
  return v;
}

void handleDeleteExtraction(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = extractionsOn(d, w);
  if (!store) return;
  const std::string id = r.PathValue("id");
  // Loaded before anything is removed: the dry run describes it, and the audit entry needs its
  // sourcetype and fields after the stored copy is gone.
  auto x = store->Get(id);
  if (!x) return writeExtractionErr(w, x.error());
  // The presence of a non-empty value decides, whatever it says. This branch returns before the
  // delete and writes no audit entry.
  if (!r.Query("dry_run").empty()) {
    json::Value v = withExtraction(*x);
    v.Set("fields", names(x->FieldNames()));
    v.Set("used_by", usersValue(fieldUsers(d, x->FieldNames())));
    v.Set("still_given", stillGiven(d, *x));
    return server::writeOrdered(w, 200, v);
  }
  auto gone = store->Delete(id);
  d.Audit->audit(r, "extraction.delete", id, gone ? nullptr : &gone.error(),
                 server::Details{{"sourcetype", x->Sourcetype}, {"fields", names(x->FieldNames())}});
  if (!gone) return writeExtractionErr(w, gone.error());
  w.WriteHeader(204);
}

}  // namespace

// Compiles one pattern for each name and tries them on the query texts. A store that is absent or
// cannot be listed adds nothing, so an empty result does not prove that a field is unused.
std::vector<fieldUser> fieldUsers(const Deps& d, const std::vector<std::string>& names) {
  std::vector<fieldUser> out;
  if (names.empty()) return out;
  std::vector<std::unique_ptr<RE2>> res;
  for (const auto& n : names) {
    // The name must stand alone: for "src", the text "src=1" matches but "src_ip" does not. A dot
    // before the name blocks the match and a dot after it does not, so "a.src" fails while "src.a"
    // passes. QuoteMeta keeps dots inside the name literal.
    res.push_back(std::make_unique<RE2>("(?:^|[^A-Za-z0-9_.])" + RE2::QuoteMeta(n) + "(?:$|[^A-Za-z0-9_])"));
  }
  // Returns the matching names in the order of the input. The break stops at the first text that
  // matches, so a name used by several searches of one dashboard is entered once.
  auto named = [&](const std::vector<const std::string*>& texts) {
    std::vector<std::string> got;
    for (size_t i = 0; i < names.size(); ++i) {
      for (const auto* t : texts) {
        if (RE2::PartialMatch(*t, *res[i])) {
          got.push_back(names[i]);
          break;
        }
      }
    }
    return got;
  };
  if (d.Saved) {
    if (auto list = d.Saved->List()) {
      for (const auto& s : *list) {
        auto got = named({&s.Query});
        if (got.empty()) continue;
        // A stored kind wins; the detection flag matters only when that kind is empty.
        std::string kind = !s.Kind.empty() ? s.Kind : s.Detection ? "detection" : "saved search";
        out.push_back({std::move(kind), s.ID, s.Title, std::move(got)});
      }
    }
  }
  if (d.Dashboards) {
    if (auto list = d.Dashboards->List()) {
      for (const auto& b : *list) {
        // Holds pointers to spare copying the queries; they stay valid because the list outlives
        // this loop.
        std::vector<const std::string*> texts;
        for (const auto& t : b.Searches) texts.push_back(&t);
        auto got = named(texts);
        if (!got.empty()) out.push_back({"dashboard", b.ID, b.Title, std::move(got)});
      }
    }
  }
  return out;
}

void Register(server::Router& router, Deps deps) {
  auto d = std::make_shared<const Deps>(std::move(deps));
  // Wraps a plain handler function so that it receives the shared dependencies. The lambda copies
  // the shared pointer and the function pointer, since both locals end with Register.
  auto route = [&](std::string_view pattern, server::guard g, void (*h)(const Deps&, ResponseWriter&, Request&)) {
    router.Add(pattern, std::move(g), [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  const server::guard read{.any = {"search"}, .searchScope = true};
  const server::guard write{.any = {"fields.write"}};
  route("GET /api/extractions", read, handleExtractions);
  route("GET /api/extractions/{id}", read, handleExtraction);
  route("POST /api/extractions", write, handleCreateExtraction);
  route("PUT /api/extractions/{id}", write, handleUpdateExtraction);
  // Added directly, because handleToggleExtraction already returns a finished handler that holds
  // the dependencies.
  router.Add("POST /api/extractions/{id}/enable", write, handleToggleExtraction(d, false));
  router.Add("POST /api/extractions/{id}/disable", write, handleToggleExtraction(d, true));
  route("DELETE /api/extractions/{id}", write, handleDeleteExtraction);
  registerWorkbench(router);
}

}  // namespace orvanel::extract::api
