/*
 * Serves the retention policy over HTTP: reading it with its status, replacing it, and counting
 * what a policy would affect. Each handler first asks on() whether the feature is available, then
 * works through the shared Deps. A replacement is checked, stored, audited and only then kicked,
 * so the reconciler is woken for stored policies alone.
 */
#include "internal/retention/api/api.h"

#include <chrono>

#include "internal/retention/preview.h"
#include "internal/retention/reconcile.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"

namespace orvanel::retention::api {

namespace {

using namespace std::chrono_literals;
using server::Request;
using server::ResponseWriter;

// The optional tells a missing policy, which means the stored one, from a policy given in the
// request.
struct PreviewBody {
  std::optional<Policy> policy;
};
ORV_JSON(PreviewBody, F("policy", &PreviewBody::policy))

bool on(const Deps& d, ResponseWriter& w, bool preview = false) {
  // Writes the 404 itself, so a caller just returns on false. A preview needs the client as well,
  // because it queries ClickHouse directly.
  if (d.Reconciler && (!preview || d.Client)) return true;
  server::writeError(w, 404, "retention is off");
  return false;
}

void answerStatus(const Deps& d, ResponseWriter& w, Request& r) {
  server::writeJSON(w, 200, json::ToValue(d.Reconciler->Status(r.ctx.WithTimeout(10s))));
}

void handleRetention(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  answerStatus(d, w, r);
}

void handlePutRetention(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w)) return;
  Policy next;
  if (!server::decodeUpTo(w, r, &next, server::kBodyCap)) return;
  // Read before Replace, since both the export check and the audit entry need the old policy.
  auto before = d.Reconciler->Store.Policy();
  // An unreadable store travels in st like an invalid policy, so it is audited too; *before is
  // reached below only when st holds no error.
  base::Status st = before ? next.Validate() : base::Status(base::Fail(before.error()));
  int refused = 400;
  // Only an index that begins to be exported needs an export to be possible;
  // one exported already stays as it was.
  if (st && !(st = CheckNewExports(*before, next, d.NoExport))) refused = 409;
  if (st) st = d.Reconciler->Store.Replace(next);
  server::Details details = {{"policy", json::Value(next.Normalized().Describe())},
                             {"before", json::Value(before ? before->Describe() : Policy{}.Describe())}};
  // Refusals are audited along with successes; a body that cannot be decoded has returned earlier
  // and leaves no entry.
  if (d.Audit) d.Audit->audit(r, "retention.update", "", st ? nullptr : &st.error(), std::move(details));
  if (!st) {
    server::writeError(w, refused, st.error().message());
    return;
  }
  d.Reconciler->Kick();
  answerStatus(d, w, r);
}

void handleRetentionPreview(const Deps& d, ResponseWriter& w, Request& r) {
  if (!on(d, w, true)) return;
  PreviewBody body;
  // A declared length of 0 skips decoding and leaves body.policy unset.
  if (r.content_length != 0 && !server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  Policy policy;
  if (body.policy) {
    policy = *body.policy;
  } else {
    auto stored = d.Reconciler->Store.Policy();
    if (!stored) {
      server::writeError(w, 500, stored.error().message());
      return;
    }
    policy = std::move(*stored);
  }
  // Checked before the query, so an invalid policy costs no count.
  if (auto st = policy.Validate(); !st) {
    server::writeError(w, 400, st.error().message());
    return;
  }
  // A clustered node counts in its own events table once clusters exist.
  auto p = RunPreview(r.ctx.WithTimeout(60s), *d.Client, d.Database, "events", policy);
  if (!p) {
    server::writeError(w, 502, p.error().message(), "failure");
    return;
  }
  server::writeJSON(w, 200, json::ToValue(*p));
}

}  // namespace

void Register(server::Router& router, Deps deps) {
  // The three handlers share one constant copy, which lives as long as any of them does.
  auto d = std::make_shared<const Deps>(std::move(deps));
  router.Add("GET /api/retention", {.any = {"settings.write"}},
             [d](ResponseWriter& w, Request& r) { handleRetention(*d, w, r); });
  router.Add("PUT /api/retention", {.any = {"settings.write"}},
             [d](ResponseWriter& w, Request& r) { handlePutRetention(*d, w, r); });
  router.Add("POST /api/retention/preview", {.any = {"settings.write"}},
             [d](ResponseWriter& w, Request& r) { handleRetentionPreview(*d, w, r); });
}

}  // namespace orvanel::retention::api
