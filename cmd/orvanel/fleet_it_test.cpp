// The fleet end to end: `orvanel serve` over the ClickHouse and Vector
// stand-ins, real `orvanel-agent` processes enrolled over HTTP, and every
// claim read back through the engine's HTTP API.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/orvanel/served_it_test.h"
#include "internal/agentd/enroll.h"
#include "internal/agentd/upgrade.h"
#include "internal/base/text.h"
#include "internal/deploy/jobs.h"
#include "internal/deploy/registry.h"
#include "internal/localca/ca.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/process.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Eventually;
using testing::Slurp;

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text << std::flush;
}

// One agent program with its own state and install folders, run as the
// service runs it. Its PATH has no journalctl, so a journal input fails.
class AgentProc {
 public:
  AgentProc(const std::string& dir, const std::string& agent_json) : dir_(dir), agent_json_(agent_json) {
    std::filesystem::create_directories(dir_);
  }
  ~AgentProc() {
    Kill();
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  // Lays the program out as install does (opt/versions/<v>, current), to run
  // from there.
  void Install() {
    std::string v = dir_ + "/opt/versions/" + std::string(agentd::kVersion);
    std::filesystem::create_directories(v);
    std::filesystem::copy_file(std::getenv("ORVANEL_AGENT_BINARY"), v + "/orvanel-agent");
    std::filesystem::create_directory_symlink("versions/" + std::string(agentd::kVersion), dir_ + "/opt/current");
    program_ = dir_ + "/opt/current/orvanel-agent";
  }

  void Start() {
    std::vector<std::string> argv = {program_.empty() ? std::getenv("ORVANEL_AGENT_BINARY") : program_, "run", "--config", agent_json_, "--state",
                                     dir_ + "/state", "--root", dir_ + "/opt"};
    if (state_mb_ > 0) {
      // The state folder on a tmpfs of that size in a mount namespace of its
      // own, which a holder process keeps across restarts of the agent: the
      // disk fills for this agent alone, and the mount goes with the holder.
      if (holder_ <= 0) {
        std::filesystem::create_directories(dir_ + "/state");
        holder_ = testutil::Spawn(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             fmt::format("/bin/mount -t tmpfs -o size={}m none \"$0\" && exec /bin/sleep infinity", state_mb_),
             dir_ + "/state"},
            {.out = dir_ + "/holder.out"});
        bool mounted = false;
        for (testutil::Deadline d; !mounted && d.Before();) {
          mounted = Slurp(fmt::format("/proc/{}/mountinfo", holder_)).find(" " + dir_ + "/state ") != std::string::npos;
          if (!mounted) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(mounted) << Slurp(dir_ + "/holder.out");
      }
      std::vector<std::string> wrap = {"/usr/bin/nsenter", "-t", std::to_string(holder_), "-m", "--"};
      argv.insert(argv.begin(), wrap.begin(), wrap.end());
    }
    std::ofstream(dir_ + "/agent.log", std::ios::app) << "--- start\n";
    pid_ = testutil::Spawn(argv, {.env = {{"PATH", "/nonexistent"}, {"ORVANEL_AGENT_CHECKIN_MS", std::to_string(checkin_ms_)}},
                                  .clear_env = true,
                                  .out = dir_ + "/agent.out"});
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Runs this program (one a package unpacked) instead of the build's.
  void UseProgram(std::string path) { program_ = std::move(path); }
  // The exit status once the program ended within the budget, else nullopt.
  std::optional<int> Exited(std::chrono::milliseconds budget) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The state folder as the running program sees it (its own mounts).
  std::string StateSeen() const { return fmt::format("/proc/{}/root{}/state", holder_, dir_); }
  std::string State() const { return dir_ + "/state"; }

  int checkin_ms_ = 400;
  int state_mb_ = 0;  // > 0: the state folder on a tmpfs of that many MiB
  // The id the engine gave, once enrolled; kept after a decommission took
  // the credential away.
  std::string ID() const {
    if (!id_.empty()) return id_;
    json::Value v;
    if (!json::Unmarshal(Slurp((state_mb_ > 0 ? StateSeen() : State()) + "/credential.json"), &v)) return "";
    const json::Value* id = v.Find("id");
    if (id) id_ = id->AsString();
    return id_;
  }
  std::string Output() const { return Slurp(dir_ + "/agent.out"); }

 private:
  std::string dir_, agent_json_, program_;
  mutable std::string id_;
  pid_t pid_ = -1;
  pid_t holder_ = -1;  // keeps the mount namespace of state_mb_
};

// The paths an agent install writes, as the installer names them.
const std::vector<std::string> kAgentPaths = {"/opt/orvanel-agent", "/etc/orvanel-agent", "/var/lib/orvanel-agent",
                                              "/etc/systemd/system/orvanel-agent.service",
                                              "/etc/systemd/system/multi-user.target.wants/orvanel-agent.service"};

// What of the host's own /etc, /opt and /var/lib an install would change:
// the folders' entries and times (a file made and removed again moves the
// time too), the account files' identities (useradd replaces them), and
// whether the agent's paths exist.
std::string HostFingerprint() {
  std::string out;
  auto stamp = [&](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      out += path + " absent\n";
      return false;
    }
    out += fmt::format("{} ino={} size={} mtime={}.{}\n", path, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
    return true;
  };
  for (const char* dir : {"/etc", "/etc/systemd/system", "/opt", "/var/lib"}) {
    if (!stamp(dir)) continue;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    for (const auto& n : names) out += "  " + n + "\n";
  }
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) stamp(f);
  for (const auto& p : kAgentPaths) stamp(p);
  return out;
}

// A private mount namespace kept by a sleeping holder: /etc, /opt, /var and
// /run are overlays on a tmpfs there (testdata/overlay_root.sh), the system
// accounts made there take ids of a block no process of the machine holds
// (ids()), and /run/systemd/system says systemd runs. Commands run inside through
// nsenter, with the fake systemctl (testdata/fake-systemd) first on PATH;
// it starts a unit's ExecStart as its User=.
class MountSandbox {
 public:
  // systemd: whether the namespace looks booted by systemd; without, it is
  // a host of no service manager at all (neither systemd's mark nor OpenRC's).
  explicit MountSandbox(const std::string& dir, bool systemd = true) : dir_(dir), systemd_(systemd) {}
  ~MountSandbox() {
    // The service the fake started lives on without its systemctl.
    if (holder_ > 0) {
      pid_t agent = ServicePid();
      if (agent > 0) ::kill(agent, SIGKILL);
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  // "" once the namespace is made; otherwise why not.
  std::string Make() {
    std::string data = testutil::SourcePath("cmd/orvanel/testdata").string();
    std::string script = fmt::format(
        ". {}/overlay_root.sh && overlay_root \"$0\" /etc /opt /var /run && sandbox_ids {} && {} && "
        "echo ready > \"$0/ready\" && exec sleep infinity",
        data, ids_.Range(), systemd_ ? "mkdir -p /run/systemd/system" : "rm -rf /run/systemd/system /run/openrc");
    if (ids_.first() < 0) return "no block of free system ids on this machine";
    holder_ = testutil::Spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script, dir_},
                              {.out = dir_ + "/holder.out"});
    path_ = data + "/fake-systemd:" + testutil::Env("PATH");
    for (testutil::Deadline d; d.Before();) {
      if (std::filesystem::exists(dir_ + "/ready")) return "";
      if (::waitpid(holder_, nullptr, WNOHANG) == holder_) {
        holder_ = -1;
        return Slurp(dir_ + "/holder.out");
      }
      std::this_thread::sleep_for(50ms);
    }
    return "the sandbox was not ready in the tests' wait: " + Slurp(dir_ + "/holder.out");
  }

  // argv run inside; its status and its output and errors together.
  proc::Output Run(std::vector<std::string> argv) {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(holder_), "-m", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    proc::Options o;
    o.merge_stderr = true;
    o.extra_env = {{"PATH", path_}, {"ORVANEL_AGENT_CHECKIN_MS", "400"}};
    auto r = proc::Run(base::Context::Background().WithTimeout(120s), full, o);
    if (!r) return proc::Output{.out = r.error().message()};
    return *r;
  }

  // A path as the namespace sees it.
  std::string Inside(const std::string& path) const { return fmt::format("/proc/{}/root{}", holder_, path); }
  bool ExistsInside(const std::string& path) const {
    struct stat st{};
    return ::lstat(Inside(path).c_str(), &st) == 0;
  }
  // The process the fake systemctl runs for orvanel-agent.service, or -1.
  pid_t ServicePid() const {
    std::string pid = Slurp(Inside("/run/fake-systemd/orvanel-agent.service.pid"));
    return pid.empty() ? -1 : std::atoi(pid.c_str());
  }
  std::string Calls() const { return Slurp(Inside("/run/fake-systemd/argv.log")); }
  const testutil::HeldIds& ids() const { return ids_; }
  std::string ServiceLog() const { return Slurp(Inside("/run/fake-systemd/orvanel-agent.service.log")); }

 private:
  std::string dir_, path_;
  bool systemd_;
  testutil::HeldIds ids_{4};
  pid_t holder_ = -1;
};

// Whether pid runs (a zombie nobody reaped does not).
bool Alive(pid_t pid) { return pid > 0 && !testutil::Gone(pid); }

class FleetIT : public testing::ServedIT {
 protected:
  FleetIT() : ServedIT("fleet", "orvanel-agents", "agents") {}

