#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/egress/outcome.h"
#include "internal/egress/peers_testing.h"
#include "internal/egress/settings.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/clickhouse_egress.h"
#include "internal/install/host_testing.h"
#include "internal/install/mounts_testing.h"
#include "internal/storage/storage_ops.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::storage {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kGiB = int64_t{1} << 30;

// A day's partition moved onto the cold volume. A part just placed may be
// busy for a moment (PART_IS_TEMPORARILY_LOCKED), and a try refused as busy
// may still have gone on in the background.
base::Status MoveToCold(const ch::Client& client, const std::string& day) {
  // A part a merge or a background move holds is refused until it lets go,
  // which through a proxy to a bucket can take tens of seconds on a busy host.
  base::Status moved;
  for (testutil::Deadline d;; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    moved = client.Exec(base::Context::Background(),
                        "ALTER TABLE orvanel.events MOVE PARTITION '" + day + "' TO VOLUME 'cold'");
    if (moved || moved.error().message().find("already on volume 'cold'") != std::string::npos) return {};
    if (!d.Before()) return moved;
  }
}

struct TierHost {
  testutil::TempDir root{"storage-tier"};
  install::Log log;
  install::Sys sys{&log, true};
  StorageOps ops;
  TierHost() {
    ops.P = hostpaths::Paths{root.path()};
    ops.S = &sys;
    std::array<uint8_t, secrets::kKeySize> bytes;
    bytes.fill(7);
    ops.Key = secrets::Key::FromBytes(bytes);
    fs::create_directories(ops.P.ClickHouseData());
  }
};

TEST(StorageTier, RehearsalAddsRetiresAndRefuses) {
  TierHost h;
  fs::create_directories(h.ops.P.On("/mnt/cold"));
  auto none = h.ops.AddTier(base::Context::Background(), "s3", "", false, std::nullopt, 0, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "an s3 tier needs a bucket");
  auto kind = h.ops.AddTier(base::Context::Background(), "ftp", "", false, std::nullopt, 0, false);
  EXPECT_EQ(kind.error().message(), "tier kind \"ftp\": s3 or path");
  auto missing = h.ops.AddTier(base::Context::Background(), "path", "/mnt/none", false, std::nullopt, 0, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("(mount the volume first)"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.ops.P.StorageState()));

  auto t = h.ops.AddTier(base::Context::Background(), "path", "/mnt/cold", false, std::nullopt, 0, false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Name, "cold");
  EXPECT_TRUE(fs::is_directory(h.ops.P.On("/mnt/cold/clickhouse")));
  std::string before = fsutil::ReadFile(h.ops.P.ClickHouseStorageConfig()).value();
  auto again = h.ops.AddTier(base::Context::Background(), "s3", "", false,
                             TierBucket{.Bucket = "b", .AccessKey = "k", .SecretKey = "s"}, 0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "a cold tier is already in place: cold (/mnt/cold/clickhouse); `orvanel storage remove-tier cold` first");
  EXPECT_EQ(fsutil::ReadFile(h.ops.P.ClickHouseStorageConfig()).value(), before);

  auto unknown = h.ops.RetireTier(base::Context::Background(), "cold9");
  EXPECT_EQ(unknown.error().message(), "no cold tier cold9 (orvanel storage list shows them)");
  ASSERT_TRUE(h.ops.RetireTier(base::Context::Background(), "cold"));
  std::string retired = fsutil::ReadFile(h.ops.P.ClickHouseStorageConfig()).value();
  EXPECT_NE(retired.find("<max_data_part_size_bytes>1</max_data_part_size_bytes>"), std::string::npos);
  // Only that element came in.
  std::string stripped = retired;
  stripped.erase(stripped.find("                        <max_data_part_size_bytes>"),
                 std::string("                        <max_data_part_size_bytes>1</max_data_part_size_bytes>\n").size());
  EXPECT_EQ(stripped, before);
  // The next one is cold2, an s3 tier with a cache, its secret sealed.
  auto s3 = h.ops.AddTier(base::Context::Background(), "s3", "", false,
                          TierBucket{.Endpoint = "http://127.0.0.1:1", .Bucket = "logs", .Prefix = "/old/",
                                     .AccessKey = "k", .SecretKey = "s"},
                          0, false);
  ASSERT_TRUE(s3) << s3.error().message();
  EXPECT_EQ(s3->Name, "cold2");
  EXPECT_EQ(s3->S3->Prefix, "old");
  EXPECT_TRUE(s3->S3->SecretKey.starts_with("enc:v1:")) << s3->S3->SecretKey;
  EXPECT_EQ(LoadStorage(h.root.path())->Tiers[1].S3->SecretKey, s3->S3->SecretKey);
  EXPECT_NE(fsutil::ReadFile(h.ops.P.ClickHouseStorageConfig())->find("<secret_access_key>s</secret_access_key>"),
            std::string::npos);
  EXPECT_GE(s3->CacheBytes, kGiB);
  EXPECT_LE(s3->CacheBytes, 64 * kGiB);
  EXPECT_TRUE(fs::is_directory(h.ops.P.TierCacheDir("cold2")));
}

