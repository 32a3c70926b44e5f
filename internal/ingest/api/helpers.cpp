// The input form's helpers: a trial of sample lines through Vector, the
// files a glob matches on this host, and this host's service units.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ingest/api/internal.h"
#include "internal/ingest/trial.h"
#include "internal/ingest/trialslot.h"
#include "internal/proc/proc.h"

namespace orvanel::ingest::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeOrdered;

namespace {

// Answers the input form's three questions: what Vector makes of sample lines, which paths a glob
// reaches, and which service units exist. A trial checks the request first and takes the shared
// trial slot last. A glob is checked for syntax, then expanded one path segment at a time under a
// cap on directory entries. Units come from a replaceable lister function, whose failure still
// gives a normal reply.
constexpr size_t kTrialLines = 50;
constexpr size_t kTrialLineBytes = 16384;
constexpr size_t kGlobListed = 50;
// The most directory entries one glob may read: a pattern such as /*/*/*/*
// would otherwise walk the whole file system.
constexpr size_t kGlobEntries = 100000;

struct tryRequest {
  ingest::Input Input;
  std::string Sourcetype;
  std::vector<std::string> Lines;
  std::string Host;
};
ORV_JSON(tryRequest, F("input", &tryRequest::Input), F("sourcetype", &tryRequest::Sourcetype),
         F("lines", &tryRequest::Lines), F("host", &tryRequest::Host))

}  // namespace

void handleTryInput(Area& a, ResponseWriter& w, Request& r) {
  if (!inputsWritable(a, w)) return;
  tryRequest body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  ingest::Input in = body.Input;
  // An unsaved form may have no ID yet, and its token is not a real one, so both get placeholders
  // before Validate sees the input.
  if (in.ID.empty()) in.ID = "new";
  if (in.Type == "hec") in.Token = "trial";
  if (auto st = in.Validate(); !st) return writeError(w, 400, st.error().message(), "invalid");
  std::vector<std::string> lines;
  for (auto& l : body.Lines) {
    // Blank lines are dropped before the count is checked: 55 lines of which 10 are blank pass as
    // 45. Carriage returns at the end go too, so they do not count towards the line's size.
    if (base::TrimSpace(l).empty()) continue;
    while (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
  }
  if (lines.empty() || lines.size() > kTrialLines) {
    return writeError(w, 400, fmt::format("send 1 to {} lines", kTrialLines), "invalid");
  }
  for (const auto& l : lines) {
    if (l.size() > kTrialLineBytes) return writeError(w, 400, "a line is longer than 16 KiB", "invalid");
  }
  std::optional<ingest::Sourcetype> st;
  // A sourcetype named in the request wins over the input's own. With neither, the trial runs
  // without one.
  std::string name = body.Sourcetype.empty() ? in.Sourcetype : body.Sourcetype;
  if (!name.empty()) {
    auto found = a.deps().Store->Sourcetype(name);
    if (!found) return writeError(w, 400, found.error().message(), "invalid");
    st = std::move(*found);
  }
  auto runner = a.deps().Vector->runner();
  if (!runner) {
    return writeError(w, 503, "Vector is not available to try samples: " + runner.error().message(), "unavailable");
  }
  // Taken after all checks, so a bad request never holds the slot. The handle lives to the end of
  // the function and so covers the whole trial.
  auto held = a.deps().Trials ? a.deps().Trials->TryTake() : std::nullopt;
  if (!held) {
    w.Header().Set("Retry-After", "2");
    return writeError(w, 429, "another trial is running; try again in a moment", "busy");
  }
  auto events = ingest::Trial(r.ctx.WithTimeout(std::chrono::seconds(30)), *runner, in, st, lines, body.Host);
  if (!events) return writeError(w, 422, events.error().message(), "vector");
  json::Value v = json::Value::NewObject();
  v.Set("events", json::ToValue(*events));
  writeOrdered(w, 200, v);
}

// ---- glob ----

namespace {

// The backslash counts as well: a segment with an escape must go through fnmatch, since its text
// is not the literal file name.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The pattern rules of shell file names; the reason of the first fault.
std::string patternFault(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // A backslash needs a character to escape, so "a\" is a fault. The increment also steps over
      // that character, so "\[" opens no class.
      if (++i >= p.size()) return "syntax error in pattern";
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      // A class must hold something before its end: "[]a]" and "[^]" are both faults.
      if (j < p.size() && p[j] == ']') return "syntax error in pattern";
      bool closed = false;
      for (; j < p.size(); ++j) {
        if (p[j] == '\\') {
          ++j;
          continue;
        }
        // globPaths cuts the pattern at each slash, so a class cannot reach across one: "[a/b]"
        // counts as unclosed.
        if (p[j] == '/') break;
        if (p[j] == ']') {
          closed = true;
          break;
        }
      }
      if (!closed) return "syntax error in pattern";
      // Goes on after the closing bracket, so characters within the class are not read as pattern
      // signs again.
      i = j;
    }
  }
  return "";
}

// "^" negation as fnmatch writes it ("!").
std::string forFnmatch(std::string_view seg) {
  std::string out(seg);
  // Stops one short of the end, since the body looks at the next character. "[^0-9]*.log" becomes
  // "[!0-9]*.log", while an escaped "\[^" stays as it is.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '\\') {
      ++i;
    } else if (out[i] == '[' && out[i + 1] == '^') {
      out[i + 1] = '!';
    }
  }
  return out;
}

