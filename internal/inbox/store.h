// The inbox store: items under "inbox/items/", numbered from "inbox/seq.json",
// with a cache of decoded items by document version.
//
//   auto store = inbox::Store::Open(state);
//   auto it = store->Item(7);                 // "no such item" when gone
//   store->update(7, [](inbox::Item& it) { it.Status = "in_progress"; return base::kOk; });
//
// Several engines may share one state store: every write names the version
// it read and a lost race is retried.
//
// Locks, always taken in this order and never the other way round:
//   recordMu  one filing of a firing at a time;
//   writeMu   one read-modify-write of an item or a case at a time;
//   mu        the caches only, never held across a state-store call or
//             while taking another lock.
// Debug builds abort on a lock taken out of order.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/inbox/index.h"
#include "internal/inbox/item.h"
#include "internal/state/store.h"

namespace orvanel::inbox {

struct Notice;
struct Change;
struct NewFiring;
struct Recorded;
struct Settings;
struct Case;
struct Entry;
struct NewCase;
struct CaseChange;
struct View;
struct Notification;

// A mutex with a place in the store's lock order. In debug builds taking it
// while holding one of the same or a later place aborts.
class OrderedMutex {
 public:
  explicit OrderedMutex(int level) : level_(level) {}
  void lock();
  void unlock();

 private:
  int level_;
  std::mutex m_;
};

class Store {
 public:
  // The places of the three locks.
  enum Level { kRecordLevel = 0, kWriteLevel = 1, kCacheLevel = 2 };

  static std::unique_ptr<Store> Open(state::Store& st);
  explicit Store(state::Store& st);

  // The time source; Open sets the system clock.
  std::function<base::Time()> Now;
  // Delivers one notice; empty: nobody is told.
  std::function<void(const Notice&)> Notify;
  // Told after each successful change by a person; empty: nothing happens.
  std::function<void(const inbox::Item&, const std::vector<inbox::Activity>&)> Changed;

  // The clock's time in UTC, cut to the millisecond.
  base::Time now() const;

  // Every item, newest first. A document that does not decode is left out.
  base::Result<std::vector<inbox::Item>> Items();
  // Every item as Items gives them, shared with the cache and never copied:
  // for readers that change nothing. A positive maxAge lets a state store
  // that polls answer from a view that old (another engine's change shows
  // within it); zero asks the store now.
  base::Result<std::vector<std::shared_ptr<const inbox::Item>>> SharedItems(
      std::chrono::milliseconds maxAge = {});
  // The same items with their compact keys (see QueryIndex), shared with
  // the store and never changed; it keeps the records alive.
  base::Result<std::shared_ptr<const ItemIndex>> Index(std::chrono::milliseconds maxAge = {});
  // One item; "no such item" when there is none.
  base::Result<inbox::Item> Item(int64_t id);
  // Checks and applies a change by actor; gives the item after it and the new
  // entries (none, and nothing written, when it alters nothing). Notices and
  // Changed run after the write, outside every lock.
  base::Result<std::pair<inbox::Item, std::vector<inbox::Activity>>> Change(
      int64_t id, std::string_view actor, inbox::Change c);
  // Hands the notices of a change to Notify.
  void noticesFor(const std::vector<inbox::Activity>& entries, std::string_view actor,
                  const inbox::Item& before, const inbox::Item& after);
  // Files one firing; *out holds what was filed, also on an error part-way.
  base::Status Record(const NewFiring& f, Recorded* out);
  // Files many firings, in order, on one listing of the items: a cost linear
  // in the firings. (*outs)[i] and (*errs)[i] are the i-th firing's, as
  // Record gives them; a firing that fails does not stop the next. Stops
  // before the next firing once ctx ends (giving its cause): the firings
  // past outs->size() were not filed.
  base::Status RecordAll(const base::Context& ctx, const std::vector<NewFiring>& firings,
                         std::vector<Recorded>* outs, std::vector<base::Status>* errs);
  // Runs inside Record right after its listing; for tests.
  std::function<void()> afterListing;
  // The inbox settings; when they do not read, the defaults with the error.
  std::pair<inbox::Settings, base::Status> Settings();
  struct Swept {
    std::vector<int64_t> Items;
    std::vector<int64_t> Cases;
  };
  // Removes closed cases and closed items past their retention, each only at
  // the version judged; *out holds what went, also on an error part-way.
  base::Status Sweep(base::Time now, Swept* out);
  // Runs inside Sweep right after it listed the items; for tests.
  std::function<void()> afterSweepListing;
  // The views the account owns or that are shared, by name.
  base::Result<std::vector<inbox::View>> Views(std::string_view account);
  // An empty id makes a new view; "no such view of yours" for another's.
  base::Result<inbox::View> SaveView(std::string_view account, bool admin, inbox::View v);
  base::Result<inbox::View> DeleteView(std::string_view id, std::string_view account, bool admin);
  // The bell: newest first, at most 100, none older than 30 days.
  base::Status AddNotification(std::string_view account, const Notice& n);
  // The notifications and how many are unread.
  base::Result<std::pair<std::vector<inbox::Notification>, int64_t>> Notifications(
      std::string_view account);
  base::Status MarkRead(std::string_view account, const std::vector<int64_t>& ids, bool all);
  // Checks and writes the whole settings document; gives what was written.
  base::Result<inbox::Settings> SetSettings(std::string_view by, inbox::Settings s);
  // Takes the notices' chat destination and its kinds off the settings, on
  // the version read: a destination being deleted changes nothing else.
  base::Status ClearDestination(std::string_view by);
  // Removes an item; "no such item" when there is none.
  base::Status Delete(int64_t id);

