// The start of every process: the verbose switch, the largest search text, the
// engine environment file, the master key, outbound control, then the command.
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/egress_install.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostenv/envfile.h"
#include "internal/limits/limits.h"
#include "internal/logx/logx.h"
#include "internal/release/manifest.h"
#include "internal/secrets/secrets.h"
#include "internal/spl/parse.h"

namespace orvanel::cmd {
namespace {

constexpr std::string_view kEngineEnv = "/etc/orvanel/engine.env";
constexpr std::string_view kMasterKey = "/etc/orvanel/master.key";

void Stderr(std::string_view s) { writeAll(2, s); }

// The largest search text from the search limits of the environment; a
// malformed limit leaves the parser's default, silently.
void SetLargestSearchText() {
  auto [lim, err] = limits::FromEnv(limits::ProcessEnv);
  if (err) return;
  spl::SetMaxQueryBytes(lim.MaxQueryBytes > 0 ? lim.MaxQueryBytes : 65536);
}

// The master key and the sealed ClickHouse credentials of the environment.
void LoadMasterKey() { loadMasterKey({std::string(kMasterKey)}); }

// The process-wide outbound manager, made before the command runs; it reads
// its settings lazily.
void InstallEgress() { installEgress(); }

void PrintStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
}

int Dispatch(const Args& args) {
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  if (word == "version") {
    printLine(release::Version());
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    Stderr(usageText());
    return 0;
  }
  for (const auto& c : commands()) {
    if (c.word != word) continue;
    if (!c.run) {
      return ExitFor(base::Fail(fmt::format(
          "the {} command is not built into this executable yet (orvanel {})", word, release::Version())));
    }
    return ExitFor(c.run(rest));
  }
  // The mistake first, where it is seen, then the usage, then the usual last line.
  auto err = usageErr("unknown command {}", base::Quote(word));
  Stderr("error: " + err.message() + "\n\n" + usageText());
  return ExitFor(base::Fail(std::move(err)));
}

}  // namespace

void loadMasterKey(const std::vector<std::string>& paths) {
  auto found = secrets::Find(paths);
  if (!found) {
    Stderr(fmt::format("warning: master key: {}\n", found.error().message()));
    // The serve command and every refusal to seal say this, not "not found".
    process().master_key = secrets::Key::Refused(found.error().message());
    return;
  }
  process().master_key = found->key;
  process().master_key_path = found->path;
  std::vector<std::string> names = {"ORVANEL_CH_DSN", "ORVANEL_CH_PASSWORD", "ORVANEL_CH_SEARCH_PASSWORD"};
  if (auto st = found->key.RevealEnv(secrets::kLabelClickHousePassword, names); !st) {
    Stderr(fmt::format("warning: {}\n", st.error().message()));
  }
}

int ExitFor(const base::Status& result) {
  if (result) return 0;
  const base::Error& err = result.error();
  if (err.Is(kErrHelp)) return 0;
  if (const auto* st = err.As<ExitStatusDetail>()) return st->status;
  Stderr("error: " + err.message() + "\n");
  return err.Is(kErrUsage) ? 2 : 1;
}

void applyEngineEnv(const std::string& path, const std::function<void(std::string_view)>& warn) {
  auto entries = hostenv::ReadEnv(path);
  if (!entries) {
    if (entries.error().Is(fsutil::kErrNotExist)) return;
    warn(fmt::format("warning: {}; running with default settings\n", entries.error().message()));
    return;
  }
  std::vector<std::string> ignored;
  for (const auto& [name, value] : *entries) {
    if (!processEnvName(name)) {
      ignored.push_back(name);
      continue;
    }
    const char* own = std::getenv(name.c_str());
    if (own && *own) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (ignored.empty() || !verbose()) return;
  std::sort(ignored.begin(), ignored.end());
  ignored.erase(std::unique(ignored.begin(), ignored.end()), ignored.end());
  std::string names;
  for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
  warn(fmt::format(
      "note: engine.env sets {}, which commands do not take from the file (they take ORVANEL_*, TZ, "
      "HTTP_PROXY, HTTPS_PROXY, NO_PROXY in either case, SSL_CERT_FILE, SSL_CERT_DIR, GLIBC_TUNABLES, "
      "MALLOC_ARENA_MAX and MALLOC_TRIM_THRESHOLD_)\n",
      names));
}

int Main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--verbose") {
      process().verbose = true;
      logx::Verbose = true;
      continue;
    }
    args.emplace_back(a);
  }
  if (args.empty()) {
    Stderr(usageText());
    return 2;
  }
  SetLargestSearchText();
  try {
    applyEngineEnv(std::string(kEngineEnv), Stderr);
    LoadMasterKey();
    InstallEgress();
    return Dispatch(args);
  } catch (const std::exception& e) {
    Stderr(fmt::format("error: internal error: {} (run with --verbose for the stack)\n", e.what()));
  } catch (...) {
    Stderr("error: internal error: unknown exception (run with --verbose for the stack)\n");
  }
  if (verbose()) PrintStack();
  return 1;
}

}  // namespace orvanel::cmd