// ---- An s3 tier on moto_server, the stand-in restarted on the new files ----

std::string venv() {
  std::string v = testutil::Env("ORVANEL_TEST_VENV");
  return v.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : v;
}

class StorageTierIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    if (!egress::testing::Exists(venv() + "/bin/moto_server")) GTEST_SKIP() << "no moto_server in " << venv();
    port_ = testutil::FreePort();  // claimed, below the ephemeral range: moto binds it itself
    moto_.Start({venv() + "/bin/moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, h_.root / "moto.log");
    ASSERT_TRUE(testutil::WaitPort(port_));
    std::string oracle = testutil::SourcePath("internal/s3/testdata/boto_oracle.py").string();
    ASSERT_EQ(std::system((venv() + "/bin/python " + oracle + " bucket " + endpoint() + " cold-tier >/dev/null").c_str()), 0);

    hostpaths::Paths& p = h_.ops.P;
    install::testing::Write(p.ClickHouseConfig(), "<clickhouse>\n</clickhouse>\n");
    // ClickHouse keeps a cache disk inside its own data path, which the
    // stand-in has in ch/engine: the host's data directory points there.
    fs::create_directories(h_.root / "ch/engine");
    fs::remove_all(p.ClickHouseData());
    fs::create_directory_symlink(h_.root / "ch/engine", p.ClickHouseData());
    standin_ = std::make_unique<chstandin::testing::Standin>(
        fs::path(h_.root.path()) / "ch", std::vector<std::string>{"orvanel:pw"},
        std::vector<std::string>{"--config-file", p.ClickHouseConfig()});
    ASSERT_TRUE(standin_->Start());
    auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin_->port()), "default").value();
    h_.ops.Client = c;
    auto restart = [this](const base::Context&) -> base::Status {
      standin_->Stop();
      if (!standin_->Start()) return base::Fail("the stand-in did not start");
      return {};
    };
    h_.ops.Restart = restart;
    h_.ops.Reload = restart;
    ASSERT_TRUE(c.Exec(ctx_, "CREATE DATABASE orvanel"));
    ASSERT_TRUE(c.Exec(ctx_, chstandin::testing::EventsTableStatement("orvanel")));
    ASSERT_TRUE(c.Exec(ctx_, "INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw) "
                             "SELECT toDateTime64('2026-11-01 00:00:00', 3) + INTERVAL number % 4 DAY, now64(3), 'web', "
                             "'h', 's', 'st', toString(number) FROM numbers(4000)"));
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t scalar(const std::string& sql) {
    auto r = h_.ops.Client->Query(ctx_, sql);
    return r && !r->rows.empty() ? cellInt(r->rows[0], 0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  TierHost h_;
  egress::testing::Process moto_;
  int port_ = 0;
  std::unique_ptr<chstandin::testing::Standin> standin_;
};

TEST_F(StorageTierIT, ABucketTierTakesPartsAndGivesThemBack) {
  auto& ops = h_.ops;
  TierBucket b{.Endpoint = endpoint(), .Bucket = "cold-tier", .AccessKey = "AKIDTEST", .SecretKey = "secret/key+test"};
  // The rehearsal writes no probe; a real run's probe is the backup target's.
  auto t = ops.AddTier(ctx_, "s3", "", false, b, kGiB, false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(scalar("SELECT count() FROM system.disks WHERE name = 'cold'"), 1);
  EXPECT_EQ(ops.policy(ctx_).value_or(""), "orvanel");
  int64_t total = scalar("SELECT count() FROM orvanel.events");
  auto moved_there = MoveToCold(*ops.Client, "2026-11-01");
  ASSERT_TRUE(moved_there) << moved_there.error().message();
  EXPECT_GT(scalar("SELECT count() FROM system.parts WHERE active AND table = 'events' AND disk_name = 'cold'"), 0);
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), total);

  // The stand-in's own SYSTEM RELOAD CONFIG leaves the storage as it started:
  // a volume ClickHouse still writes to is told, not trusted.
  ops.Reload = nullptr;
  auto kept = ops.RetireTier(ctx_, "cold");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "ClickHouse reloaded, but volume cold still takes new parts (journalctl -u orvanel-clickhouse.service says "
            "why it kept the previous configuration); run this again once it takes the new one");
  ops.Reload = ops.Restart;
  ASSERT_TRUE(ops.RetireTier(ctx_, "cold"));
  std::vector<std::string> moved;
  auto back = ops.MoveOffTier(ctx_, "cold", [&](const std::string& part, const std::string&, const std::string& to,
                                                int64_t) { moved.push_back(part + ">" + to); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(moved.empty());
  EXPECT_TRUE(ops.DiskLeft(ctx_, "cold")->Empty());
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), total);
}

