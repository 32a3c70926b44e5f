/*
 * Answers the HTTP routes for sourcetypes and for the library entries they can be imported from.
 * Register hands one shared, constant Deps to the handlers. A handler that needs the store gets it
 * through storeOn, works on it directly or through IngestStore, and answers with ordered JSON.
 * Saves, deletes, imports and upgrades are audited right after the store call and before its
 * outcome decides the answer, so failed attempts are recorded too. Library reads combine the
 * process-wide entries with the copies that libraryCopies groups by entry name.
 */
#include <map>

#include "internal/base/text.h"
#include "internal/ingest/library/api/internal.h"
#include "internal/ingest/library/entry.h"
#include "internal/ingest/library/import.h"
#include "internal/ingest/vrl.h"

namespace orvanel::ingest::library::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeOrdered;

// A null result means the answer has been written, so a caller must return at once without writing
// another. The pointer is borrowed from d.Store and is not the caller's to free.
ingest::Store* storeOn(const Deps& d, ResponseWriter& w) {
  if (!d.Store) {
    writeError(w, 404, "no data directory configured");
    return nullptr;
  }
  return d.Store.get();
}

// Maps errors of the library calls to a status: an unknown entry is 404, a clash with what is
// stored now (name taken, already up to date, not imported) is 409, and the rest fall to 400.
int libraryStatus(const base::Error& err) {
  if (base::Is(err, ErrNoSuchEntry)) return 404;
  if (base::Is(err, ErrExists) || base::Is(err, ErrUpToDate) || base::Is(err, ErrNotImported)) {
    return 409;
  }
  return 400;
}

