// The record of used assertions: one small document per key under
// "saml-assertions/", named by the key's SHA-256 and holding the record's own
// form with that one member, so that a sign-in reads and writes one key
// whatever the number kept. The single document of earlier versions,
// "saml-assertions.json", is still read (once per version of it) and its keys
// still refused; it is never written again.
#include "internal/sso/assertions.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "internal/auth/password.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::sso {

namespace {

constexpr int kTries = 8;
constexpr std::string_view kKeyPrefix = "saml-assertions/";
// How often the kept keys are counted and the expired removed, off the sign-in.
constexpr absl::Duration kSweepEvery = absl::Minutes(10);

using record = std::map<std::string, base::Time, std::less<>>;

base::Result<record> decode(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return base::Wrap(v.error(), "the record of assertions is not JSON");
  if (!v->is_object()) return base::Fail("the record of assertions is not a JSON object of names to times");
  record out;
  for (const auto& [k, t] : v->members()) {
    if (!t.is_string()) return base::Fail("the record of assertions holds a member that is not a time: " + base::Quote(k));
    auto when = base::ParseRFC3339(t.AsString());
    if (!when) return base::Wrap(when.error(), "the record of assertions holds a bad time for " + base::Quote(k));
    out[k] = *when;
  }
  return out;
}

std::string encode(const record& r) {
  std::string out = "{";
  for (const auto& [k, t] : r) {
    if (out.size() > 1) out += ',';
    json::AppendQuotedString(&out, k);
    out += ':';
    json::AppendQuotedString(&out, base::FormatRFC3339Nano(t));
  }
  out += '}';
  return out;
}

bool liveIn(const record& r, std::string_view key, base::Time now) {
  auto it = r.find(key);
  return it != r.end() && it->second > now;
}

// What the recording function keeps between calls.
struct recordState {
  std::shared_ptr<state::Store> store;
  std::function<base::Time()> now;
  std::shared_ptr<logx::Logger> log;

  std::mutex mu;
  // The legacy document as last read: its version, members and their times
  // in order (guarded by mu).
  struct legacyRead {
    record members;
    std::vector<base::Time> times;
    int64_t liveAt(base::Time t) const {
      return static_cast<int64_t>(times.end() - std::upper_bound(times.begin(), times.end(), t));
    }
  };
  std::string legacyVersion;
  std::shared_ptr<const legacyRead> legacy = std::make_shared<legacyRead>();

  // The live keys, counted exactly for this engine's own writes (another
  // engine's count from the next sweep here): the expiries of the live keys
  // the last sweep read, and of the keys written since its listing began.
  // A key written while a sweep runs may or may not be in its listing, so
  // those are kept by name until the sweep says which (guarded by mu).
  std::vector<base::Time> swept;  // sorted
  std::priority_queue<base::Time, std::vector<base::Time>, std::greater<>> writtenSince;
  std::vector<std::pair<std::string, base::Time>> writtenDuringSweep;
  // Writes under way, each holding its place under the cap; listed when the
  // last sweep to end read its document live (guarded by mu).
  struct inFlight {
    std::string name;
    base::Time expiry;
    bool listed = false;
  };
  std::map<uint64_t, inFlight> writing;
  uint64_t nextWrite = 0;
  bool sweeping = false;
  base::Time lastSweep = base::kZeroTime;  // guarded by mu
  std::jthread sweeper;                    // guarded by mu

  // The legacy document's members, read again only when its version moved.
  base::Result<std::shared_ptr<const legacyRead>> legacyRecord() {
    auto version = store->Stat(kAssertionsDocument);
    if (!version) return base::Fail(version.error());
    std::lock_guard lock(mu);
    if (*version == legacyVersion) return legacy;
    auto fresh = std::make_shared<legacyRead>();
    std::string freshVersion;
    if (auto doc = store->Read(kAssertionsDocument)) {
      fresh->members = ORV_TRY(decode(doc->data));
      freshVersion = std::move(doc->version);
    } else if (!base::Is(doc.error(), state::kErrNoSuchDocument)) {
      return base::Fail(doc.error());
    }
    for (const auto& [k, when] : fresh->members) fresh->times.push_back(when);
    std::sort(fresh->times.begin(), fresh->times.end());
    legacy = std::move(fresh);
    legacyVersion = std::move(freshVersion);
    return legacy;
  }

  // Live keys of the documents at t, writes under way included (mu held).
  int64_t keptLocked(base::Time t) {
    while (!writtenSince.empty() && writtenSince.top() <= t) writtenSince.pop();
    int64_t n = static_cast<int64_t>(swept.end() - std::upper_bound(swept.begin(), swept.end(), t)) +
                static_cast<int64_t>(writtenSince.size());
    for (const auto& [id, w] : writing) n += !w.listed && w.expiry > t;
    return n;
  }

  // Starts a sweep in the background when the last is old enough.
  void maybeSweep(base::Time t) {
    std::lock_guard lock(mu);
    if (t - lastSweep < kSweepEvery || sweeping) return;
    lastSweep = t;
    sweeping = true;
    sweeper = std::jthread([this](std::stop_token stop) { sweep(stop); });
  }