TEST_F(StorageTierIT, ARefusingBucketWritesNothing) {
  auto& ops = h_.ops;
  h_.sys.Rehearsal = false;  // the probe runs outside a rehearsal only
  TierBucket b{.Endpoint = endpoint(), .Bucket = "no-such-bucket", .AccessKey = "AKIDTEST", .SecretKey = "x"};
  auto t = ops.AddTier(ctx_, "s3", "", false, b, kGiB, false);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("s3://no-such-bucket did not take a probe object"), std::string::npos)
      << t.error().message();
  EXPECT_FALSE(fs::exists(ops.P.StorageState()));
  EXPECT_FALSE(fs::exists(ops.P.ClickHouseStorageConfig()));
}

// ClickHouse comes back without the tier (as when it rejects the files): the
// six files are put back byte for byte and ClickHouse runs on them.
TEST_F(StorageTierIT, ARejectedTierPutsTheSixFilesBack) {
  auto& ops = h_.ops;
  hostpaths::Paths& p = ops.P;
  install::testing::Write(p.StorageState(), StorageJSON({}, {}));
  install::testing::Write(p.ClickHouseEgressStamp(), "{\"digest\":\"\"}\n");
  install::testing::Write(h_.root / "bare.xml", "<clickhouse>\n</clickhouse>\n");
  auto before = ops.save().value();
  int starts = 0;
  auto comeBack = [&](const base::Context&) -> base::Status {
    standin_->Stop();
    auto alt = std::make_unique<chstandin::testing::Standin>(
        standin_->dir(), std::vector<std::string>{"orvanel:pw"},
        std::vector<std::string>{"--config-file", starts++ == 0 ? h_.root / "bare.xml" : p.ClickHouseConfig()});
    standin_ = std::move(alt);
    if (!standin_->Start()) return base::Fail("the stand-in did not start");
    ops.Client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin_->port()), "default").value();
    return {};
  };
  ops.Restart = comeBack;
  ops.Reload = comeBack;
  TierBucket b{.Endpoint = endpoint(), .Bucket = "cold-tier", .AccessKey = "AKIDTEST", .SecretKey = "secret/key+test"};
  auto t = ops.AddTier(ctx_, "s3", "", false, b, kGiB, false);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("the tier was not added: ClickHouse reloaded without disk cold"))
      << t.error().message();
  EXPECT_TRUE(t.error().message().ends_with("the previous configuration is back and ClickHouse runs on it"))
      << t.error().message();
  EXPECT_EQ(starts, 2);
  auto after = ops.save().value();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].Existed, before[i].Existed) << before[i].Path;
    EXPECT_EQ(after[i].Data, before[i].Data) << before[i].Path;
  }
  EXPECT_EQ(scalar("SELECT count() FROM system.disks WHERE name = 'cold'"), 0);
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), 4000);
}

