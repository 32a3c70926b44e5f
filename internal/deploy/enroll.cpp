/*
 * Enrollment trades a valid key for an agent record and a fresh secret; later check-ins prove
 * themselves with that secret and report facts. Names and facts are cleaned before they are
 * stored. Enroll spends a use of the key first and appends the agent second, handing the use back
 * if the append fails. Authenticate and the quiet path of UpdateFacts read a cached agent list
 * without the lock, while changes to a document are made with mu_ held.
 */
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {
namespace {

// Trimmed, clipped and trimmed again, so that a value whose first n bytes
// end in blanks loses them too: cleaning a clean value changes nothing, and
// what the check-in matched is what the registry stores.
std::string Kept(std::string_view s, size_t n) { return std::string(base::TrimSpace(clip(base::TrimSpace(s), n))); }

std::vector<std::string> Words(const std::vector<std::string>& in, size_t max_bytes) {
  std::vector<std::string> out;
  for (const auto& w : in) {
    if (out.size() == 32) break;
    if (w.size() <= max_bytes && TagOK(w)) out.push_back(w);
  }
  return out;
}

agent::ProxyUse CleanUse(const agent::ProxyUse& u) {
  return {Kept(u.mode, 32), Kept(u.from, 32), Kept(u.via, 300), Kept(u.source, 300)};
}

}  // namespace

// A name that HostOK accepts is kept as it is. Anything else is rewritten in ASCII: "my host!"
// becomes "my-host-" and, once its edges are trimmed, "my-host".
std::string CleanName(std::string_view wanted) {
  std::string_view trimmed = base::TrimSpace(wanted);
  if (HostOK(trimmed)) return std::string(trimmed);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) || c == '.' || c == '_' || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    size_t width = 0;
    base::DecodeRune(trimmed.substr(i), &width);
    out.push_back('-');  // one for a whole character, or for one invalid byte
    // A width of zero would leave i where it is and the loop would not end.
    i += std::max<size_t>(width, 1);
  }
  // For "_x_" both b and e are 1, which keeps "x". "---" has no other character, so b is npos and
  // the name falls back to "agent".
  size_t b = out.find_first_not_of("-._"), e = out.find_last_not_of("-._");
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  if (out.size() > 253) out.resize(253);
  return out.empty() ? "agent" : out;
}

// out starts from defaults, so a field added to Facts is lost until it is copied here too.
agent::Facts cleanFacts(const agent::Facts& f) {
  agent::Facts out;
  out.hostname = Kept(f.hostname, 253);
  out.os = Kept(f.os, 16);
  out.arch = Kept(f.arch, 16);
  out.os_version = Kept(f.os_version, 120);
  out.kernel = Kept(f.kernel, 120);
  out.version = Kept(f.version, 40);
  for (size_t i = 0; i < f.addresses.size() && i < 8; ++i) out.addresses.push_back(Kept(f.addresses[i], 64));
  out.tags = Words(f.tags, SIZE_MAX);
  out.capabilities = Words(f.capabilities, 32);
  out.cpus = f.cpus;
  out.memory_mb = f.memory_mb;
  out.proxy.using_ = CleanUse(f.proxy.using_);
  out.proxy.wanted = CleanUse(f.proxy.wanted);
  out.proxy.retry_at = Kept(f.proxy.retry_at, 32);
  out.proxy.error = Kept(f.proxy.error, 500);
  out.proxy.note = Kept(f.proxy.note, 300);
  return out;
}

