#include "internal/support/api/api.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <absl/strings/match.h>
#include <absl/time/clock.h>

#include "internal/helper/client/client.h"
#include "internal/hostpaths/paths.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"
#include "internal/state/json_helpers.h"
#include "internal/support/api/threads.h"
#include "internal/support/helper.h"
#include "internal/support/send.h"
#include "internal/support/settings.h"

namespace orvanel::support::api {

namespace {

using server::Request;
using server::ResponseWriter;

constexpr auto kPrepareLimit = std::chrono::seconds(600);
constexpr auto kSendLimit = std::chrono::seconds(300);
constexpr char kNoSuchBundle[] = "no such bundle: it was sent, or it expired after an hour; prepare it again";

// One thread that runs the timers of a clock in deadline order. The thread
// shares its state, so the clock may go from inside a timer.
class systemClock : public Clock {
 public:
  systemClock() : s_(std::make_shared<state>()) {
    std::thread([s = s_] { loop(*s); }).detach();
  }
  ~systemClock() override {
    {
      std::lock_guard lock(s_->mu);
      s_->done = true;
      s_->timers.clear();
    }
    s_->cv.notify_all();
  }
  base::Time Now() override { return absl::Now(); }
  std::function<void()> After(base::Duration d, std::function<void()> fn) override {
    std::lock_guard lock(s_->mu);
    uint64_t id = ++s_->next;
    s_->timers[id] = {std::chrono::steady_clock::now() + d, std::move(fn)};
    s_->cv.notify_all();
    return [weak = std::weak_ptr<state>(s_), id] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->timers.erase(id);
      }
    };
  }

