// The destinations area's ties to the rest of the engine: the checks the
// saved-search, detection and inbox-settings handlers run on destinations,
// the inbox store's change hook that follows items up, the notices' chat
// post, and the minute loop that reconciles followed items with the inbox.
//
//   destinations::api::Deps deps{.Store = store, .Inbox = inbox, .Background = bg};
//   auto hooks = destinations::api::NewHooks(std::move(deps));  // makes the sender
//   inbox->Changed = [h = hooks](auto& it, auto& acts) { h->itemChanged(it, acts); };
//   loops.Start("destinations", [h = hooks](auto& ctx) { h->RunDestinations(ctx); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/destinations/deliver.h"
#include "internal/destinations/destinations.h"

namespace orvanel::saved {
struct Search;
class Store;
}  // namespace orvanel::saved
namespace orvanel::server {
class Auditor;
class Router;
}  // namespace orvanel::server
namespace orvanel::inbox {
class Store;
struct Item;
struct Activity;
struct Notice;
struct Settings;
}  // namespace orvanel::inbox
namespace orvanel::logx {
class Logger;
}

namespace orvanel::destinations::api {

// Where the inbox settings send their notices: the chat destination's id and
// the notice kinds that go there.
struct NoticeRoute {
  std::string Destination;
  std::vector<std::string> Kinds;
};

// The inbox settings' notice destination, as the destination routes read
// and clear it; the inbox area implements it over its settings.
class InboxNotices {
 public:
  virtual ~InboxNotices() = default;
  virtual base::Result<NoticeRoute> Route() = 0;
  // Clears the destination and its kinds, written by who.
  virtual base::Status ClearRoute(std::string_view who) = 0;
};

// The saved searches as the destination routes read and change them; the
// saved-search area implements it over its store (SavedStore below).
class SavedSearches {
 public:
  virtual ~SavedSearches() = default;
  // By title, then id.
  virtual base::Result<std::vector<saved::Search>> List() = 0;
  virtual base::Result<saved::Search> Get(std::string_view id) = 0;
  // Refused as stale when the stored search's updated_at is not since.
  virtual base::Result<saved::Search> Update(const saved::Search& s, base::Time since) = 0;
};
// The saved-search store as SavedSearches.
std::shared_ptr<SavedSearches> SavedStore(std::shared_ptr<saved::Store> store);

struct Deps {
  // Absent: no data directory; the checks refuse destination actions.
  std::shared_ptr<destinations::Store> Store;
  std::shared_ptr<inbox::Store> Inbox;
  // Whether this node holds the leader lease; empty: always.
  std::function<bool()> Leader;
  // The engine's public address; empty until single sign-on gives one.
  std::function<std::string()> PublicURL;
  std::shared_ptr<logx::Logger> Logger;
  // Runs work on the server's background context (goBackground).
  std::function<void(std::function<void(base::Context)>)> Background;
  // Made by NewHooks when a store is set and none is given.
  std::shared_ptr<destinations::Sender> Sender;
  // The loop's period; zero: a minute.
  std::chrono::nanoseconds Tick{0};

  // The routes'.
  std::shared_ptr<const server::Auditor> Audit;
  // The saved searches that send to destinations; absent: none.
  std::shared_ptr<SavedSearches> Saved;
  // The inbox settings' notices; absent: none.
  std::shared_ptr<InboxNotices> Notices;
};

class Hooks {
 public:
  explicit Hooks(Deps d);

  // The alert's first chat or paging action that names no destination, or
  // one of another type, as a saved-search ValidationError.
  base::Status checkActions(const saved::Search& s) const;
  // The inbox store's Changed hook: the follow-up runs in the background.
  void itemChanged(const inbox::Item& it, const std::vector<inbox::Activity>& activities);
  // Posts an inbox notice to the settings' chat destination in the background.
  void noticeToDestination(const inbox::Notice& n, const NoticeRoute& route);
  // The notices' destination as the inbox settings name it, as an inbox
  // ValidationError when it cannot take notices.
  base::Status checkNoticeDestination(std::string_view id) const;
  // Reconciles followed items with the inbox every minute on the leader.
  void RunDestinations(const base::Context& ctx);

  destinations::Sender* sender() const { return d_.Sender.get(); }
  const Deps& deps() const { return d_; }

 private:
  Deps d_;
};

std::shared_ptr<Hooks> NewHooks(Deps d);

// The inbox's notice hooks over the hooks while they live (weak: the hooks
// hold the inbox store, whose notice hook holds these): the check of the
// settings' destination, and a notice posted to it.
std::function<base::Status(std::string_view id)> noticeDestinationCheck(std::weak_ptr<Hooks> hooks);
std::function<void(const inbox::Notice&, const inbox::Settings&)> noticeSender(std::weak_ptr<Hooks> hooks);

// GET and POST /api/destinations, POST .../preview and .../test, GET, PUT and
// DELETE /api/destinations/{id}, GET /api/destinations/{id}/deliveries.
void Register(server::Router& router, std::shared_ptr<Hooks> hooks);

}  // namespace orvanel::destinations::api