namespace {

void libraryError(ResponseWriter& w, const base::Error& err) {
  writeError(w, libraryStatus(err), err.message());
}

json::Value definition(const ingest::Sourcetype& st) { return json::ToValue(st); }

json::Value standing(const State& s) { return json::ToValue(s); }

json::Value cimTable() { return json::ToValue(CIMModels()); }

// The custom sourcetypes copied from each entry, in the store's order.
base::Result<std::map<std::string, std::vector<ingest::Sourcetype>>> libraryCopies(const Deps& d) {
  std::map<std::string, std::vector<ingest::Sourcetype>> out;
  // No store gives an empty map and not an error, so the library can still be listed on an engine
  // without a data directory.
  if (!d.Store) return out;
  auto list = ORV_TRY(d.Store->Sourcetypes());
  for (auto& st : list) {
    if (st.Builtin || !st.Library) continue;
    // Keyed by the entry's name and not the copy's own, since one entry may be imported under
    // several names. st is moved from, so it must not be read after this line.
    out[st.Library->Name].push_back(std::move(st));
  }
  return out;
}

void handleSourcetypes(const Deps& d, ResponseWriter& w, Request&) {
  auto* store = storeOn(d, w);
  if (!store) return;
  auto list = store->Sourcetypes();
  if (!list) {
    writeError(w, 500, list.error().message());
    return;
  }
  json::Value items = json::Value::NewArray();
  for (const auto& st : *list) {
    json::Value item = json::Value::NewObject();
    item.Set("name", st.Name);
    item.Set("description", st.Description);
    item.Set("decoder", st.Decoder);
    item.Set("builtin", st.Builtin);
    if (auto s = StateOf(st)) item.Set("library", standing(*s));
    items.Push(std::move(item));
  }
  json::Value v = json::Value::NewObject();
  v.Set("sourcetypes", std::move(items));
  v.Set("cim", cimTable());
  writeOrdered(w, 200, v);
}

void handleSourcetype(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  auto st = store->Sourcetype(r.PathValue("name"));
  if (!st) {
    writeError(w, 404, st.error().message());
    return;
  }
  json::Value v = json::Value::NewObject();
  v.Set("sourcetype", definition(*st));
  v.Set("builtin", st->Builtin);
  v.Set("vrl", ingest::SourcetypeVRL(*st));
  writeOrdered(w, 200, v);
}

void handleSourcetypeSave(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  // Kept as a raw value beside the typed st, because only the raw body can tell later whether the
  // library key was sent at all.
  json::Value body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  ingest::Sourcetype st;
  if (auto dec = json::FromValue(body, &st); !dec) {
    writeError(w, 400, "bad request body: " + dec.error().message());
    return;
  }
  const std::string name = r.PathValue("name");
  // The body may leave its name out and take the one from the path, but a different name is
  // refused, so a PUT cannot store under another name than it addresses.
  if (st.Name.empty()) st.Name = name;
  if (st.Name != name) {
    writeError(w, 400, "the path names " + name + " and the definition " + st.Name, "invalid");
    return;
  }
  // A stored built-in counts as not there: saving over its name creates a custom sourcetype and
  // answers 201, while saving over a custom one answers 200.
  bool created = true;
  if (auto stored = store->Sourcetype(name); stored && !stored->Builtin) {
    created = false;
    // An edited copy stays tied to its library entry.
    if (!body.FindFold("library")) st.Library = stored->Library;
  }
  if (auto v = st.Validate(); !v) {
    writeError(w, 400, v.error().message(), "invalid");
    return;
  }
  auto saved = store->SaveSourcetype(st);
  d.Audit->audit(r, "sourcetype.save", name, saved ? nullptr : &saved.error(),
                 server::Details{{"decoder", st.Decoder}, {"created", created}});
  if (!saved) {
    writeError(w, 500, saved.error().message());
    return;
  }
  json::Value v = json::Value::NewObject();
  v.Set("sourcetype", definition(st));
  v.Set("created", created);
  v.Set("apply", true);
  writeOrdered(w, created ? 201 : 200, v);
}

void handleSourcetypeDelete(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  const std::string name = r.PathValue("name");
  auto inputs = store->Inputs();
  if (!inputs) {
    writeError(w, 500, inputs.error().message());
    return;
  }
  std::vector<std::string> users;
  // An input a1 that uses the name itself and through its token web adds "input a1" and "token
  // a1/web", so one input can appear more than once.
  for (const auto& in : *inputs) {
    if (in.Sourcetype == name) users.push_back("input " + in.ID);
    for (const auto& t : in.Tokens) {
      if (t.Sourcetype == name) users.push_back("token " + in.ID + "/" + t.Name);
    }
  }
  if (!users.empty()) {
    std::string joined;
    json::Value used = json::Value::NewArray();
    for (const auto& u : users) {
      if (!joined.empty()) joined += ", ";
      joined += u;
      used.Push(u);
    }
    writeError(w, 409, "still in use by " + joined + "; point them at another sourcetype first",
               "conflict", {{"used_by", std::move(used)}});
    return;
  }
  auto removed = store->RemoveSourcetype(name);
  d.Audit->audit(r, "sourcetype.delete", name, removed ? nullptr : &removed.error());
  if (!removed) {
    // After a failed removal the name is looked up again to choose the status: still there as a
    // built-in means 409, otherwise 404 with the store's message.
    if (auto st = store->Sourcetype(name); st && st->Builtin) {
      writeError(w, 409,
                 name + " ships built in; it cannot be deleted, only overridden by a sourcetype of "
                        "the same name",
                 "conflict");
      return;
    }
    writeError(w, 404, removed.error().message(), "not_found");
    return;
  }
  json::Value v = json::Value::NewObject();
  v.Set("deleted", name);
  v.Set("apply", true);
  writeOrdered(w, 200, v);
}

// Previews what handleUpgrade would do: Pending works out the next definition and the diff, and
// nothing is audited or saved here.
void handlePendingUpgrade(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  IngestStore lib(*store);
  auto p = Pending(lib, r.PathValue("name"));
  if (!p) return libraryError(w, p.error());
  json::Value v = json::Value::NewObject();
  v.Set("name", p->Stored.Name);
  v.Set("state", standing(*StateOf(p->Stored)));
  v.Set("next", definition(p->Next));
  v.Set("diff", json::ToValue(p->Diff));
  writeOrdered(w, 200, v);
}

// The body is optional, so keep stays false when none is sent or the key is left out.
struct upgradeBody {
  bool keep = false;
};
ORV_JSON(upgradeBody, F("keep", &upgradeBody::keep))

void handleUpgrade(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  upgradeBody body;
  if (!decodeOptional(w, r, &body)) return;
  const std::string name = r.PathValue("name");
  IngestStore lib(*store);
  server::Details details{{"keep", body.keep}};
  // Read before Upgrade runs, because the stored copy's version may be replaced by it. A failing
  // Pending only leaves from_version out; the error the client sees comes from Upgrade.
  if (auto p = Pending(lib, name)) details["from_version"] = p->Stored.Library->Version;
  auto up = Upgrade(lib, name, body.keep);
  if (up.Status && up.Sourcetype.Library) {
    details["version"] = up.Sourcetype.Library->Version;
  }
  d.Audit->audit(r, "sourcetype.upgrade", name, up.Status ? nullptr : &up.Status.error(),
                 std::move(details));
  if (!up.Status) return libraryError(w, up.Status.error());
  json::Value v = json::Value::NewObject();
  v.Set("sourcetype", definition(up.Sourcetype));
  v.Set("apply", !body.keep);
  writeOrdered(w, 200, v);
}

// Builds one row of the library list. copies is null when the entry has not been imported, and
// keys with nothing to say are left out: cim, imported_as, updates and changes are absent instead
// of empty.
json::Value libraryView(const Entry& e, const std::vector<ingest::Sourcetype>* copies) {
  json::Value v = json::Value::NewObject();
  v.Set("name", e.Sourcetype.Name);
  v.Set("title", e.Title);
  v.Set("category", e.Category);
  v.Set("description", e.Sourcetype.Description);
  v.Set("version", e.Version);
  v.Set("builtin", e.Shipped);
  if (e.Sourcetype.CIM && !e.Sourcetype.CIM->Models.empty()) {
    v.Set("cim", json::ToValue(e.Sourcetype.CIM->Models));
  }
  if (copies) {
    json::Value as = json::Value::NewArray(), updates = json::Value::NewArray();
    // With copies a and b where only b has an update waiting, imported_as becomes [a, b] and
    // updates becomes [b].
    for (const auto& c : *copies) {
      as.Push(c.Name);
      if (auto s = StateOf(c); s && s->Update) updates.Push(c.Name);
    }
    if (as.size() > 0) v.Set("imported_as", std::move(as));
    if (updates.size() > 0) v.Set("updates", std::move(updates));
  }
  if (!e.Changes.empty()) v.Set("changes", json::ToValue(e.Changes));
  return v;
}

void handleLibrary(const Deps& d, ResponseWriter& w, Request&) {
  auto copies = libraryCopies(d);
  if (!copies) {
    writeError(w, 500, copies.error().message());
    return;
  }
  json::Value entries = json::Value::NewArray();
  for (const auto& e : Loaded()) {
    auto it = copies->find(e.Sourcetype.Name);
    entries.Push(libraryView(e, it == copies->end() ? nullptr : &it->second));
  }
  json::Value v = json::Value::NewObject();
  v.Set("entries", std::move(entries));
  writeOrdered(w, 200, v);
}

void handleLibraryEntry(const Deps& d, ResponseWriter& w, Request& r) {
  const Entry* e = Find(r.PathValue("name"));
  if (!e) {
    writeError(w, 404, std::string(ErrNoSuchEntry.message), "not_found");
    return;
  }
  auto copies = libraryCopies(d);
  if (!copies) {
    writeError(w, 500, copies.error().message());
    return;
  }
  json::Value imported;  // null when nobody imported it
  if (auto it = copies->find(e->Sourcetype.Name); it != copies->end()) {
    imported = json::Value::NewArray();
    for (const auto& c : it->second) {
      json::Value one = json::Value::NewObject();
      one.Set("name", c.Name);
      one.Set("state", standing(*StateOf(c)));
      imported.Push(std::move(one));
    }
  }
  json::Value v = json::Value::NewObject();
  v.Set("entry", ToJSON(*e));
  v.Set("vrl", ingest::SourcetypeVRL(e->Sourcetype));
  v.Set("imported", std::move(imported));
  writeOrdered(w, 200, v);
}

struct importBody {
  std::string as;
};
ORV_JSON(importBody, F("as", &importBody::as))

void handleLibraryImport(const Deps& d, ResponseWriter& w, Request& r) {
  auto* store = storeOn(d, w);
  if (!store) return;
  importBody body;
  if (!decodeOptional(w, r, &body)) return;
  const std::string entry = r.PathValue("name");
  // A name of blanks only is trimmed to nothing and counts as not given.
  const std::string as(base::TrimSpace(body.as));
  IngestStore lib(*store);
  auto copy = Import(lib, entry, as);
  server::Details details{{"entry", entry}};
  if (copy && copy->Library) details["version"] = copy->Library->Version;
  // Without a chosen name the audit target is the entry: importing web with an empty as is
  // recorded as web, and with as set to web2 it is recorded as web2.
  d.Audit->audit(r, "sourcetype.import", as.empty() ? entry : as, copy ? nullptr : &copy.error(),
                 std::move(details));
  if (!copy) return libraryError(w, copy.error());
  json::Value v = json::Value::NewObject();
  v.Set("sourcetype", definition(*copy));
  v.Set("apply", true);
  writeOrdered(w, 201, v);
}

}  // namespace