  // Reads the document (never the cache) and gives the item and its version.
  base::Result<std::pair<inbox::Item, std::string>> readItem(int64_t id);
  // Stores a trimmed copy under the expected version ("" for a new item) and
  // gives the new version. The state store's errors come back unchanged.
  base::Result<std::string> writeItem(std::string_view version, const inbox::Item& it);
  // Read-modify-write with up to 20 tries; an error of change ends it as is.
  base::Result<inbox::Item> update(int64_t id,
                                   const std::function<base::Status(inbox::Item&)>& change);
  // The next number of a sequence ("item", "case").
  base::Result<int64_t> next(std::string_view name);
  // Waits a random time below (n + 1) x 10 ms, at most 100 ms.
  static void retryPause(int n);

  // Every case, highest id first. A document that does not decode is left out.
  base::Result<std::vector<inbox::Case>> Cases();
  // One case; "no such case" when there is none.
  base::Result<inbox::Case> Case(int64_t id);
  base::Result<inbox::Case> CreateCase(std::string_view by, const NewCase& nc);
  // The case after the change, or as it stands when nothing changed.
  base::Result<inbox::Case> ChangeCase(int64_t id, std::string_view by, CaseChange ch);
  // Appends a comment, note, search or event; the case and the entry stored.
  base::Result<std::pair<inbox::Case, inbox::Entry>> AddEntry(int64_t id, std::string_view by,
                                                               inbox::Entry e);
  base::Result<inbox::Case> RemoveEntry(int64_t id, int64_t entry, std::string_view by,
                                        bool admin);
  // Adds and removes items; the case and the added ids taken from another
  // case. On an error part-way, *moved still lists what moved before it.
  base::Result<inbox::Case> CaseItems(int64_t id, const std::vector<int64_t>& add,
                                      const std::vector<int64_t>& remove, std::string_view by,
                                      std::vector<int64_t>* moved);
  // Removes the case and frees its items.
  base::Status DeleteCase(int64_t id, std::string_view by);

  base::Result<std::pair<inbox::Case, std::string>> readCase(int64_t id);
  base::Result<std::string> writeCase(std::string_view version, const inbox::Case& c);
  // Read-modify-write of a case under writeMu with up to 20 tries.
  base::Result<inbox::Case> updateCase(int64_t id,
                                       const std::function<base::Status(inbox::Case&)>& change);

  state::Store& state() { return st_; }
  OrderedMutex& recordMu() { return recordMu_; }
  OrderedMutex& writeMu() { return writeMu_; }

