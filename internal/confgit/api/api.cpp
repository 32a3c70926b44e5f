/*
 * Serves the configuration history over HTTP. Register binds the handlers to their paths behind
 * one capability and gives them a shared, constant Deps. A handler first asks on() whether there
 * is a repository, then reads its query or body, calls the Repo and turns a failed result into an
 * error answer. Restores and changes of the mirror are audited before the answer, failed ones
 * included; a dry run, a body that does not decode and a host key still to be confirmed leave no
 * audit event.
 */
#include "internal/confgit/api/api.h"

#include <charconv>

#include "internal/confgit/repo.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"

namespace orvanel::confgit::api {

namespace {

using server::Request;
using server::ResponseWriter;

struct remoteBody {
  std::string url;
  std::string accept_host_key;
};
ORV_JSON(remoteBody, F("url", &remoteBody::url), F("accept_host_key", &remoteBody::accept_host_key))

struct restoreBody {
  std::string ref;
  // Passed on as it came: an empty list narrows nothing, so the restore covers the whole
  // configuration.
  std::vector<std::string> paths;
  bool users = false;
  bool dry_run = false;
};
ORV_JSON(restoreBody, F("ref", &restoreBody::ref), F("paths", &restoreBody::paths), F("users", &restoreBody::users),
         F("dry_run", &restoreBody::dry_run))

bool on(const Deps& d, ResponseWriter& w) {
  // On false the 404 is already written, so the caller must return without touching the response
  // again.
  if (d.Repo) return true;
  server::writeError(w, 404, "the configuration history is off");
  return false;
}

void handleConfigLog(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  int n = 0;
  std::string text = r.Query("n");
  // The whole text must be one number. "12abc" parses as 12 but stops before the end, so it
  // becomes 0, as do an empty, a non-numeric and an overflowing n; a bad n is thus never an error.
  // A parsed value, negative or huge, goes to Log as it is.
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      ec != std::errc() || end != text.data() + text.size()) {
    n = 0;
  }
  auto log = d.Repo->Log(r.ctx, n, r.Query("path"));
  if (!log) return server::writeError(w, 400, log.error().message());
  json::Value v = json::Value::NewObject();
  v.Set("commits", json::ToValue(*log));
  v.Set("status", json::ToValue(d.Repo->StatusNow()));
  server::writeJSON(w, 200, std::move(v));
}

void handleConfigDiff(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  std::string from = r.Query("from"), to = r.Query("to"), path = r.Query("path");
  if (from.empty()) return server::writeError(w, 400, "from= is required: a commit, with to= for a range");
  // An empty `to` is passed on and asks for the patch of `from` alone; the answer echoes the three
  // parameters as they were sent.
  auto diff = d.Repo->Diff(r.ctx, from, to, path);
  if (!diff) return server::writeError(w, 400, diff.error().message());
  json::Value v = json::Value::NewObject();
  v.Set("from", from);
  v.Set("to", to);
  v.Set("path", path);
  v.Set("diff", std::move(*diff));
  server::writeJSON(w, 200, std::move(v));
}

void handleConfigRestore(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  restoreBody body;
  // On failure decodeUpTo has written the refusal itself, hence the bare return.
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  if (body.ref.empty()) return server::writeError(w, 400, "ref is required: the commit to go back to");
  // May be null. The options then carry an empty actor, a Can that refuses whatever it is asked
  // and an empty Access, so a request without a principal gains nothing.
  auto* who = server::principalFrom(r);
  RestoreOptions opts{.Stores = d.Stores,
                      .Ref = body.ref,
                      .Paths = body.paths,
                      .Users = body.users,
                      .DryRun = body.dry_run,
                      .Actor = who ? who->User.Name : "",
                      .Can = [who](std::string_view c) { return who && who->Access.Can(c); },
                      .Caller = who ? who->Access : auth::Access{}};
  // The wrapper binds this request to the firewall's save, which needs it to judge a self block.
  // It holds references to d and r and so must not outlive this call; opts is local for that
  // reason.
  if (d.Firewall) {
    opts.Stores.Firewall = [&d, &r](std::string_view bytes, bool check) { return d.Firewall(r, bytes, check); };
  }
  if (d.Input) {
    opts.Stores.Input = [&d, &r](ingest::Input& in, const ingest::Input* stored, bool check) {
      return d.Input(r, in, stored, check);
    };
  }
  auto res = d.Repo->Restore(r.ctx, opts);
  // A dry run skips the audit, the flush and the wake-up alike.
  if (!body.dry_run) {
    json::Value paths = json::ToValue(body.paths);
    server::Details details = {{"paths", paths}, {"users", json::Value(body.users)}};
    if (res) {
      details["changes"] = json::Value(static_cast<int64_t>(res->Changes.size()));
      details["note"] = json::Value(res->Note());
    }
    // The audit queues "config.restore" with its note; the flush commits it now.
    if (d.Audit) {
      // The target is the resolved short commit on success and the ref as the caller typed it on
      // failure, when there may be no commit to name.
      d.Audit->audit(r, "config.restore", res ? res->Short : body.ref, res ? nullptr : &res.error(),
                     std::move(details));
    }
    // The flush must follow the audit call, which queues the event that the commit is named after.
    // Its result is dropped because the restore has already taken effect and is answered as done.
    if (res) {
      (void)d.Repo->Flush(r.ctx);
      if (res->Retention && d.Kick) d.Kick();
    }
  }
  // A restore refused as the routes of what it changes would refuse it (a
  // capability the caller lacks, a self block, an export that cannot be
  // made) answers as they do; any other failure is a bad request.
  if (!res) {
    auto category = base::CategoryOf(res.error());
    // Forbidden and conflict keep the status the routes give them, 403 and 409; the remaining
    // categories become 400.
    bool as_routes = category == base::Category::kForbidden || category == base::Category::kConflict;
    return server::writeError(w, as_routes ? server::StatusFor(res.error()) : 400, res.error().message());
  }
  server::writeJSON(w, 200, json::ToValue(*res));
}

void handleConfigRemote(const Deps& d, ResponseWriter& w, Request&) {
  if (!on(d, w)) return;
  server::writeJSON(w, 200, json::ToValue(d.Repo->Remote()));
}

void handleSetConfigRemote(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  remoteBody body;
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  auto set = d.Repo->SetRemote(r.ctx, body.url, body.accept_host_key);
  if (!set) {
    // Null for another kind of failure, which then falls through to the audit and the 400 below.
    if (auto* hke = hostKeyErrorOf(set.error())) {
      // Not a change yet: the operator confirms the key, then sets again.
      return server::writeError(w, 409, set.error().message(), "host_key",
                                {{"host", json::Value(hke->Host)},
                                 {"keys", json::ToValue(hke->Keys)},
                                 {"public_key", json::Value(d.Repo->DeployKey())}});
    }
  }
  server::Details details;
  if (set) {
    // A mirror can be set although its first push failed: set then holds a value with Error
    // filled, the audit says pushed is false and the answer is still 200.
    details = {{"host_key", json::Value(set->HostKey)}, {"pushed", json::Value(set->Error.empty())}};
  }
  if (d.Audit) d.Audit->audit(r, "config.remote.update", body.url, set ? nullptr : &set.error(), std::move(details));
  if (!set) return server::writeError(w, 400, set.error().message());
  server::writeJSON(w, 200, json::ToValue(*set));
}

void handleDeleteConfigRemote(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  // Read before the removal, which clears it; the audit event would otherwise have no target.
  std::string url = d.Repo->Remote().URL;
  auto st = d.Repo->RemoveRemote(r.ctx);
  if (d.Audit) d.Audit->audit(r, "config.remote.delete", url, st ? nullptr : &st.error());
  if (!st) return server::writeError(w, 400, st.error().message());
  server::writeJSON(w, 200, json::ToValue(d.Repo->Remote()));
}

}  // namespace

void Register(server::Router& router, Deps deps) {
  // The route closures share ownership of this one copy, so the references handed to the handlers
  // stay valid as long as a route exists.
  auto d = std::make_shared<const Deps>(std::move(deps));
  auto add = [&](std::string_view pattern, void (*h)(const Deps&, ResponseWriter&, Request&)) {
    // This gate covers config.history alone. What a restore needs beyond it is asked through
    // RestoreOptions.Can, file by file.
    router.Add(pattern, {.any = {"config.history"}}, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  add("GET /api/config/log", handleConfigLog);
  add("GET /api/config/diff", handleConfigDiff);
  add("POST /api/config/restore", handleConfigRestore);
  add("GET /api/config/remote", handleConfigRemote);
  add("PUT /api/config/remote", handleSetConfigRemote);
  add("DELETE /api/config/remote", handleDeleteConfigRemote);
}

}  // namespace orvanel::confgit::api
