// The in-memory record of work under way on a feed (a refresh, a removal) or
// on a tracked build ("_build"). It is what the feed page follows, and its
// "running" state is the one guard against two refreshes of a feed at once.
//
//   ORV_CHECK(m.begin(id, "admin", "fetching"));   // ErrRefreshing if running
//   m.setProgress(id, [](Progress& p) { p.Phase = "writing"; });
//   m.setProgress(id, m.end(err));
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// Work on the feed is already running; nothing of the new work was done.
inline constexpr base::Kind ErrRefreshing{"feed_refreshing", "the feed is being refreshed; wait for it to finish",
                                          base::Category::kConflict};

inline constexpr std::string_view kBuildKey = "_build";

struct Progress {
  std::string Feed;
  std::string State;  // running, done, failed
  std::string Phase;  // fetching, removing, reading, writing, building; empty once done
  int64_t Read = 0;
  int64_t Count = 0;
  std::string Error;
  base::Time Started = base::kZeroTime;
  std::optional<base::Time> Finished;
  std::string By;
  bool operator==(const Progress&) const = default;
};
ORV_JSON(Progress, F("feed", &Progress::Feed), F("state", &Progress::State), F("phase", &Progress::Phase),
         F("read", &Progress::Read), F("count", &Progress::Count), F("error", &Progress::Error, kOmitEmpty),
         F("started", &Progress::Started), F("finished", &Progress::Finished, kOmitEmpty),
         F("by", &Progress::By, kOmitEmpty))

}  // namespace orvanel::intel