  // Ends a sweep that did not read everything: the count before it stands.
  void abandonSweep() {
    std::lock_guard lock(mu);
    writtenDuringSweep.clear();
    sweeping = false;
  }

  void sweep(const std::stop_token& stop) {
    // Every key written before here is in the listing, unless it expired and went.
    auto names = store->List(kKeyPrefix);
    if (!names) {
      log->Warn("the record of assertions could not be listed", {{"err", names.error()}});
      return abandonSweep();
    }
    const base::Time t = now();
    std::vector<base::Time> live;
    std::vector<bool> readLive(names->size());
    int64_t removed = 0;
    for (size_t i = 0; i < names->size(); ++i) {
      if (stop.stop_requested()) return abandonSweep();
      const std::string& name = (*names)[i];
      auto doc = store->Read(name);
      if (!doc) {
        if (base::Is(doc.error(), state::kErrNoSuchDocument)) continue;
        log->Warn("the record of assertions could not be read whole", {{"err", doc.error()}});
        return abandonSweep();
      }
      auto r = decode(doc->data);
      if (!r) continue;
      base::Time last = base::kZeroTime;
      for (const auto& [k, when] : *r) last = std::max(last, when);
      if (last > t) {
        live.push_back(last);
        readLive[i] = true;
      } else if (store->Remove(name, doc->version)) {
        // Only if nobody wrote it meanwhile (the key used again after it expired).
        removed++;
      }
    }
    std::sort(live.begin(), live.end());
    auto listedLive = [&](std::string_view name) {
      auto it = std::lower_bound(names->begin(), names->end(), name);
      return it != names->end() && *it == name && readLive[it - names->begin()];
    };
    std::lock_guard lock(mu);
    swept = std::move(live);
    writtenSince = {};
    for (auto& [name, expiry] : writtenDuringSweep) {
      if (!listedLive(name)) writtenSince.push(expiry);
    }
    writtenDuringSweep.clear();
    for (auto& [id, w] : writing) w.listed = listedLive(w.name);
    sweeping = false;
    log->Debug("the record of assertions was swept", {{"live", swept.size()}, {"removed", removed}});
  }

  // Holds a place under the cap for a write of name, or says the record is full.
  base::Result<uint64_t> reserve(const std::string& name, base::Time expiry, base::Time t, int64_t legacyLive) {
    std::lock_guard lock(mu);
    const int64_t kept = keptLocked(t) + legacyLive;
    if (kept >= static_cast<int64_t>(kMaxAssertions)) {
      log->Warn("the record of assertions is full", {{"members", kept}});
      return base::Fail(std::string(kAssertionsFull));
    }
    writing[nextWrite] = {name, expiry};
    return nextWrite++;
  }

  void settle(uint64_t id, bool wrote) {
    std::lock_guard lock(mu);
    auto node = writing.extract(id);
    // A document the last sweep read live is in its count already.
    if (!wrote || node.mapped().listed) return;
    writtenSince.push(node.mapped().expiry);
    if (sweeping) writtenDuringSweep.emplace_back(std::move(node.mapped().name), node.mapped().expiry);
  }

  base::Result<bool> seen(std::string_view key, base::Time expiry) {
    const base::Time t = now();
    maybeSweep(t);
    const std::shared_ptr<const legacyRead> old = ORV_TRY(legacyRecord());
    if (liveIn(old->members, key, t)) return false;
    const std::string name = std::string(kKeyPrefix) + auth::hashSecret(key) + ".json";
    for (int i = 0; i < kTries; ++i) {
      std::string version;
      if (auto doc = store->Read(name)) {
        version = std::move(doc->version);
        if (liveIn(ORV_TRY(decode(doc->data)), key, t)) return false;
      } else if (!base::Is(doc.error(), state::kErrNoSuchDocument)) {
        return base::Fail(doc.error());
      }
      // Only expired keys are ever dropped: forgetting a live one would let
      // its assertion be posted again, so a full record refuses instead.
      const uint64_t id = ORV_TRY(reserve(name, expiry, t, old->liveAt(t)));
      auto wrote = store->Write(name, encode(record{{std::string(key), expiry}}), version);
      settle(id, wrote.has_value());
      if (wrote) return true;
      if (!base::Is(wrote.error(), state::kErrDocumentChanged)) return base::Fail(wrote.error());
    }
    return base::Fail("the record of assertions kept changing under this engine; try again");
  }
};

}  // namespace

SeenFunc AssertionRecord(std::shared_ptr<state::Store> store, std::function<base::Time()> now,
                         std::shared_ptr<logx::Logger> log) {
  if (!log) log = logx::Default();
  auto st = std::make_shared<recordState>();
  st->store = std::move(store);
  st->now = std::move(now);
  st->log = std::move(log);
  return [st](std::string_view key, base::Time expiry) -> base::Result<bool> { return st->seen(key, expiry); };
}

}  // namespace orvanel::sso
