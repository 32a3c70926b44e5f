// What the installer learns of the host before it changes anything. Nothing
// here fails: what cannot be found stays at its empty value, and the
// preflight decides what an unknown fact means.
//
//   Facts f = Gather(ctx, sys);          // the host's own files
//   Facts g = Gather(ctx, sys, fixture); // files under a test folder
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/install/sys.h"

namespace orvanel::install {

struct Facts {
  std::string OS;
  std::string OSVersion;
  std::string OSPretty;
  std::string Arch;
  int64_t RAM = 0;
  int CPUs = 0;
  bool Systemd = false;           // systemd's files are here and it starts units
  std::string SystemdRefusal;     // its files are here, but not its init: what systemctl said
  bool Root = false;
  std::string Hostname;
  std::string FQDN;
  std::vector<std::string> IPs;
  std::optional<bool> NTPSynced;
  std::string Container;
};

// The host files the facts are read from, so tests can point at fixtures.
struct HostFiles {
  std::string OSRelease = "/etc/os-release";
  std::string MemInfo = "/proc/meminfo";
  std::string DockerEnv = "/.dockerenv";
  std::string SystemdRun = "/run/systemd/system";
};

struct OSRelease {
  std::string id, version, pretty;
};

Facts Gather(const base::Context& ctx, Sys& sys, const HostFiles& files = {});
// ID, VERSION_ID and PRETTY_NAME of an os-release file, at most its first
// 64 KiB; "linux", "", "linux" when it cannot be opened.
OSRelease osRelease(const HostFiles& files = {});
int64_t memTotal(const HostFiles& files = {});
int64_t memAvailable(const HostFiles& files = {});
// The host's fully qualified name from one forward and one reverse look-up
// within 2 seconds; empty when none is found.
std::string fqdn(std::string_view hostname);
// The name a reverse look-up gave, as an FQDN of hostname: empty when it is
// the host name itself, localhost or ends in .localdomain.
std::string fqdnOf(std::string_view hostname, std::string_view name);
// Global unicast addresses (private ranges included) of interfaces that are
// up and not loopback, in interface order.
std::vector<std::string> hostIPs();
// Whether the port can be bound on all addresses ("udp" or anything else
// for TCP).
bool portFree(std::string_view network, int port);

}  // namespace orvanel::install