base::Result<std::vector<std::string>> globPaths(std::string_view pattern) {
  std::vector<std::string> segs;
  // Starts after the leading slash, which the caller has checked. Empty segments are dropped, so
  // "/var//log/" gives "var" and "log".
  size_t at = 1;
  while (at <= pattern.size()) {
    size_t slash = pattern.find('/', at);
    auto seg = pattern.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!seg.empty()) segs.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // The empty string stands for the root, so that adding "/" and a segment gives "/var" and not
  // "//var". Each round replaces the list with the paths one level deeper, so the depth is bounded
  // by the number of segments.
  std::vector<std::string> current = {""};
  size_t read = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (!hasMeta(segs[k])) {
        std::string p = dir + "/" + segs[k];
        struct stat st{};
        // lstat does not follow a link, so a link with a missing target still counts as a match
        // here.
        if (::lstat(p.c_str(), &st) == 0) next.push_back(p);
        continue;
      }
      DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
      // A path that is no directory, or that may not be read, adds no matches and does not fail
      // the glob.
      if (!d) continue;
      std::string pat = forFnmatch(segs[k]);
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The count runs over all directories and segments of the pattern, not per directory.
        if (++read > kGlobEntries) {
          ::closedir(d);
          return base::Failf("the pattern reaches more than {} directory entries; name more of the path", kGlobEntries);
        }
        // Without flags, "*" also matches names that begin with a dot, unlike in a shell.
        if (::fnmatch(pat.c_str(), e->d_name, 0) == 0) next.push_back(dir + "/" + std::string(name));
      }
      ::closedir(d);
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  // The pattern "/" has no segments, and the root is its one match.
  if (segs.empty()) current = {"/"};
  std::sort(current.begin(), current.end());
  return current;
}

}  // namespace

void handleInputGlob(Area&, ResponseWriter& w, Request& r) {
  std::string path(base::TrimSpace(r.Query("path")));
  if (path.empty()) return writeError(w, 400, "path is required");
  if (path[0] != '/') return writeError(w, 400, "path must be absolute");
  if (auto fault = patternFault(path); !fault.empty()) return writeError(w, 400, "bad glob: " + fault);
  auto paths = globPaths(path);
  if (!paths) return writeError(w, 400, "bad glob: " + paths.error().message());
  json::Value matches = json::Value::NewArray();
  size_t listed = 0;
  for (const auto& p : *paths) {
    if (listed >= kGlobListed) break;
    struct stat st{};
    // stat follows links, so size and time are those of the target. A path that is gone or a
    // dangling link is passed over without using up one of the listed places.
    if (::stat(p.c_str(), &st) != 0) continue;
    json::Value m = json::Value::NewObject();
    m.Set("path", p);
    m.Set("size", static_cast<int64_t>(st.st_size));
    m.Set("modified", json::ToValue(absl::TimeFromTimespec(st.st_mtim)));
    if (S_ISDIR(st.st_mode)) m.Set("dir", true);
    matches.Push(std::move(m));
    ++listed;
  }
  json::Value v = json::Value::NewObject();
  v.Set("matches", std::move(matches));
  // The count is of all matches, before the limit: with 120 paths that can all be read, 50 are
  // listed, the count is 120 and "truncated" is true.
  v.Set("count", static_cast<int64_t>(paths->size()));
  v.Set("truncated", listed < paths->size());
  writeOrdered(w, 200, v);
}

// ---- units ----

namespace {

// The tool with its arguments, bounded by the time-out; errors only when it
// could not run at all.
base::Result<proc::Output> runTool(const std::vector<std::string>& args, std::chrono::seconds limit) {
  // Runs on a context of its own, so the limit alone ends it, not the end of a request. A non-zero
  // exit status comes back as a result, which the caller must check.
  auto run = proc::Run(base::Context::Background().WithTimeout(limit), args);
  if (run && run->killed) return base::Fail("context deadline exceeded");
  return run;
}

}  // namespace

// Returns a reference to one function object for the whole process, built at the first call.
// Assigning to it replaces the lister for later callers.
std::function<base::Result<std::vector<std::string>>(const base::Context&)>& unitLister() {
  static std::function<base::Result<std::vector<std::string>>(const base::Context&)> f =
      [](const base::Context&) -> base::Result<std::vector<std::string>> {
    // Without legend and bullets, each line begins with the unit's name, which the parsing below
    // depends on.
    auto r = runTool({"systemctl", "list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"},
                     std::chrono::seconds(5));
    if (!r) return std::unexpected(std::move(r).error());
    if (r->status != 0) {
      auto text = base::TrimSpace(r->err);
      if (!text.empty()) return base::Fail(std::string(text));
      return base::Failf("exit status {}", r->status);
    }
    std::vector<std::string> units;
    size_t at = 0;
    while (at < r->out.size()) {
      size_t nl = r->out.find('\n', at);
      std::string_view line = std::string_view(r->out).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? r->out.size() : nl + 1;
      line = base::TrimSpace(line);
      // The first word alone is kept: "ssh.service loaded active running" gives "ssh.service".
      // Lines that begin with anything else are skipped.
      auto first = line.substr(0, line.find_first_of(" \t"));
      if (first.ends_with(".service")) units.emplace_back(first);
    }
    std::sort(units.begin(), units.end());
    return units;
  };
  return f;
}

void handleInputUnits(Area&, ResponseWriter& w, Request& r) {
  auto units = unitLister()(r.ctx);
  json::Value v = json::Value::NewObject();
  json::Value list = json::Value::NewArray();
  if (units) {
    for (auto& u : *units) list.Push(u);
  }
  v.Set("units", std::move(list));
  // The reply is 200 even on failure, with an empty list and the reason beside it.
  if (!units) v.Set("error", "the host's units could not be listed: " + units.error().message());
  writeOrdered(w, 200, v);
}

}  // namespace orvanel::ingest::api