 private:
  struct timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, timer> timers;
    uint64_t next = 0;
    bool done = false;
  };
  static void loop(state& s) {
    std::unique_lock lock(s.mu);
    while (!s.done) {
      auto next = std::min_element(s.timers.begin(), s.timers.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (next == s.timers.end()) {
        s.cv.wait(lock);
        continue;
      }
      if (next->second.at > std::chrono::steady_clock::now()) {
        s.cv.wait_until(lock, next->second.at);
        continue;
      }
      std::function<void()> fn = std::move(next->second.fn);
      s.timers.erase(next);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
  std::shared_ptr<state> s_;
};

base::Result<std::string> newToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("random source: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string rfc3339(base::Time t) { return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()); }
// As the stored documents write times.
std::string rfc3339nano(base::Time t) { return json::ToValue(t).AsString(); }

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->AsString() : std::string();
}

struct prepareBody {
  std::string since;
  std::vector<std::string> parts;
};
ORV_JSON(prepareBody, F("since", &prepareBody::since), F("parts", &prepareBody::parts))

struct sendBody {
  std::string token;
  std::string kind;
  std::string subject;
  std::string text;
};
ORV_JSON(sendBody, F("token", &sendBody::token), F("kind", &sendBody::kind), F("subject", &sendBody::subject),
         F("text", &sendBody::text))

json::Value partsValue(const std::vector<std::string>& parts) {
  json::Value v = json::Value::NewArray();
  for (const auto& p : parts) v.Push(p);
  return v;
}

void handlePrepare(Area& a, ResponseWriter& w, Request& r) {
  const Deps& d = a.deps();
  prepareBody body;
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  auto since = ParseSince(body.since);
  if (!since) return server::writeError(w, 400, since.error().message());
  auto parts = NormalizeParts(body.parts);
  if (!parts) return server::writeError(w, 400, parts.error().message());
  base::Context ctx = r.ctx.WithTimeout(kPrepareLimit);
  server::Details details{{"since", json::Value(base::FormatDuration(*since))}, {"parts", partsValue(*parts)}};
  hostpaths::Paths paths{d.Root.empty() ? "/" : d.Root};
  base::Result<Result> made = base::Fail("not built");
  int status = 500;
  if (paths.Installed()) {
    server::LongWait([&] {
      made = ViaHelper(ctx, helper::HelperClient{paths.HelperSocket()}, *since, *parts, d.Version);
    });
    if (!made) status = made.error().Is(helper::kErrHelperNotRunning) ? 503 : 502;
  } else {
    Options o{.Paths = paths, .Since = *since, .Parts = *parts,
              .Client = d.Client ? &*d.Client : nullptr, .Database = d.Database, .Version = d.Version,
              .OutDir = a.supportDir(), .Now = [clock = d.Clock] { return clock->Now(); },
              .DataDir = d.DataDir, .ProcessEnv = true};
    std::error_code ec;
    std::filesystem::create_directories(o.OutDir, ec);
    ::chmod(o.OutDir.c_str(), 0700);
    if (!d.Build) {
      made = base::Fail("this engine builds no support bundle itself");
    } else {
      server::LongWait([&] { made = d.Build(ctx, o); });
    }
  }
  if (!made) {
    if (d.Audit) d.Audit->audit(r, "support.prepare", "", &made.error(), std::move(details));
    return server::writeError(w, status, made.error().message());
  }
  auto token = newToken();
  if (!token) {
    std::error_code ec;
    std::filesystem::remove(made->path, ec);
    return server::writeError(w, 500, token.error().message());
  }
  preparedBundle b{.token = *token, .res = *made, .since = *since, .parts = *parts, .created = d.Clock->Now()};
  base::Time created = b.created;
  a.keepBundle(std::move(b));
  details["files"] = json::Value(static_cast<int64_t>(made->manifest.files.size()));
  details["bytes"] = json::Value(made->manifest.bytes);
  if (d.Audit) d.Audit->audit(r, "support.prepare", "", nullptr, std::move(details));
  json::Value out = json::Value::NewObject();
  out.Set("token", *token);
  out.Set("manifest", json::ToValue(made->manifest));
  out.Set("expires", rfc3339(created + absl::FromChrono(kBundleLife)));
  server::writeJSON(w, 200, std::move(out));
}

void handleFile(Area& a, ResponseWriter& w, Request& r) {
  auto b = a.lookupBundle(r.PathValue("token"));
  if (!b) return server::writeError(w, 404, kNoSuchBundle);
  std::string name = r.Query("name");
  if (!b->res.manifest.Has(name)) return server::writeError(w, 404, "the bundle has no file named " + name);
  base::Result<std::string> data = base::Fail("not read");
  server::LongWait([&] { data = ReadFile(b->res.path, name); });
  if (!data) return server::writeError(w, 500, data.error().message());
  if (!IsText(*data)) return server::writeError(w, 415, name + " is not a text file");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.WriteOwned(std::move(*data));
}

json::Value receiptValue(const Receipt& rc) {
  json::Value out = json::Value::NewObject();
  out.Set("id", rc.id);
  out.Set("url", rc.url);
  out.Set("claim", rc.claim);
  out.Set("claim_sentence", rc.claim.empty() ? std::string() : claimSentence());
  return out;
}

void handleSend(Area& a, ResponseWriter& w, Request& r) {
  const Deps& d = a.deps();
  sendBody body;
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  Case c{.Kind = body.kind, .Subject = body.subject, .Text = body.text};
  std::optional<preparedBundle> b;
  if (!body.token.empty()) {
    auto [claim, held] = a.claimBundle(body.token);
    if (claim == Area::Claim::kNone) return server::writeError(w, 404, kNoSuchBundle);
    if (claim == Area::Claim::kBusy) return server::writeError(w, 409, "the bundle is being sent");
    b = std::move(held);
    c.Bundle = b->res.path;
    c.Parts = b->parts;
  }
  // Until a case opens, the token stays prepared for another try.
  auto release = [&] {
    if (b) a.releaseClaim(b->token);
  };
  server::Details details{{"kind", json::Value(c.Kind)}};
  if (b) {
    details["parts"] = partsValue(b->parts);
    details["bytes"] = json::Value(b->res.manifest.bytes);
  }
  if (auto v = Validate(c); !v) {
    release();
    if (d.Audit) d.Audit->audit(r, "support.send", "", &v.error(), std::move(details));
    return server::writeError(w, 400, v.error().message());
  }
  Sender sender{.Endpoint = d.SupportServer, .Version = d.Version};
  std::pair<Receipt, base::Status> sent;
  server::LongWait([&] { sent = sender.Send(r.ctx.WithTimeout(kSendLimit), c); });
  auto& [receipt, st] = sent;
  const UploadError* upload = st ? nullptr : st.error().As<UploadError>();
  if (!st && !upload) {
    release();
    if (d.Audit) d.Audit->audit(r, "support.send", "", &st.error(), std::move(details));
    int status = 502;
    // The service's sign-in refusals are its own, not the browser's session.
    if (const auto* se = st.error().As<ServerError>();
        se && se->Status < 500 && se->Status != 401 && se->Status != 407) {
      status = se->Status;
    }
    return server::writeError(w, status, st.error().message());
  }
  if (b) a.dropBundle(b->token);
  SentCase rec{.id = receipt.id, .url = receipt.url, .claim = receipt.claim, .kind = c.Kind,
               .subject = c.Subject, .at = d.Clock->Now(),
               .actor = server::actorOf(r).User};
  if (b && !upload) {
    rec.parts = b->parts;
    rec.bytes = b->res.manifest.bytes;
  }
  a.recordSent(rec);
  a.kickSupportSync();
  if (d.Audit) d.Audit->audit(r, "support.send", receipt.id, upload ? &st.error() : nullptr, std::move(details));
  json::Value out = receiptValue(receipt);
  if (upload) {
    server::writeError(w, 409, st.error().message(), "upload", std::move(out.members()));
    return;
  }
  server::writeJSON(w, 200, std::move(out));
}

void handleCases(Area& a, ResponseWriter& w, Request&) { server::writeJSON(w, 200, casesAnswer(a)); }

}  // namespace

json::Value casesAnswer(Area& a) {
  std::vector<json::Value> rows;
  std::map<std::string, size_t> by_id;
  std::vector<base::Time> at;
  for (const auto& c : a.sentCases()) {
    if (!by_id.emplace(c.id, rows.size()).second) continue;
    rows.push_back(json::ToValue(c));
    at.push_back(c.at);
  }
  threadsState threads = a.readThreads();
  for (const auto& t : threads.cases) {
    auto updated = knownTime(t.updated_at);
    auto [it, fresh] = by_id.emplace(t.id, rows.size());
    if (fresh) {
      SentCase c{.id = t.id, .url = t.url, .subject = t.subject, .at = updated.value_or(base::kZeroTime)};
      rows.push_back(json::ToValue(c));
      at.push_back(c.at);
    }
    json::Value& row = rows[it->second];
    if (!t.state.empty()) row.Set("state", t.state);
    if (Str(row, "url").empty() && !t.url.empty()) row.Set("url", t.url);
    if (Str(row, "subject").empty() && !t.subject.empty()) row.Set("subject", t.subject);
    if (updated) row.Set("updated_at", rfc3339nano(*updated));
    row.Set("replies", json::ToValue(t.replies));
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return at[x] > at[y]; });
  json::Value list = json::Value::NewArray();
  for (size_t i : order) {
    if (!rows[i].Find("replies")) rows[i].Set("replies", json::Value::NewArray());
    list.Push(std::move(rows[i]));
  }
  json::Value conv = json::Value::NewObject();
  conv.Set("poll_seconds", EffectivePoll(threads.poll_seconds));
  if (auto t = knownTime(threads.checked_at)) conv.Set("checked_at", rfc3339nano(*t));
  if (auto t = knownTime(threads.synced_at)) conv.Set("synced_at", rfc3339nano(*t));
  if (!threads.error.empty()) conv.Set("error", threads.error);
  if (auto t = knownTime(threads.retry_at); t && *t > a.deps().Clock->Now()) conv.Set("retry_at", rfc3339nano(*t));
  json::Value out = json::Value::NewObject();
  out.Set("cases", std::move(list));
  out.Set("conversation", std::move(conv));
  out.Set("server", Sender{.Endpoint = a.deps().SupportServer}.endpoint());
  out.Set("claim_sentence", claimSentence());
  return out;
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<systemClock>(); }

