#include "internal/proc/systemd.h"

#include "internal/proc/proc.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::proc {
namespace {

// systemctl's answers as systemd gives them, from a stand-in first on PATH:
// only the states in which systemd starts units pass; a host that has
// systemd's files but another init (the answer of a container) is refused
// with what systemctl said.
TEST(SystemdRefusal, OnlyAStateThatStartsUnitsPasses) {
  testutil::TempDir dir("proc-systemd");
  const std::string path_before = testutil::Env("PATH");
  struct Case {
    std::string out;
    int status;
    std::string want;  // "" for no refusal
  } cases[] = {
      {"running", 0, ""},
      {"degraded", 1, ""},
      {"starting", 1, ""},
      {"initializing", 1, ""},
      {"System has not been booted with systemd as init system (PID 1). Can't operate.\n"
       "Failed to connect to bus: Host is down\noffline",
       1,
       "systemctl is-system-running: System has not been booted with systemd as init system (PID 1). Can't "
       "operate.; Failed to connect to bus: Host is down; offline"},
      {"maintenance", 1, "systemctl is-system-running: maintenance"},
      {"stopping", 1, "systemctl is-system-running: stopping"},
      {"", 1, "systemctl is-system-running ended with exit status 1 and said nothing"},
  };
  for (const auto& c : cases) {
    std::string script = dir / "systemctl";
    std::ofstream(dir / "said") << c.out << (c.out.empty() ? "" : "\n");
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = is-system-running ] || exit 9\ncat " << (dir / "said")
                          << "\nexit " << c.status << "\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir.path() + ":" + path_before).c_str(), 1);
    EXPECT_EQ(SystemdRefusal(base::Context::Background()), c.want) << c.out;
  }
  ::setenv("PATH", dir.path().c_str(), 1);
  std::remove((dir / "systemctl").c_str());
  EXPECT_TRUE(SystemdRefusal(base::Context::Background()).starts_with("systemctl cannot be run: ")) << "none on PATH";
  ::setenv("PATH", path_before.c_str(), 1);
  // This machine's own systemctl, where there is one, answers one way or
  // the other, never with an empty refusal for a host it cannot start on.
  if (proc::LookPath("systemctl")) {
    auto run = proc::Run(base::Context::Background(), {"systemctl", "is-system-running"});
    std::string why = SystemdRefusal(base::Context::Background());
    if (run && run->out.starts_with("offline")) EXPECT_NE(why, "");
  }
}

}  // namespace
}  // namespace orvanel::proc
