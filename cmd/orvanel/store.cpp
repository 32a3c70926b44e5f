// The store command: where the installed engine's state lives, and the move
// between the two backends.
#include <unistd.h>

#include <chrono>

#include "cmd/orvanel/serve.h"
#include "cmd/orvanel/serve_loops.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/envfile.h"
#include "internal/install/paths.h"
#include "internal/ch/client.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/storecmd.h"

namespace orvanel::cmd {
namespace {

constexpr std::string_view kStoreUsage = "store needs a subcommand: show, migrate <files|clickhouse>";
constexpr std::string_view kStoreMigrateUsage = "store migrate needs the backend to move to: files or clickhouse";
constexpr std::string_view kStoreRootHelp = "install root (a rehearsal writes the files and runs nothing)";
constexpr std::string_view kStoreForceHelp =
    "migrate: go ahead while the engine is running (writes it makes meanwhile are lost)";
constexpr std::string_view kStoreDryRunHelp = "migrate: say what would be copied and change nothing";

std::string EngineEnvOf(std::string_view root) { return install::Paths{std::string(root)}.EngineEnv(); }
std::string EngineDataOf(std::string_view root) { return install::Paths{std::string(root)}.EngineData(); }

// Advising root to run as root helps nobody: a missing file means there is no
// installation under this root.
base::Error unreadableEngineEnv(const std::string& env_path, std::string_view root, const base::Error& cause) {
  if (base::Is(cause, fsutil::kErrNotExist)) {
    return base::Error(fmt::format("cannot read {}: {} (no installation under {}: install one with orvanel install, "
                                   "or name its root with --root)",
                                   env_path, cause.message(), root.empty() ? "/" : root));
  }
  if (::geteuid() == 0) return base::Error(fmt::format("cannot read {}: {}", env_path, cause.message()));
  return base::Error(fmt::format("cannot read {}: {} (run as root)", env_path, cause.message()));
}

struct installedState {
  std::shared_ptr<state::Store> store;
  std::string backend;
};

// The installed host's state store, as its engine environment file names it.
// The installer's own opening (with sealed values of the file) replaces this
// once the installer is built in.
base::Result<installedState> OpenInstalledState(const base::Context& ctx, std::string_view root) {
  std::string env_path = EngineEnvOf(root);
  auto entries = install::ReadEnv(env_path);
  if (!entries) return base::Fail(unreadableEngineEnv(env_path, root, entries.error()));
  std::string backend, dsn;
  for (const auto& [name, value] : *entries) {
    if (name == "ORVANEL_STORE") backend = value;
    if (name == "ORVANEL_CH_DSN") dsn = value;
  }
  if (backend.empty()) backend = "files";
  if (backend == "files") {
    auto files = state::OpenFiles(EngineDataOf(root));
    if (!files) return std::unexpected(std::move(files).error());
    return installedState{std::shared_ptr<state::Store>(std::move(*files)), backend};
  }
  if (backend == "clickhouse") {
    auto client = ch::Client::Open(dsn.empty() ? "http://localhost:8123" : dsn, "");
    if (!client) return std::unexpected(std::move(client).error());
    auto st = state::OpenClickHouse(ctx.WithTimeout(std::chrono::seconds(30)), *client, state::kMetaDatabase,
                                    std::chrono::milliseconds(0));
    if (!st) return std::unexpected(std::move(st).error());
    return installedState{std::shared_ptr<state::Store>(std::move(*st)), backend};
  }
  return base::Failf("{}={} in {}: the backends are files and clickhouse", "ORVANEL_STORE", base::Quote(backend),
                     env_path);
}

}  // namespace

base::Status storeCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("{}", kStoreUsage));
  const std::string& sub = args[0];
  FlagSet fs("store " + sub);
  auto* root = fs.String("root", "/", std::string(kStoreRootHelp));
  auto* force = fs.Bool("force", false, std::string(kStoreForceHelp));
  auto* dry_run = fs.Bool("dry-run", false, std::string(kStoreDryRunHelp));
  auto rest = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!rest) return std::unexpected(std::move(rest).error());
  auto steps = stepLog();
  interruptContext sig;
  (void)force;
  (void)dry_run;

  if (sub == "show") {
    auto opened = OpenInstalledState(sig.ctx(), *root);
    if (!opened) return std::unexpected(std::move(opened).error());
    struct closer {
      state::Store& s;
      ~closer() { (void)s.Close(); }
    } close_on_exit{*opened->store};
    auto text = state::ShowReport(*opened->store, opened->backend, EngineDataOf(*root));
    if (!text) return std::unexpected(std::move(text).error());
    std::string out = *text;
    if (out.ends_with('\n')) out.pop_back();
    printLine(out);
    return {};
  }
  if (sub == "migrate") {
    if (rest->size() != 1) return base::Fail(usageErr("{}", kStoreMigrateUsage));
    // The move itself (engine environment file, running-engine check, install
    // log, audit) is the installer's StoreMigrate, over state::CopyAndVerify.
    return base::Failf("store migrate needs the installer, which is not built into this executable yet (orvanel {})",
                       kVersion);
  }
  return base::Fail(usageErr("unknown store subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