std::string claimSentence() {
  return "sign in at " + std::string(kSupportSite) + "/account/support/claim to attach this case to your account";
}

Area::Area(Deps d) : d_(std::move(d)) {
  if (!d_.Clock) d_.Clock = SystemClock();
  if (!d_.Log) d_.Log = logx::Default();
}

Area::~Area() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (stop_sweep_) stops.push_back(std::move(stop_sweep_));
    for (auto& [_, b] : bundles_) {
      if (b.stop) stops.push_back(std::move(b.stop));
    }
  }
  for (auto& s : stops) s();
}

std::string Area::supportDir() const {
  if (!d_.DataDir.empty()) return d_.DataDir + "/support-bundles";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanel-support";
}

void Area::removeFile(const std::string& path) const {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    d_.Log->Warn("support: cannot remove the bundle", {{"path", path}, {"err", ec.message()}});
  }
}

void Area::keepBundle(preparedBundle b) {
  std::weak_ptr<Area> weak = weak_from_this();
  std::string token = b.token;
  b.stop = d_.Clock->After(kBundleLife, [weak, token] {
    if (auto a = weak.lock()) a->dropBundle(token);
  });
  std::lock_guard lock(mu_);
  bundles_[token] = std::move(b);
}

std::optional<preparedBundle> Area::lookupBundle(const std::string& token) {
  base::Time now = d_.Clock->Now();
  std::string stale;
  {
    std::lock_guard lock(mu_);
    auto it = bundles_.find(token);
    if (it == bundles_.end()) return std::nullopt;
    if (now - it->second.created <= absl::FromChrono(kBundleLife)) return it->second;
    stale = it->second.res.path;
    bundles_.erase(it);
  }
  std::error_code ec;
  std::filesystem::remove(stale, ec);
  return std::nullopt;
}

