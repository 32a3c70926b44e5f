#include <algorithm>

#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

std::string Key::State(absl::Time now) const {
  if (revoked) return "revoked";
  if (!(now < expires)) return "expired";
  if (max_uses == 0 || uses < max_uses) return "valid";
  return "used up";
}

int64_t Key::UsesLeft() const {
  if (max_uses == 0) return -1;
  return std::max<int64_t>(0, max_uses - uses);
}

base::Result<NewKey> Registry::CreateKey(std::string_view name, std::vector<std::string> tags,
                                         absl::Duration validity, int64_t max_uses, std::string_view actor) {
  if (!NameOK(name)) return invalid("a key's name is 1 to 63 of a-z, 0-9, _ and -");
  if (validity <= absl::ZeroDuration()) validity = absl::Hours(24 * 7);
  if (validity > absl::Hours(24 * 366)) return invalid("a key lasts at most {} days", 366);
  if (max_uses < 0 || max_uses > 100000) return invalid("max_uses is 0 (any) to 100000");
  for (const auto& t : tags) {
    if (!TagOK(t)) return invalid("{} is not a tag", base::Quote(t));
  }
  std::lock_guard lock(mu_);
  NewKey made;
  auto st = mutate<std::vector<deploy::Key>>(kKeysDoc, [&](std::vector<deploy::Key>& keys) -> base::Status {
    for (const auto& k : keys) {
      if (k.name == name) return invalid("a key named {} exists", name);
    }
    if (keys.size() >= kMaxKeys) return invalid("there are {} keys, the most; revoke and delete old ones", kMaxKeys);
    made.text = "qve_" + randomHex(24);
    deploy::Key& k = made.key;
    k = {};
    k.name = std::string(name);
    k.hash = hashOf(made.text);
    k.prefix = made.text.substr(0, 10);
    k.tags = tags;
    k.created = wholeSeconds(Now());
    k.created_by = std::string(actor);
    k.expires = k.created + validity;
    k.max_uses = max_uses;
    keys.push_back(k);
    return base::kOk;
  });
  if (!st) return base::Fail(std::move(st).error());
  return made;
}

base::Result<std::vector<deploy::Key>> Registry::Keys() {
  std::lock_guard lock(mu_);
  auto keys = this->keys();
  if (!keys) return base::Fail(std::move(keys).error());
  std::vector<deploy::Key> out = std::move(keys->value);
  std::stable_sort(out.begin(), out.end(), [](const deploy::Key& a, const deploy::Key& b) { return a.created > b.created; });
  return out;
}

base::Status Registry::RevokeKey(std::string_view name) {
  std::lock_guard lock(mu_);
  return mutate<std::vector<deploy::Key>>(kKeysDoc, [&](std::vector<deploy::Key>& keys) -> base::Status {
    for (auto& k : keys) {
      if (k.name == name) {
        k.revoked = true;
        return base::kOk;
      }
    }
    return base::Fail(ErrNotFound);
  });
}

base::Status Registry::DeleteKey(std::string_view name) {
  std::lock_guard lock(mu_);
  return mutate<std::vector<deploy::Key>>(kKeysDoc, [&](std::vector<deploy::Key>& keys) -> base::Status {
    if (std::erase_if(keys, [&](const deploy::Key& k) { return k.name == name; }) == 0) return base::Fail(ErrNotFound);
    return base::kOk;
  });
}

base::Result<deploy::Key> Registry::CheckKey(std::string_view text) {
  std::lock_guard lock(mu_);
  auto keys = this->keys();
  if (!keys) return base::Fail(std::move(keys).error());
  std::string hash = hashOf(text);
  absl::Time now = Now();
  const deploy::Key* found = nullptr;
  // Every hash is compared, so the time taken does not tell where a match was.
  for (const auto& k : keys->value) {
    if (sameHash(k.hash, hash) && !found && k.Valid(now)) found = &k;
  }
  if (!found) return base::Fail(ErrBadKey);
  return *found;
}

}  // namespace orvanel::deploy
