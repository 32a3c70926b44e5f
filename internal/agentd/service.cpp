/*
 * Installs and removes a collection agent as a system service on Linux hosts run by systemd or
 * OpenRC. Two builders turn a ServicePaths into the service file text, and the install step writes
 * one of them along with the program, the configuration and the account that runs it. Uninstalling
 * works from what is on disk, and deletes settings, state and the account only on purge. Account
 * and service tools run as child processes through one helper, whose exit status steers the steps
 * that depend on them.
 */
#include "internal/agentd/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/agentd/http.h"
#include "internal/agentd/local.h"
#include "internal/agentd/queue/queue.h"
#include "internal/agentd/upgrade.h"

namespace orvanel::agentd {

// Arguments fill the {} marks by position, so a changed line needs its argument moved too.
// Restart=always brings the agent back after any exit except kDecommissionedExit, which leaves it
// stopped. The supplementary groups give the unprivileged account read access to system logs and
// the journal.
std::string SystemdUnit(const ServicePaths& p) {
  return fmt::format(
      "[Unit]\n"
      "Description=Orvanel collection agent\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=orvanel-agent\n"
      "Group=orvanel-agent\n"
      "SupplementaryGroups=adm systemd-journal\n"
      "ExecStart={} run --config {} --state {} --root {}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus={}\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      p.Program(), p.AgentFile(), p.state, p.root, kDecommissionedExit);
}

// The braces of depend() are doubled because fmt reads a single one as a placeholder; the written
// script has single braces.
std::string OpenRCScript(const ServicePaths& p) {
  return fmt::format(
      "#!/sbin/openrc-run\n"
      "description=\"Orvanel collection agent\"\n"
      "command=\"{}\"\n"
      "command_args=\"run --config {} --state {} --root {}\"\n"
      "command_user=\"orvanel-agent:orvanel-agent\"\n"
      "command_background=true\n"
      "pidfile=\"/run/orvanel-agent.pid\"\n"
      "supervisor=supervise-daemon\n"
      "respawn_delay=5\n"
      "depend() {{\n\tneed net\n}}\n",
      p.Program(), p.AgentFile(), p.state, p.root);
}

// systemd's own test (sd_booted): a systemctl program alone says nothing, as
// containers and OpenRC hosts often have one.
bool HasSystemd() { return ::access("/run/systemd/system", F_OK) == 0; }

bool HasOpenRC() { return ::access("/run/openrc/softlevel", F_OK) == 0; }

// Runs a program found through PATH, without a shell, and waits for it. The result is its exit
// status, 127 if it could not be forked or executed, or 128 plus the signal number.
int RunCommand(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  // execvp wants writable char pointers, so they point into this copy, which must not change size
  // afterwards.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      // Quiet is for a question or a try that is repeated: neither stream.
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);  // the program gets the two, not a third copy
      }
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The configuration and proxy are checked before the host is changed, so bad input leaves it as it
// was. Later failures return at once and keep the steps already done.
base::Result<std::vector<std::string>> InstallFiles(const ServicePaths& p, const InstallOptions& o) {
  std::vector<std::string> said;
  auto file = ORV_TRY(LoadAgentFile(o.config));
  if (!o.proxy.empty()) {
    if (o.proxy != "system" && o.proxy != "none") ORV_CHECK(http::CheckProxyURL(o.proxy));
    file.proxy = o.proxy;
  }
  // id fails for an unknown account, so a repeated install skips useradd. The account must exist
  // before the chown below.
  if (RunCommand({"id", "-u", "orvanel-agent"}, true) != 0) {
    int rc = RunCommand({"useradd", "--system", "--no-create-home", "--home-dir", p.state, "--shell",
                         "/usr/sbin/nologin", "orvanel-agent"});
    if (rc != 0) return base::Failf("useradd orvanel-agent ended with status {}", rc);
    said.push_back("made the account orvanel-agent");
  }
  ORV_CHECK(InstallSelf(p.root, o.version));
  said.push_back("program: " + p.Program());
  for (const auto& d : {p.etc, p.state}) {
    // An existing directory is accepted and keeps its mode.
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return base::Failf("{}: {}", d, std::strerror(errno));
  }
  ORV_CHECK(SaveAgentFile(p.AgentFile(), file));
  // Without the option the marker is deleted, so a reinstall withdraws a choice made earlier.
  if (o.trust_unsigned) {
    ORV_CHECK(queue::WriteDurably(p.etc + "/trust-unsigned-builds", "builds without a signature are taken\n", 0644));
  } else {
    ::unlink((p.etc + "/trust-unsigned-builds").c_str());
  }
  said.push_back("configuration: " + p.AgentFile());
  // The account owns its state and its program folder (upgrades write there).
  for (const auto& d : {p.state, p.root, p.etc}) {
    RunCommand({"chown", "-R", "orvanel-agent:orvanel-agent", d});
  }
  if (p.systemd) {
    ORV_CHECK(queue::WriteDurably(p.unit, SystemdUnit(p), 0644));
    said.push_back("service: " + p.unit);
  } else {
    // OpenRC executes its script, hence 0755, while systemd only reads a unit.
    ORV_CHECK(queue::WriteDurably(p.openrc, OpenRCScript(p), 0755));
    said.push_back("service: " + p.openrc);
  }
  return said;
}

base::Result<std::vector<std::string>> Uninstall(const ServicePaths& p, bool purge) {
  std::vector<std::string> said;
  std::error_code ec;
  // Both service files are looked for, whatever p.systemd says. The service is stopped while its
  // file still exists, and the reload comes after removal so that systemd drops the unit.
  if (std::filesystem::exists(p.unit, ec)) {
    RunCommand({"systemctl", "disable", "--now", "orvanel-agent"});
    std::filesystem::remove(p.unit, ec);
    RunCommand({"systemctl", "daemon-reload"});
    said.push_back("removed the service orvanel-agent");
  }
  if (std::filesystem::exists(p.openrc, ec)) {
    RunCommand({"rc-service", "orvanel-agent", "stop"});
    RunCommand({"rc-update", "del", "orvanel-agent"});
    std::filesystem::remove(p.openrc, ec);
    said.push_back("removed the service orvanel-agent");
  }
  if (std::filesystem::remove_all(p.root, ec) > 0) said.push_back("removed " + p.root);
  if (purge) {
    if (std::filesystem::remove_all(p.etc, ec) > 0) said.push_back("removed " + p.etc);
    if (std::filesystem::remove_all(p.state, ec) > 0) said.push_back("removed " + p.state);
    if (RunCommand({"id", "-u", "orvanel-agent"}, true) == 0) {
      // The service's last process may still be ending after its stop, and
      // userdel refuses an account in use (exit status 8): tried again for a
      // while, quietly. Any other refusal is not tried again and says why.
      constexpr int kInUse = 8;
      int rc = kInUse;
      // At most 150 tries with 149 pauses of 200 ms, about 30 seconds of waiting.
      for (int i = 0; i < 150 && rc == kInUse; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rc = RunCommand({"userdel", "orvanel-agent"}, i < 149);  // the last one says why
      }
      // A refusal such as status 1 on the first try ended the loop with its output hidden, so one
      // more run shows the reason.
      if (rc != 0 && rc != kInUse) rc = RunCommand({"userdel", "orvanel-agent"});
      if (rc == 0) said.push_back("removed the account orvanel-agent");
    }
  }
  return said;
}

}  // namespace orvanel::agentd
