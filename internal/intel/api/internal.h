// The pieces the intel routes share between their files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intel/api/api.h"
#include "internal/intel/progress.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"

namespace orvanel::intel::api {

inline constexpr int64_t kBodyLimit = int64_t{1} << 20;
inline constexpr int64_t kLargeBodyLimit = int64_t{64} << 20;
// A feed's progress is shown this long after its work ended.
inline constexpr auto kProgressShownFor = std::chrono::seconds(600);
// Background builds started by a change end within this.
inline constexpr auto kBackgroundBuildLimit = std::chrono::seconds(1200);

// Daily match counts per feed id, oldest first, today last.
using FeedCounts = std::map<std::string, std::vector<int64_t>>;

// The first step of every handler: false once the 404 of an engine without
// threat intelligence is written.
bool intelOn(const Deps& d, server::ResponseWriter& w);
// A failure of a manager operation: bad input 400, no such feed 404, a
// refresh running or a stale edit 409 (also when wrapped), and 502 for
// everything else, a source or ClickHouse that failed.
void intelError(server::ResponseWriter& w, const base::Error& err);
// The caller's index patterns, always a list: none match nothing.
std::vector<std::string> intelAccess(const server::Request& r);
bool canWriteIntel(const server::Request& r);
// The first value of the parameter as a decimal integer, else def.
int64_t queryInt(const server::Request& r, std::string_view key, int64_t def);
// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> splitList(std::string_view s);
// The acting account: the principal's user name.
std::string actor(const server::Request& r);
std::shared_ptr<logx::Logger> logger(const Deps& d);

// A success answer whose members are written in key order; nested records
// keep their own order.
void answer(server::ResponseWriter& w, int status, json::Value::Object members);
json::Value orNull(const std::optional<Progress>& p);
void audit(const Deps& d, const server::Request& r, std::string_view event, std::string_view target,
           const base::Error* err, server::Details details = {});
// A URL as the audit log keeps it: no user information, query or fragment,
// where a pasted key would sit.
std::string auditURL(std::string_view url);

// The feed's progress when it runs or ended within kProgressShownFor of now.
std::optional<Progress> shownProgress(std::optional<Progress> p, base::Time now);
// How one feed is shown: the public feed, then next_run, progress, matches,
// matched, preset_info and active.
json::Value feedView(const Deps& d, const FeedCounts& matches, const Feed& f, const Active& active);
// The match counts of the last days for the caller's indexes; a failure is
// logged with what (the warning's text) and gives none.
FeedCounts feedMatches(const Deps& d, const server::Request& r, int days, std::string_view what);

// Work that outlives the request, on the server's background context (run
// at once when the server gave no way).
void inBackground(const Deps& d, std::function<void(base::Context)> fn);
// The detection follows a change; safe to repeat.
void changed(const Deps& d, std::string_view by);
// A build in the background (kBackgroundBuildLimit), then changed.
void startIntelBuild(const Deps& d, std::string by);

// The 22 routes, in the order of the route table.
void registerIntelRoutes(server::Router& router, const std::shared_ptr<const Deps>& d);

}  // namespace orvanel::intel::api
