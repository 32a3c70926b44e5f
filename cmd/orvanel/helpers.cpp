/*
 * Holds what the commands share: output to file descriptors, splitting of flags from plain
 * arguments, defaults from the environment, phase timing and the choice of ClickHouse account.
 * Settings are read through one lookup that treats an empty variable as unset. Text for the
 * terminal ends in one write loop, whether it is a result on standard output or a phase line on
 * standard error.
 */
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cmd/orvanel/cmd.h"
#include "internal/base/text.h"
#include "internal/limits/limits.h"

namespace orvanel::cmd {
namespace {

// Copies the name because getenv needs a terminated string, which a string_view does not promise.
// Unset and empty both come back as "".
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

// write may take only part of the text, so the loop drops what was accepted and sends the rest. An
// interrupted call is retried; another error ends the loop with no report to the caller.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The number is attached as a detail as well as put in the message, so code can read it without
// parsing text.
base::Error exitStatus(int status) {
  base::Error err(fmt::format("exit status {}", status));
  err.Attach(std::make_shared<ExitStatusDetail>(status));
  return err;
}

// One instance for the whole process, built on the first call; callers get a reference and change
// shared state.
Process& process() {
  static Process p;
  return p;
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAll(1, line);
}

// Sorts words into flags and positionals, then parses only the flags, so both may come in any
// order. With geoip load's flags, "--check f.csv --name n" leaves f.csv as the one positional:
// check is boolean and takes no word, name takes n.
base::Result<Args> parseMixed(FlagSet& fs, const Args& args) {
  Args flags;
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A negative number is a value ("backup keep -5" answers with the range),
    // never a flag: no flag's name starts with a digit.
    const bool negative = a.size() > 1 && a[0] == '-' &&
                          (std::isdigit(static_cast<unsigned char>(a[1])) ||
                           (a[1] == '.' && a.size() > 2 && std::isdigit(static_cast<unsigned char>(a[2]))));
    // A lone "-" is too short to be a flag, and "-5" or "-.5" counts as a number; all three become
    // positionals.
    if (a.size() > 1 && a[0] == '-' && !negative) {
      flags.push_back(a);
      std::string_view name = a;
      while (!name.empty() && name[0] == '-') name.remove_prefix(1);
      // "--db=x" already carries its value, so the next word must not be taken.
      if (name.find('=') != std::string_view::npos) continue;
      const Flag* f = fs.Lookup(name);
      if (f && f->value->IsBool()) continue;
      // A value flag (or an unknown name) takes the next word whatever it
      // looks like: "-earliest -7d" is a value, not a flag.
      if (i + 1 < args.size()) flags.push_back(args[++i]);
      continue;
    }
    positional.push_back(a);
  }
  if (auto st = fs.Parse(flags); !st) return std::unexpected(std::move(st).error());
  return positional;
}

std::string actor() {
  // The variable counts only for an effective uid of 0; for other users it is passed over.
  if (std::string a = Getenv("ORVANEL_ACTOR"); !a.empty() && ::geteuid() == 0) return a;
  if (std::string s = Getenv("SUDO_USER"); !s.empty()) return s;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. The
  // name points into buf and is copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_name) {
    return out->pw_name;
  }
  return "cli";
}

std::string envOr(std::string_view name, std::string_view def) {
  std::string v = Getenv(name);
  return v.empty() ? std::string(def) : v;
}

std::string defaultDataDir() { return envOr("ORVANEL_DATA", "data"); }

std::string defaultDSN() { return envOr("ORVANEL_CH_DSN", "http://localhost:8123"); }

// The steady clock keeps elapsed times right when the wall clock is changed.
PhaseLog::PhaseLog(Output out) : out_(std::move(out)), start_(std::chrono::steady_clock::now()) {}

void PhaseLog::Step(std::string_view name) {
  phase_ = std::string(name);
  phase_start_ = std::chrono::steady_clock::now();
  if (out_) out_("==> " + phase_ + "\n");
}

void PhaseLog::Finish(const base::Status& result) {
  auto took = [](std::chrono::steady_clock::time_point from) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    return base::FormatDuration(d);
  };
  // A null output makes the whole log silent, which is how stepLog serves a quiet run without its
  // callers having to ask.
  if (!out_) return;
  if (result) {
    out_("== done in " + took(start_) + "\n");
  } else if (!phase_.empty()) {
    out_(fmt::format("== failed in {} after {}: {}\n", phase_, took(start_), result.error().message()));
  } else {
    out_(fmt::format("== failed after {}: {}\n", took(start_), result.error().message()));
  }
}

std::unique_ptr<PhaseLog> stepLog() {
  // Phase lines go to standard error, which keeps standard output for the command's result.
  if (verbose()) return std::make_unique<PhaseLog>([](std::string_view s) { writeAll(2, s); });
  return std::make_unique<PhaseLog>(nullptr);
}

base::Status plainDatabase(std::string_view db) {
  if (ch::PlainIdentifier(db)) return base::kOk;
  return base::Fail(usageErr("--db {} is not a plain identifier (letters, digits and _)", base::Quote(db)));
}

base::Result<limits::Limits> searchLimits() {
  auto [l, err] = limits::FromEnv(limits::ProcessEnv);
  if (err) return base::Fail(*err);
  // Defaults are applied after the environment is read, and a bad setting fails before that.
  return l.WithDefaults(limits::Defaults());
}

// Sets *own to tell the caller whether a search account is configured; without one the main client
// is returned. A missing password is sent as an empty one.
ch::Client searchClient(const ch::Client& main, bool* own) {
  std::string user = envOr("ORVANEL_CH_SEARCH_USER", "");
  *own = !user.empty();
  if (user.empty()) return main;
  const char* pw = std::getenv("ORVANEL_CH_SEARCH_PASSWORD");
  return main.As(user, pw ? pw : "");
}

// Gives a client only when the search account really differs. Naming the main account again, with
// the same password, yields nullopt just as naming none does.
std::optional<ch::Client> dictionaryReader(const ch::Client& main) {
  bool own = false;
  ch::Client search = searchClient(main, &own);
  if (!own || search.Credentials() == main.Credentials()) return std::nullopt;
  return search;
}

}  // namespace orvanel::cmd