  void SetUp() override {
    if (!std::getenv("ORVANEL_AGENT_BINARY")) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
    ServedIT::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Answer key = Call("POST", "/api/agent-keys", R"({"name":"fleet","days":1})");
    ASSERT_EQ(key.status, 201) << key.body;
    enroll_key_ = key.json.Find("value")->AsString();
  }

  void TearDown() override {
    agents_.clear();
    ServedIT::TearDown();
  }

  // A started agent carrying tags, enrolled and renamed to name.
  AgentProc& AddAgent(const std::string& name, const std::vector<std::string>& tags,
                      const std::function<void(AgentProc&)>& before_start = {}) {
    std::string dir = sh_->dir / ("agent-" + name);
    std::filesystem::create_directories(dir);
    std::string file = dir + "/agent.json";
    std::string tag_list;
    for (const auto& t : tags) tag_list += (tag_list.empty() ? "\"" : ",\"") + t + "\"";
    std::ofstream(file) << "{\"servers\":[\"http://127.0.0.1:" << engine_port_ << "\"],\"enroll_key\":\""
                        << enroll_key_ << "\",\"tags\":[" << tag_list << "]}\n";
    if (trust_unsigned_) std::ofstream(dir + "/trust-unsigned-builds") << "yes\n";
    auto& a = *agents_.emplace_back(std::make_unique<AgentProc>(dir, file));
    if (installed_) a.Install();
    if (before_start) before_start(a);
    a.Start();
    EXPECT_TRUE(Eventually([&] { return !a.ID().empty(); })) << a.Output();
    Answer renamed = Call("PATCH", "/api/agents/" + a.ID(), "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    return a;
  }

  // The agent's detail as GET /api/agents/{id} answers it.
  json::Value Detail(const AgentProc& a) { return Call("GET", "/api/agents/" + a.ID()).json; }

  // The configuration hash the agent last reported, "" before it did.
  std::string ReportedHash(const AgentProc& a) {
    json::Value d = Detail(a);
    const json::Value* c = d.Find("config");
    const json::Value* h = c ? c->Find("reported") : nullptr;
    return h && h->is_string() ? h->AsString() : "";
  }

  std::string Group(const std::string& match_tag, const std::string& inputs) {
    return "{\"match\":{\"tags\":[\"" + match_tag + "\"]},\"inputs\":" + inputs + ",\"settings\":{}}";
  }

  // Group "web" (agents tagged web) reading app.log, from its start or from
  // what is appended; the file's path.
  std::string PutWebGroup(bool from_beginning) {
    std::string log = sh_->dir / "app.log";
    Append(log, "");
    std::string start = from_beginning ? ",\"start_at\":\"beginning\"" : "";
    Answer g = Call("PUT", "/api/agent-groups/web",
                    Group("web", "[{\"id\":\"app\",\"type\":\"file\",\"paths\":[\"" + log + "\"]" + start + "}]"));
    [&] { ASSERT_EQ(g.status, 200) << g.body; }();
    return log;
  }

  // Group "web" reading one file, and three agents in it that checked in
  // with the configuration the engine wants.
  void ThreeWebAgents() {
    PutWebGroup(false);
    if (HasFatalFailure()) return;
    for (const char* name : {"web-1", "web-2", "web-3"}) AddAgent(name, {"web"});
    for (auto& a : agents_) {
      ASSERT_TRUE(Eventually([&] { return Current(*a); })) << json::Encode(Detail(*a)) << a->Output();
    }
  }

  // Whether the agent reports the configuration the engine wants for it.
  bool Current(const AgentProc& a) {
    json::Value d = Detail(a);
    const json::Value* c = d.Find("config");
    const json::Value* cur = c ? c->Find("current") : nullptr;
    const json::Value* rep = c ? c->Find("reported") : nullptr;
    return cur && cur->is_bool() && cur->AsBool() && rep && rep->is_string() && !rep->AsString().empty();
  }

  // The rollout of the list GET path answers, by id.
  json::Value Rollout(const std::string& path, const std::string& id) {
    Answer a = Call("GET", path);
    if (const json::Value* list = a.json.Find("rollouts")) {
      for (const auto& ro : list->items()) {
        if (const json::Value* i = ro.Find("id"); i && i->AsString() == id) return ro;
      }
    }
    return {};
  }
  // Whether the rollout reaches state within the budget; *ro is the last
  // reading either way.
  bool RolloutReaches(const std::string& path, const std::string& id, const std::string& state,
                      std::chrono::milliseconds budget, json::Value* ro) {
    return Eventually(
        [&] {
          *ro = Rollout(path, id);
          return Str(*ro, "state") == state;
        },
        budget);
  }
  // A rollout of the engine's build to the group web, started through the
  // API; its id.
  std::string StartWebUpgrade(const std::string& body) {
    Answer started = Call("POST", "/api/agent-groups/web/upgrade", body);
    EXPECT_EQ(started.status, 201) << started.body;
    const json::Value* ro = started.json.Find("rollout");
    return ro ? Str(*ro, "id") : "";
  }
  // A job of one action for the given agents, started through the API; its id.
  std::string StartJob(const std::string& action, const std::vector<const AgentProc*>& to) {
    std::string ids;
    for (const auto* a : to) ids += (ids.empty() ? "\"" : ",\"") + a->ID() + "\"";
    Answer a = Call("POST", "/api/agent-actions", "{\"action\":\"" + action + "\",\"ids\":[" + ids + "]}");
    EXPECT_EQ(a.status, 201) << a.body;
    const json::Value* j = a.json.Find("job");
    return j ? Str(*j, "id") : "";
  }
  // The job as GET /api/agent-actions/{id} answers it.
  json::Value Job(const std::string& id) {
    Answer a = Call("GET", "/api/agent-actions/" + id);
    const json::Value* j = a.json.Find("job");
    return j ? *j : json::Value();
  }
  // The job's entry for one agent.
  static json::Value Entry(const json::Value& job, const AgentProc& a) {
    if (const json::Value* list = job.Find("agents")) {
      for (const auto& e : list->items()) {
        if (Str(e, "id") == a.ID()) return e;
      }
    }
    return {};
  }
  // A job of action handed to the agent and held there unanswered: the
  // agent is stopped (SIGSTOP) as soon as the entry reads "sent". An agent
  // that answered before it was stopped gets a new job, up to three times.
  std::string SentAndHeld(AgentProc& a, const std::string& action) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string id = StartJob(action, {&a});
      std::string st;
      if (!Eventually(
              [&] {
                st = Str(Entry(Job(id), a), "state");
                return st != "queued";
              })) {
        ADD_FAILURE() << "never sent: " << json::Encode(Job(id)) << a.Output();
        return "";
      }
      if (st == "sent") {
        a.Signal(SIGSTOP);
        if (Str(Entry(Job(id), a), "state") == "sent") return id;
        a.Signal(SIGCONT);
      }
    }
    ADD_FAILURE() << "the agent answered every " << action << " before it could be held";
    return "";
  }
  // A registry of its own over the engine's state store, its clock ahead of
  // the engine's by ahead.
  std::shared_ptr<deploy::Registry> SecondRegistry(absl::Duration ahead) {
    auto st = state::OpenFiles(sh_->data);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return nullptr;
    }
    auto reg = deploy::Registry::New(std::shared_ptr<state::Store>(std::move(*st)));
    reg->Now = [ahead] { return absl::Now() + ahead; };
    return reg;
  }
  // The agent's record as stored, read fresh.
  deploy::Agent Stored(deploy::Registry& reg, const AgentProc& a) {
    auto list = reg.agents();
    if (list) {
      for (const auto& r : list->value) {
        if (r.id == a.ID()) return r;
      }
    }
    return {};
  }
  // The agent's uptime as its last check-in reported it, -1 before one.
  int64_t Uptime(const AgentProc& a) {
    json::Value d = Detail(a);
    const json::Value* st = d.Find("status");
    const json::Value* up = st ? st->Find("uptime_s") : nullptr;
    return up ? up->AsInt64().value_or(-1) : -1;
  }
  // Whether the agent checks in again, twice, within the budget: what it
  // reported before has been taken in by then.
  bool TwoMoreCheckins(const AgentProc& a, std::chrono::milliseconds budget = testutil::kWait) {
    int64_t first = Uptime(a), second = -1;
    return Eventually(
        [&] {
          int64_t now = Uptime(a);
          if (second < 0 && now != first) second = now;
          return second >= 0 && now != second;
        },
        budget);
  }

  std::string enroll_key_;
  bool trust_unsigned_ = false;
  bool installed_ = false;  // agents run from an installed layout
  std::vector<std::unique_ptr<AgentProc>> agents_;
};

