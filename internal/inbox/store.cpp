#include "internal/inbox/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/inbox/case.h"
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
  // The record it replaces is freed after mu is let go (entry outlives lock).
  cached<inbox::Item> entry{std::move(version), std::make_shared<const inbox::Item>(std::move(it))};
  std::lock_guard lock(mu_);
  std::swap(items_[name], entry);
}

template <typename T>
base::Result<std::vector<std::shared_ptr<const T>>> Store::listCached(std::string_view prefix,
                                                                      cacheMap<T>& map,
                                                                      listingOf<T>& last,
                                                                      std::chrono::milliseconds maxAge) {
  auto l = relist(prefix, map, last, maxAge);
  if (!l) return base::Fail(std::move(l).error());
  std::vector<std::shared_ptr<const T>> found;
  found.reserve((*l)->order.size());
  for (size_t i : (*l)->order) found.push_back((*l)->at[i]);
  return found;
}

void Store::indexListing(listing<inbox::Item>& next, const listing<inbox::Item>* prev,
                         const std::vector<size_t>& from) {
  // Where each record of prev stands in its order, to find its key.
  std::vector<size_t> keyAt;
  if (prev) {
    keyAt.assign(prev->at.size(), SIZE_MAX);
    for (size_t k = 0; k < prev->order.size(); ++k) keyAt[prev->order[k]] = k;
  }
  ItemIndexer indexer(prev ? prev->index.words : nullptr);
  std::vector<ItemKey>& keys = next.index.keys;
  keys.reserve(next.order.size());
  for (size_t i : next.order) {
    size_t j = from[i];
    if (j != SIZE_MAX && keyAt[j] != SIZE_MAX) {
      keys.push_back(prev->index.keys[keyAt[j]]);
    } else {
      keys.push_back(indexer.key(*next.at[i]));
    }
  }
  next.index.words = indexer.words();
  ItemIndexer::compact(next.index);
}

