/*
 * Answers the HTTP requests that list, install and remove apps, search the app library and report
 * connector status. Register binds the handlers to one shared, constant Deps, and they keep no
 * state of their own between requests. An install first turns a built-in name, a library item or a
 * posted document into an App with its Source, then passes the dry run, the address check and the
 * installer check before it reaches d.Apps. Library traffic goes through libraryGet, and documents
 * from outside go through readAppDocument. Helpers that return false have already written the
 * answer, so their caller must simply return.
 */
#include "internal/apps/api/api.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/apps/builtin.h"
#include "internal/apps/read.h"
#include "internal/auth/owner.h"
#include "internal/auth/store.h"
#include "internal/connector/duration.h"
#include "internal/ingest/store.h"
#include "internal/server/reply.h"

namespace orvanel::apps::api {

namespace {

using server::Request;
using server::ResponseWriter;
using namespace std::chrono_literals;

json::Value texts(const std::vector<std::string>& v) { return json::ToValue(v); }

// Leaves the key out altogether when the list is empty, so a client must take a missing key as an
// empty list.
void addList(json::Value::Object& out, std::string key, const std::vector<std::string>& v) {
  if (!v.empty()) out.emplace_back(std::move(key), texts(v));
}

// Gives "" when the request carries no principal.
std::string installerOf(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

// Call it before touching d.Apps or d.Ingest, which may be unset on an engine without apps.
bool appsOn(const Deps& d, ResponseWriter& w) {
  if (d.Apps && d.Ingest) return true;
  server::writeError(w, 404, "apps are not available on this engine", "not_found");
  return false;
}

// The ids of the connector inputs naming the app, from one read of the inputs.
std::vector<std::string> inputsOf(const std::vector<ingest::Input>& inputs, std::string_view app) {
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    if (in.Type != "connector") continue;
    std::string_view ref = in.Connector;
    // Compares the whole part before the slash: "web/access" belongs to the app "web" but not to
    // "we". A reference without a slash is compared as it stands.
    if (ref.substr(0, ref.find('/')) == app) out.push_back(in.ID);
  }
  return out;
}

// Go's url.PathEscape for one segment: unreserved bytes kept, "/" and the rest escaped.
std::string pathSegment(std::string_view s) {
  std::string out;
  // Unsigned, so bytes above 127 format as two hex digits. "a/b c" becomes "a%2Fb%20c", and a
  // slash in the item cannot start a further path segment.
  for (unsigned char c : s) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool sourcetypeTouched(const Result& r) { return r.SourcetypesChanged(); }

// An app's saved searches run as whoever installed it: someone else may
// replace or remove them only with access that covers the installer's.
bool coversInstaller(const Deps& d, ResponseWriter& w, const Request& r, std::string_view name) {
  if (!d.Auth) return true;
  auto got = d.Apps->Get(name);
  if (!got) return true;  // nothing installed: the manager answers for it
  // This is the app as installed now, not the one about to replace it: the searches at stake are
  // those already running under the installer's name.
  const auto& [app, rec] = *got;
  const server::principal* p = server::principalFrom(r);
  if (!p || app.Searches.empty() || rec.InstalledBy == p->User.Name) return true;
  // Someone other than the installer needs access that covers the installer's for search. The
  // error is written here, so the callers just return.
  if (auth::coversOwner(*d.Auth, rec.InstalledBy, {"search"}, p->User.Name, p->Access)) return true;
  server::writeError(w, base::Error(auth::kErrOwnerAccess));
  return false;
}

void handleApps(const Deps& d, ResponseWriter& w, Request&) {
  if (!appsOn(d, w)) return;
  auto list = d.Apps->List();
  if (!list) return server::writeError(w, 500, list.error().message());
  // One read of the inputs for every app.
  std::vector<ingest::Input> inputs;
  // If the inputs cannot be read the list stays empty, and the apps are still shown, with no
  // inputs against them.
  if (auto all = d.Ingest->Inputs()) inputs = std::move(*all);
  json::Value::Array installed;
  for (const auto& rec : *list) {
    json::Value v = json::ToValue(rec);
    // A record whose document cannot be read stays in the answer with an empty app object and the
    // error beside it, so one bad document does not hide the rest.
    auto got = d.Apps->Document(rec);
    v.Set("app", got ? viewApp(*got) : json::Value(json::Value::Object{}));
    v.Set("inputs", texts(inputsOf(inputs, rec.Name)));
    if (!got) v.Set("error", got.error().message());
    installed.push_back(std::move(v));
  }
  const BuiltinSet& builtins = Builtins();
  json::Value::Array builtin;
  for (const auto& a : builtins.Apps) builtin.push_back(viewApp(a));
  json::Value::Object out{{"installed", std::move(installed)},
                          {"builtin", std::move(builtin)},
                          {"library", d.library()},
                          {"version", d.Version}};
  // Reported next to the built-in apps that did load, without failing the request.
  if (builtins.Err) out.emplace_back("builtin_error", builtins.Err->message());
  server::writeOrdered(w, 200, json::Value(std::move(out)));
}

void handleAppLibrary(const Deps& d, ResponseWriter& w, Request& r) {
  if (!appsOn(d, w)) return;
  // Keys in sorted order: "connects" before "q".
  std::vector<std::string> params;
  // Only these two parameters are passed on, and an empty one is left out; anything else in the
  // query is dropped.
  for (std::string_view key : {"connects", "q"}) {
    std::string v = r.Query(key);
    if (!v.empty()) params.push_back(std::string(key) + "=" + egress::QueryEscape(v));
  }
  auto body = libraryGet(d, r.ctx.WithTimeout(15s), d.library() + "/api/library/apps?" + absl::StrJoin(params, "&"),
                         kMaxSearchAnswer);
  // The failure lies with the library and not with the request, hence 502. A good answer is passed
  // on below as it came, without being parsed.
  if (!body) return server::writeError(w, 502, body.error().message(), "unavailable");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

// Names one app to install. If several of Builtin, Library and Document are filled, the handler
// takes the first in that order. Version counts only with Library, and Unsigned only with
// Document.
struct installRequest {
  std::string Builtin, Library;
  int64_t Version = 0;
  json::Value Document;
  bool Unsigned = false, DryRun = false, InternalEndpoints = false;
};
ORV_JSON(installRequest, F("builtin", &installRequest::Builtin), F("library", &installRequest::Library),
         F("version", &installRequest::Version), F("document", &installRequest::Document),
         F("unsigned", &installRequest::Unsigned), F("dry_run", &installRequest::DryRun),
         F("internal_endpoints", &installRequest::InternalEndpoints))

void handleInstallApp(const Deps& d, ResponseWriter& w, Request& r) {
  if (!appsOn(d, w)) return;
  installRequest req;
  if (!server::decodeUpTo(w, r, &req, kMaxInstallBody)) return;
  // Starts as an error, so a request that names nothing falls through the three branches to the
  // 400 below with this message.
  base::Result<std::pair<App, Source>> picked = base::Fail("say what to install: builtin, library or document");
  if (!req.Builtin.empty()) {
    const App* b = Builtin(req.Builtin);
    if (!b) return server::writeError(w, 404, "no built-in app named " + req.Builtin, "not_found");
    // A built-in app comes with the engine and does not pass through ReadDocument here, so its
    // source is filled in by hand.
    picked = std::pair{*b, Source{.Kind = "builtin", .Publisher = b->Publisher, .Official = true}};
  } else if (!req.Library.empty()) {
    picked = fetchLibraryApp(d, r.ctx.WithTimeout(30s), req.Library, req.Version);
  } else if (!req.Document.is_null()) {
    // The document arrived parsed as part of the request, and the reader works on bytes, so it is
    // encoded again first.
    picked = readAppDocument(d, json::Encode(req.Document), req.Unsigned);
  }
  if (!picked) return server::writeError(w, 400, picked.error().message(), "invalid");
  auto& [app, source] = *picked;
  std::vector<std::string> addresses = app.AddressHosts();
  // Returns before the address check, the installer check and the audit, and changes nothing. The
  // address_hosts it shows let a client ask its user about internal endpoints before sending the
  // real request.
  if (req.DryRun) {
    server::writeOrdered(w, 200, json::Value(json::Value::Object{
                                     {"app", viewApp(app)},
                                     {"source", json::ToValue(source)},
                                     {"address_hosts", texts(addresses)},
                                 }));
    return;
  }
  // Connectors that reach bare addresses need the caller's explicit consent. The hosts go along
  // with the error, so the client can show what is being agreed to.
  if (!addresses.empty() && !req.InternalEndpoints) {
    return server::writeError(
        w, 400,
        fmt::format("app {}'s connectors reach addresses ({}), not host names: install it only if they are services "
                    "inside your network, and say so (internal_endpoints)",
                    app.Name, absl::StrJoin(addresses, ", ")),
        "internal_endpoints", {{"address_hosts", texts(addresses)}});
  }
  if (!coversInstaller(d, w, r, app.Name)) return;
  // Set before Install so that the consent is handed over with the source, and is in the audit
  // entry too.
  source.InternalEndpoints = req.InternalEndpoints;
  auto result = d.Apps->Install(app, installerOf(r), source);
  if (d.Audit) {
    // Written for success and failure alike. Only a result can tell that an earlier version was
    // replaced, so a failed upgrade is logged as app.install with its error. Requests turned away
    // above do not get this far.
    d.Audit->audit(r, result && !result->From.empty() ? "app.upgrade" : "app.install", app.Name,
                   result ? nullptr : &result.error(),
                   {{"version", app.Version},
                    {"source", json::ToValue(source)},
                    {"hosts", texts(app.Hosts())},
                    {"internal_endpoints", req.InternalEndpoints}});
  }
  if (!result) {
    // A conflict with existing objects gets 409 and their names; other failures count as a bad
    // request.
    if (const auto* c = base::As<ConflictError>(result.error())) {
      return server::writeError(w, 409, result.error().message(), "conflict", {{"objects", texts(c->Objects)}});
    }
    return server::writeError(w, 400, result.error().message(), "invalid");
  }
  server::writeOrdered(w, 200, json::Value(json::Value::Object{
                                   {"result", json::ToValue(*result)},
                                   {"app", viewApp(app)},
                                   {"pending", json::Value(sourcetypeTouched(*result))},
                               }));
}

void handleRemoveApp(const Deps& d, ResponseWriter& w, Request& r) {
  if (!appsOn(d, w)) return;
  std::string name = r.PathValue("name");
  // Passes when nothing by that name is installed, and Remove then gives the error that becomes
  // the 404 below.
  if (!coversInstaller(d, w, r, name)) return;
  auto result = d.Apps->Remove(name);
  if (d.Audit) d.Audit->audit(r, "app.remove", name, result ? nullptr : &result.error());
  if (!result) {
    // An app that is not there gives 404 and one still in use gives 409, where the caller can act
    // on it; the rest are the engine's own failures, 500.
    if (result.error().Is(ErrNoSuchApp)) {
      return server::writeError(w, 404, "no app named " + name + " is installed", "not_found");
    }
    if (result.error().Is(ErrAppInUse)) return server::writeError(w, 409, result.error().message(), "conflict");
    return server::writeError(w, 500, result.error().message());
  }
  server::writeOrdered(w, 200, json::Value(json::Value::Object{
                                   {"result", json::ToValue(*result)},
                                   {"pending", json::Value(sourcetypeTouched(*result))},
                               }));
}

void handleConnectorStatus(const Deps& d, ResponseWriter& w, Request&) {
  // Works without appsOn, since it needs neither the apps nor the inputs. Whatever the callback
  // gives, or if there is none, clients find an object under "connectors".
  json::Value statuses = d.ConnectorStatuses ? d.ConnectorStatuses() : json::Value(json::Value::Object{});
  if (!statuses.is_object()) statuses = json::Value(json::Value::Object{});
  server::writeOrdered(w, 200, json::Value(json::Value::Object{{"connectors", std::move(statuses)}}));
}

}  // namespace

std::string Deps::library() const {
  // Trailing slashes go because callers append "/api/...". A setting made of slashes alone ends up
  // empty and so means the default library.
  std::string base = Library;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string(kDefaultLibrary) : base;
}

// Configured keys replace the built-in ones and are not added to them. The span then points into
// this Deps, so it must not outlive it.
std::span<const signing::PublicKey> Deps::keys() const {
  if (Keys.empty()) return signing::PublicKeys();
  return Keys;
}

json::Value connectorView(const App& app, const connector::Spec& c) {
  // The ref has the same "app/connector" form that inputsOf splits, so a client can use it to name
  // the connector in an input. The hosts and settings are present even when empty, unlike the
  // description and docs.
  json::Value::Object out{{"ref", app.Name + "/" + c.Name}, {"title", c.Title}};
  if (!c.Description.empty()) out.emplace_back("description", c.Description);
  out.emplace_back("hosts", texts(c.Hosts));
  out.emplace_back("settings", json::ToValue(c.Settings));
  out.emplace_back("sourcetype", c.Event.Sourcetype);
  out.emplace_back("interval", connector::FormatDuration(c.Interval));
  addList(out, "docs", c.Docs);
  return json::Value(std::move(out));
}

// One summary for installed apps, built-in ones and dry runs, so a client reads them alike.
// Sourcetypes, dashboards and searches appear by name or title only, without their definitions.
json::Value viewApp(const App& app) {
  json::Value::Object out{{"name", app.Name},
                          {"version", app.Version},
                          {"title", app.Title},
                          {"description", app.Description},
                          {"publisher", app.Publisher}};
  addList(out, "connects", app.Connects);
  addList(out, "hosts", app.Hosts());
  addList(out, "docs", app.Docs);
  if (!app.Connectors.empty()) {
    json::Value::Array cs;
    for (const auto& c : app.Connectors) cs.push_back(connectorView(app, c));
    out.emplace_back("connectors", std::move(cs));
  }
  std::vector<std::string> sourcetypes, dashboards, searches;
  for (const auto& s : app.Sourcetypes) sourcetypes.push_back(s.Entry.Sourcetype.Name);
  for (const auto& s : app.Dashboards) dashboards.push_back(s.Title);
  for (const auto& s : app.Searches) searches.push_back(s.Title);
  addList(out, "sourcetypes", sourcetypes);
  addList(out, "dashboards", dashboards);
  addList(out, "searches", searches);
  return json::Value(std::move(out));
}

base::Result<std::pair<App, Source>> readAppDocument(const Deps& d, std::string_view bytes, bool allow_unsigned) {
  auto got = ReadDocument(bytes, allow_unsigned, d.Version, d.keys());
  // Changes the wording and keeps the kind, so a caller can still test for kErrUnsigned. Other
  // errors pass through untouched.
  if (!got && got.error().Is(kErrUnsigned)) {
    return base::Fail(base::Error(
        kErrUnsigned,
        "this app is not signed by the library, so nobody reviewed it: install it only if you trust where it came "
        "from, and say so (unsigned)"));
  }
  return got;
}

base::Result<std::string> libraryGet(const Deps& d, const base::Context& ctx, const std::string& url, size_t limit) {
  auto http = egress::FetchClient("apps", "apps", std::chrono::milliseconds(30s), d.Allow);
  egress::Request req{.method = "GET", .url = url};
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "orvanel/" + d.Version}};
  // One byte over the limit is let in so that an answer of exactly limit bytes can be told from a
  // longer one, which is refused below.
  req.max_body = limit + 1;
  auto resp = http->Do(ctx, req);
  if (!resp) return base::Failf("the library at {} does not answer: {}", d.library(), resp.error().message());
  if (resp->cut || resp->body.size() > limit) return base::Fail("the library's answer is too large");
  if (resp->status == 200) return std::move(resp->body);
  std::string why;
  // Prefers the message in a JSON body such as {"error": "no such app"}, and falls back to the
  // status text when the body is something else or has no such string.
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    if (const auto* e = v->Find("error"); e && e->is_string()) why = e->AsString();
  }
  if (why.empty()) why = resp->status_text;
  return base::Failf("the library: {}", why);
}

