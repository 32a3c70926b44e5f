// The command package: the entry point, the command switch and the helpers
// every command shares. Commands are functions over the arguments that follow
// their word; their error decides the exit status (0, 1, 2 for a usage
// mistake, or a command's own status).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvanel/flags.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/limits/limits.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/secrets/secrets.h"

namespace orvanel::cmd {

// A command called wrongly (missing or unknown subcommand, wrong arguments):
// exit status 2.
inline constexpr base::Kind kErrUsage{"usage", "usage error", base::Category::kValidation};

// Ends the process with a status and prints nothing more.
struct ExitStatusDetail : base::Detail {
  explicit ExitStatusDetail(int s) : status(s) {}
  int status;
};
base::Error exitStatus(int status);

template <typename... Args>
base::Error usageErr(fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(kErrUsage, fmt::format(f, std::forward<Args>(args)...));
}

using Args = std::vector<std::string>;
using CommandFunc = std::function<base::Status(const Args&)>;

// Process-wide values, written once during start.
struct Process {
  bool verbose = false;
  secrets::Key master_key;      // none when no key file was found
  std::string master_key_path;  // where it came from
};
Process& process();
inline bool verbose() { return process().verbose; }
inline const secrets::Key& masterKey() { return process().master_key; }
// The master key found first among $CREDENTIALS_DIRECTORY/master.key,
// $ORVANEL_MASTER_KEY and paths into process(), with a warning on standard
// error for one refused; then the sealed ClickHouse credentials opened.
void loadMasterKey(const std::vector<std::string>& paths);
// The serve command's line on the master key: loaded (from where), refused
// (why), or none found (where to put one).
void logMasterKey(const logx::Logger& log);

// Splits flags (anywhere) from positional arguments; flags go to fs.
base::Result<Args> parseMixed(FlagSet& fs, const Args& args);
// The name command-line changes are recorded under.
std::string actor();
std::string defaultDataDir();
std::string defaultDSN();
std::string envOr(std::string_view name, std::string_view def);
// A usage error unless db is a plain identifier, as it goes into backquoted
// SQL names.
base::Status plainDatabase(std::string_view db);
// The search limits of the environment (ORVANEL_SEARCH_*) with the built-in
// defaults filled in.
base::Result<limits::Limits> searchLimits();
// The client searches run as: the account of ORVANEL_CH_SEARCH_USER when set
// (*own true), else main itself.
ch::Client searchClient(const ch::Client& main, bool* own);
// The account the dictionaries' local sources sign in as: the search
// account when it is one of its own (ORVANEL_CH_SEARCH_USER), else none;
// never main's, whose password would sit in every dictionary's statement.
std::optional<ch::Client> dictionaryReader(const ch::Client& main);
// Writes all of text to a descriptor (1, 2), retrying short writes.
void writeAll(int fd, std::string_view text);
// Writes text and a newline on standard output.
void printLine(std::string_view text);
// v as JSON indented by two spaces with HTML escapes.
template <typename T>
base::Result<std::string> indentedJSON(const T& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  return json::Marshal(v, opts);
}

// Writes v as indentedJSON and a newline; nothing when it cannot be encoded.
template <typename T>
base::Status printJSONValue(const T& v) {
  auto text = indentedJSON(v);
  if (!text) return std::unexpected(std::move(text).error());
  printLine(*text);
  return {};
}

// The phase log of long operations: "==> step" lines on its terminal output
// and a closing "== done in ..." or "== failed ..." line.
class PhaseLog {
 public:
  using Output = std::function<void(std::string_view)>;
  explicit PhaseLog(Output out);
  void Step(std::string_view name);
  void Finish(const base::Status& result);

 private:
  Output out_;
  std::string phase_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point phase_start_;
};
// A phase log on standard error when verbose, else discarded.
std::unique_ptr<PhaseLog> stepLog();

// One row of the command table.
struct Command {
  std::string_view word;
  // Usage lines: "  orvanel <word> ..." padded to the description column.
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  CommandFunc run;  // empty: the subsystem is not built into this executable
};
const std::vector<Command>& commands();
// The usage text, ending with a newline.
std::string usageText();

// The whole process: start steps, command switch and exit status.
int Main(int argc, char** argv);
// The exit status a command's result gives, printing "error: ..." as needed.
int ExitFor(const base::Status& result);

// Whether commands take a name from the engine environment file.
bool processEnvName(std::string_view name);
// Steps 5 and 6 of the start: copy the accepted names of the file where the
// process's own value is empty; warnings go to warn.
void applyEngineEnv(const std::string& path, const std::function<void(std::string_view)>& warn);

}  // namespace orvanel::cmd
