#include "internal/support/helper.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/logx/logx.h"
#include "internal/support/host/bundle.h"
#include "internal/support/bundle_testing.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::support {
namespace {

using testing::Put;

logx::MemorySink& Lines() {
  static auto sink = std::make_shared<logx::MemorySink>();
  return *sink;
}

const logx::Logger& Quiet() {
  static logx::Logger log(std::shared_ptr<logx::MemorySink>(&Lines(), [](logx::MemorySink*) {}), false,
                          logx::Level::kDebug);
  return log;
}

struct HelperTree {
  testutil::TempDir dir{"support-helper"};
  hostpaths::Paths p{dir.path()};
  HelperTree() {
    Put(p.EngineEnv(), "ORVANEL_CH_USER=orvanel\n");
    std::filesystem::create_directories(p.EngineData());
  }
};

TEST(HelperFunc, BadRequestsBuildNothing) {
  HelperTree t;
  auto fn = HelperFunc(t.p);
  auto ctx = base::Context::Background();
  struct Case {
    std::string data, want;
  } cases[] = {
      {"{", "bad request: "},
      {R"({"since":"30s"})", "--since 30s is out of range: between 1m and 720h"},
      {R"({"since":"800h"})", "--since 800h0m0s is out of range: between 1m and 720h"},
      {R"({"parts":["disk"]})", "unknown part \"disk\": the parts are config, stores, logs, doctor"},
  };
  for (const auto& c : cases) {
    auto r = fn(ctx, c.data, Quiet());
    ASSERT_FALSE(r) << c.data;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(Dir(t.p) + "/x")) << "nothing built";
  if (std::filesystem::exists(Dir(t.p))) {
    EXPECT_TRUE(std::filesystem::is_empty(Dir(t.p)));
  }
}

TEST(HelperFunc, EmptyRequestBuildsAllPartsOverAnHour) {
  HelperTree t;
  auto out = HelperFunc(t.p)(base::Context::Background(), R"({"since":"","parts":[],"version":"9.9"})", Quiet());
  ASSERT_TRUE(out) << out.error().message();
  Result r;
  ASSERT_TRUE(json::Unmarshal(*out, &r));
  EXPECT_EQ(r.manifest.parts, (std::vector<std::string>{"config", "stores", "logs", "doctor"}));
  EXPECT_EQ(r.manifest.since, "1h0m0s");
  EXPECT_EQ(r.manifest.engine_version, "9.9");
  EXPECT_TRUE(r.path.starts_with(Dir(t.p) + "/orvanel-support-")) << r.path;
  struct stat st;
  ASSERT_EQ(::stat(Dir(t.p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.manifest.bytes, st.st_size);
}

class Daemon {
 public:
  Daemon(const std::string& socket, helper::HelperHost host) : socket_(socket) {
    auto [c, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, c, host] { (void)helper::serveHelperAs(c, socket_, Quiet(), host); });
    for (testutil::Deadline d; !helper::HelperClient{socket_}.Ping(base::Context::Background()) && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    cancel_();
    thread_.join();
  }

 private:
  std::string socket_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

TEST(ViaHelper, ThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon serves root and the engine's user";
  HelperTree t;
  ::chmod(t.dir.path().c_str(), 0755);
  auto ctx = base::Context::Background();
  helper::HelperClient client{t.dir / "run/helper.sock"};
  auto none = ViaHelper(ctx, client, std::chrono::hours(1), {}, "1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), helper::kErrHelperNotRunning)) << none.error().message();

  helper::HelperHost host{.root = t.dir.path(), .user = "nobody", .group = "nogroup"};
  helper::RegisterHelperAction("support-bundle", kHelperTimeout, HelperFunc(t.p));
  {
    Daemon d(client.SocketPath, host);
    auto made = ViaHelper(ctx, client, std::chrono::hours(2), {"config"}, "1.0");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->manifest.since, "2h0m0s");
    EXPECT_TRUE(made->manifest.Has("config/engine.env"));
    auto refused = ViaHelper(ctx, client, std::chrono::seconds(30), {}, "1.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "--since 30s is out of range: between 1m and 720h");
  }
  helper::RegisterHelperAction("support-bundle", kHelperTimeout,
                               [](const base::Context&, std::string_view, const logx::Logger&)
                                   -> base::Result<std::string> { return std::string(R"({"manifest":{}})"); });
  Daemon d(client.SocketPath, host);
  auto bad = ViaHelper(ctx, client, std::chrono::hours(1), {}, "1.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "helper: bad reply to support-bundle");
}

// On the host layout, as root, with an "orvanel" account in bind-mounted
// copies of /etc/passwd and /etc/group: the folder and the bundle are handed
// to it for real.
TEST(HelperFunc, TheBundleBelongsToTheEngineUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testutil::TempDir dir("support-owner");
  std::string passwd = dir / "passwd", group = dir / "group", report = dir / "report";
  Put(passwd, testing::Slurp("/etc/passwd") + "orvanel:x:64990:64990::/nonexistent:/usr/sbin/nologin\n", 0644);
  Put(group, testing::Slurp("/etc/group") + "orvanel:x:64990:\n", 0644);
  std::vector<std::string> made_points;
  for (const char* d : {"/etc/orvanel", "/var/lib/orvanel"}) {
    if (std::filesystem::create_directory(d)) made_points.push_back(d);
  }
  pid_t pid = testutil::ForkRun([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
    for (const char* d : {"/etc/orvanel", "/var/lib/orvanel"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return 4;
    }
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      return 5;
    }
    std::filesystem::create_directories("/var/lib/orvanel/engine");
    Put("/etc/orvanel/engine.env", "ORVANEL_CH_USER=orvanel\n");
    auto out = HelperFunc(hostpaths::Paths{"/"})(base::Context::Background(), R"({"parts":["config"]})", Quiet());
    if (!out) {
      Put(report, out.error().message());
      return 6;
    }
    Result r;
    if (!json::Unmarshal(*out, &r)) return 7;
    struct stat d {}, f {};
    ::stat(Dir(hostpaths::Paths{"/"}).c_str(), &d);
    ::stat(r.path.c_str(), &f);
    Put(report, fmt::format("{:o} {} {} {:o} {} {}", d.st_mode & 0777, d.st_uid, d.st_gid, f.st_mode & 0777, f.st_uid,
                            f.st_gid));
    return 0;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (const auto& d : made_points) ::rmdir(d.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << testing::Slurp(report);
  EXPECT_EQ(testing::Slurp(report), "700 64990 64990 600 64990 64990");
}

}  // namespace
}  // namespace orvanel::support
