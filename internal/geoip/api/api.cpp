/*
 * Serves the GeoIP routes and builds the functions that give a search its dictionaries and the
 * manager its nodes. Register binds each pattern to a plain handler over one shared Deps. A
 * handler first checks that a manager is present, then calls it and writes JSON through answer. An
 * upload goes through stageGeoIP, which gives it an id under which it can be reviewed, loaded or
 * discarded by later requests; a PUT does all of that in one request. Helpers that can fail write
 * the error reply themselves, so a handler returns as soon as one reports failure.
 */
#include "internal/geoip/api/api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/server/reply.h"

namespace orvanel::geoip::api {
namespace {

using server::Request;
using server::ResponseWriter;

// The nodes the load of meta could not reach, beside its answer.
json::Value::Object loaded(Manager& m, const Meta& meta, json::Value::Object members) {
  // The status describes the manager's latest load, which by now may be another one; the version
  // check keeps that load's unreached nodes out of this answer.
  if (auto s = m.Status(); s && s->Version == meta.Version && !s->Left.empty()) {
    members.emplace_back("left_out", json::ToValue(s->Left));
  }
  return members;
}

// From 400 up, adds a kind derived from the status unless the caller gave one, and the request id
// when the header is set.
void answer(ResponseWriter& w, int status, json::Value::Object members) {
  if (status >= 400) {
    bool has_kind = std::any_of(members.begin(), members.end(), [](const auto& m) { return m.first == "kind"; });
    if (!has_kind) members.emplace_back("kind", std::string(server::kindForStatus(status)));
    std::string id = w.Header().Get("X-Request-Id");
    if (!id.empty()) members.emplace_back("request_id", id);
  }
  // Callers and the steps above append in no set order; sorting puts the keys in alphabetical
  // order, so an error reads error, kind, request_id.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  server::writeOrdered(w, status, json::Value(std::move(members)));
}

json::Value metaOrNull(const std::optional<Meta>& m) { return m ? ToJSON(*m) : json::Value(nullptr); }

// A request without a principal gives an empty name, not an error.
std::string actor(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

bool geoipOn(const Deps& d, ResponseWriter& w) {
  if (d.GeoIP) return true;
  answer(w, 404, {{"error", "no GeoIP database can be loaded here: the engine has no state store or ClickHouse"}});
  return false;
}

// The order matters: the known errors are matched by identity first, then a missing file by the
// system's ENOENT text, and whatever remains is a 500.
void writeGeoIPError(ResponseWriter& w, const base::Error& err) {
  const std::string& msg = err.message();
  if (err.Is(kErrNoUpload) || err.Is(kErrNotLoaded)) return answer(w, 404, {{"error", msg}});
  if (err.Is(kErrBusy)) return answer(w, 409, {{"error", msg}, {"kind", "busy"}});
  if (msg.find("No such file or directory") != std::string::npos) return answer(w, 404, {{"error", msg}});
  answer(w, 500, {{"error", msg}});
}

// On nullopt the reply has already been written, so the caller must return without answering
// again.
std::optional<Review> stageGeoIP(const Deps& d, ResponseWriter& w, Request& r) {
  server::extendUpload(w);
  // Reads through r by reference, so it may not outlive this call. A request without a body reads
  // as zero bytes, the end of input; kMaxBytes is passed with each read, and going over it comes
  // back as kErrBodyTooLarge.
  BodyReader body = [&r](std::span<char> buf) -> base::Result<size_t> {
    if (!r.body) return size_t{0};
    return r.body->Read(buf, kMaxBytes);
  };
  auto review = d.GeoIP->Stage(body, server::uploadName(r), actor(r));
  if (!review) {
    if (review.error().Is(server::kErrBodyTooLarge)) {
      answer(w, 413, {{"error", "the file is larger than 4 GiB"}, {"kind", "limit"}});
    } else if (review.error().Is(kErrStagedFull)) {
      answer(w, 409, {{"error", review.error().message()}, {"kind", "limit"}});
    } else {
      answer(w, 422, {{"error", review.error().message()}, {"kind", "invalid"}});
    }
    return std::nullopt;
  }
  return *review;
}

server::Details loadDetails(const Review& rv) {
  return {{"source", rv.License.Title}, {"file", rv.File}, {"date", rv.Date}, {"rows", rv.counts.Rows}};
}

void handleGeoIP(const Deps& d, ResponseWriter& w, Request&) {
  if (!geoipOn(d, w)) return;
  auto doc = d.GeoIP->Doc();
  if (!doc) return answer(w, 500, {{"error", doc.error().message()}});
  json::Value::Object out{{"database", metaOrNull(doc->first.Active)},
                          {"max_bytes", static_cast<int64_t>(kMaxBytes)}};
  // Without a recorded load the key is left out, whereas a missing database is sent as null.
  if (auto s = d.GeoIP->Status()) out.emplace_back("load", ToJSON(*s));
  answer(w, 200, std::move(out));
}

void handleGeoIPUpload(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  auto review = stageGeoIP(d, w, r);
  if (!review) return;
  std::optional<Meta> replaces;
  // A failed read of the document only leaves replaces null; the upload is staged by then and
  // still answers 201.
  if (auto doc = d.GeoIP->Doc()) replaces = doc->first.Active;
  answer(w, 201, {{"upload", review->JSON()}, {"replaces", metaOrNull(replaces)}});
}

void handleGeoIPStaged(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  auto staged = d.GeoIP->Staged(r.PathValue("id"));
  if (!staged) return writeGeoIPError(w, staged.error());
  answer(w, 200, {{"upload", staged->first.JSON()}});
}

void handleGeoIPDiscard(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  auto st = d.GeoIP->Discard(r.PathValue("id"));
  if (!st) return writeGeoIPError(w, st.error());
  w.WriteHeader(204);
}

// Staged is asked first for the review, which the audit entry needs, so an unknown id fails here
// and is not audited.
void handleGeoIPLoad(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  std::string id = r.PathValue("id");
  auto staged = d.GeoIP->Staged(id);
  if (!staged) return writeGeoIPError(w, staged.error());
  const auto& [review, path] = *staged;
  std::string who = actor(r);
  if (r.Query("wait") == "1") {
    auto meta = d.GeoIP->LoadFile(r.ctx, path, review.File, who);
    // Audited before the error check, so a failed load leaves an entry too.
    if (d.Audit) {
      d.Audit->audit(r, "geoip.load", review.License.Title, meta ? nullptr : &meta.error(), loadDetails(review));
    }
    // A failed load returns before the discard below, so the upload stays staged and can be tried
    // again by the same id.
    if (!meta) return writeGeoIPError(w, meta.error());
    (void)d.GeoIP->Discard(id);
    return answer(w, 200, loaded(*d.GeoIP, *meta, {{"database", ToJSON(*meta)}}));
  }
  auto s = d.GeoIP->Start(id, who);
  // Records whether the load could be started, for instance refused as busy, and not how it ends
  // in the background.
  if (d.Audit) d.Audit->audit(r, "geoip.load", review.License.Title, s ? nullptr : &s.error(), loadDetails(review));
  if (!s) return writeGeoIPError(w, s.error());
  answer(w, 202, {{"load", ToJSON(*s)}});
}

void handlePutGeoIP(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  auto review = stageGeoIP(d, w, r);
  if (!review) return;
  // Returns before the Discard guard below exists, so the upload stays staged and can be loaded
  // later by the id in this answer.
  if (r.Query("check") == "1") return answer(w, 200, {{"upload", review->JSON()}});
  auto staged = d.GeoIP->Staged(review->ID);
  if (!staged) return writeGeoIPError(w, staged.error());
  // Discards the upload on every return from here on, whether the load succeeded or not. It runs
  // at scope exit because LoadFile reads the staged file until then.
  struct Discard {
    Manager& m;
    std::string id;
    ~Discard() { (void)m.Discard(id); }
  } discard{*d.GeoIP, review->ID};
  auto meta =
      d.GeoIP->LoadFile(r.ctx.WithTimeout(std::chrono::hours(2)), staged->second, staged->first.File, actor(r));
  if (d.Audit) {
    d.Audit->audit(r, "geoip.load", staged->first.License.Title, meta ? nullptr : &meta.error(),
                   loadDetails(staged->first));
  }
  if (!meta) return writeGeoIPError(w, meta.error());
  answer(w, 200, loaded(*d.GeoIP, *meta, {{"database", ToJSON(*meta)}, {"upload", review->JSON()}}));
}

void handleDeleteGeoIP(const Deps& d, ResponseWriter& w, Request& r) {
  if (!geoipOn(d, w)) return;
  auto removed = d.GeoIP->Remove(r.ctx.WithTimeout(std::chrono::seconds(120)));
  if (d.Audit) {
    // When the removal failed there is no title to record, so the target is empty.
    d.Audit->audit(r, "geoip.remove", removed ? removed->License.Title : "", removed ? nullptr : &removed.error());
  }
  if (!removed) return writeGeoIPError(w, removed.error());
  answer(w, 200, {{"removed", ToJSON(*removed)}});
}

}  // namespace

// Without a manager the answer is the same error as with no database loaded. A name that matches
// no node passes an empty list to Resolve.
base::Result<chsql::GeoIPDef> geoipResolver(const std::shared_ptr<Manager>& m, const base::Context& ctx,
                                            std::string_view node, bool shards) {
  if (!m) return base::Fail(kErrNoneLoaded);
  std::vector<Node> all = m->Nodes ? m->Nodes() : std::vector<Node>{};
  if (shards) return m->Resolve(ctx, all);
  std::string name = node.empty() ? "local" : std::string(node);
  std::vector<Node> one;
  for (auto& n : all) {
    // With nodes r1 and r2, a node of "r2" picks r2; an empty one becomes "local", matches neither
    // and falls back to r1 below; "r9" picks none.
    if (n.Name == name) one.push_back(n);
  }
  // A node this engine has no client for is named and needs nothing here.
  if (one.empty() && !all.empty() && name == "local") one.push_back(all[0]);
  return m->Resolve(ctx, one);
}

void Register(server::Router& router, Deps deps) {
  // The handlers outlive this call, so each holds a share of the one Deps.
  auto d = std::make_shared<const Deps>(std::move(deps));
  using H = void (*)(const Deps&, ResponseWriter&, Request&);
  const server::guard read{.any = {"search"}};
  // Also guards the GET of a staged upload, so the search permission alone shows the loaded
  // database but not what is staged.
  const server::guard write{.any = {"lookups.write"}};
  auto route = [&](std::string_view pattern, const server::guard& g, H h) {
    router.Add(pattern, g, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  route("GET /api/geoip", read, handleGeoIP);
  route("PUT /api/geoip", write, handlePutGeoIP);
  route("DELETE /api/geoip", write, handleDeleteGeoIP);
  route("POST /api/geoip/uploads", write, handleGeoIPUpload);
  route("GET /api/geoip/uploads/{id}", write, handleGeoIPStaged);
  route("DELETE /api/geoip/uploads/{id}", write, handleGeoIPDiscard);
  route("POST /api/geoip/uploads/{id}/load", write, handleGeoIPLoad);
}

std::function<base::Result<chsql::GeoIPDef>(std::string_view node, bool shards)> searchResolver(
    std::weak_ptr<Manager> m) {
  // The manager is locked anew on each call and held only for its length. Once it is gone, lock
  // gives null and geoipResolver answers that none is loaded.
  return [m = std::move(m)](std::string_view node, bool shards) -> base::Result<chsql::GeoIPDef> {
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(300));
    return geoipResolver(m.lock(), ctx, node, shards);
  };
}

std::function<std::vector<Node>()> localNodes(std::optional<ch::Client> own, std::optional<ch::Client> search) {
  // With equal credentials the node carries no separate reader, the same as when no search client
  // was given.
  if (search && own && search->Credentials() == own->Credentials()) search.reset();
  return [own = std::move(own), search = std::move(search)] {
    if (!own) return std::vector<Node>{};
    return std::vector<Node>{{"local", own, search}};
  };
}

std::function<std::vector<Node>()> replicaNodes(std::weak_ptr<Manager> m, std::optional<ch::Client> own) {
  return [m = std::move(m), own = std::move(own)] {
    // A manager whose Nodes function returns an empty list is taken at its word; the fallback is
    // for a manager that is gone or has no such function.
    if (auto mm = m.lock(); mm && mm->Nodes) return mm->Nodes();
    if (!own) return std::vector<Node>{};
    return std::vector<Node>{{"local", own, std::nullopt}};
  };
}

}  // namespace orvanel::geoip::api