// Lines appended to one file arrive once per agent that reads it, under
// each agent's own name; a group change reaches the agents as its new hash
// at their next check-in; a configuration an agent cannot run is undone by
// the agent's trial and reported back.
TEST_F(FleetIT, LinesArriveUnderTheAgentsNameAndConfigurationsMove) {
  std::string log = PutWebGroup(true);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"});
  AgentProc& b = AddAgent("web-2", {"web"});
  for (int i = 0; i < 200; ++i) Append(log, fmt::format("line {}\n", i));
  for (const char* host : {"web-1", "web-2"}) {
    EXPECT_TRUE(Eventually([&] { return SearchCount(std::string("host=") + host + " | stats dc(_raw)") == 200; }))
        << host << ": " << SearchCount(std::string("host=") + host + " | stats count") << "\n"
        << a.Output() << b.Output() << Slurp(log_);
  }

  // A changed group: the hash the engine wants is the one the agents report
  // one check-in later.
  std::string other = sh_->dir / "other.log";
  Append(other, "");
  Answer g = Call("PUT", "/api/agent-groups/web",
                  Group("web", "[{\"id\":\"app\",\"type\":\"file\",\"paths\":[\"" + log + "\",\"" + other + "\"]}]"));
  ASSERT_EQ(g.status, 200) << g.body;
  json::Value detail = Detail(a);
  std::string wanted;
  if (const json::Value* c = detail.Find("config")) {
    if (const json::Value* h = c->Find("hash")) wanted = h->AsString();
  }
  ASSERT_FALSE(wanted.empty()) << json::Encode(detail);
  for (AgentProc* p : {&a, &b}) {
    EXPECT_TRUE(Eventually([&] { return ReportedHash(*p) == wanted; }))
        << ReportedHash(*p) << " != " << wanted << "\n" << p->Output();
  }

  // A journal input where the agents have no journalctl: each goes back to
  // the last configuration within its trial and says so.
  auto started = std::chrono::steady_clock::now();
  g = Call("PUT", "/api/agent-groups/web",
           Group("web", "[{\"id\":\"app\",\"type\":\"file\",\"paths\":[\"" + log +
                            "\"]},{\"id\":\"sys\",\"type\":\"journald\"}]"));
  ASSERT_EQ(g.status, 200) << g.body;
  for (AgentProc* p : {&a, &b}) {
    EXPECT_TRUE(Eventually(
        [&] {
          json::Value d = Detail(*p);
          const json::Value* st = d.Find("status");
          const json::Value* rb = st ? st->Find("config_rolled_back") : nullptr;
          return rb && rb->is_string() && !rb->AsString().empty() && ReportedHash(*p) == wanted;
        }))
        << json::Encode(Detail(*p)) << "\n" << p->Output();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// kill -9 of an agent while a writer appends: every line written arrives,
// and only a batch in flight at a kill may come twice.
TEST_F(FleetIT, KillNineLosesNoLine) {
  std::string log = PutWebGroup(true);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"});
  int n = 0, kills = 0;
  // 1,000 lines a second, half the default events budget, so that what a
  // restart held back is caught up while the writer goes on.
  auto until = std::chrono::steady_clock::now() + 10s;
  auto next_kill = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    std::string chunk;
    for (int i = 0; i < 100; ++i) chunk += fmt::format("n={}\n", n++);
    Append(log, chunk);
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() >= next_kill) {
      a.Kill();
      ++kills;
      a.Start();
      next_kill = std::chrono::steady_clock::now() + 2500ms;
    }
  }
  EXPECT_TRUE(Eventually([&] { return SearchCount("host=web-1 | stats dc(_raw)") == n; }))
      << SearchCount("host=web-1 | stats dc(_raw)") << " of " << n << "\n" << a.Output();
  int64_t rows = SearchCount("host=web-1 | stats count");
  EXPECT_LE(rows - n, kills * 5000) << rows << " rows for " << n << " lines";
}

// Allocates everything left on the file system of path's folder to path.
void FillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  off_t at = 0;
  for (off_t chunk : {off_t(1) << 20, off_t(64) << 10, off_t(4) << 10}) {
    while (::fallocate(fd, 0, at, chunk) == 0) at += chunk;
  }
  ::close(fd);
  ASSERT_GT(at, 0);
}

// The agent's state on a small file system that fills up: reading stops and
// the agent says why at its check-ins, also after a kill -9 and a start on
// the full disk; once there is room again every line arrives, none lost,
// and the program never ended.
TEST_F(FleetIT, AFullQueueDiskPausesReadingAndLosesNoLine) {
  std::string log = PutWebGroup(true);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"}, [](AgentProc& p) { p.state_mb_ = 16; });
  ASSERT_TRUE(Eventually([&] { return Current(a); })) << json::Encode(Detail(a)) << a.Output();
  int n = 0;
  auto write = [&](int lines) {
    std::string chunk;
    for (int i = 0; i < lines; ++i) chunk += fmt::format("n={}\n", n++);
    Append(log, chunk);
  };
  auto paused = [&] {
    json::Value d = Detail(a);
    return d.Find("status") ? Str(*d.Find("status"), "paused") : std::string("(no status)");
  };
  write(1000);
  ASSERT_TRUE(Eventually([&] { return SearchCount("host=web-1 | stats dc(_raw)") == n; }))
      << SearchCount("host=web-1 | stats dc(_raw)") << a.Output();

  std::string filler = a.StateSeen() + "/filler";
  FillUp(filler);
  if (HasFatalFailure()) return;
  write(1000);
  EXPECT_TRUE(Eventually([&] { return paused() == "the agent's queue disk is full"; }))
      << paused() << "\n" << a.Output();
  json::Value d = Detail(a);
  EXPECT_NE(json::Encode(*d.Find("problems")).find("Reading is paused: the agent's queue disk is full"),
            std::string::npos)
      << json::Encode(d);
  // Nothing read while the disk was full: the lines wait in the file.
  EXPECT_EQ(SearchCount("host=web-1 | stats dc(_raw)"), 1000);
  // Killed and started again on the full disk: it runs, and says so again.
  int64_t up = Uptime(a);
  ASSERT_GT(up, 0);
  a.Kill();
  a.Start();
  write(1000);
  EXPECT_TRUE(Eventually([&] { return Uptime(a) < up && paused() == "the agent's queue disk is full"; }))
      << paused() << "\n" << a.Output() << json::Encode(Detail(a));
  EXPECT_FALSE(a.Exited(0ms).has_value()) << a.Output();
  // Room again: it reads on from where it stood.
  ASSERT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] { return SearchCount("host=web-1 | stats dc(_raw)") == n; }))
      << SearchCount("host=web-1 | stats dc(_raw)") << " of " << n << "\n" << a.Output();
  EXPECT_TRUE(Eventually([&] { return paused().empty(); })) << paused();
  EXPECT_FALSE(a.Exited(0ms).has_value()) << a.Output();
  // Its checkpoints were never torn by a write that did not fit.
  EXPECT_TRUE(json::Parse(Slurp(a.StateSeen() + "/checkpoints.json")).has_value())
      << Slurp(a.StateSeen() + "/checkpoints.json");
  int64_t rows = SearchCount("host=web-1 | stats count");
  EXPECT_LE(rows - n, 5000) << rows << " rows for " << n << " lines";
}

// The engine unable to take events (Vector stopped) while the agent reads
// into its queue until the queue's own records fill the disk: reading stops
// and says why, and once events are taken again the queue drains, room
// comes back, and every line arrives.
TEST_F(FleetIT, AQueueThatFillsItsOwnDiskDrainsOnceTheEngineTakesAgain) {
  std::string log = PutWebGroup(true);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"}, [](AgentProc& p) { p.state_mb_ = 4; });
  ASSERT_TRUE(Eventually([&] { return Current(a); })) << json::Encode(Detail(a)) << a.Output();
  auto paused = [&] {
    json::Value d = Detail(a);
    return d.Find("status") ? Str(*d.Find("status"), "paused") : std::string("(no status)");
  };
  ASSERT_EQ(vector_->Stop(), 0) << vector_->Log();
  // Lines of about 400 bytes that do not compress (the queue stores them
  // gzip), so 20,000 of them fill the 4 MiB disk.
  int n = 0;
  std::string chunk;
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (; n < 20000; ++n) {
    std::string noise;
    for (int i = 0; i < 25; ++i) {
      h ^= h << 13;
      h ^= h >> 7;
      h ^= h << 17;
      noise += fmt::format("{:016x}", h);
    }
    chunk += fmt::format("n={} {}\n", n, noise);
  }
  Append(log, chunk);
  EXPECT_TRUE(Eventually([&] { return paused() == "the agent's queue disk is full"; }))
      << paused() << "\n" << json::Encode(Detail(a)) << "\n" << a.Output();
  ASSERT_TRUE(vector_->Start(metrics_held_.port())) << vector_->Log();
  EXPECT_TRUE(Eventually([&] { return SearchCount("host=web-1 | stats dc(_raw)") == n; }))
      << SearchCount("host=web-1 | stats dc(_raw)") << " of " << n << "\n" << a.Output();
  EXPECT_TRUE(Eventually([&] { return paused().empty(); })) << paused();
  int64_t rows = SearchCount("host=web-1 | stats count");
  EXPECT_LE(rows - n, 5000) << rows << " rows for " << n << " lines";
}

