// The configuration an agent runs: its inputs and settings, the checks every
// stored input and setting passes (with the sentences the operator reads),
// the defaults of unset settings, the proxy URL rules, and Hash, the digest
// the engine and the agents compare to know whether a configuration changed.
//
//   agent::Config cfg{.inputs = {in}, .settings = s};
//   if (auto st = cfg.Validate(); !st) return st;   // "input web: ..."
//   std::string digest = cfg.Hash();                 // 64 hex digits
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::agent {

// One validation problem: the JSON key of the field at fault (or "id") and
// the sentence.
struct Problem {
  std::string field;
  std::string message;
  bool operator==(const Problem&) const = default;
};
ORV_JSON_NAMED(Problem, "agent.Problem", F("field", &Problem::field), F("message", &Problem::message))

struct Input {
  std::string id;
  std::string type;
  std::string index;
  std::string sourcetype;
  std::string source;
  std::vector<std::string> paths;
  std::vector<std::string> exclude;
  std::string multiline;
  std::string start_at;
  int64_t ignore_older_h = 0;
  std::string encoding;
  std::vector<std::string> units;
  std::string priority;
  std::vector<std::string> channels;
  std::string query;
  bool render_message = false;

  // Every problem of the input, in check order; empty when it is sound.
  std::vector<Problem> Problems() const;
  bool operator==(const Input&) const = default;
};
ORV_JSON_NAMED(Input, "agent.Input", F("id", &Input::id), F("type", &Input::type),
               F("index", &Input::index, kOmitEmpty), F("sourcetype", &Input::sourcetype, kOmitEmpty),
               F("source", &Input::source, kOmitEmpty), F("paths", &Input::paths, kOmitEmpty),
               F("exclude", &Input::exclude, kOmitEmpty), F("multiline", &Input::multiline, kOmitEmpty),
               F("start_at", &Input::start_at, kOmitEmpty),
               F("ignore_older_h", &Input::ignore_older_h, kOmitEmpty),
               F("encoding", &Input::encoding, kOmitEmpty), F("units", &Input::units, kOmitEmpty),
               F("priority", &Input::priority, kOmitEmpty), F("channels", &Input::channels, kOmitEmpty),
               F("query", &Input::query, kOmitEmpty), F("render_message", &Input::render_message, kOmitEmpty))

// How an agent reaches the engine, as a group sets it.
struct Proxy {
  std::string mode;
  std::string url;

  base::Status Check() const;
  // The URL for display, its password shown as "xxxxx".
  std::string Redacted() const;
  // The mode, then a blank and Redacted when there is a URL.
  std::string String() const;
  bool operator==(const Proxy&) const = default;
};
ORV_JSON_NAMED(Proxy, "agent.Proxy", F("mode", &Proxy::mode), F("url", &Proxy::url, kOmitEmpty))

struct Settings {
  int64_t checkin_s = 0;
  double cpu_percent = 0;
  int64_t memory_mb = 0;
  int64_t events_per_s = 0;
  int64_t bytes_per_s = 0;
  int64_t max_open_files = 0;
  int64_t max_line_bytes = 0;
  std::string upgrade;
  std::vector<std::string> indexes;
  std::string default_index;
  bool require_cert = false;
  std::optional<Proxy> proxy;

  base::Status Validate() const;
  // A copy with the defaults wherever a budget is 0 or below and upgrade is
  // empty.
  Settings WithDefaults() const;
  bool operator==(const Settings&) const = default;
};
ORV_JSON_NAMED(Settings, "agent.Settings", F("checkin_s", &Settings::checkin_s, kOmitEmpty),
               F("cpu_percent", &Settings::cpu_percent, kOmitEmpty),
               F("memory_mb", &Settings::memory_mb, kOmitEmpty),
               F("events_per_s", &Settings::events_per_s, kOmitEmpty),
               F("bytes_per_s", &Settings::bytes_per_s, kOmitEmpty),
               F("max_open_files", &Settings::max_open_files, kOmitEmpty),
               F("max_line_bytes", &Settings::max_line_bytes, kOmitEmpty),
               F("upgrade", &Settings::upgrade, kOmitEmpty), F("indexes", &Settings::indexes, kOmitEmpty),
               F("default_index", &Settings::default_index, kOmitEmpty),
               F("require_cert", &Settings::require_cert, kOmitEmpty), F("proxy", &Settings::proxy, kOmitEmpty))

struct Config {
  std::vector<Input> inputs;
  Settings settings;

  // The first failure: an input's first problem, an id given twice, then
  // the settings.
  base::Status Validate() const;
  // SHA-256 of the compact JSON of a copy with the inputs sorted by id, as
  // 64 lower-case hex digits.
  std::string Hash() const;
  bool operator==(const Config&) const = default;
};
// No inputs are written as null, as the agents hash them.
ORV_JSON_NAMED(Config, "agent.Config", F("inputs", &Config::inputs, kNullIfEmpty),
               F("settings", &Config::settings))

// The input encodings an agent reads, the default (empty) first.
const std::vector<std::string>& Encodings();

// Checks one path pattern: "an empty path", or "%q is not a glob: %v".
base::Status checkGlob(std::string_view pattern);

// A manual proxy's URL: scheme://host:port and nothing more. No message
// repeats the URL, which may carry a password.
base::Result<egress::URL> ParseProxyURL(std::string_view text);
// The parser's reason without the URL in it.
std::string redactErr(const base::Error& err, std::string_view url);

// Shell file-name patterns as agents and group rules read them: "*" any run
// of characters other than "/", "?" one such character, "[...]" a class
// (ranges, a leading "^" negates it), a backslash quotes the next character.
// A malformed pattern is "syntax error in pattern".
class Glob {
 public:
  static base::Result<Glob> Compile(std::string_view pattern);
  // Whether the whole name matches.
  bool Match(std::string_view name) const;

  // A literal, "?", "*" or a class of rune ranges.
  struct Part {
    enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
    char32_t rune = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<Part> parts_;
  std::string prefix_;  // the leading literal characters, for a quick refusal
};
base::Status GlobValid(std::string_view pattern);
// Whether the whole name matches; a malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace orvanel::agent