std::string libraryItemURL(std::string_view base, std::string_view item, int64_t version) {
  std::string url = std::string(base) + "/api/library/apps/" + pathSegment(item);
  // Version 3 of "web" ends in /api/library/apps/web?v=3. Zero or less leaves the parameter out
  // and the choice to the library.
  if (version > 0) url += "?v=" + std::to_string(version);
  return url;
}

base::Result<std::pair<App, Source>> fetchLibraryApp(const Deps& d, const base::Context& ctx, std::string_view item,
                                                     int64_t version) {
  auto body = ORV_TRY(libraryGet(d, ctx, libraryItemURL(d.library(), item, version), kMaxFetchAnswer));
  // Unsigned documents are refused here whatever the request said: its unsigned flag covers posted
  // documents alone.
  return readAppDocument(d, body, false);
}

void Register(server::Router& router, Deps deps) {
  // Each route's handler holds a share of this one copy, so Deps lives as long as any of them,
  // whatever the caller does after Register returns.
  auto d = std::make_shared<const Deps>(std::move(deps));
  using H = void (*)(const Deps&, ResponseWriter&, Request&);
  // Looking takes inputs.read, while installing and removing take apps.write. Removal and
  // replacement are narrowed further by coversInstaller.
  const server::guard read{.any = {"inputs.read"}};
  const server::guard write{.any = {"apps.write"}};
  auto route = [&](std::string_view pattern, const server::guard& g, H h) {
    router.Add(pattern, g, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  route("GET /api/apps", read, handleApps);
  route("GET /api/apps/library", read, handleAppLibrary);
  route("POST /api/apps/install", write, handleInstallApp);
  route("DELETE /api/apps/{name}", write, handleRemoveApp);
  route("GET /api/connectors/status", read, handleConnectorStatus);
}

}  // namespace orvanel::apps::api
