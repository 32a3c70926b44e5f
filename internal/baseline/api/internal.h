// The steps every handler of the routes shares.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/baseline/api/api.h"
#include "internal/server/reply.h"

namespace orvanel::baseline::api {

inline constexpr int64_t kBodyLimit = 1 << 20;

// The page reads the list every few seconds, and each reading of the model
// tables' size is a query of the parts table: figures this young are shown again.
inline constexpr absl::Duration kUsageFresh = absl::Seconds(10);
struct usageMemo {
  std::mutex mu;
  std::optional<Usage> last;  // guarded by mu
  absl::Time at;              // guarded by mu
};

// Whether the routes are served and, for a writer, the caller may write; on
// false the answer is written.
bool baselinesOn(const Deps& d, server::ResponseWriter& w, const server::Request& r, bool writer);
// The rule of the path when the caller may read it; else the answer is written.
std::optional<Rule> pathRule(const Deps& d, server::ResponseWriter& w, const server::Request& r);
// The path's rule when the caller may also change it; else the answer is
// written, with refusal as the 403's sentence.
std::optional<Rule> editableRule(const Deps& d, server::ResponseWriter& w, const server::Request& r,
                                 std::string_view refusal);
// The answer of the manager's and the searches' errors.
void baselineError(server::ResponseWriter& w, const base::Error& err);
// The client that rule reads and removals use. With confirm, the pick is
// confirmed as a search's is, and note gets the replica's out-of-step
// message ("" when it is in step).
std::optional<ch::Client> baselineClient(const Deps& d, const base::Context* confirm = nullptr,
                                         std::string* note = nullptr);
// Sets out's "messages" to the pick's note; nothing when it is "".
void setNote(json::Value& out, const std::string& note);
// The alert searches of the rules, by saved-search id; the store's error in err.
std::map<std::string, saved::Search> baselineSearches(const Deps& d, base::Status* err);
absl::Time nowOf(const Deps& d);
// The full view of one rule in {"rule": ...}, with the searches read afresh.
json::Value ruleAnswer(const Deps& d, const server::Request& r, const Rule& rule);

void handleBaselinePreview(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleBaselineSuggest(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleBaselineEntities(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleBaselineEntityAction(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::baseline::api
