// The agent builds the engine hands out: one gzip-compressed program per
// platform, a manifest giving each one's size and digest, and a detached
// signature carried along for the agent to check. Opened once at start;
// every read is checked against the manifest as it goes.
//
//   auto set = agentbuilds::Load(getenv("ORVANEL_AGENT_DIR"));
//   auto [b, ok] = agentbuilds::Find(set.get(), "linux", "amd64");
//   if (auto st = set->Verify(b); !st) ...        // read whole once per run
//   auto r = set->Open(b);                        // decompressed, checked
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"

namespace orvanel::agentbuilds {

inline constexpr base::Kind ErrMismatch{"agent_build_mismatch", "the agent build does not match its manifest"};

struct Build {
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string File;
  int64_t Size = 0;
  int64_t RawSize = 0;
  std::string SHA256;
  std::string Signature;
};
ORV_JSON_NAMED(Build, "agentbuilds.Build", F("os", &Build::OS), F("arch", &Build::Arch),
               F("version", &Build::Version), F("file", &Build::File), F("size", &Build::Size),
               F("raw_size", &Build::RawSize), F("sha256", &Build::SHA256),
               F("signature", &Build::Signature, kOmitEmpty))

struct Manifest {
  std::string Version;
  std::vector<Build> Builds;
};
ORV_JSON_NAMED(Manifest, "agentbuilds.Manifest", F("version", &Manifest::Version), F("builds", &Manifest::Builds))

struct Platform {
  std::string_view os, arch;
};
// Also the order of the builds in every set.
inline constexpr Platform kPlatforms[] = {
    {"linux", "amd64"}, {"linux", "arm64"}, {"windows", "amd64"}, {"darwin", "amd64"}, {"darwin", "arm64"}};

// Where a set's files are: a directory, or the folder the executable carries.
class Files {
 public:
  virtual ~Files() = default;
  // nullopt when the file does not exist.
  virtual base::Result<std::optional<int64_t>> Size(const std::string& name) const = 0;
  virtual base::Result<std::optional<std::string>> Read(const std::string& name) const = 0;
  virtual base::Result<std::unique_ptr<fsutil::stream::Stream>> Open(const std::string& name) const = 0;
};

class Set {
 public:
  Set() = default;
  Set(std::shared_ptr<const Files> fs, std::string source, Manifest m)
      : fs_(std::move(fs)), source_(std::move(source)), m_(std::move(m)) {}

  const std::string& Source() const { return source_; }
  const std::vector<Build>& Builds() const { return m_.Builds; }
  const Manifest& manifest() const { return m_; }
  // The decompressed program, checked against b as it is read.
  base::Result<std::unique_ptr<fsutil::stream::Stream>> Open(const Build& b) const;
  // Reads b whole once per run; the verdict is remembered, failures too.
  base::Status Verify(const Build& b) const;

 private:
  std::shared_ptr<const Files> fs_;
  std::string source_;
  Manifest m_;
  mutable std::mutex mu_;
  mutable std::map<std::string, base::Status, std::less<>> verified_;
};

// dir "" opens the carried folder; an executable that carries none gives
// the empty set.
base::Result<std::shared_ptr<const Set>> Load(std::string_view dir);
// Opens a set from files named by source (for tests and Load).
base::Result<std::shared_ptr<const Set>> Open(std::shared_ptr<const Files> fs, std::string source);
std::shared_ptr<const Files> DirFiles(std::string dir);

// The three reads take an absent set as the empty one.
std::pair<Build, bool> Find(const Set* s, std::string_view os, std::string_view arch);
std::vector<Build> List(const Set* s);
std::string Source(const Set* s);

// ---- install packages ----

// Where a package is written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// orvanel-agent-<version>-<os>-<arch>.tar.gz, or .zip for windows.
std::string PackageName(const Build& b);
// The package of b to out: the program from agent (not closed), agent_json
// as given, the README naming first_server and the installer. A failure
// leaves the archive unfinished.
base::Status WritePackage(Writer& out, fsutil::stream::Stream& agent, std::string_view agent_json,
                          std::string_view first_server, const Build& b);

struct pkgFile {
  std::string name;
  int64_t mode = 0644;
  std::string data;
  fsutil::stream::Stream* r = nullptr;
  int64_t size = 0;
};
base::Status writeTarGz(Writer& out, std::string_view folder, const std::vector<pkgFile>& files,
                        absl::Time at);
base::Status writeZip(Writer& out, std::string_view folder, const std::vector<pkgFile>& files,
                      absl::Time at);
std::string readme(std::string_view first_server, const Build& b);
// Every line feed as a carriage return and line feed.
std::string crlf(std::string_view s);
extern const std::string_view kInstallSh;
extern const std::string_view kInstallCmd;  // with line feeds; CRLF when packed
inline constexpr std::string_view kLaunchdLabel = "com.orvanel.agent";

// ---- the Windows install line and script ----

struct WindowsInstall {
  std::string EngineURL;
  std::string EnrollmentKey;
  std::string EnginePin;  // "" when the engine's certificate is public
  std::string AgentVersion;
  std::string AgentSHA256;
  std::string ScriptPath = "/api/agent/v1/install.ps1";
  std::string PackagePath = "/api/agent/v1/package/windows/amd64";

  struct Target {
    std::string host, port, hostport, pin;  // pin: the base64 part, or ""
  };
  // Every value that goes into PowerShell text, checked to plain characters.
  base::Result<Target> target() const;
  base::Result<std::string> command(bool via_proxy) const;
  base::Result<std::string> Command() const { return command(false); }
  // With the literal __PROXY__ where the proxy's URL goes, psQuote'd.
  base::Result<std::string> CommandViaProxy() const { return command(true); }
  base::Result<std::string> Script() const;
};
// A PowerShell literal: single quotes, each inner one doubled.
std::string psQuote(std::string_view s);

// Lower-case hex SHA-256.
std::string SHA256Hex(std::string_view data);

// ---- engine trust ----

// "sha256//" and the base64 SHA-256 of the first certificate's public key
// info, or "" when there is none.
std::string Pin(const std::string& pem_path);
// The CA text agents are given and whether the engine's certificate is a
// public one (it verifies against the system's roots). When it is not, the
// text is the CA at ca_path when that issued it, else the certificates after
// the first in the certificate file when the first verifies against them
// (its chain), else the file's own certificates, so it is never empty then.
std::pair<std::string, bool> Trust(const std::string& ca_path, const std::string& cert_path, bool acme);
// Whether Trust gives the engine's certificate itself (no CA issued it that
// the engine or its file holds): agents then refuse its renewal.
bool TrustsItself(const std::string& ca_path, const std::string& cert_path, bool acme);
// The file on the engine's host that holds what Trust gives, for senders to
// copy and trust: "" when the certificate is public, ca_path when its CA
// issued it, else cert_path; "" too where that file holds a private key.
std::string TrustFile(const std::string& ca_path, const std::string& cert_path, bool acme);

}  // namespace orvanel::agentbuilds