std::pair<Area::Claim, std::optional<preparedBundle>> Area::claimBundle(const std::string& token) {
  auto b = lookupBundle(token);
  if (!b) return {Claim::kNone, std::nullopt};
  std::lock_guard lock(mu_);
  if (!bundles_.contains(token)) return {Claim::kNone, std::nullopt};
  if (!sending_.insert(token).second) return {Claim::kBusy, std::nullopt};
  return {Claim::kHeld, std::move(b)};
}

void Area::releaseClaim(const std::string& token) {
  std::lock_guard lock(mu_);
  sending_.erase(token);
}

void Area::dropBundle(const std::string& token) {
  std::optional<preparedBundle> b;
  {
    std::lock_guard lock(mu_);
    sending_.erase(token);
    auto it = bundles_.find(token);
    if (it == bundles_.end()) return;
    b = std::move(it->second);
    bundles_.erase(it);
  }
  if (b->stop) b->stop();
  removeFile(b->res.path);
}

void Area::recordSent(const SentCase& c) {
  if (d_.State) {
    if (auto st = RecordSent(*d_.State, c); !st) {
      d_.Log->Warn("support: cannot record the sent case", {{"case", c.id}, {"err", st.error().message()}});
    }
    return;
  }
  std::lock_guard lock(mu_);
  sent_ = PrependSent(std::move(sent_), c);
}

std::vector<SentCase> Area::sentCases() {
  if (d_.State) {
    auto list = ReadSent(*d_.State);
    if (!list) {
      d_.Log->Warn("support: cannot read the sent cases", {{"err", list.error().message()}});
      return {};
    }
    return *list;
  }
  std::lock_guard lock(mu_);
  return sent_;
}

