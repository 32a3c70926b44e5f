// A support bundle as the engine sees it: the parts it may hold, what it is
// built with, its table of contents ("bundle.json") and reading one back. The
// builder, which reads the host as root, is internal/support/host.
//
//   auto parts = support::ParseParts("logs, doctor");   // {"logs", "doctor"}
//   auto text = support::ReadFile(made.path, "bundle.json");
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/hostpaths/paths.h"
#include "internal/json/json.h"

namespace orvanel::support {

// The parts a bundle may hold, always in this order.
inline constexpr std::array<std::string_view, 4> kParts = {"config", "stores", "logs", "doctor"};

struct Options {
  hostpaths::Paths Paths{"/"};
  base::Duration Since{0};  // zero or less: 1 hour
  std::vector<std::string> Parts;  // empty: all
  // None: opened from the installed engine.env.
  const ch::Client* Client = nullptr;
  std::string Database;  // empty: "orvanel"
  std::string Version;
  std::string OutDir;  // empty: $TMPDIR, else /tmp
  std::string Out;     // empty: OutDir and a generated name
  std::function<base::Time()> Now;
  // The engine's data directory, where its stores are, for a root without
  // engine.env; where there is one, its ORVANEL_DATA, else the installed one.
  std::string DataDir;
  // The builder's own environment is the engine's (the engine itself, or a
  // command beside an engine that runs on no engine.env, as the dev engine
  // does): without engine.env, the configuration is its variables.
  bool ProcessEnv = false;
};

struct File {
  std::string name;
  int64_t size = 0;
};

struct Manifest {
  std::string created;
  std::string engine_version;
  std::string since;
  std::vector<std::string> parts;
  std::vector<File> files;
  std::vector<std::string> missing;
  std::vector<std::string> excluded;
  std::string redaction;
  int64_t bytes = 0;  // left out when 0

  bool Has(std::string_view name) const;
};

struct Result {
  std::string path;
  Manifest manifest;
};

ORV_JSON(File, F("name", &File::name), F("size", &File::size))
ORV_JSON(Manifest, F("created", &Manifest::created), F("engine_version", &Manifest::engine_version),
         F("since", &Manifest::since), F("parts", &Manifest::parts), F("files", &Manifest::files),
         F("missing", &Manifest::missing), F("excluded", &Manifest::excluded),
         F("redaction", &Manifest::redaction), F("bytes", &Manifest::bytes, json::kOmitEmpty))
ORV_JSON(Result, F("path", &Result::path), F("manifest", &Result::manifest))

// What a bundle never holds, in the manifest's "excluded".
const std::vector<std::string>& Excluded();

// A comma list of parts, trimmed and lower-cased, each once in order of first
// appearance; blank: all four.
base::Result<std::vector<std::string>> ParseParts(std::string_view text);
// ParseParts of the list joined with ",".
base::Result<std::vector<std::string>> NormalizeParts(const std::vector<std::string>& parts);
// A window asked from outside the command line: a duration from 1m to 720h;
// empty: 1 hour.
base::Result<base::Duration> ParseSince(std::string_view text);

// The first entry of exactly that name; fsutil::kErrNotExist without one.
base::Result<std::string> ReadFile(const std::string& archive, std::string_view name);
// Whether bytes may be shown as text: no zero byte and valid UTF-8 in the
// first 8192 (a character cut there counts whole).
bool IsText(std::string_view bytes);

}  // namespace orvanel::support