void Register(server::Router& router, Deps deps) {
  // Each route's closure holds a copy of this pointer, so Deps lives as long as the last route and
  // reaches the handlers as const.
  auto d = std::make_shared<const Deps>(std::move(deps));
  auto route = [&](std::string_view pattern, std::string capability,
                   void (*h)(const Deps&, ResponseWriter&, Request&)) {
    router.Add(pattern, {.any = {std::move(capability)}},
               [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  route("GET /api/sourcetypes", "inputs.read", handleSourcetypes);
  // try and guess fit the shape of {name} too, but {name} itself is registered for GET, PUT and
  // DELETE only, so these POST routes overlap none of them.
  route("POST /api/sourcetypes/try", "sourcetypes.workbench", handleTry);
  route("POST /api/sourcetypes/guess", "sourcetypes.workbench", handleGuess);
  route("GET /api/sourcetypes/{name}", "inputs.read", handleSourcetype);
  route("PUT /api/sourcetypes/{name}", "sourcetypes.write", handleSourcetypeSave);
  route("DELETE /api/sourcetypes/{name}", "sourcetypes.write", handleSourcetypeDelete);
  route("GET /api/sourcetypes/{name}/upgrade", "inputs.read", handlePendingUpgrade);
  route("POST /api/sourcetypes/{name}/upgrade", "sourcetypes.write", handleUpgrade);
  route("GET /api/library", "inputs.read", handleLibrary);
  route("GET /api/library/{name}", "inputs.read", handleLibraryEntry);
  route("POST /api/library/{name}/import", "sourcetypes.write", handleLibraryImport);
}

}  // namespace orvanel::ingest::library::api