 private:
  // One firing of RecordAll against the open items by key, the last closed
  // ones and the open count, which it keeps up to date.
  // RecordAll over firings that stay the caller's (Record's one is not
  // copied into a list).
  base::Status recordAll(const base::Context& ctx, std::span<const NewFiring> firings, std::vector<Recorded>* outs,
                         std::vector<base::Status>* errs);
  base::Status recordOne(const NewFiring& f, std::unordered_map<std::string, int64_t>& openItem,
                         std::unordered_map<std::string, int64_t>& lastClosed, int64_t& openCount, Recorded* out);
  template <typename T>
  struct cached {
    std::string version;
    std::shared_ptr<const T> value;
  };
  template <typename T>
  using cacheMap = std::unordered_map<std::string, cached<T>>;
  // The last listing of a prefix, kept as the index of the next: its names
  // and versions in name order, what each decoded to (null: left out), and
  // the places of those, highest id first, and for items the index in that
  // order. A listing that finds the same names takes every unchanged
  // version's record and the order from it, and each such record's key.
  template <typename T>
  struct listing {
    // What the state store listed; the same again means nothing changed.
    state::SharedListing source;
    // Its names ending in ".json", in name order, not copied.
    std::vector<const state::Listed*> listed;
    // Versions read newer than the listed ones, by place: what the record
    // there decodes from.
    std::unordered_map<size_t, std::string> read;
    std::vector<std::shared_ptr<const T>> at;
    std::vector<size_t> order;
    ItemIndex index;

    const std::string& name(size_t i) const { return listed[i]->name; }
    const std::string& version(size_t i) const {
      if (!read.empty()) {
        if (auto r = read.find(i); r != read.end()) return r->second;
      }
      return listed[i]->version;
    }
  };
  template <typename T>
  using listingOf = std::shared_ptr<const listing<T>>;
  // Every decodable document under prefix, highest id first, through the
  // last listing and the cache; the state-store calls run without mu.
  template <typename T>
  base::Result<std::vector<std::shared_ptr<const T>>> listCached(std::string_view prefix,
                                                                 cacheMap<T>& map, listingOf<T>& last,
                                                                 std::chrono::milliseconds maxAge = {});
  // The same as the listing itself.
  template <typename T>
  base::Result<listingOf<T>> relist(std::string_view prefix, cacheMap<T>& map, listingOf<T>& last,
                                    std::chrono::milliseconds maxAge);
  // The keys of next's records in its order, each unchanged record's carried
  // over from prev (from: the place in prev each record of next was taken
  // from, or SIZE_MAX).
  static void indexListing(listing<inbox::Item>& next, const listing<inbox::Item>* prev,
                           const std::vector<size_t>& from);
  // By a copy of the ids with their places: comparing through the pointers
  // would miss the processor's cache at nearly every step of a large sort.
  // Gives the places of the records present, highest id first (ties in
  // name order).
  template <typename T>
  static std::vector<size_t> newestFirst(const std::vector<std::shared_ptr<const T>>& at) {
    std::vector<std::pair<int64_t, size_t>> keys;
    keys.reserve(at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i]) keys.emplace_back(at[i]->ID, i);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
    return order;
  }
  // Copies of records listed highest id first.
  template <typename T>
  static std::vector<T> copies(const std::vector<std::shared_ptr<const T>>& found) {
    std::vector<T> out;
    out.reserve(found.size());
    for (const auto& p : found) out.push_back(*p);
    return out;
  }
  void cache(const std::string& name, std::string version, inbox::Item it);
  void cacheCase(const std::string& name, std::string version, inbox::Case c);
  void notifyCase(const inbox::Case& c, std::string_view by, base::Time at, std::string to,
                  std::string kind, std::string text);

  state::Store& st_;
  OrderedMutex recordMu_{kRecordLevel};
  OrderedMutex writeMu_{kWriteLevel};
  OrderedMutex mu_{kCacheLevel};
  cacheMap<inbox::Item> items_;  // guarded by mu_
  cacheMap<inbox::Case> cases_;  // guarded by mu_
  listingOf<inbox::Item> itemsListing_;  // guarded by mu_
  listingOf<inbox::Case> casesListing_;  // guarded by mu_
};

// The sequence document.
inline constexpr std::string_view kSeqDoc = "inbox/seq.json";
inline constexpr std::string_view kItemsPrefix = "inbox/items/";
inline constexpr int kTries = 20;
// How old a view of the state store the inbox page may list from: the
// ClickHouse backend's poll period, within which another engine's writes
// show anyway.
inline constexpr std::chrono::milliseconds kListingAge{2000};

}  // namespace orvanel::inbox