base::Result<EnrollResult> Registry::Enroll(const agent::EnrollRequest& req) {
  std::lock_guard lock(mu_);
  EnrollResult out;
  std::string key_name;
  // Another writer may change the key document between the read and the put. The whole round then
  // runs again on fresh keys, so a key used up or expired meanwhile is refused, and a new id and
  // secret are drawn.
  for (int attempt = 1;; ++attempt) {
    auto keys = this->keys();
    if (!keys) return base::Fail(std::move(keys).error());
    std::string hash = hashOf(req.key);
    absl::Time now = wholeSeconds(Now());
    deploy::Key* used = nullptr;
    // Every key is compared, without stopping at a match; the last match counts.
    for (auto& k : keys->value) {
      if (sameHash(k.hash, hash)) used = &k;
    }
    if (!used || !used->Valid(now)) return base::Fail(ErrBadKey);
    auto agents = this->agents();
    if (!agents) return base::Fail(std::move(agents).error());
    // Checked before the use is counted, so a full fleet costs the key nothing. The append below
    // checks again because the list can grow in between.
    if (agents->value.size() >= kMaxAgents) return invalid("there are {} agents, the most", kMaxAgents);

    std::vector<std::string> tags = used->tags;
    for (const auto& t : req.facts.tags) {
      if (TagOK(t) && !contains(tags, t)) tags.push_back(t);
    }
    out.secret = randomHex(32);
    deploy::Agent& a = out.agent;
    a = {};
    a.id = randomHex(8);
    a.name = CleanName(req.name.empty() ? req.facts.hostname : req.name);
    a.secret_hash = hashOf(out.secret);
    a.facts = cleanFacts(req.facts);
    a.tags = std::move(tags);
    a.key = used->name;
    a.enrolled = now;
    // used points into this round's keys, which are gone after the loop, so the name is copied out
    // for giveBackUse.
    key_name = used->name;

    // The use is counted before the agent is stored: a crash between the two
    // never gives an enrollment for free.
    ++used->uses;
    auto counted = put(kKeysDoc, keys->value, keys->version);
    if (counted) break;
    if (!Is(counted.error(), state::kErrDocumentChanged) || attempt == kWriteTries) return base::Fail(std::move(counted).error());
  }
  auto stored = mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    if (list.size() >= kMaxAgents) return invalid("there are {} agents, the most", kMaxAgents);
    list.push_back(out.agent);
    return base::kOk;
  });
  if (!stored) {
    if (auto back = giveBackUse(key_name); !back) {
      Log->Warn("an enrollment key's use was not given back", {{"key", key_name}, {"err", back.error().message()}});
    }
    return base::Fail(std::move(stored).error());
  }
  return out;
}

// Takes no lock itself: Enroll calls it with mu_ held. A key that is gone or already at zero is
// left alone, so the count cannot drop below zero.
base::Status Registry::giveBackUse(std::string_view key_name) {
  return mutate<std::vector<deploy::Key>>(kKeysDoc, [&](std::vector<deploy::Key>& keys) -> base::Status {
    for (auto& k : keys) {
      if (k.name == key_name && k.uses > 0) {
        --k.uses;
        return base::kOk;
      }
    }
    return base::Fail(state::kErrUnchanged);
  });
}

// The first dot splits the credential into id and secret, and neither may be empty. A bad shape,
// an unknown id and a wrong secret give the same error, so the answer does not tell which ids
// exist. Revocation is not looked at here.
base::Result<deploy::Agent> Registry::Authenticate(std::string_view credential) {
  size_t dot = credential.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == credential.size()) return base::Fail(ErrBadCredential);
  std::string_view id = credential.substr(0, dot), secret = credential.substr(dot + 1);
  auto list = cached<AgentList>(kAgentsDoc);
  if (!list) return base::Fail(std::move(list).error());
  const deploy::Agent* a = (*list)->Find(id);
  if (!a || !sameHash(hashOf(secret), a->secret_hash)) return base::Fail(ErrBadCredential);
  return *a;
}

base::Status Registry::UpdateFacts(std::string_view id, const agent::Facts& reported) {
  // A steady agent's check-in: no lock, no write. Stored facts are clean and
  // cleaning them again changes nothing, so facts reported exactly as stored
  // need no cleaning to be known unchanged.
  auto cache = cached<AgentList>(kAgentsDoc);
  // If the cache cannot be read, seen is null and the call goes on to the locked path.
  const deploy::Agent* seen = cache ? (*cache)->Find(id) : nullptr;
  auto arrived_at = [](const deploy::Agent& a, const std::string& version) {
    return !a.upgrade.empty() && a.upgrade == version;
  };
  // Equal facts are not enough: a request for the version already reported must still be cleared,
  // and that takes a write.
  if (seen && seen->facts == reported && !arrived_at(*seen, reported.version)) return base::kOk;
  agent::Facts facts = cleanFacts(reported);
  auto arrived = [&](const deploy::Agent& a) { return arrived_at(a, facts.version); };
  if (seen && seen->facts == facts && !arrived(*seen)) return base::kOk;
  std::lock_guard lock(mu_);
  return mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const deploy::Agent& a) { return a.id == id; });
    if (it == list.end()) return base::Fail(ErrNotFound);
    // Compared again under the lock, since the list may have changed after the cached copy was
    // read.
    bool changed = it->facts != facts;
    if (arrived(*it)) {
      it->upgrade.clear();
      changed = true;
    }
    if (!changed) return base::Fail(state::kErrUnchanged);
    it->facts = facts;
    return base::kOk;
  });
}

}  // namespace orvanel::deploy