// A restart asked of group "web": the preview counts and describes the
// selection, the job ends "done" once each agent came back; then a
// configuration deployed to the group as a staged rollout stops after its
// canary, goes on when told, and ends "done" with every agent on it.
TEST_F(FleetIT, ARestartJobAndAStagedConfigurationRollout) {
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  Answer preview = Call("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"},"preview":true})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const json::Value* p = preview.json.Find("preview");
  ASSERT_NE(p, nullptr) << preview.body;
  EXPECT_EQ(Str(*p, "selection"), "every collector matching group=web (3)") << preview.body;
  EXPECT_EQ(p->Find("agents")->AsInt64(), 3) << preview.body;
  EXPECT_EQ(json::Encode(*p->Find("counts")), R"({"queued":3})") << preview.body;

  Answer no_builds = Call("POST", "/api/agent-groups/web/upgrade", R"({"batch":3,"health_s":30})");
  EXPECT_EQ(no_builds.status, 409) << no_builds.body;
  EXPECT_EQ(Str(no_builds.json, "error"), "this engine carries no agent builds to upgrade to") << no_builds.body;

  // A start whose selection is not the one the caller saw starts nothing.
  Answer moved = Call("POST", "/api/agent-actions", R"({"action":"forget","filter":{"group":"web"},"expect":2})");
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(Str(moved.json, "error"), "the selection now holds 3 collectors, not 2; preview again") << moved.body;
  EXPECT_EQ(Call("GET", "/api/agent-fleet").json.Find("agents")->size(), 3u);

  Answer started = Call("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  std::string job = Str(*started.json.Find("job"), "id");
  json::Value last;
  EXPECT_TRUE(Eventually(
      [&] {
        last = Call("GET", "/api/agent-actions/" + job).json;
        return Str(*last.Find("job"), "state") == "done";
      }))
      << json::Encode(last);
  // Each program ran again: it takes up a configuration a second time.
  for (auto& a : agents_) {
    EXPECT_TRUE(Eventually(
        [&] {
          std::string out = a->Output();
          return out.find("running configuration") != out.rfind("running configuration");
        }))
        << a->Output();
  }

  std::string other = sh_->dir / "other.log";
  Append(other, "");
  Answer saved = Call("PUT", "/api/agent-configs/app",
                      "{\"inputs\":[{\"id\":\"extra\",\"type\":\"file\",\"paths\":[\"" + other + "\"]}]}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer deployed = Call("POST", "/api/agent-groups/web/configs/app",
                         R"({"canary_percent":20,"batch_percent":100,"health_s":10,"wait_s":1,"pause":true})");
  ASSERT_EQ(deployed.status, 201) << deployed.body;
  std::string id = Str(*deployed.json.Find("rollout"), "id");
  json::Value ro;
  ASSERT_TRUE(RolloutReaches("/api/agent-config-rollouts", id, "paused", testutil::kWait, &ro))
      << json::Encode(ro);
  // One canary (20 % of 3, rounded up) took version 1; the others wait.
  int on_new = 0;
  for (const auto& a : ro.Find("agents")->items()) on_new += Str(a, "state") == "healthy";
  EXPECT_EQ(on_new, 1) << json::Encode(ro);

  Answer go = Call("POST", "/api/agent-config-rollouts/" + id + "/continue");
  ASSERT_EQ(go.status, 200) << go.body;
  EXPECT_TRUE(RolloutReaches("/api/agent-config-rollouts", id, "done", testutil::kWait, &ro))
      << json::Encode(ro);
  for (auto& a : agents_) {
    EXPECT_TRUE(Eventually([&] { return Current(*a); })) << json::Encode(Detail(*a));
    json::Value d = Detail(*a);
    EXPECT_NE(json::Encode(*d.Find("config")).find(R"("app/extra")"), std::string::npos) << json::Encode(d);
  }
  // The group pins the version the rollout brought.
  Answer overview = Call("GET", "/api/agents");
  EXPECT_NE(overview.body.find(R"("configs":[{"name":"app","version":1}])"), std::string::npos) << overview.body;
}

// A version the agents cannot run (a journal input, no journalctl on their
// PATH): the first canary to report fails and halts the rollout, the other
// canary is taken back to version 1, the agent outside the canaries never
// leaves it, and the group still pins it.
TEST_F(FleetIT, AFailingVersionHaltsAtItsCanariesAndGoesBack) {
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  std::string other = sh_->dir / "other.log";
  Append(other, "");
  std::string v1 = "{\"inputs\":[{\"id\":\"extra\",\"type\":\"file\",\"paths\":[\"" + other + "\"]}]";
  ASSERT_EQ(Call("PUT", "/api/agent-configs/app", v1 + "}").status, 200);
  Answer first = Call("POST", "/api/agent-groups/web/configs/app", R"({"canary_percent":100,"health_s":10,"wait_s":1})");
  ASSERT_EQ(first.status, 201) << first.body;
  std::string id1 = Str(*first.json.Find("rollout"), "id");
  json::Value ro;
  ASSERT_TRUE(RolloutReaches("/api/agent-config-rollouts", id1, "done", testutil::kWait, &ro)) << json::Encode(ro);
  std::map<std::string, std::string> on_v1;
  for (auto& a : agents_) {
    ASSERT_TRUE(Eventually([&] { return Current(*a); }));
    on_v1[a->ID()] = ReportedHash(*a);
  }

  Answer saved = Call("PUT", "/api/agent-configs/app",
                      "{\"base\":1,\"inputs\":[{\"id\":\"extra\",\"type\":\"file\",\"paths\":[\"" + other +
                          "\"]},{\"id\":\"sys\",\"type\":\"journald\"}]}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer second = Call("POST", "/api/agent-groups/web/configs/app", R"({"canary_percent":50,"health_s":10,"wait_s":1})");
  ASSERT_EQ(second.status, 201) << second.body;
  std::string id2 = Str(*second.json.Find("rollout"), "id");
  ASSERT_TRUE(Eventually(
      [&] {
        ro = Rollout("/api/agent-config-rollouts", id2);
        std::string st = Str(ro, "state");
        if (st != "halted" && st != "rolled back") return false;
        for (const auto& a : ro.Find("agents")->items()) {
          if (Str(a, "state") == "rolling back") return false;
        }
        return true;
      }))
      << json::Encode(ro);
  std::map<std::string, int> states;
  std::string failed;
  for (const auto& a : ro.Find("agents")->items()) {
    ++states[Str(a, "state")];
    if (Str(a, "state") == "failed") failed = Str(a, "name");
  }
  EXPECT_EQ(states["failed"], 1) << json::Encode(ro);
  EXPECT_EQ(states["rolled back"], 1) << json::Encode(ro);
  EXPECT_EQ(states["skipped"], 1) << json::Encode(ro);
  EXPECT_NE(Str(ro, "why").find(failed), std::string::npos) << json::Encode(ro);
  // Every agent runs version 1 again; the group still pins it.
  for (auto& a : agents_) {
    EXPECT_TRUE(Eventually([&] { return ReportedHash(*a) == on_v1[a->ID()]; })) << json::Encode(Detail(*a));
  }
  Answer overview = Call("GET", "/api/agents");
  EXPECT_NE(overview.body.find(R"("configs":[{"name":"app","version":1}])"), std::string::npos) << overview.body;
}

// The fleet's rows as real check-ins leave them: each agent "ok" with its
// version, group and events; a stop job makes one "stopped" in its row and
// in the query language, a start brings it back.
TEST_F(FleetIT, FleetRowsFollowRealCheckins) {
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  Append(sh_->dir / "app.log", "one\ntwo\nthree\n");
  auto rows = [&](const std::string& query) {
    std::map<std::string, json::Value> by_name;
    Answer a = Call("GET", "/api/agent-fleet" + query);
    if (const json::Value* list = a.json.Find("agents")) {
      for (const auto& r : list->items()) by_name[Str(r, "name")] = r;
    }
    return by_name;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        auto all = rows("");
        if (all.size() != 3) return false;
        for (const auto& [name, r] : all) {
          if (Str(r, "status") != "ok" || r.Find("events_sent")->AsInt64().value_or(0) != 3) return false;
        }
        return true;
      }))
      << Call("GET", "/api/agent-fleet").body;
  for (const auto& [name, r] : rows("")) {
    EXPECT_EQ(Str(r, "version"), std::string(agentd::kVersion)) << name;
    EXPECT_EQ(json::Encode(*r.Find("groups")), R"(["web"])") << name;
  }
  // The status report's agents row judges the same check-ins.
  Answer report = Call("GET", "/api/health/report");
  ASSERT_EQ(report.status, 200) << report.body;
  std::string agents_row;
  for (const auto& c : report.json.Find("checks")->items()) {
    if (Str(c, "name") == "agents") agents_row = Str(c, "status") + ": " + Str(c, "message");
  }
  EXPECT_EQ(agents_row, "ok: 3 checking in") << report.body;

  std::string web2 = agents_[1]->ID();
  Answer stop = Call("POST", "/api/agent-actions", "{\"action\":\"stop\",\"ids\":[\"" + web2 + "\"]}");
  ASSERT_EQ(stop.status, 201) << stop.body;
  EXPECT_TRUE(Eventually([&] { return Str(rows("")["web-2"], "status") == "stopped"; }))
      << Call("GET", "/api/agent-fleet").body;
  Answer picked = Call("GET", "/api/agent-fleet?q=status:stopped&ids=1");
  EXPECT_EQ(json::Encode(*picked.json.Find("ids")), "[\"" + web2 + "\"]") << picked.body;
  EXPECT_EQ(Str(rows("")["web-1"], "status"), "ok");

  Answer start = Call("POST", "/api/agent-actions", "{\"action\":\"start\",\"ids\":[\"" + web2 + "\"]}");
  ASSERT_EQ(start.status, 201) << start.body;
  EXPECT_TRUE(Eventually([&] { return Str(rows("")["web-2"], "status") == "ok"; }))
      << Call("GET", "/api/agent-fleet").body;
}

