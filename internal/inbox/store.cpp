#include "internal/inbox/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/state/json_helpers.h"

namespace orvanel::inbox {

namespace {
#ifndef NDEBUG
// The places this thread holds, one bit each.
thread_local unsigned held_levels = 0;
#endif
}  // namespace

void OrderedMutex::lock() {
#ifndef NDEBUG
  if ((held_levels >> level_) != 0) {
    std::fprintf(stderr, "inbox: lock %d taken while holding a lock of its place or later (%#x)\n",
                 level_, held_levels);
    std::abort();
  }
#endif
  m_.lock();
#ifndef NDEBUG
  held_levels |= 1u << level_;
#endif
}

void OrderedMutex::unlock() {
#ifndef NDEBUG
  held_levels &= ~(1u << level_);
#endif
  m_.unlock();
}

std::unique_ptr<Store> Store::Open(state::Store& st) { return std::make_unique<Store>(st); }

Store::Store(state::Store& st) : Now([] { return absl::Now(); }), st_(st) {}

base::Time Store::now() const {
  base::Time t = Now ? Now() : absl::Now();
  return absl::FromUnixMillis(absl::ToUnixMillis(t));
}

void Store::cache(const std::string& name, std::string version, inbox::Item it) {
  auto p = std::make_shared<const inbox::Item>(std::move(it));
  std::lock_guard lock(mu_);
  items_[name] = cachedItem{std::move(version), std::move(p)};
}

base::Result<std::vector<inbox::Item>> Store::Items() {
  auto names = st_.List(kItemsPrefix);
  if (!names) return base::Fail(std::move(names).error());
  // The state-store calls run without mu, so a long listing holds up no
  // write; what was seen is merged back afterwards.
  std::unordered_map<std::string, cachedItem> seen;
  {
    std::lock_guard lock(mu_);
    seen = items_;
  }
  std::unordered_map<std::string, cachedItem> fresh;
  std::vector<std::shared_ptr<const inbox::Item>> found;
  found.reserve(names->size());
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    auto version = st_.Stat(name);
    if (!version) return base::Fail(std::move(version).error());
    auto c = seen.find(name);
    if (c != seen.end() && !version->empty() && c->second.version == *version) {
      found.push_back(c->second.item);
      continue;
    }
    auto doc = st_.Read(name);
    if (!doc) {
      if (Is(doc.error(), state::kErrNoSuchDocument)) continue;
      return base::Fail(std::move(doc).error());
    }
    inbox::Item it;
    if (!json::Unmarshal(doc->data, &it)) continue;
    auto p = std::make_shared<const inbox::Item>(std::move(it));
    found.push_back(p);
    fresh[name] = cachedItem{std::move(doc->version), std::move(p)};
  }
  {
    std::lock_guard lock(mu_);
    // An entry renewed by a read or write during the listing is at least as
    // new as what this listing saw: keep it.
    auto untouched = [&](const std::string& name) {
      auto now = items_.find(name);
      auto then = seen.find(name);
      if (now == items_.end()) return then == seen.end();
      return then != seen.end() && now->second.version == then->second.version &&
             now->second.item == then->second.item;
    };
    for (auto& [name, entry] : fresh) {
      if (untouched(name)) items_[name] = std::move(entry);
    }
    std::unordered_map<std::string, bool> listed;
    for (const std::string& name : *names) listed.emplace(name, true);
    for (const auto& [name, entry] : seen) {
      if (listed.contains(name)) continue;
      auto now = items_.find(name);
      if (now != items_.end() && now->second.version == entry.version) items_.erase(now);
    }
  }
  std::vector<inbox::Item> out;
  out.reserve(found.size());
  for (const auto& p : found) out.push_back(*p);
  std::stable_sort(out.begin(), out.end(),
                   [](const inbox::Item& a, const inbox::Item& b) { return a.ID > b.ID; });
  return out;
}

base::Result<std::pair<inbox::Item, std::string>> Store::readItem(int64_t id) {
  std::string name = itemDoc(id);
  auto doc = st_.Read(name);
  if (!doc) {
    if (Is(doc.error(), state::kErrNoSuchDocument)) return base::Fail(kErrNoSuchItem);
    return base::Fail(std::move(doc).error());
  }
  inbox::Item it;
  if (auto st = json::Unmarshal(doc->data, &it); !st) {
    return base::Wrap(std::move(st).error(), name);
  }
  cache(name, doc->version, it);
  return std::pair{std::move(it), std::move(doc->version)};
}

base::Result<inbox::Item> Store::Item(int64_t id) {
  auto r = readItem(id);
  if (!r) return base::Fail(std::move(r).error());
  return std::move(r->first);
}

base::Result<std::string> Store::writeItem(std::string_view version, const inbox::Item& it) {
  inbox::Item copy = it;
  trimItem(copy);
  auto data = EncodeItem(copy);
  if (!data) return base::Fail(std::move(data).error());
  std::string name = itemDoc(copy.ID);
  auto v = st_.Write(name, *data, version);
  if (!v) return v;
  cache(name, *v, std::move(copy));
  return v;
}

base::Result<inbox::Item> Store::update(int64_t id,
                                        const std::function<base::Status(inbox::Item&)>& change) {
  std::lock_guard lock(writeMu_);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto r = readItem(id);
    if (!r) return base::Fail(std::move(r).error());
    auto& [it, version] = *r;
    if (auto st = change(it); !st) return base::Fail(std::move(st).error());
    auto w = writeItem(version, it);
    if (!w) {
      if (Is(w.error(), state::kErrDocumentChanged)) {
        retryPause(attempt);
        continue;
      }
      return base::Fail(std::move(w).error());
    }
    return std::move(it);
  }
  return base::Fail(kErrKeptChanging);
}

base::Result<int64_t> Store::next(std::string_view name) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::map<std::string, int64_t> seq;
    auto version = state::ReadJSON(st_, kSeqDoc, &seq);
    if (!version) return base::Fail(std::move(version).error());
    int64_t& n = seq[std::string(name)];
    // A number that went wrong is never counted on from: ids must not repeat.
    if (n < 0) return base::Failf("{}: the {} sequence is negative", kSeqDoc, name);
    if (n == INT64_MAX) return base::Failf("{}: the {} sequence is exhausted", kSeqDoc, name);
    ++n;
    auto w = state::WriteJSON(st_, kSeqDoc, seq, *version);
    if (!w) {
      if (Is(w.error(), state::kErrDocumentChanged)) {
        retryPause(attempt);
        continue;
      }
      return base::Fail(std::move(w).error());
    }
    return n;
  }
  return base::Fail(kErrKeptChanging);
}

void Store::retryPause(int n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t d = std::min<int64_t>((int64_t{n} + 1) * 10, 100) * 1000;  // microseconds
  std::uniform_int_distribution<int64_t> pick(0, d - 1);
  std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

base::Status Store::Delete(int64_t id) {
  auto it = Item(id);
  if (!it) return base::Fail(std::move(it).error());
  std::string name = itemDoc(id);
  if (auto st = st_.Remove(name); !st) return st;
  std::lock_guard lock(mu_);
  items_.erase(name);
  return base::kOk;
}

}  // namespace orvanel::inbox
