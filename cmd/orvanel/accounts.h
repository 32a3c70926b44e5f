// The accounts commands, `users` and `roles`, and what they share: the
// audit line and the configuration-history commit of a change made at the
// host's shell.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/orvanel/cmd.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::auth {
class Audit;
}

namespace orvanel::cmd {

base::Status usersCmd(const Args& args);
base::Status rolesCmd(const Args& args);

// The configuration history's commit of one change; tests may replace it,
// and an empty one commits nothing.
using ConfigCommitter =
    std::function<base::Status(const std::string& data_dir, std::string_view event, std::string_view target)>;
ConfigCommitter& configCommitter();
// The committer by default: the data directory's history, at once.
base::Status commitToHistory(const std::string& data_dir, std::string_view event, std::string_view target);
// The body every committer shares: one change by actor, via "cli", to the
// history in data_dir over store.
base::Status commitChangeTo(const base::Context& ctx, std::shared_ptr<state::Store> store, const std::string& data_dir,
                            std::string_view actor, std::string_view event, std::string_view target);
// Commits at once with the actor "cli"; a failure only prints a warning.
void commitConfig(const std::string& data_dir, std::string_view event, std::string_view target);

// One audit line of a command-line change: actor and via "cli".
void auditCLI(auth::Audit* audit, std::string_view event, std::string_view target, const base::Status& result,
              std::map<std::string, json::Value> details = {}, std::string_view actor = "cli");

// "2006-01-02 15:04" in the host's time zone, or "never" for the zero time.
std::string localMinute(base::Time t);

}  // namespace orvanel::cmd