// Actions an agent holds unanswered: a cancel says the agent may still do
// it, and does not take back what the agent then does; a second engine's
// listing fifteen minutes on fails an unanswered one, and the agent's late
// answer leaves that entry as it is.
TEST_F(FleetIT, ACancelWhileSentAndAnActionNobodyAnswers) {
  PutWebGroup(false);
  if (HasFatalFailure()) return;
  // Slow check-ins: a "sent" entry lasts seconds, long enough to be seen.
  AgentProc& a = AddAgent("web-1", {"web"}, [](AgentProc& p) { p.checkin_ms_ = 3000; });
  ASSERT_TRUE(Eventually([&] { return Current(a); })) << json::Encode(Detail(a)) << a.Output();

  std::string stop = SentAndHeld(a, "stop");
  ASSERT_FALSE(stop.empty());
  Answer c = Call("POST", "/api/agent-actions/" + stop + "/cancel");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(Str(*c.json.Find("job"), "state"), "cancelled") << c.body;
  json::Value e = Entry(*c.json.Find("job"), a);
  EXPECT_EQ(Str(e, "state"), "cancelled") << c.body;
  EXPECT_EQ(Str(e, "message"), "cancelled by ann; the agent had it already and may still do it") << c.body;
  EXPECT_EQ(json::Encode(*Detail(a).Find("pending")), "[]");
  a.Signal(SIGCONT);
  // It does what it had, and says so; the entry stays cancelled.
  EXPECT_TRUE(Eventually(
      [&] {
        json::Value d = Detail(a);
        return d.Find("status") && Str(*d.Find("status"), "collection") == "stopped";
      }))
      << json::Encode(Detail(a));
  ASSERT_TRUE(TwoMoreCheckins(a));
  json::Value after = Job(stop);
  EXPECT_EQ(Str(after, "state"), "cancelled") << json::Encode(after);
  EXPECT_EQ(json::Encode(Entry(after, a)), json::Encode(e));

  // An action handed out and never answered: the first listing fifteen
  // minutes later, on another engine, fails it and takes it off the agent.
  std::string start = SentAndHeld(a, "start");
  ASSERT_FALSE(start.empty());
  auto later = SecondRegistry(absl::Minutes(15) + absl::Seconds(5));
  ASSERT_TRUE(later);
  auto listed = deploy::Jobs(*later);
  ASSERT_TRUE(listed) << listed.error().message();
  const deploy::Job* swept = nullptr;
  for (const auto& j : *listed) {
    if (j.id == start) swept = &j;
  }
  ASSERT_NE(swept, nullptr);
  ASSERT_EQ(swept->agents.size(), 1u);
  EXPECT_EQ(swept->agents[0].state, "failed");
  EXPECT_EQ(swept->agents[0].message, "no answer from the agent within fifteen minutes");
  EXPECT_EQ(swept->state, "done");
  EXPECT_TRUE(Stored(*later, a).actions.empty());
  json::Value failed = Entry(Job(start), a);
  EXPECT_EQ(Str(failed, "message"), "no answer from the agent within fifteen minutes") << json::Encode(Job(start));
  EXPECT_TRUE(Eventually([&] { return json::Encode(*Detail(a).Find("pending")) == "[]"; }))
      << json::Encode(Detail(a));
  // The agent wakes, does the start it had, and reports it done: the entry
  // was final and stays so.
  a.Signal(SIGCONT);
  EXPECT_TRUE(Eventually(
      [&] {
        json::Value d = Detail(a);
        return d.Find("status") && Str(*d.Find("status"), "collection").empty();
      }))
      << json::Encode(Detail(a));
  ASSERT_TRUE(TwoMoreCheckins(a));
  EXPECT_EQ(json::Encode(Entry(Job(start), a)), json::Encode(failed)) << json::Encode(Job(start));
}