threadsState Area::readThreads() {
  if (d_.State) {
    threadsState t;
    if (auto v = state::ReadJSON(*d_.State, kThreadsDoc, &t); !v) {
      d_.Log->Warn("support: cannot read the conversations", {{"err", v.error().message()}});
      return {};
    }
    return t;
  }
  std::lock_guard lock(mu_);
  return threads_;
}

base::Status Area::updateThreads(const std::function<base::Status(threadsState&)>& change) {
  if (d_.State) {
    return state::Update(*d_.State, kThreadsDoc,
                         [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
                           // A record that does not decode starts again empty.
                           threadsState doc;
                           if (current && !current->empty() && !json::Unmarshal(*current, &doc)) doc = threadsState{};
                           if (auto st = change(doc); !st) {
                             if (st.error().Is(state::kErrUnchanged)) return current;
                             return base::Fail(std::move(st).error());
                           }
                           auto data = state::Marshal(doc);
                           if (!data) return base::Fail(std::move(data).error());
                           return std::optional<std::string>(std::move(*data));
                         });
  }
  std::lock_guard lock(mu_);
  threadsState copy = threads_;
  if (auto st = change(copy); !st) {
    if (st.error().Is(state::kErrUnchanged)) return {};
    return st;
  }
  threads_ = std::move(copy);
  return {};
}

void Area::kickSupportSync() {
  if (!d_.Background) return;
  if (d_.Sync) {
    d_.Background([sync = d_.Sync](base::Context ctx) { sync(ctx); });
    return;
  }
  d_.Background([a = shared_from_this()](base::Context ctx) {
    auto st = a->syncSupport(ctx, false);
    if (!st && !st.error().Is(kErrThrottled)) {
      a->d_.Log->Info("support: the check for replies after a send failed; the next one tries again",
                      {{"err", st.error().message()}});
    }
  });
}

void Area::sweep() {
  std::vector<std::string> dirs{supportDir()};
  hostpaths::Paths paths{d_.Root.empty() ? "/" : d_.Root};
  dirs.push_back(Dir(paths));
  std::set<std::string> held;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, b] : bundles_) held.insert(std::filesystem::path(b.res.path).lexically_normal().string());
  }
  auto cutoff = absl::ToChronoTime(d_.Clock->Now() - absl::FromChrono(kBundleLife));
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with("orvanel-support-") || !name.ends_with(".tar.gz")) continue;
      struct stat s{};
      if (::lstat(it->path().c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
      auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(s.st_mtim.tv_sec));
      if (mtime >= cutoff) continue;
      if (held.contains(it->path().lexically_normal().string())) continue;
      removeFile(it->path().string());
    }
  }
}

void Area::startSweeps() {
  sweep();
  std::weak_ptr<Area> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (closed_) return;
  stop_sweep_ = d_.Clock->After(kBundleLife, [weak] {
    if (auto a = weak.lock()) a->startSweeps();
  });
}

std::shared_ptr<Area> New(Deps d) { return std::make_shared<Area>(std::move(d)); }

void Register(server::Router& router, const std::shared_ptr<Area>& area) {
  area->startSweeps();
  server::guard rule{.any = {"services.control"}};
  router.Add("POST /api/support/prepare", rule, [area](ResponseWriter& w, Request& r) { handlePrepare(*area, w, r); });
  router.Add("GET /api/support/bundle/{token}/file", rule,
             [area](ResponseWriter& w, Request& r) { handleFile(*area, w, r); });
  router.Add("POST /api/support/send", rule, [area](ResponseWriter& w, Request& r) { handleSend(*area, w, r); });
  router.Add("GET /api/support/cases", rule, [area](ResponseWriter& w, Request& r) { handleCases(*area, w, r); });
  router.Add("POST /api/support/cases/{id}/reply", rule,
             [area](ResponseWriter& w, Request& r) { handleSupportReply(*area, w, r); });
  router.Add("POST /api/support/sync", rule, [area](ResponseWriter& w, Request& r) { handleSupportSync(*area, w, r); });
}

void Register(server::Router& router, Deps d) { Register(router, New(std::move(d))); }

}  // namespace orvanel::support::api
