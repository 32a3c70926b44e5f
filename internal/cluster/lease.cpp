#include "internal/cluster/lease.h"

#include <time.h>

#include <absl/time/clock.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::cluster {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultTTL = std::chrono::seconds(30);
constexpr nanoseconds kDefaultEvery = std::chrono::seconds(10);

nanoseconds clockNow(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// What the holder's deadline leaves before the TTL: 2 s, less for the short
// leases of tests.
nanoseconds margin(nanoseconds ttl) { return std::min<nanoseconds>(std::chrono::seconds(2), ttl / 3); }

}  // namespace

std::string EncodeLeader(const LeaderDocument& d) {
  json::Value::Object o;
  o.emplace_back("node", json::Value(d.Node));
  o.emplace_back("until", json::Value(base::FormatRFC3339Nano(d.Until)));
  o.emplace_back("term", json::Value(d.Term));
  if (d.Released) o.emplace_back("released", json::Value(true));
  return json::Encode(json::Value(std::move(o)));
}

base::Result<LeaderDocument> DecodeLeader(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return base::Fail(std::move(v).error());
  if (!v->is_object()) return base::Failf("a JSON {} where an object belongs", json::TypeName(v->type()));
  LeaderDocument d;
  const json::Value* node = v->FindFold("node");
  if (!node || !node->is_string() || node->AsString().empty()) return base::Fail("\"node\" is not a node name");
  d.Node = node->AsString();
  const json::Value* until = v->FindFold("until");
  if (!until || !until->is_string()) return base::Fail("\"until\" is not an RFC 3339 time");
  auto t = base::ParseRFC3339(until->AsString());
  if (!t) return base::Wrap(std::move(t).error(), "\"until\"");
  d.Until = *t;
  if (const json::Value* term = v->FindFold("term"); term && !term->is_null()) {
    auto n = term->is_number() ? term->AsInt64() : std::nullopt;
    if (!n || *n < 0) return base::Fail("\"term\" is not a non-negative integer");
    d.Term = *n;
  }
  if (const json::Value* r = v->FindFold("released"); r && !r->is_null()) {
    if (!r->is_bool()) return base::Fail("\"released\" is not true or false");
    d.Released = r->AsBool();
  }
  return d;
}

Lease::Lease(LeaseOptions o)
    : opts_(std::move(o)), ttl_(opts_.TTL > nanoseconds::zero() ? opts_.TTL : kDefaultTTL) {}

Lease::~Lease() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

nanoseconds Lease::mono() const { return opts_.Mono ? opts_.Mono() : clockNow(CLOCK_MONOTONIC); }
absl::Time Lease::now() const { return opts_.Now ? opts_.Now() : absl::Now(); }

void Lease::hold(int64_t term, nanoseconds deadline) {
  term_.store(term, std::memory_order_release);
  deadline_.store(std::max<int64_t>(deadline.count(), 1), std::memory_order_release);
}

void Lease::clearHeld() { deadline_.store(0, std::memory_order_release); }

bool Lease::committed(uint64_t ticket) const {
  std::lock_guard lock(mu_);
  return ticket == ticket_;
}

void Lease::work(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!cv_.wait(lock, st, [&] { return static_cast<bool>(job_); })) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

base::Result<bool> Lease::within(std::function<base::Result<bool>(uint64_t)> fn) {
  const nanoseconds limit = ttl_ / 3;
  auto timeout = [&] {
    // The attempt may still finish; its ticket is no longer the caller's, so
    // it holds nothing.
    ++ticket_;
    clearHeld();
    return base::Failf("the state store did not answer within {}", base::FormatDuration(limit));
  };
  std::unique_lock lock(mu_);
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { work(st); });
  auto until = std::chrono::steady_clock::now() + limit;
  // An attempt an earlier caller gave up on may still be running.
  if (!cv_.wait_until(lock, until, [&] { return !busy_; })) return timeout();
  uint64_t ticket = ++ticket_;
  auto slot = std::make_shared<std::optional<base::Result<bool>>>();
  job_ = [this, fn = std::move(fn), ticket, slot] {
    auto r = fn(ticket);
    std::lock_guard g(mu_);
    *slot = std::move(r);
  };
  busy_ = true;
  cv_.notify_all();
  if (!cv_.wait_until(lock, until, [&] { return slot->has_value(); })) return timeout();
  return std::move(**slot);
}

base::Result<bool> Lease::Try() {
  std::lock_guard call(call_mu_);
  return within([this](uint64_t ticket) { return tryOnce(ticket); });
}

base::Status Lease::Release() {
  std::lock_guard call(call_mu_);
  auto r = within([this](uint64_t ticket) -> base::Result<bool> {
    ORV_CHECK(releaseOnce(ticket));
    return false;
  });
  if (!r) return base::Fail(std::move(r).error());
  return base::kOk;
}

