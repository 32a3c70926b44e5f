// Installing the agent as a service on a Linux host: the program under
// /opt/orvanel-agent/current/, agent.json under /etc/orvanel-agent/, the
// state under /var/lib/orvanel-agent/, the orvanel-agent account, and the
// service orvanel-agent as a systemd unit (or an OpenRC script where there
// is no systemd). Commands it runs go through the PATH (systemctl, useradd,
// rc-update, rc-service), so a sandbox can stand in for them.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::agentd {

// Whether the host runs systemd (as PID 1).
bool HasSystemd();
// Whether OpenRC booted the host (its own rc_booted test): an openrc-run
// program alone, as in many containers, starts nothing.
bool HasOpenRC();

struct ServicePaths {
  // A systemd unit, else an OpenRC script; with neither, no service at all.
  bool systemd = HasSystemd();
  bool openrc_booted = !systemd && HasOpenRC();
  std::string root = "/opt/orvanel-agent";
  std::string etc = "/etc/orvanel-agent";
  std::string state = "/var/lib/orvanel-agent";
  std::string unit = "/etc/systemd/system/orvanel-agent.service";
  std::string openrc = "/etc/init.d/orvanel-agent";
  std::string Program() const { return root + "/current/orvanel-agent"; }
  std::string AgentFile() const { return etc + "/agent.json"; }
};

// Exit status of a run that ended by decommission: the unit does not
// restart it.
inline constexpr int kDecommissionedExit = 3;

std::string SystemdUnit(const ServicePaths& p);
std::string OpenRCScript(const ServicePaths& p);

// Runs argv and gives its exit status (127 when it cannot start); quiet
// sends its standard output to /dev/null.
int RunCommand(const std::vector<std::string>& argv, bool quiet = false);

struct InstallOptions {
  std::string config;   // the package's agent.json
  std::string proxy;    // --proxy, "" to keep agent.json's
  bool trust_unsigned = false;
  std::string version;
};

// Copies the running program and agent.json into place and writes the
// service (not yet started). Gives what it did, a line each.
base::Result<std::vector<std::string>> InstallFiles(const ServicePaths& p, const InstallOptions& o);
// Stops and removes the service and the program; with purge agent.json and
// the state as well.
base::Result<std::vector<std::string>> Uninstall(const ServicePaths& p, bool purge);

}  // namespace orvanel::agentd
