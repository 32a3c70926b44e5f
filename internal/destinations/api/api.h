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
}
namespace orvanel::inbox {
class Store;
struct Item;
struct Activity;
struct Notice;
}  // namespace orvanel::inbox
namespace orvanel::logx {
class Logger;
}

namespace orvanel::destinations::api {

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
};

// Where the inbox settings send their notices: the chat destination's id and
// the notice kinds that go there.
struct NoticeRoute {
  std::string Destination;
  std::vector<std::string> Kinds;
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

}  // namespace orvanel::destinations::api
