// The feed and list routes under /api/intel/feeds: add, show, change,
// refresh and remove a feed, and page through or edit a hand-kept list. The
// manager does each operation; these handlers decide what follows it (a
// refresh, a build, or nothing) and keep the built-in detection in step once
// a background refresh has ended (afterIntelRefresh).
#pragma once

#include <optional>
#include <string>

#include "internal/intel/api/internal.h"
#include "internal/intel/lifecycle.h"

namespace orvanel::intel::api {

// The body of POST /api/intel/feeds.
struct createFeedRequest {
  intel::Feed Feed;
  std::optional<ListChange> List;  // the first items of a list feed
  bool Wait = false;               // wait for the first refresh
};
ORV_JSON(createFeedRequest, F("feed", &createFeedRequest::Feed), F("list", &createFeedRequest::List, kOmitEmpty),
         F("wait", &createFeedRequest::Wait, kOmitEmpty))

// A follow-up of a refresh that Start began: once it has ended (or after
// kFollowFor), the detection is brought in step. The request does not wait.
inline constexpr auto kFollowFor = std::chrono::seconds(2100);
void afterIntelRefresh(const Deps& d, std::string id, std::string by);

// A refresh waited for by the request ends within this.
inline constexpr auto kWaitLimit = std::chrono::seconds(600);

void handleCreateIntelFeed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleIntelFeed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleUpdateIntelFeed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteIntelFeed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleRefreshIntelFeed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleIntelList(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleEditIntelList(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::intel::api