// The installer end to end on "/" in a private mount namespace against the
// engine: install copies the program, writes the unit (which systemd's own
// verifier accepts there), makes the account, enrolls, starts the service
// through systemctl and waits for its first check-in; status reports it;
// uninstall stops the service and removes program and unit but keeps the
// state, so a second install is the same agent; uninstall --purge removes
// the rest. The host's own /etc, /opt and /var/lib are never written.
TEST_F(FleetIT, InstallsAndUninstallsOnTheHostInASandbox) {
  for (const char* tool : {"unshare", "nsenter", "setpriv", "useradd", "userdel", "getent"}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << "needs " << tool;
  }
  auto probe = proc::Run(base::Context::Background(), {"unshare", "-m", "--propagation", "private", "true"},
                         {.merge_stderr = true});
  if (!probe || !probe->ok()) {
    GTEST_SKIP() << "unshare -m is not permitted here: " << (probe ? probe->out : probe.error().message());
  }
  const std::string before = HostFingerprint();
  for (const auto& p : kAgentPaths) ASSERT_FALSE(std::filesystem::exists(p)) << p << " is on this host already";
  ASSERT_EQ(std::system("getent passwd orvanel-agent > /dev/null"), 512) << "the host has the account already";
  std::string work = sh_->dir / "sandbox";
  std::filesystem::create_directories(work + "/package");
  std::string package = work + "/package/agent.json";
  std::ofstream(package) << "{\"servers\":[\"http://127.0.0.1:" << engine_port_ << "\"],\"enroll_key\":\""
                         << enroll_key_ << "\",\"tags\":[\"web\"]}\n";
  std::string program = std::getenv("ORVANEL_AGENT_BINARY");
  {
    MountSandbox box(work);
    std::string why = box.Make();
    ASSERT_EQ(why, "");
    auto install = box.Run({program, "install", "--config", package});
    ASSERT_EQ(install.status, 0) << install.out << box.ServiceLog();
    std::string name;
    {
      size_t at = install.out.find("\nenrolled as ");
      ASSERT_NE(at, std::string::npos) << install.out;
      name = install.out.substr(at + 13, install.out.find('\n', at + 1) - at - 13);
    }
    for (const std::string line :
         {"made the account orvanel-agent", "program: /opt/orvanel-agent/current/orvanel-agent",
          "configuration: /etc/orvanel-agent/agent.json", "service: /etc/systemd/system/orvanel-agent.service",
          "the service orvanel-agent runs and has checked in"}) {
      EXPECT_NE(install.out.find(line + "\n"), std::string::npos) << line << " in\n" << install.out;
    }
    // The program is this build, under its version, as current.
    std::string version(agentd::kVersion);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(box.Inside("/opt/orvanel-agent/current"), ec).string(),
              "versions/" + version);
    EXPECT_TRUE(Slurp(box.Inside("/opt/orvanel-agent/current/orvanel-agent")) == Slurp(program))
        << "the installed program is not the one that installed it";
    std::string unit = Slurp(box.Inside("/etc/systemd/system/orvanel-agent.service"));
    EXPECT_NE(unit.find("\nExecStart=/opt/orvanel-agent/current/orvanel-agent run --config "
                        "/etc/orvanel-agent/agent.json --state /var/lib/orvanel-agent --root /opt/orvanel-agent\n"),
              std::string::npos)
        << unit;
    EXPECT_TRUE(box.ExistsInside("/etc/systemd/system/multi-user.target.wants/orvanel-agent.service"));
    // Here the account and the program exist, so systemd's check has
    // nothing to forgive.
    if (proc::LookPath("systemd-analyze")) {
      auto verify = box.Run({"systemd-analyze", "verify", "/etc/systemd/system/orvanel-agent.service"});
      EXPECT_EQ(verify.status, 0) << verify.out;
      EXPECT_EQ(verify.out, "");
    }
    std::string calls = box.Calls();
    EXPECT_NE(calls.find("daemon-reload\nenable --now orvanel-agent\n"), std::string::npos) << calls;
    // The service runs the installed program as the account.
    pid_t pid = box.ServicePid();
    ASSERT_TRUE(Alive(pid)) << box.ServiceLog();
    auto uid = box.Run({"id", "-u", "orvanel-agent"});
    ASSERT_EQ(uid.status, 0) << uid.out;
    // Of the sandbox's block, which no process outside holds.
    int uid_number = std::atoi(uid.out.c_str());
    EXPECT_GE(uid_number, box.ids().first()) << uid.out;
    EXPECT_LE(uid_number, box.ids().last()) << uid.out;
    std::string status_text = Slurp(fmt::format("/proc/{}/status", pid));
    EXPECT_NE(status_text.find("\nUid:\t" + std::string(base::TrimASCIISpace(uid.out)) + "\t"), std::string::npos)
        << status_text;
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string(),
              "/opt/orvanel-agent/versions/" + version + "/orvanel-agent");
    // The engine knows it by the name it said, from its check-ins.
    json::Value cred;
    ASSERT_TRUE(json::Unmarshal(Slurp(box.Inside("/var/lib/orvanel-agent/credential.json")), &cred));
    std::string id = Str(cred, "id");
    json::Value d = Call("GET", "/api/agents/" + id).json;
    EXPECT_EQ(Str(*d.Find("agent"), "name"), name) << json::Encode(d);
    EXPECT_EQ(Str(*d.Find("facts"), "version"), version) << json::Encode(d);
    auto status = box.Run({program, "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(status.out.starts_with(fmt::format("agent {} ({}), version {}\nsent ", name, id, version)))
        << status.out;
    // None of it reached the host.
    for (const auto& p : kAgentPaths) EXPECT_FALSE(std::filesystem::exists(p)) << p;

    auto uninstall = box.Run({program, "uninstall"});
    ASSERT_EQ(uninstall.status, 0) << uninstall.out;
    EXPECT_EQ(uninstall.out, "removed the service orvanel-agent\nremoved /opt/orvanel-agent\n");
    EXPECT_NE(box.Calls().find("disable --now orvanel-agent\n"), std::string::npos) << box.Calls();
    EXPECT_FALSE(Alive(pid)) << "the service still runs";
    for (const char* gone : {"/opt/orvanel-agent", "/etc/systemd/system/orvanel-agent.service",
                             "/etc/systemd/system/multi-user.target.wants/orvanel-agent.service"}) {
      EXPECT_FALSE(box.ExistsInside(gone)) << gone;
    }
    for (const char* kept : {"/etc/orvanel-agent/agent.json", "/var/lib/orvanel-agent/credential.json",
                             "/var/lib/orvanel-agent/agent.key"}) {
      EXPECT_TRUE(box.ExistsInside(kept)) << kept;
    }

    // Installed again, it is the same agent: the kept credential, no
    // second enrollment, the account already there.
    auto again = box.Run({program, "install", "--config", package});
    ASSERT_EQ(again.status, 0) << again.out << box.ServiceLog();
    EXPECT_EQ(again.out.find("made the account"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("enrolled as " + name + "\n"), std::string::npos) << again.out;
    json::Value cred2;
    ASSERT_TRUE(json::Unmarshal(Slurp(box.Inside("/var/lib/orvanel-agent/credential.json")), &cred2));
    EXPECT_EQ(Str(cred2, "id"), id);
    pid = box.ServicePid();
    EXPECT_TRUE(Alive(pid)) << box.ServiceLog();

    auto purge = box.Run({program, "uninstall", "--purge"});
    ASSERT_EQ(purge.status, 0) << purge.out;
    EXPECT_EQ(purge.out,
              "removed the service orvanel-agent\nremoved /opt/orvanel-agent\nremoved /etc/orvanel-agent\n"
              "removed /var/lib/orvanel-agent\nremoved the account orvanel-agent\n");
    EXPECT_FALSE(Alive(pid)) << "the service still runs";
    for (const auto& p : kAgentPaths) EXPECT_FALSE(box.ExistsInside(p)) << p;
    EXPECT_NE(box.Run({"getent", "passwd", "orvanel-agent"}).status, 0);
  }
  EXPECT_EQ(HostFingerprint(), before);
  EXPECT_EQ(std::system("getent passwd orvanel-agent > /dev/null"), 512);
}

// A host with no service manager, and one with systemd's files whose init
// is another (a container: systemctl starts nothing there): install refuses
// before it writes a file, makes the account or spends the key (good for one
// host only), says why and names the way to start the collector by hand.
TEST_F(FleetIT, NoServiceManagerRefusesBeforeTheKeyIsSpent) {
  for (const char* tool : {"unshare", "nsenter", "getent"}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << "needs " << tool;
  }
  auto probe = proc::Run(base::Context::Background(), {"unshare", "-m", "--propagation", "private", "true"},
                         {.merge_stderr = true});
  if (!probe || !probe->ok()) {
    GTEST_SKIP() << "unshare -m is not permitted here: " << (probe ? probe->out : probe.error().message());
  }
  struct Case {
    std::string host;
    bool systemd;
    std::string before;  // run in the sandbox first
    std::string said;
    std::string calls;  // of the service manager
  };
  const std::vector<Case> cases = {
      {"one-host", false, "", "this host runs neither systemd nor OpenRC", ""},
      {"offline-host", true, "mkdir -p /run/fake-systemd && touch /run/fake-systemd/offline",
       "systemd cannot start a service here (systemctl is-system-running: System has not been booted with systemd "
       "as init system",
       "is-system-running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Answer key = Call("POST", "/api/agent-keys", R"({"name":")" + c.host + R"(","days":1,"max_uses":1})");
    ASSERT_EQ(key.status, 201) << key.body;
    std::string work = sh_->dir / c.host;
    std::filesystem::create_directories(work + "/package");
    std::string package = work + "/package/agent.json";
    std::ofstream(package) << "{\"servers\":[\"http://127.0.0.1:" << engine_port_ << "\"],\"enroll_key\":\""
                           << key.json.Find("value")->AsString() << "\"}\n";
    std::string program = std::getenv("ORVANEL_AGENT_BINARY");
    MountSandbox box(work, c.systemd);
    ASSERT_EQ(box.Make(), "");
    if (!c.before.empty()) ASSERT_EQ(box.Run({"sh", "-c", c.before}).status, 0);
    auto install = box.Run({program, "install", "--config", package});
    EXPECT_EQ(install.status, 1) << install.out;
    EXPECT_NE(install.out.find(c.said), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("the enrollment key was not used"), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("\n  " + program + " run --config " + package + "\n"), std::string::npos)
        << install.out;
    for (const auto& p : kAgentPaths) EXPECT_FALSE(box.ExistsInside(p)) << p;
    EXPECT_NE(box.Run({"getent", "passwd", "orvanel-agent"}).status, 0) << "the account was made";
    EXPECT_EQ(box.Calls(), c.calls) << "a service command ran";
    Answer keys = Call("GET", "/api/agents?agents=false");
    ASSERT_EQ(keys.status, 200) << keys.body;
    ASSERT_TRUE(keys.json.Find("keys")) << keys.body;
    bool left = false;
    for (const auto& k : keys.json.Find("keys")->items()) {
      if (Str(k, "name") == c.host) left = k.Find("uses_left")->AsInt64() == 1 && Str(k, "state") == "valid";
    }
    EXPECT_TRUE(left) << "the key was spent: " << keys.body;
  }
}

// The engine carrying a newer build of the agent program: the same program
// with its version text one step on, packed as a release packs it.
class FleetUpgradeIT : public FleetIT {
 protected:
  void BeforeServe() override {
    std::string version(agentd::kVersion);
    if (version.back() >= '9') GTEST_SKIP() << "no next version for " << version;
    next_ = version;
    next_.back() = static_cast<char>(next_.back() + 1);
    std::string program = Slurp(std::getenv("ORVANEL_AGENT_BINARY"));
    size_t at = program.find(version);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(program.find(version, at + 1), std::string::npos) << "the version text is there twice";
    program.replace(at, version.size(), next_);
    std::string dist = sh_->dir / "dist";
    std::filesystem::create_directories(dist);
    std::string raw = dist + "/orvanel-agent-linux-amd64";
    std::ofstream(raw, std::ios::binary) << program;
    ASSERT_EQ(std::system(("sha256sum " + raw + " > " + dist + "/sum && gzip -9n " + raw).c_str()), 0);
    std::string sum = Slurp(dist + "/sum").substr(0, 64);
    std::filesystem::remove(dist + "/sum");
    ASSERT_EQ(sum.size(), 64u);
    int64_t gz = static_cast<int64_t>(std::filesystem::file_size(dist + "/orvanel-agent-linux-amd64.gz"));
    if (!signature_.empty()) std::ofstream(dist + "/orvanel-agent-linux-amd64.gz.sig") << signature_ << "\n";
    std::ofstream(dist + "/manifest.json")
        << fmt::format(R"({{"version":"{}","builds":[{{"os":"linux","arch":"amd64","version":"{}",)"
                       R"("file":"orvanel-agent-linux-amd64.gz","size":{},"raw_size":{},"sha256":"{}"}}]}})",
                       next_, next_, gz, program.size(), sum);
    sh_->env["ORVANEL_AGENT_DIR"] = dist;
    trust_unsigned_ = true;
  }
  // How often the engine served its build, by its access log.
  int Downloads() {
    std::istringstream in(Slurp(log_));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("msg=request") != std::string::npos &&
          line.find("path=/api/agent/v1/builds/linux/amd64 ") != std::string::npos &&
          line.find("status=200") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::string next_;
  std::string signature_;  // the build's .sig when set
};

// That build with a signature that does not verify, to agents that take
// only builds signed by the release key.
class FleetBadBuildIT : public FleetUpgradeIT {
 protected:
  void BeforeServe() override {
    signature_ = base::Base64Encode(std::string(64, '\0'));
    FleetUpgradeIT::BeforeServe();
    trust_unsigned_ = false;
  }
};

// A build the agent refuses is downloaded once: the engine offers it again
// at every check-in (its upgrade job waits), the agent says it did not take
// it, and neither the later offers nor a restart of the agent fetch it again.
TEST_F(FleetBadBuildIT, ARefusedBuildIsDownloadedOnce) {
  if (agentd::ReleaseKeys().empty()) GTEST_SKIP() << "no release key carried: builds are taken by their SHA-256";
  PutWebGroup(false);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"});
  ASSERT_TRUE(Eventually([&] { return Current(a); })) << json::Encode(Detail(a)) << a.Output();
  std::string up = StartJob("upgrade", {&a});
  std::string said = next_ + " not taken: the build's signature does not verify with the release key";
  auto state = [&] {
    json::Value d = Detail(a);
    const json::Value* st = d.Find("status");
    return st ? Str(*st, "upgrade_state") : "";
  };
  ASSERT_TRUE(Eventually([&] { return state() == said; })) << json::Encode(Detail(a)) << a.Output();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TwoMoreCheckins(a)) << a.Output();
  EXPECT_EQ(Str(Entry(Job(up), a), "state"), "waiting") << json::Encode(Job(up));
  EXPECT_EQ(Downloads(), 1);
  EXPECT_EQ(state(), said);
  EXPECT_NE(json::Encode(*Detail(a).Find("problems")).find(json::Encode(json::Value("Upgrade: " + said))),
            std::string::npos)
      << json::Encode(Detail(a));
  a.Kill();
  a.Start();
  ASSERT_TRUE(TwoMoreCheckins(a)) << a.Output();
  ASSERT_TRUE(TwoMoreCheckins(a)) << a.Output();
  EXPECT_EQ(Downloads(), 1) << a.Output();
  EXPECT_EQ(state(), said);
  EXPECT_EQ(Str(*Detail(a).Find("facts"), "version"), std::string(agentd::kVersion));
}

// A group upgrade to a build its canary refuses fails at that canary's
// next check-in, naming the refusal, after one download.
TEST_F(FleetBadBuildIT, ARolloutToARefusedBuildFailsAtItsCanary) {
  if (agentd::ReleaseKeys().empty()) GTEST_SKIP() << "no release key carried: builds are taken by their SHA-256";
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  std::string id = StartWebUpgrade(R"({"batch":1,"health_s":30})");
  ASSERT_FALSE(id.empty());
  json::Value ro;
  ASSERT_TRUE(RolloutReaches("/api/agents", id, "failed", testutil::kWait, &ro)) << json::Encode(ro);
  EXPECT_NE(Str(ro, "why").find(": the agent did not take the build: " + next_ +
                                " not taken: the build's signature does not verify with the release key"),
            std::string::npos)
      << json::Encode(ro);
  EXPECT_EQ(Downloads(), 1);
}

// A group upgrade offered at check-in and taken: each agent fetches the
// build, checks it, swaps its current program, runs it and reports the new
// version, and the rollout ends "done".
TEST_F(FleetUpgradeIT, AGroupUpgradeIsTakenByRealAgents) {
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  std::string id = StartWebUpgrade(R"({"batch":3,"health_s":30})");
  ASSERT_FALSE(id.empty());
  json::Value ro;
  EXPECT_TRUE(RolloutReaches("/api/agents", id, "done", testutil::kWait, &ro))
      << json::Encode(ro) << agents_[0]->Output();
  std::string was(agentd::kVersion);
  for (auto& a : agents_) {
    json::Value d = Detail(*a);
    EXPECT_EQ(Str(*d.Find("facts"), "version"), next_) << json::Encode(d);
    Answer h = Call("GET", "/api/agents/" + a->ID() + "/history");
    std::string entry = fmt::format(R"x("message":"now runs {} (was {})","state":"done","what":"version")x", next_, was);
    EXPECT_NE(h.body.find(entry), std::string::npos) << h.body;
    // The program running is the one the engine handed out.
    EXPECT_TRUE(std::filesystem::exists(sh_->dir / ("agent-" + Str(*d.Find("agent"), "name")) + "/opt/current"));
  }
}

// An upgrade that must bring events, to agents whose only file nobody
// writes: the first one upgraded fails the health window, is told to go
// back, runs its earlier build again, and the rollout fails naming it.
TEST_F(FleetUpgradeIT, AnUpgradeWithoutEventsGoesBack) {
  installed_ = true;
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  std::string id = StartWebUpgrade(R"({"batch":1,"health_s":30,"require_events":true})");
  ASSERT_FALSE(id.empty());
  Answer again = Call("POST", "/api/agent-groups/web/upgrade", R"({"batch":1,"health_s":30})");
  EXPECT_EQ(again.status, 409) << again.body;
  json::Value ro;
  ASSERT_TRUE(RolloutReaches("/api/agents", id, "failed", testutil::kWait, &ro)) << json::Encode(ro);
  std::string failed;
  for (const auto& a : ro.Find("agents")->items()) {
    if (Str(a, "state") != "pending" && Str(a, "state") != "skipped") failed = Str(a, "name");
  }
  ASSERT_FALSE(failed.empty()) << json::Encode(ro);
  EXPECT_NE(json::Encode(ro).find("it sent no events in the 30 seconds after the upgrade"), std::string::npos)
      << json::Encode(ro);
  EXPECT_NE(Str(ro, "why").find(failed), std::string::npos) << json::Encode(ro);
  std::string was(agentd::kVersion);
  for (auto& a : agents_) {
    EXPECT_TRUE(Eventually([&] { return Str(*Detail(*a).Find("facts"), "version") == was; }))
        << json::Encode(Detail(*a)) << a->Output();
    if (Str(*Detail(*a).Find("agent"), "name") != failed) continue;
    // It ran the new build, then its earlier one again.
    EXPECT_TRUE(Eventually(
        [&] {
          std::string h = Call("GET", "/api/agents/" + a->ID() + "/history").body;
          return h.find(fmt::format("now runs {} (was {})", next_, was)) != std::string::npos &&
                 h.find(fmt::format("now runs {} (was {})", was, next_)) != std::string::npos;
        }))
        << Call("GET", "/api/agents/" + a->ID() + "/history").body;
    EXPECT_TRUE(RolloutReaches("/api/agents", id, "failed", testutil::kWait, &ro));
    EXPECT_NE(json::Encode(ro).find(R"("state":"rolled back")"), std::string::npos) << json::Encode(ro);
  }
}

absl::Time TimeOf(const json::Value& v, const char* key) {
  absl::Time t = absl::InfinitePast();
  std::string err;
  const json::Value* f = v.Find(key);
  if (f && f->is_string()) (void)absl::ParseTime(absl::RFC3339_full, f->AsString(), &t, &err);
  return t;
}

// Three agents, two a batch: the first two are offered the build at the
// start, upgrade and pass their health window; the third is offered only
// once wait_s has passed after the last of them was found healthy.
TEST_F(FleetUpgradeIT, ASecondBatchComesAfterTheWait) {
  ThreeWebAgents();
  if (HasFatalFailure()) return;
  std::string id = StartWebUpgrade(R"({"batch":2,"health_s":30,"wait_s":5})");
  ASSERT_FALSE(id.empty());
  json::Value ro;
  ASSERT_TRUE(RolloutReaches("/api/agents", id, "done", 150s, &ro)) << json::Encode(ro) << agents_[2]->Output();
  std::map<std::string, json::Value> by_name;
  for (const auto& a : ro.Find("agents")->items()) by_name[Str(a, "name")] = a;
  ASSERT_EQ(by_name.size(), 3u) << json::Encode(ro);
  absl::Time first_done = absl::InfinitePast();
  for (const char* name : {"web-1", "web-2"}) {
    const json::Value& a = by_name[name];
    EXPECT_EQ(a.Find("batch")->AsInt64(), 1) << json::Encode(ro);
    EXPECT_EQ(Str(a, "state"), "healthy") << json::Encode(ro);
    first_done = std::max(first_done, TimeOf(a, "done"));
  }
  const json::Value& third = by_name["web-3"];
  EXPECT_EQ(third.Find("batch")->AsInt64(), 2) << json::Encode(ro);
  EXPECT_EQ(Str(third, "state"), "healthy") << json::Encode(ro);
  EXPECT_GE(TimeOf(third, "offered") - first_done, absl::Seconds(5)) << json::Encode(ro);
  for (auto& a : agents_) EXPECT_EQ(Str(*Detail(*a).Find("facts"), "version"), next_);
}

// A decommission confirmed by a real agent: the record is marked, the
// upgrade the agent was still waiting for is dropped with it, the history
// says so, and the program lets go of its credential and ends; later
// actions skip it, and forget removes the record and its history.
TEST_F(FleetUpgradeIT, ADecommissionThenForget) {
  PutWebGroup(false);
  if (HasFatalFailure()) return;
  AgentProc& a = AddAgent("web-1", {"web"});
  ASSERT_TRUE(Eventually([&] { return Current(a); })) << json::Encode(Detail(a)) << a.Output();
  // Held while both are asked, so that one check-in brings both: the
  // upgrade is the engine's to settle and still waits when the agent
  // confirms its decommission.
  a.Signal(SIGSTOP);
  std::string up = StartJob("upgrade", {&a});
  std::string dec = StartJob("decommission", {&a});
  EXPECT_EQ(Str(Entry(Job(up), a), "state"), "waiting") << json::Encode(Job(up));
  EXPECT_NE(json::Encode(*Detail(a).Find("pending")).find(up), std::string::npos) << json::Encode(Detail(a));
  a.Signal(SIGCONT);
  json::Value j;
  ASSERT_TRUE(Eventually(
      [&] {
        j = Job(dec);
        return Str(j, "state") == "done";
      }))
      << json::Encode(j) << a.Output();
  EXPECT_EQ(Str(Entry(j, a), "state"), "done") << json::Encode(j);
  auto ended = a.Exited(testutil::kWait);
  ASSERT_TRUE(ended.has_value()) << a.Output();
  EXPECT_NE(*ended, 0) << a.Output();
  EXPECT_FALSE(std::filesystem::exists(a.State() + "/credential.json"));
  json::Value d = Detail(a);
  EXPECT_GT(TimeOf(d, "decommissioned"), absl::Now() - absl::Hours(1)) << json::Encode(d);
  EXPECT_EQ(json::Encode(*d.Find("pending")), "[]") << json::Encode(d);
  EXPECT_EQ(Str(Entry(Job(up), a), "state"), "waiting") << json::Encode(Job(up));
  std::string history = Call("GET", "/api/agents/" + a.ID() + "/history").body;
  EXPECT_NE(history.find(R"("message":"the agent confirmed: it forgets its identity and its credential is refused from now on")"),
            std::string::npos)
      << history;
  EXPECT_NE(history.find(R"("what":"decommissioned")"), std::string::npos) << history;

  std::string again = StartJob("restart", {&a});
  json::Value skipped = Entry(Job(again), a);
  EXPECT_EQ(Str(skipped, "state"), "skipped") << json::Encode(skipped);
  EXPECT_EQ(Str(skipped, "message"), "decommissioned; forget it, or tag it") << json::Encode(skipped);

  auto reg = SecondRegistry(absl::ZeroDuration());
  ASSERT_TRUE(reg);
  std::string doc = std::string(deploy::kHistoryPrefix) + a.ID() + ".json";
  std::vector<deploy::HistoryEntry> stored;
  auto v = state::ReadJSON(reg->store(), doc, &stored);
  ASSERT_TRUE(v && !v->empty()) << "the decommission is in the stored history";
  std::string forget = StartJob("forget", {&a});
  EXPECT_EQ(Str(Entry(Job(forget), a), "state"), "done") << json::Encode(Job(forget));
  EXPECT_EQ(Call("GET", "/api/agents/" + a.ID()).status, 404);
  v = state::ReadJSON(reg->store(), doc, &stored);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty()) << "the history document is gone";
  EXPECT_EQ(Stored(*reg, a).id, "");
}

// The engine over HTTPS with a certificate the system's roots do not know,
// started by hand with the installer's files: each install line the new
// key's answer shows fetches the package over its own kind of trust, and
// the collector in it enrolls by the CA its agent.json carries and sends
// lines a search finds.
class FleetTLSIT : public FleetUpgradeIT {
 protected:
  explicit FleetTLSIT(bool self_signed) : self_signed_(self_signed) {}
  void BeforeServe() override {
    FleetUpgradeIT::BeforeServe();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string tls = sh_->dir / "tls";
    std::filesystem::create_directories(tls);
    cert_ = tls + "/server.crt";
    ca_ = tls + "/ca.crt";
    std::string key = tls + "/server.key";
    // The installer's CA is there either way; only one certificate is its.
    auto made = localca::NewLocalCA("engine.test");
    ASSERT_TRUE(made) << made.error().message();
    std::ofstream(ca_) << made->certPEM;
    if (self_signed_) {
      ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
                             "' -out '" + cert_ + "' -days 2 -subj /CN=engine -addext "
                             "subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null")
                                .c_str()),
                0);
    } else {
      auto issued = made->ca.issue({"engine.test", "localhost"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kServerAuth});
      ASSERT_TRUE(issued) << issued.error().message();
      std::ofstream(cert_) << issued->certPEM;
      std::ofstream(key) << issued->keyPEM;
    }
    ::chmod(key.c_str(), 0600);
    sh_->env["ORVANEL_TLS_CERT"] = cert_;
    sh_->env["ORVANEL_TLS_KEY"] = key;
    sh_->env["ORVANEL_TLS_CA"] = ca_;
    https_ca_ = self_signed_ ? cert_ : ca_;
  }

  void InstallByTheLinesShown() {
    std::string log = PutWebGroup(true);
    if (HasFatalFailure()) return;
    Answer key = Call("POST", "/api/agent-keys", R"({"name":"tls","days":1,"tags":["web"]})");
    ASSERT_EQ(key.status, 201) << key.body;
    const json::Value* variants = key.json.Find("install_variants");
    ASSERT_TRUE(variants && variants->is_array() && variants->items().size() == 2) << key.body;
    const json::Value& on_host = variants->items()[0];
    const json::Value& other = variants->items()[1];
    // On the host, the file that holds what the engine's certificate chains to.
    EXPECT_EQ(Str(on_host, "where"), "host");
    EXPECT_NE(Str(on_host, "line").find("--cacert '" + https_ca_ + "' "), std::string::npos) << key.body;
    EXPECT_EQ(Str(other, "where"), "other");
    EXPECT_NE(Str(other, "line").find("-k --pinnedpubkey 'sha256//"), std::string::npos) << key.body;
    EXPECT_EQ(Str(key.json, "install"), Str(other, "line"));

    std::vector<std::pair<std::string, AgentProc*>> started;
    for (const auto& v : variants->items()) {
      std::string name = "tls-" + Str(v, "where");
      std::string dir = sh_->dir / name;
      std::filesystem::create_directories(dir);
      // No root here (an id that says so, whoever runs the test): a sudo
      // that notes what it was to run; the collector the package holds is
      // then run as the service would run it.
      std::ofstream(dir + "/sudo") << "#!/bin/sh\necho \"$@\" > ran\n";
      std::ofstream(dir + "/id") << "#!/bin/sh\nif [ \"$1\" = -u ]; then echo 1000; else exec /usr/bin/id \"$@\"; fi\n";
      ::chmod((dir + "/sudo").c_str(), 0755);
      ::chmod((dir + "/id").c_str(), 0755);
      std::ofstream(dir + "/line") << Str(v, "line") << "\n";
      auto ran = proc::Run(base::Context::Background().WithTimeout(120s),
                           {"sh", "-c", "cd '" + dir + "' && PATH='" + dir + "':\"$PATH\" sh ./line"},
                           {.merge_stderr = true});
      ASSERT_TRUE(ran) << ran.error().message();
      ASSERT_EQ(ran->status, 0) << name << ": " << ran->out;
      std::string folder = "orvanel-agent-" + next_ + "-linux-amd64";
      EXPECT_EQ(Slurp(dir + "/ran"), "sh ./" + folder + "/install.sh\n");
      std::string agent_json = dir + "/" + folder + "/agent.json";
      json::Value cfg;
      ASSERT_TRUE(json::Unmarshal(Slurp(agent_json), &cfg)) << Slurp(agent_json);
      EXPECT_EQ(Str(cfg, "ca"), Slurp(self_signed_ ? cert_ : ca_)) << Slurp(agent_json);
      EXPECT_EQ(cfg.Find("public_tls"), nullptr) << Slurp(agent_json);
      auto& a = *agents_.emplace_back(std::make_unique<AgentProc>(dir + "/run", agent_json));
      a.UseProgram(dir + "/" + folder + "/orvanel-agent");
      a.Start();
      ASSERT_TRUE(Eventually([&] { return !a.ID().empty(); })) << name << ": " << a.Output();
      Answer renamed = Call("PATCH", "/api/agents/" + a.ID(), "{\"name\":\"" + name + "\"}");
      EXPECT_EQ(renamed.status, 200) << renamed.body;
      started.emplace_back(name, &a);
    }
    for (int i = 0; i < 50; ++i) Append(log, fmt::format("tls line {}\n", i));
    for (const auto& [name, a] : started) {
      EXPECT_TRUE(Eventually([&] { return SearchCount("host=" + name + " | stats dc(_raw)") == 50; }))
          << name << ": " << SearchCount("host=" + name + " | stats count") << "\n" << a->Output() << Slurp(log_);
    }

    // Where a private mount namespace may be made, the line shown for the
    // engine's host runs whole, as root, with its installer: the collector
    // it installs as a service enrolls and checks in over the CA it carries.
    for (const char* tool : {"unshare", "nsenter", "setpriv", "useradd", "getent"}) {
      if (!proc::LookPath(tool)) return;
    }
    auto probe = proc::Run(base::Context::Background(), {"unshare", "-m", "--propagation", "private", "true"},
                           {.merge_stderr = true});
    if (!probe || !probe->ok()) return;
    for (const auto& p : kAgentPaths) {
      if (std::filesystem::exists(p)) return;
    }
    std::string work = sh_->dir / "sandbox";
    std::filesystem::create_directories(work + "/bin");
    std::ofstream(work + "/bin/sudo") << "#!/bin/sh\nexec \"$@\"\n";
    ::chmod((work + "/bin/sudo").c_str(), 0755);
    std::ofstream(work + "/line") << Str(on_host, "line") << "\n";
    MountSandbox box(work);
    ASSERT_EQ(box.Make(), "");
    auto install = box.Run({"sh", "-c", "cd '" + work + "' && PATH='" + work + "/bin':\"$PATH\" sh ./line"});
    ASSERT_EQ(install.status, 0) << install.out << box.ServiceLog();
    EXPECT_NE(install.out.find("the service orvanel-agent runs and has checked in\n"), std::string::npos)
        << install.out;
    json::Value cred;
    ASSERT_TRUE(json::Unmarshal(Slurp(box.Inside("/var/lib/orvanel-agent/credential.json")), &cred));
    EXPECT_EQ(Call("GET", "/api/agents/" + Str(cred, "id")).status, 200);
    EXPECT_NE(Slurp(box.Inside("/etc/orvanel-agent/agent.json")).find("\"ca\": \"-----BEGIN CERTIFICATE-----"),
              std::string::npos);
    // The service's account reads the group's file too, and its lines are
    // found under its name.
    Answer renamed = Call("PATCH", "/api/agents/" + Str(cred, "id"), R"({"name":"tls-service"})");
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    ::chmod(sh_->dir.path().c_str(), 0711);
    ::chmod(log.c_str(), 0644);
    for (int i = 50; i < 60; ++i) Append(log, fmt::format("tls line {}\n", i));
    EXPECT_TRUE(Eventually([&] { return SearchCount("host=tls-service | stats dc(_raw)") == 60; }))
        << SearchCount("host=tls-service | stats count") << "\n" << box.ServiceLog();
  }

  bool self_signed_;
  std::string cert_, ca_;
};

class FleetOwnCAIT : public FleetTLSIT {
 protected:
  FleetOwnCAIT() : FleetTLSIT(false) {}
};

class FleetSelfSignedIT : public FleetTLSIT {
 protected:
  FleetSelfSignedIT() : FleetTLSIT(true) {}
};

TEST_F(FleetOwnCAIT, TheLinesShownInstallACollectorThatEnrollsAndSends) { InstallByTheLinesShown(); }

TEST_F(FleetSelfSignedIT, TheLinesShownInstallACollectorThatEnrollsAndSends) { InstallByTheLinesShown(); }

}  // namespace
}  // namespace orvanel::cmd