base::Result<bool> Lease::tryOnce(uint64_t ticket) {
  // Taken before the read: the deadline it gives ends before any follower
  // can have seen this write for a TTL.
  const nanoseconds began = mono();
  const absl::Time wall = now();
  auto lost = [this] {
    took_ = false;
    clearHeld();
  };
  auto doc = opts_.Store->Read(kLeaderDocument);
  const nanoseconds seen = mono();
  std::string expected;
  int64_t term = highest_term_ + 1;
  if (!doc) {
    if (!doc.error().Is(state::kErrNoSuchDocument)) {
      lost();
      return base::Fail(std::move(doc).error());
    }
    seen_version_.clear();
  } else {
    expected = doc->version;
    auto d = DecodeLeader(doc->data);
    if (!d) {
      // Not a document any engine writes: taken over at once.
      seen_version_.clear();
    } else {
      highest_term_ = std::max(highest_term_, d->Term);
      term = highest_term_ + 1;
      if (d->Node == opts_.Node) {
        seen_version_.clear();
        if (!d->Released && d->Term > 0) term = d->Term;
      } else if (!d->Released) {
        // Another engine's lease: its holder renews it, which changes the
        // version; only the same version seen for a whole TTL is given up.
        if (doc->version != seen_version_) {
          seen_version_ = doc->version;
          seen_at_ = seen;
        }
        if (seen - seen_at_ < ttl_) {
          lost();
          return false;
        }
      }
    }
  }
  LeaderDocument mine{opts_.Node, wall + absl::FromChrono(ttl_), term, false};
  auto written = opts_.Store->Write(kLeaderDocument, EncodeLeader(mine), expected);
  if (!written) {
    lost();
    if (written.error().Is(state::kErrDocumentChanged)) return false;
    return base::Fail(std::move(written).error());
  }
  version_ = *written;
  held_term_ = term;
  highest_term_ = std::max(highest_term_, term);
  seen_version_.clear();
  std::lock_guard lock(mu_);
  if (ticket != ticket_) {
    // The caller gave up: the write stands, but nobody was told it holds.
    took_ = false;
    return false;
  }
  took_ = true;
  hold(term, began + ttl_ - margin(ttl_));
  return true;
}

base::Status Lease::releaseOnce(uint64_t) {
  if (!took_) return base::kOk;
  took_ = false;
  clearHeld();
  // Written, not removed: the term stays for the next holder to pass.
  LeaderDocument gone{opts_.Node, now(), held_term_, true};
  auto written = opts_.Store->Write(kLeaderDocument, EncodeLeader(gone), version_);
  if (!written) {
    if (written.error().Is(state::kErrDocumentChanged)) return base::kOk;  // taken over already
    return base::Fail(std::move(written).error());
  }
  version_ = *written;
  return base::kOk;
}

base::Result<LeaderView> Lease::Holder() const {
  auto doc = opts_.Store->Read(kLeaderDocument);
  if (!doc) {
    if (doc.error().Is(state::kErrNoSuchDocument)) return LeaderView{};
    return base::Fail(std::move(doc).error());
  }
  auto d = DecodeLeader(doc->data);
  if (!d) return base::Wrapf(std::move(d).error(), "{}", kLeaderDocument);
  return LeaderView{d->Node, !d->Released && now() < d->Until, d->Term};
}

void RunLease(const base::Context& ctx, const LeaseLoopOptions& o) {
  cluster::Lease& lease = *o.Lease;
  const logx::Logger& log = *o.Logger;
  if (!o.Data) {
    log.Info("this node holds no events and does not stand for leader");
    return;
  }
  const nanoseconds every = o.Every > nanoseconds::zero() ? o.Every : kDefaultEvery;
  bool held_before = false, drained_said = false, aside_said = false;
  do {
    bool standing = !o.Standing || o.Standing();
    bool drained = o.Drained && o.Drained();
    bool held = false;
    base::Status st = base::kOk;
    if (!standing || drained) {
      st = lease.Release();
      if (!st) {
        log.Warn("leader lease", {{"err", st.error()}});
      } else if (!standing && !aside_said) {
        log.Info("this node is not in the cluster's membership: it does not stand for leader");
        aside_said = true;
      } else if (standing && !drained_said) {
        log.Info("this node is drained: it does not stand for leader");
        drained_said = true;
      }
    } else {
      drained_said = aside_said = false;
      auto r = lease.Try();
      if (!r) {
        st = base::Fail(r.error());
        log.Warn("leader lease", {{"err", r.error()}});
      } else {
        held = *r;
        if (held && !held_before) log.Info("this engine leads the cluster");
      }
    }
    if (st && held_before && !held) {
      std::string who;
      if (auto h = lease.Holder()) who = h->Node;
      log.Info("this engine no longer leads the cluster", {{"leader", who}});
    }
    // A failed pass holds nothing either.
    held_before = held;
  } while (ctx.SleepFor(every));
  if (auto st = lease.Release(); !st) log.Warn("leader lease not released", {{"err", st.error()}});
}

}  // namespace orvanel::cluster
