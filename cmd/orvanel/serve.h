// The engine's command and the store set every configuration command opens:
// the state backend chosen for the installation, the domain stores over it,
// and the `serve` and `store` commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "internal/base/error.h"
#include "internal/baseline/manager.h"
#include "internal/extract/store.h"

namespace orvanel::apps {
class Manager;
}
namespace orvanel::sso {
class Store;
}
namespace orvanel::deploy {
class Registry;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::macro {
class Store;
}
namespace orvanel::dashboard {
class Store;
}
namespace orvanel::ingest {
class Store;
}
namespace orvanel::lookup {
class Store;
}
namespace orvanel::destinations {
struct Store;
}
namespace orvanel::inbox {
class Store;
}
namespace orvanel::summary {
class Manager;
}
namespace orvanel::notify {
class MailStore;
}
namespace orvanel::saved {
class Store;
}
namespace orvanel::detections {
class Store;
}

namespace orvanel::cmd {

// Set by serve from its own flag before the stores open; empty otherwise.
std::string& backendOverride();
// The override, else ORVANEL_STORE, else "files"; neither trimmed nor lowered.
std::string backendName();
// The state store of a data directory on the chosen backend.
base::Result<std::shared_ptr<state::Store>> openState(const std::string& dir);

// Every domain store of a data directory. The areas not built into this
// executable yet add theirs here (inputs, history, sso,
// retention, apps, egress), in that order, and open them
// in openStores.
struct stores {
  std::shared_ptr<state::Store> state;
  std::shared_ptr<auth::Store> auth;
  std::shared_ptr<ingest::Store> ingest;
  std::shared_ptr<dashboard::Store> dashboards;
  std::shared_ptr<macro::Store> macros;
  std::shared_ptr<lookup::Store> lookups;  // no key: serve sets it
  std::shared_ptr<extract::Store> extractions;
  // Database, logger and saved-search store set by whoever runs it.
  std::shared_ptr<baseline::Manager> baselines;
  std::shared_ptr<destinations::Store> destinations;
  std::shared_ptr<inbox::Store> inbox;
  // Over the state store; serve names its database and logger.
  std::shared_ptr<summary::Manager> summaries;
  std::shared_ptr<notify::MailStore> mail;
  std::shared_ptr<saved::Store> saved;
  // The sign-in settings, with the trusted proxies the server believes.
  std::shared_ptr<sso::Store> sso;
  // The one agent registry of the process, sealing the agents CA's key.
  std::shared_ptr<deploy::Registry> deploy;
  // Over the state store and the saved-search store, on the system clock;
  // declared after both, so it goes first.
  std::shared_ptr<detections::Store> detections;
  // The app manager over the stores above; declared last, so it goes first.
  std::shared_ptr<apps::Manager> apps;
};
base::Result<stores> openStores(const std::string& dir);
// The connector inputs whose connector is one of the app's ("app/name").
std::vector<std::string> connectorInputsOf(ingest::Store& in, std::string_view app);
// The ingest store (inputs and sourcetypes) of a data directory, sealing
// with the master key; it keeps its state store alive.
base::Result<std::shared_ptr<ingest::Store>> openStore(const std::string& dir);
// The accounts store alone; its error unchanged.
base::Result<std::shared_ptr<auth::Store>> openAuth(const std::string& dir);
// Before a command that only reads: on the files backend the data directory
// must be there (opening it would make one where the command is run), and
// where its name is relative (the default ./data) standard error names the
// one read, as "orvanel: <what> of the data directory <absolute path>".
base::Status readsDataDir(const std::string& dir, std::string_view what);

// Whether a listen address is on the loopback.
bool isLoopback(std::string_view addr);
// ORVANEL_REQUEST_BUDGET as the server takes it: 0 default, -1 none.
int requestBudget(std::string_view text);
std::chrono::nanoseconds envDuration(std::string_view name, std::chrono::nanoseconds def);
int64_t envInt64(std::string_view name, int64_t def);

base::Status serveCmd(const Args& args);
base::Status storeCmd(const Args& args);
base::Status destinationsCmd(const Args& args);
base::Status summariesCmd(const Args& args);

}  // namespace orvanel::cmd
