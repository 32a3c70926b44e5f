/*
 * Keeps the retention policy as one JSON document in a state store. Readings of it pass through
 * decode, which bounds the days, and writings through encode, which validates. A setter hands a
 * small edit to change, which holds mu_ and repeats once; once reads, edits and encodes inside
 * state::Update, so when another writer got in first the edit runs again on the newer document.
 * Replace skips the read and overwrites. The mutex orders calls on one Store object; between
 * processes the document's version decides.
 */
#include "internal/retention/store.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"

namespace orvanel::retention {

namespace {

// Rounds of state::Update (five tries each) before a setter gives up.
constexpr int kChangeRounds = 20;

// A missing document is the empty policy, not found.
base::Result<Stored> decode(const std::optional<std::string>& data) {
  Stored out;
  out.policy = Policy{}.Normalized();
  if (!data) return out;
  out.found = true;
  // A blank document still counts as found, so OpenStore does not put the first policy in its
  // place.
  if (base::TrimSpace(*data).empty()) return out;
  Policy decoded;
  if (auto st = json::Unmarshal(*data, &decoded); !st) {
    return base::Wrapf(std::move(st).error(), "{} is not valid JSON", kDocument);
  }
  auto [bounded, over] = decoded.Bounded();
  out.policy = std::move(bounded);
  out.over = std::move(over);
  return out;
}

// The bytes of a valid policy, as WriteJSON stores them.
base::Result<std::string> encode(const Policy& policy) {
  Policy n = policy.Normalized();
  // The setters pass their days on unchecked; a bad value is refused here, before anything is
  // written.
  ORV_CHECK(n.Validate());
  return state::Marshal(n);
}

}  // namespace

base::Result<Stored> Read(state::Store& store) {
  auto doc = store.Read(kDocument);
  if (!doc) {
    // Only a missing document becomes the empty policy. Any other error goes to the caller, who
    // could otherwise take a failed read for a policy that keeps everything.
    if (Is(doc.error(), state::kErrNoSuchDocument)) return decode(std::nullopt);
    return base::Fail(std::move(doc).error());
  }
  return decode(std::move(doc->data));
}

std::vector<std::string> OverMax(state::Store& store) {
  auto r = Read(store);
  return r ? std::move(r->over) : std::vector<std::string>{};
}

base::Result<Stored> ReadDir(const std::string& dir) {
  auto files = state::OpenFilesReadOnly(dir);
  return Read(*files);
}

std::vector<std::string> OverMaxDir(const std::string& dir) {
  auto files = state::OpenFiles(dir);
  if (!files) return {};
  return OverMax(**files);
}

base::Result<retention::Policy> Store::Policy() {
  std::lock_guard lock(mu_);
  auto r = Read(store_);
  if (!r) return base::Fail(std::move(r).error());
  return std::move(r->policy);
}

// Takes no lock, so unlike Policy it does not wait while change sleeps between rounds.
std::string Store::Version() {
  auto v = store_.Stat(kDocument);
  return v ? *v : "";
}

Changed Store::change(const std::function<base::Status(retention::Policy&)>& edit) {
  std::lock_guard lock(mu_);
  Changed out;
  for (int round = 1;; ++round) {
    out = once(edit);
    // Only a lost race earns another round; a refused edit, such as Unset of an unknown index,
    // returns at once.
    if (out.status || !Is(out.status.error(), state::kErrDocumentChanged) || round == kChangeRounds) return out;
    // Another process wrote between each of Update's tries; a short, uneven
    // pause lets one of the two get through.
    std::uniform_int_distribution<int> pause(1, 2 * round);
    // One generator per thread, seeded once. Round 1 draws 1 or 2 ms, round 19 from 1 to 38 ms,
    // and round 20 returns without a pause, so the draws add up to at most 380 ms.
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
}

Changed Store::once(const std::function<base::Status(retention::Policy&)>& edit) {
  Changed out;
  auto st = state::Update(store_, kDocument,
                          [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
                            // Update may call this several times. Clearing first keeps a try whose
                            // read fails from returning the policy of an earlier try.
                            out.policy = {};
                            auto stored = decode(current);
                            if (!stored) return base::Fail(std::move(stored).error());
                            out.policy = std::move(stored->policy);
                            ORV_CHECK(edit(out.policy));
                            auto data = encode(out.policy);
                            if (!data) return base::Fail(std::move(data).error());
                            return std::optional<std::string>(std::move(*data));
                          });
  out.status = std::move(st);
  return out;
}

Changed Store::Set(std::string_view name, int64_t days) {
  return change([&](retention::Policy& p) {
    p.SetDays(name, days);
    return base::kOk;
  });
}

Changed Store::Unset(std::string_view index) {
  return change([&](retention::Policy& p) -> base::Status {
    if (p.Indexes.erase(std::string(index)) == 0) return base::Failf("index {} has no retention of its own", index);
    return base::kOk;
  });
}

Changed Store::SetHot(std::string_view name, int64_t days) {
  return change([&](retention::Policy& p) {
    // The default window has a field of its own; put into Hot it would count as an index called
    // default.
    if (name.empty() || name == "default") {
      p.HotDays = days;
    } else {
      p.Hot[std::string(name)] = days;
    }
    return base::kOk;
  });
}

Changed Store::UnsetHot(std::string_view index) {
  return change([&](retention::Policy& p) -> base::Status {
    if (p.Hot.erase(std::string(index)) == 0) return base::Failf("index {} has no hot window of its own", index);
    return base::kOk;
  });
}

Changed Store::SetRule(const Rule& rule) {
  return change([&](retention::Policy& p) {
    bool found = false;
    for (Rule& r : p.Rules) {
      if (r.same(rule)) {
        r.Days = rule.Days;
        found = true;
      }
    }
    if (!found) p.Rules.push_back(rule);
    return base::kOk;
  });
}

Changed Store::UnsetRule(const Rule& rule) {
  return change([&](retention::Policy& p) -> base::Status {
    size_t before = p.Rules.size();
    std::erase_if(p.Rules, [&](const Rule& r) { return r.same(rule); });
    if (p.Rules.size() == before) return base::Failf("no rule for {}", rule.Describe());
    return base::kOk;
  });
}

Changed Store::SetExport(std::string_view index, bool on) {
  return change([&](retention::Policy& p) {
    // Removing first keeps the index listed once however often it is switched on. Switching off an
    // index that is not listed succeeds, unlike Unset.
    std::erase(p.Export, index);
    if (on) p.Export.emplace_back(index);
    return base::kOk;
  });
}

base::Status Store::Replace(const retention::Policy& policy) {
  std::lock_guard lock(mu_);
  // Encoded before the write, so a policy that fails validation leaves the stored document as it
  // was.
  auto data = encode(policy);
  if (!data) return base::Fail(std::move(data).error());
  auto v = store_.Write(kDocument, *data, state::kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

base::Result<std::unique_ptr<Store>> OpenStore(state::Store& store) {
  auto out = std::make_unique<Store>(store);
  // A document that cannot be read or parsed ends the opening here; the first policy does not
  // replace it.
  auto read = Read(store);
  if (!read) return base::Fail(std::move(read).error());
  if (!read->found) {
    // The engine's own metrics keep a month from the start. Written only
    // while no document exists: one another opener wrote meanwhile stays.
    auto data = encode(Policy{.Indexes = {{"_metrics", 30}}});
    if (!data) return base::Fail(std::move(data).error());
    auto v = store.Write(kDocument, *data, "");
    if (!v && !Is(v.error(), state::kErrDocumentChanged)) return base::Fail(std::move(v).error());
  }
  return out;
}

}  // namespace orvanel::retention