// The outbound setting names a proxy: egress.xml sends ClickHouse's own calls
// to the bucket through it (tinyproxy's log shows them). Loopback names are
// never proxied, so the bucket sits on this host's second loopback address.
TEST_F(StorageTierIT, TheBucketIsReachedThroughTheProxy) {
  egress::testing::Tinyproxy proxy("", "");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  int port = testutil::FreePort();  // claimed, below the ephemeral range: moto binds it itself
  egress::testing::Process moto;
  moto.Start({venv() + "/bin/moto_server", "-H", "127.0.0.2", "-p", std::to_string(port)}, h_.root / "moto2.log");
  ASSERT_TRUE(egress::testing::WaitTCP("127.0.0.2", port));
  // ClickHouse flushes to the bucket when it stops: it stops while the proxy
  // and the bucket still answer.
  struct StopFirst {
    std::unique_ptr<chstandin::testing::Standin>& s;
    ~StopFirst() {
      if (s) s->Stop();
    }
  } stopFirst{standin_};
  const std::string bucketAt = "http://127.0.0.2:" + std::to_string(port);
  std::string oracle = testutil::SourcePath("internal/s3/testdata/boto_oracle.py").string();
  ASSERT_EQ(std::system((venv() + "/bin/python " + oracle + " bucket " + bucketAt + " cold-tier >/dev/null").c_str()), 0);

  auto& ops = h_.ops;
  hostpaths::Paths& p = ops.P;
  fs::create_directories(p.On("/etc/ssl/certs"));
  fs::copy_file("/etc/ssl/certs/ca-certificates.crt", p.On("/etc/ssl/certs/ca-certificates.crt"));
  egress::Settings s = egress::DefaultSettings();
  s.Proxy.Mode = "manual";
  s.Proxy.URL = fmt::format("http://127.0.0.1:{}", proxy.port());
  fs::create_directories(p.EngineData());
  auto cached = egress::WriteCache(p.EngineData() + "/" + std::string(egress::kCacheFile), s);
  ASSERT_TRUE(cached) << cached.error().message();

  TierBucket b{.Endpoint = bucketAt, .Bucket = "cold-tier", .AccessKey = "AKIDTEST", .SecretKey = "secret/key+test"};
  auto t = ops.AddTier(ctx_, "s3", "", false, b, kGiB, false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(ops.EgressChanged);
  std::string xml = fsutil::ReadFile(p.ClickHouseEgressConfig()).value_or("");
  EXPECT_NE(xml.find("<uri>" + s.Proxy.URL + "</uri>"), std::string::npos) << xml;
  EXPECT_EQ(std::system(("xmllint --noout '" + p.ClickHouseEgressConfig() + "'").c_str()), 0);
  auto shown = install::ClickHouseEgressState(
      p.Root, [](std::string_view) { return std::string(); }, s);
  EXPECT_TRUE(shown.Applies);
  EXPECT_TRUE(shown.Current);
  EXPECT_EQ(shown.Endpoints, std::vector<std::string>{bucketAt});

  auto moved = MoveToCold(*ops.Client, "2026-11-02");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), 4000);
  std::string seen = fsutil::ReadFile(proxy.log()).value_or("");
  EXPECT_NE(seen.find("opening connection to 127.0.0.2:" + std::to_string(port)), std::string::npos) << seen;
}

}  // namespace
}  // namespace orvanel::storage