template <typename T>
base::Result<Store::listingOf<T>> Store::relist(std::string_view prefix, cacheMap<T>& map, listingOf<T>& last,
                                                std::chrono::milliseconds maxAge) {
  auto listedNow = st_.ListShared(prefix, maxAge);
  if (!listedNow) return base::Fail(std::move(listedNow).error());
  listingOf<T> prev;
  {
    std::lock_guard lock(mu_);
    prev = last;
  }
  // The state store's view has not moved since the last listing: it holds.
  if (prev && prev->source == *listedNow) return prev;
  auto next = std::make_shared<listing<T>>();
  next->source = *listedNow;
  std::vector<const state::Listed*>& listed = next->listed;
  listed.reserve((*listedNow)->size());
  for (const state::Listed& l : **listedNow) {
    if (l.name.ends_with(".json")) listed.push_back(&l);
  }
  const size_t n = listed.size();
  std::vector<std::shared_ptr<const T>>& at = next->at;
  at.resize(n);
  // Both listings are in name order: walked side by side, each name at the
  // version the last listing saw keeps its record without a look in the
  // cache, and the names it had that are gone now are found on the way.
  std::vector<size_t> unknown;
  std::vector<std::string_view> gone;
  std::vector<size_t> from(n, SIZE_MAX);  // the place in prev each record was taken from
  bool sameNames = prev && prev->listed.size() == n;
  {
    size_t j = 0;
    const size_t m = prev ? prev->listed.size() : 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = listed[i]->name;
      while (j < m && prev->name(j) < name) gone.push_back(prev->name(j++));
      if (j < m && prev->name(j) == name) {
        if (prev->at[j] && prev->version(j) == listed[i]->version) {
          at[i] = prev->at[j];
          from[i] = j;
        } else {
          unknown.push_back(i);
        }
        sameNames = sameNames && j == i;
        ++j;
      } else {
        unknown.push_back(i);
        sameNames = false;
      }
    }
    while (j < m) gone.push_back(prev->name(j++));
  }
  // The state-store calls run without mu, so a long listing holds up no
  // write: what the cache held is taken first, what was read is merged back.
  // mu is taken for a slice of names at a time, so a write waits at most for
  // one slice, not for the whole copy.
  constexpr size_t kSlice = 256;
  std::vector<cached<T>> seen(unknown.size());
  for (size_t from = 0; from < unknown.size(); from += kSlice) {
    std::lock_guard lock(mu_);
    for (size_t j = from; j < std::min(unknown.size(), from + kSlice); ++j) {
      auto c = map.find(listed[unknown[j]]->name);
      if (c == map.end()) continue;
      seen[j] = c->second;
    }
  }
  std::vector<size_t> stale;  // places in unknown
  for (size_t j = 0; j < unknown.size(); ++j) {
    if (seen[j].value && seen[j].version == listed[unknown[j]]->version) {
      at[unknown[j]] = seen[j].value;
    } else {
      stale.push_back(j);
    }
  }
  // What is new or changed is read in batches: one state-store call each,
  // and no more raw documents held at once than a batch.
  constexpr size_t kBatch = 4096;
  std::vector<std::pair<size_t, cached<T>>> fresh;  // places in unknown
  std::vector<std::string> names;
  for (size_t from = 0; from < stale.size(); from += kBatch) {
    size_t to = std::min(stale.size(), from + kBatch);
    names.clear();
    for (size_t k = from; k < to; ++k) names.push_back(listed[unknown[stale[k]]]->name);
    auto docs = st_.ReadMany(names);
    if (!docs) return base::Fail(std::move(docs).error());
    // The answer keeps the order asked and leaves out what is gone.
    size_t k = from;
    for (state::Named& doc : *docs) {
      while (k < to && listed[unknown[stale[k]]]->name != doc.name) ++k;
      if (k == to) break;
      size_t j = stale[k];
      T v;
      if (!json::Unmarshal(doc.doc.data, &v)) continue;
      auto p = std::make_shared<const T>(std::move(v));
      at[unknown[j]] = p;
      // The version read is the one the record decodes from; the listing's
      // may be older.
      if (doc.doc.version != listed[unknown[j]]->version) next->read[unknown[j]] = doc.doc.version;
      fresh.emplace_back(j, cached<T>{std::move(doc.doc.version), std::move(p)});
    }
  }
  // The last listing's order holds while every place has the record of the
  // same id, or none as before.
  bool sameOrder = sameNames;
  for (size_t i = 0; sameOrder && i < n; ++i) {
    const auto& was = prev->at[i];
    sameOrder = at[i] == was || (at[i] && was && at[i]->ID == was->ID);
  }
  next->order = sameOrder ? prev->order : newestFirst(at);
  if constexpr (std::is_same_v<T, inbox::Item>) indexListing(*next, prev.get(), from);

  // What leaves the cache or the last listing is freed after mu is let go:
  // these outlive the lock, and a write waiting for mu does not wait for
  // records to be taken apart.
  listingOf<T> displaced;
  std::vector<typename cacheMap<T>::node_type> dropped;
  dropped.reserve(gone.size());
  std::lock_guard lock(mu_);
  // The names gone are those of prev, which stays alive until the end.
  for (std::string_view name : gone) {
    if (auto node = map.extract(std::string(name))) dropped.push_back(std::move(node));
  }
  displaced = std::exchange(last, std::move(next));
  // An entry renewed by a read or write during the listing is at least as
  // new as what this listing saw: keep it.
  for (auto& [j, entry] : fresh) {
    const std::string& name = last->name(unknown[j]);
    auto now = map.find(name);
    bool untouched = now == map.end()
                         ? !seen[j].value
                         : seen[j].value && now->second.version == seen[j].version &&
                               now->second.value == seen[j].value;
    if (untouched) std::swap(map[name], entry);
  }
  listingOf<T> made = last;
  // Still more entries than listed names (the first listing, or names gone
  // that no listing saw): some name is gone. One written meanwhile may go
  // too: that costs a read later, never a wrong answer.
  if (map.size() > n) {
    std::unordered_set<std::string_view> present(n);
    for (const state::Listed* l : last->listed) present.insert(l->name);
    for (auto it = map.begin(); it != map.end();) {
      auto at = it++;
      if (!present.contains(at->first)) dropped.push_back(map.extract(at));
    }
  }
  return made;
}

template base::Result<std::vector<std::shared_ptr<const inbox::Case>>> Store::listCached(
    std::string_view, cacheMap<inbox::Case>&, listingOf<inbox::Case>&, std::chrono::milliseconds);

base::Result<std::vector<inbox::Item>> Store::Items() {
  auto found = listCached(kItemsPrefix, items_, itemsListing_);
  if (!found) return base::Fail(std::move(found).error());
  return copies(*found);
}

base::Result<std::vector<std::shared_ptr<const inbox::Item>>> Store::SharedItems(
    std::chrono::milliseconds maxAge) {
  return listCached(kItemsPrefix, items_, itemsListing_, maxAge);
}

base::Result<std::shared_ptr<const ItemIndex>> Store::Index(std::chrono::milliseconds maxAge) {
  auto l = relist(kItemsPrefix, items_, itemsListing_, maxAge);
  if (!l) return base::Fail(std::move(l).error());
  const listing<inbox::Item>* raw = l->get();
  return std::shared_ptr<const ItemIndex>(std::move(*l), &raw->index);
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
