// The saved-search store: every saved search of an installation in one state
// document, "searches.json", with webhook URLs sealed under the master key.
// Every change is a read-modify-write against the version read, so two
// engines (or an engine and a command) on one data directory lose nothing;
// a second editor of one search gets ErrSearchChanged.
//
//   auto store = saved::OpenStore(state, key);          // seals, seeds
//   auto s = (*store)->Create(search);                  // id from the title
//   auto u = (*store)->Update(edit, loaded.UpdatedAt);  // ErrSearchChanged when stale
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/saved/model.h"
#include "internal/secrets/secrets.h"
#include "internal/state/store.h"

namespace orvanel::saved {

inline constexpr base::Kind ErrNoSuchSearch{"no_such_search", "no such saved search", base::Category::kNotFound};
inline constexpr base::Kind ErrSearchExists{"exists", "a saved search with that id exists",
                                            base::Category::kConflict};
inline constexpr base::Kind ErrSearchChanged{
    "conflict", "the saved search changed since it was loaded; reload and try again", base::Category::kConflict};

inline constexpr std::string_view kSearchesDoc = "searches.json";
inline constexpr std::string_view kSeededDoc = "searches-seeded.json";
inline constexpr std::string_view kWebhookLabel = "alert.webhook_url";

class Store {
 public:
  Store(state::Store* st, secrets::Key key);

  // The clock; replace before the store is shared.
  std::function<base::Time()> Now;

  state::Store* State() const { return st_; }

  // Sorted by title, then id; never absent.
  base::Result<std::vector<Search>> List();
  base::Result<Search> Get(std::string_view id);
  base::Result<Search> Create(Search s);
  // loaded: the updated_at the editor read; kZeroTime skips the check.
  base::Result<Search> Update(Search s, base::Time loaded);
  base::Status Delete(std::string_view id);
  // The whole set (a restored history version); the ids of searches that
  // lost webhook actions for want of a URL, in list order.
  base::Result<std::vector<std::string>> Replace(std::vector<Search> given, std::string_view by);
  // Adds missing built-ins; gives the ids added.
  base::Result<std::vector<std::string>> Seed(bool force);
  // The built-ins that opening the store added, for the caller to commit.
  const std::vector<std::string>& SeededAtOpen() const { return seeded_at_open_; }

 private:
  friend base::Result<std::unique_ptr<Store>> OpenStore(state::Store* st, secrets::Key key);
  struct Loaded {
    std::vector<Search> searches;
    bool clear = false;  // some webhook URL is stored unsealed
  };
  using Change = std::function<base::Status(std::vector<Search>&)>;

  base::Result<Loaded> decode(const std::optional<std::string>& data) const;
  base::Result<Loaded> read();
  base::Result<std::string> encode(const std::vector<Search>& searches) const;
  // change on the fresh document, written against the version read; an
  // error of kErrUnchanged writes nothing.
  base::Status modify(const Change& change);
  // Without a master key, no webhook URL that is not stored already.
  base::Status noNewClearURL(const Search& s, const Search* stored) const;
  base::Time stamp() const;

  state::Store* st_;
  secrets::Key key_;
  std::mutex mu_;
  std::vector<std::string> seeded_at_open_;
};

// Reads the store, seals URLs found in the clear (with a key) and seeds.
base::Result<std::unique_ptr<Store>> OpenStore(state::Store* st, secrets::Key key);
// The searches exactly as stored (sealed URLs stay sealed, nothing seeded).
base::Result<std::vector<Search>> ReadSearches(state::Store& st);
// Webhook actions of edited whose URL came back empty take the stored
// search's URL at the same position.
void keepURLs(Search& edited, const Search& stored);
// An id from a title: lower-case ASCII letters and digits, runs of anything
// else as one "-", at most 63 characters; "search" when nothing is left.
std::string Slug(std::string_view text);

}  // namespace orvanel::saved
