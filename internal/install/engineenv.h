// The engine environment file, engine.env: the installer's own lines (paths,
// ClickHouse accounts with sealed passwords, listen address, state backend,
// search limits, Vector, ACME), merged with the operator's lines kept at its
// end, and the comparison of an installed file with what would be written now.
//
//   std::string text = EngineEnvFile(root, dsn, addr, pw, prof, search_pw, lim, "files");
//   auto merged = mergeEngineEnv(p.EngineEnv(), text);   // operator's lines kept
//   auto drift = engineEnvDrift(installed, *expectedEngineEnv(root, state));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/install/profile.h"
#include "internal/install/record.h"
#include "internal/limits/limits.h"

namespace orvanel::install {

std::string EngineEnvFile(std::string_view root, std::string_view dsn, std::string_view addr,
                          std::string_view password, const Profile& prof, std::string_view search_password,
                          const limits::Limits& search, std::string_view store);
std::string ACMEEnv(std::string_view root, const std::vector<std::string>& names, std::string_view email);

// The variable a line assigns and whether it is active (not commented); an
// empty name when it assigns nothing.
std::pair<std::string, bool> envLineName(std::string_view line);
// The names the installer's text manages: its active lines, the search
// limits and the ACME variables.
std::unordered_set<std::string> installerEnvNames(std::string_view text);

struct MergedEnv {
  std::string text;
  std::vector<std::string> kept;  // the operator's active names, in file order
};
// The installer's text with the operator's lines of existing at its end.
MergedEnv keepOperatorEnv(std::string_view existing, std::string_view installer);
// The same against the installed file; a missing one keeps nothing.
base::Result<MergedEnv> mergeEngineEnv(const std::string& path, std::string_view installer);

struct RawEnv {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // of first appearance
};
RawEnv rawEnv(std::string_view text);

// The installer's text for the record as it would be written now, the three
// sealed values empty.
base::Result<std::string> expectedEngineEnv(std::string_view root, const State& state);

struct EnvDrift {
  std::vector<std::string> replaced;  // managed lines the next rewrite replaces
  std::vector<std::string> own;       // the operator's names
};
EnvDrift engineEnvDrift(std::string_view installed, std::string_view expected);

// The names engine.env may set: the engine's start takes these into its
// environment, and a restore refuses an engine.env that sets others.
bool ProcessEnvName(std::string_view name);

}  // namespace orvanel::install