namespace orvanel::storage {
namespace {

// Fills the file system of dir with a ballast file until share of it is free.
bool FillTo(const std::string& dir, double share) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  auto keep = static_cast<int64_t>(static_cast<double>(st.f_blocks) * share) * static_cast<int64_t>(st.f_frsize);
  int64_t fill = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) - keep;
  if (fill <= 0) return true;
  int fd = ::open((dir + "/ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, fill) == 0;
  ::close(fd);
  return ok;
}

// A path tier on an ext4 image mounted from a loop device, inside a mount
// namespace of the test's own (the mount and the loop device end with it).
TEST(StoragePathTierChild, OnALoopImage) {
  std::string image = testutil::Env("ORVANEL_PATH_TIER_CHILD");
  if (image.empty()) GTEST_SKIP() << "runs under StoragePathTierIT.OnALoopImage";
  TierHost h;
  auto& ops = h.ops;
  hostpaths::Paths& p = ops.P;
  const std::string cold = p.On("/mnt/cold");
  fs::create_directories(cold);
  ASSERT_EQ(std::system(("mount -o loop '" + image + "' '" + cold + "' >/dev/null 2>&1").c_str()), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount '" + dir + "' 2>/dev/null").c_str()); }
  } unmount{cold};
  install::testing::Write(p.ClickHouseConfig(), "<clickhouse>\n</clickhouse>\n");
  // ClickHouse's own disk on a small file system of its own, to be filled past
  // move_factor below, as a busy host's disk gets.
  const std::string chDir = h.root / "ch";
  fs::create_directories(chDir);
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=128m tmpfs '" + chDir + "' >/dev/null 2>&1").c_str()), 0);
  struct UnmountData {
    std::string dir;
    ~UnmountData() { (void)std::system(("umount '" + dir + "' 2>/dev/null").c_str()); }
  } unmountData{chDir};
  chstandin::testing::Standin standin(chDir, {"orvanel:pw"}, {"--config-file", p.ClickHouseConfig()});
  ASSERT_TRUE(standin.Start());
  ops.Client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin.port()), "default").value();
  ops.Restart = [&](const base::Context&) -> base::Status {
    standin.Stop();
    if (!standin.Start()) return base::Fail("the stand-in did not start");
    return {};
  };
  ops.Reload = ops.Restart;  // the stand-in reads its storage only when it starts
  const auto ctx = base::Context::Background();
  auto scalar = [&](const std::string& sql) {
    auto r = ops.Client->Query(ctx, sql);
    return r && !r->rows.empty() ? cellInt(r->rows[0], 0) : -1;
  };
  ASSERT_TRUE(ops.Client->Exec(ctx, "CREATE DATABASE orvanel"));
  ASSERT_TRUE(ops.Client->Exec(ctx, chstandin::testing::EventsTableStatement("orvanel")));
  ASSERT_TRUE(ops.Client->Exec(ctx, "INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, "
                                    "_raw) SELECT toDateTime64('2026-11-01 00:00:00', 3) + INTERVAL number % 4 DAY, "
                                    "now64(3), 'web', 'h', 's', 'st', toString(number) FROM numbers(4000)"));
  // Less than a tenth of the disk free: ClickHouse's mover (move_factor 0.1)
  // takes every part it may to the next volume, the tier's, from now on.
  ASSERT_TRUE(FillTo(chDir, 0.05));
  ASSERT_EQ(scalar("SELECT unreserved_space < total_space / 10 FROM system.disks WHERE name = 'default'"), 1);

  // Another file system than ClickHouse's data: no --force needed.
  auto t = ops.AddTier(ctx, "path", "/mnt/cold", false, std::nullopt, 0, false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(ops.policy(ctx).value_or(""), "orvanel");
  auto moved = MoveToCold(*ops.Client, "2026-11-01");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_GT(scalar("SELECT count() FROM system.parts WHERE active AND table = 'events' AND disk_name = 'cold'"), 0);
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), 4000);
  // The parts are on the image.
  auto path = ops.Client->Query(ctx, "SELECT path FROM system.parts WHERE active AND table = 'events' AND disk_name = "
                                     "'cold' LIMIT 1");
  ASSERT_TRUE(path && !path->rows.empty());
  EXPECT_TRUE(cellText(path->rows[0], 0).starts_with(cold + "/")) << cellText(path->rows[0], 0);

  ASSERT_TRUE(ops.RetireTier(ctx, "cold"));
  auto back = ops.MoveOffTier(ctx, "cold", nullptr);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->empty());
  EXPECT_EQ(ops.DiskLeft(ctx, "cold")->Active, 0);
  // What keeps the mover off it is the retired volume's limit, in force.
  auto refused = ops.Client->Exec(ctx, "ALTER TABLE orvanel.events MOVE PARTITION '2026-11-02' TO VOLUME 'cold'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("NOT_ENOUGH_SPACE"), std::string::npos) << refused.error().message();
  EXPECT_EQ(scalar("SELECT count() FROM orvanel.events"), 4000);
  standin.Stop();
}

TEST(StoragePathTierIT, OnALoopImage) {
  if (auto why = install::testing::CannotMount(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir("path-tier");
  std::string image = dir.path() + "/cold.img";
  ASSERT_TRUE(install::testing::Ext4Image(image, "64M"));
  auto run =
      install::testing::InOwnMounts("StoragePathTierChild.OnALoopImage", "ORVANEL_PATH_TIER_CHILD", image, dir.path());
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_FALSE(install::testing::LoopHolds(image));
  fs::remove(image);
}

}  // namespace
}  // namespace orvanel::storage
