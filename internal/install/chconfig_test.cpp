#include "internal/install/chconfig.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "internal/acme/crypto.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/installer.h"
#include "internal/hostenv/limitsfile.h"
#include "internal/install/xmlwriter.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "internal/cluster/local_file.h"

namespace orvanel::install {
namespace {

const base::Context bg = base::Context::Background();
constexpr int64_t GiB = int64_t{1} << 30;

std::string Sha256Hex(std::string_view s) { return base::HexEncode(acme::crypto::SHA256(s)); }

std::unique_ptr<Installer> Rehearsal(const std::string& root, std::ostream* out) {
  auto in = New("1.0.0", {.Root = root, .Out = out});
  in->prof = Tune(4 * GiB, 2, "");
  in->key = secrets::Generate();
  std::filesystem::create_directories(in->p.ClickHouseEtc());
  return in;
}

proc::Output Cmd(std::vector<std::string> argv) {
  auto run = proc::Run(bg, argv);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? *run : proc::Output{};
}

TEST(ClickHouseConfig, ThePlainHostsConfigXML) {
  std::string root = "/r";
  std::string got = ClickHouseConfigOn(root, {}, Tune(4 * GiB, 2, ""));
  EXPECT_EQ(got, R"(<!-- Written by `orvanel install`. Re-running the installer rewrites it. -->
<clickhouse>
    <logger>
        <level>information</level>
        <log>/r/var/log/orvanel/clickhouse/clickhouse-server.log</log>
        <errorlog>/r/var/log/orvanel/clickhouse/clickhouse-server.err.log</errorlog>
        <size>100M</size>
        <count>5</count>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <http_port>8123</http_port>
    <tcp_port>9000</tcp_port>
    <max_connections>256</max_connections>
    <keep_alive_timeout>10</keep_alive_timeout>
    <max_concurrent_queries>8</max_concurrent_queries>
    <max_server_memory_usage>2362232012</max_server_memory_usage>
    <mark_cache_size>295279001</mark_cache_size>
    <uncompressed_cache_size>147639500</uncompressed_cache_size>
    <background_pool_size>16</background_pool_size>
    <path>/r/var/lib/orvanel/clickhouse/</path>
    <tmp_path>/r/var/lib/orvanel/clickhouse/tmp/</tmp_path>
    <user_files_path>/r/var/lib/orvanel/clickhouse/user_files/</user_files_path>
    <format_schema_path>/r/var/lib/orvanel/clickhouse/format_schemas/</format_schema_path>
    <user_directories>
        <users_xml>
            <path>/r/etc/orvanel/clickhouse/users.xml</path>
        </users_xml>
        <local_directory>
            <path>/r/var/lib/orvanel/clickhouse/access/</path>
        </local_directory>
    </user_directories>
    <storage_configuration>
        <disks>
            <backups>
                <type>local</type>
                <path>/r/var/lib/orvanel/clickhouse-backups/</path>
            </backups>
        </disks>
    </storage_configuration>
    <backups>
        <allowed_disk>backups</allowed_disk>
    </backups>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mlock_executable>true</mlock_executable>
    <send_crash_reports>
        <enabled>false</enabled>
    </send_crash_reports>
    <query_log>
        <database>system</database>
        <table>query_log</table>
        <partition_by>toYYYYMM(event_date)</partition_by>
        <ttl>event_date + INTERVAL 30 DAY</ttl>
        <flush_interval_milliseconds>7500</flush_interval_milliseconds>
    </query_log>
    <part_log>
        <database>system</database>
        <table>part_log</table>
        <partition_by>toYYYYMM(event_date)</partition_by>
        <ttl>event_date + INTERVAL 30 DAY</ttl>
        <flush_interval_milliseconds>7500</flush_interval_milliseconds>
    </part_log>
    <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
    <access_control_improvements>
        <select_from_system_db_requires_grant>true</select_from_system_db_requires_grant>
        <select_from_information_schema_requires_grant>true</select_from_information_schema_requires_grant>
    </access_control_improvements>
</clickhouse>
)");
  // Outside text is escaped, and so is a rehearsal root that needs it.
  std::string odd = ClickHouseConfigOn("/tmp/a&b<c", {"127.0.0.1", "10.0.0.1&x"}, Tune(4 * GiB, 2, ""));
  EXPECT_NE(odd.find("    <listen_host>10.0.0.1&amp;x</listen_host>\n"), std::string::npos);
  EXPECT_NE(odd.find("<path>/tmp/a&amp;b&lt;c/var/lib/orvanel/clickhouse/</path>"), std::string::npos);
}

TEST(ClickHouseConfig, TheStepOnAPlainHostAndACluster) {
  for (bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "cluster member" : "plain host");
    testutil::TempDir root;
    std::ostringstream out;
    auto in = Rehearsal(root.path(), &out);
    if (cluster) {
      ASSERT_TRUE(fsutil::WriteAtomic(in->p.ClusterFile(),
                                      R"({"id":"c1","this":"n1","nodes":[{"name":"n1","addr":"10.0.0.1"},)"
                                      R"({"name":"n2","addr":"10.0.0.2"},{"name":"n3","addr":"10.0.0.2"}]})",
                                      0644));
    }
    ASSERT_TRUE(in->clickhouseConfig(bg)) << out.str();
    std::string text = out.str();
    EXPECT_NE(text.find("generated the ClickHouse password for user orvanel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("generated the ClickHouse password for user orvanel_search, which runs searches\n"),
              std::string::npos);
    EXPECT_NE(text.find(cluster ? "ClickHouse listens on 127.0.0.1 and 10.0.0.1; memory limit 2.2 GiB, query limit "
                                  "1.3 GiB\n"
                                : "ClickHouse listens on 127.0.0.1; memory limit 2.2 GiB, query limit 1.3 GiB\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("searches run as orvanel_search: "), std::string::npos);
    EXPECT_EQ(text.find("search limits include overrides"), std::string::npos);

    std::string config = *fsutil::ReadFile(in->p.ClickHouseConfig()), users = *fsutil::ReadFile(in->p.ClickHouseUsers());
    EXPECT_EQ(config.find("<listen_host>10.0.0.1</listen_host>") != std::string::npos, cluster);
    EXPECT_EQ(users.find("<query>GRANT REMOTE ON *.*</query>") != std::string::npos, cluster);
    std::string nets = cluster ? "            <networks>\n                <ip>127.0.0.1</ip>\n                <ip>::1</ip>\n"
                                 "                <ip>10.0.0.1</ip>\n                <ip>10.0.0.2</ip>\n            </networks>\n"
                               : "            <networks>\n                <ip>127.0.0.1</ip>\n                <ip>::1</ip>\n"
                                 "            </networks>\n";
    EXPECT_NE(users.find("<password_sha256_hex>" + Sha256Hex(in->state.CHPassword) + "</password_sha256_hex>\n" + nets +
                         "            <profile>default</profile>\n            <quota>default</quota>\n"
                         "            <access_management>1</access_management>\n        </orvanel>\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("        <orvanel_search>\n            <password_sha256_hex>" +
                         Sha256Hex(in->state.CHSearchPassword) + "</password_sha256_hex>\n" + nets),
              std::string::npos);
    for (const auto& file : {in->p.ClickHouseConfig(), in->p.ClickHouseUsers()}) {
      auto lint = Cmd({"xmllint", "--noout", file});
      EXPECT_TRUE(lint.ok()) << lint.err;
    }

    // The record keeps both sealed; the digest is of the password it opens.
    auto again = Rehearsal(root.path(), &out);
    again->key = in->key;
    ASSERT_TRUE(again->loadState());
    EXPECT_EQ(again->state.CHPassword.size(), 32u);
    EXPECT_EQ(again->state.CHPassword, in->state.CHPassword);
    EXPECT_EQ(fsutil::ReadFile(in->p.State())->find(in->state.CHPassword), std::string::npos);
    auto tmpl = *fsutil::ReadFile(in->p.EngineLocalEnv());
    EXPECT_EQ(tmpl, hostenv::localEnvTemplate(in->prof.Search));

    // A second run is byte-identical and makes no password.
    std::ostringstream second;
    again->log.Out = &second;
    ASSERT_TRUE(fsutil::WriteAtomic(in->p.EngineLocalEnv(), tmpl + "# mine\n", 0640));
    ASSERT_TRUE(again->clickhouseConfig(bg));
    EXPECT_EQ(second.str().find("generated"), std::string::npos) << second.str();
    EXPECT_EQ(*fsutil::ReadFile(in->p.ClickHouseConfig()), config);
    EXPECT_EQ(*fsutil::ReadFile(in->p.ClickHouseUsers()), users);
    EXPECT_EQ(*fsutil::ReadFile(in->p.EngineLocalEnv()), tmpl + "# mine\n");
  }
}

// A host about to join and a node taking a new address reach the users too:
// users.xml lists the cluster's networks, each once.
TEST(ClickHouseConfig, TheUsersOfAClusterHostAcceptTheClustersNetworks) {
  testutil::TempDir root;
  std::ostringstream out;
  auto in = Rehearsal(root.path(), &out);
  ASSERT_TRUE(fsutil::WriteAtomic(in->p.ClusterFile(), R"({"id":"c1","this":"n1","nodes":[
    {"name":"n1","addr":"10.0.0.1","roles":["data"],"moving":"10.0.0.8"},{"name":"n2","addr":"fd00::2","roles":["data"]}],
    "joins":[{"hash":"h","addr":"10.0.0.8","keeper_id":3,"node":"n1"},{"hash":"i","addr":"10.0.0.9","keeper_id":4,"node":"n1"}]})",
                                  0644));
  ASSERT_TRUE(in->clickhouseConfig(bg)) << out.str();
  auto local = cluster::LoadCluster(root.path());
  ASSERT_TRUE(local && *local);
  std::string nets = "            <networks>\n";
  for (const auto& a : clusterNetworks(*local)) nets += "                <ip>" + a + "</ip>\n";
  nets += "            </networks>\n";
  EXPECT_NE(nets.find("<ip>10.0.0.9</ip>"), std::string::npos);
  std::string users = *fsutil::ReadFile(in->p.ClickHouseUsers());
  size_t first = users.find(nets);
  EXPECT_NE(first, std::string::npos) << users;
  EXPECT_NE(users.find(nets, first + 1), std::string::npos) << "the search account's networks";
}

TEST(ClickHouseConfig, ABadOverrideStopsBeforeUsersXML) {
  testutil::TempDir root;
  std::ostringstream out;
  auto in = Rehearsal(root.path(), &out);
  ASSERT_TRUE(fsutil::WriteAtomic(in->p.EngineLocalEnv(), "ORVANEL_SEARCH_TIMEOUT=-1\n", 0640));
  auto st = in->clickhouseConfig(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), in->p.EngineLocalEnv() + ": ORVANEL_SEARCH_TIMEOUT=\"-1\": want a whole number above 0");
  EXPECT_TRUE(std::filesystem::exists(in->p.ClickHouseConfig()));
  EXPECT_FALSE(std::filesystem::exists(in->p.ClickHouseUsers()));
}

TEST(ClickHouseConfig, XMLText) {
  EXPECT_EQ(xmlText("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  EXPECT_EQ(xmlText("/var/lib/orvanel"), "/var/lib/orvanel");
}

TEST(ClickHouseConfig, DSN) {
  auto in = New("1.0.0", {.Root = "/r"});
  std::string dsn = in->dsnWith("a:b@c/d");
  EXPECT_EQ(dsn, "http://orvanel:a%3Ab%40c%2Fd@127.0.0.1:8123");
  // It parses back to the same password.
  secrets::Key key = secrets::Generate();
  auto sealed = key.Seal(secrets::kLabelClickHousePassword, "a:b@c/d");
  auto opened = key.OpenURL(in->dsnWith(*sealed));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, dsn);
}

// The stand-in reads the users.xml written here as ClickHouse would.
TEST(ClickHouseConfig, TheStandInSignsInTheAccounts) {
  std::string run = testutil::SourcePath("standins/clickhouse/run");
  if (!std::filesystem::exists(run)) GTEST_SKIP() << "no ClickHouse stand-in";
  testutil::TempDir root;
  std::ostringstream out;
  auto in = Rehearsal(root.path(), &out);
  ASSERT_TRUE(fsutil::WriteAtomic(in->p.EngineLocalEnv(), "ORVANEL_SEARCH_TIMEOUT=77\n", 0640));
  ASSERT_TRUE(in->clickhouseConfig(bg));
  EXPECT_NE(out.str().find("search limits include overrides from " + in->p.EngineLocalEnv()), std::string::npos);
  testutil::HeldPort held;
  int port = held.port();
  pid_t pid = testutil::Spawn({run, "--port", std::to_string(port), "--path", root / "ch", "--users-file",
                               in->p.ClickHouseUsers()},
                              {.out = root / "standin.log"});
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  ASSERT_TRUE(testutil::WaitPort(port)) << *fsutil::ReadFile(root / "standin.log");
  auto ask = [&](const std::string& user, const std::string& pw, const std::string& query,
                 const std::string& db = "orvanel") {
    auto r = proc::Run(bg, {"curl", "-s", "-D", "-", "-o", "/dev/null", "-u", user + ":" + pw, "--data-binary", query,
                            fmt::format("http://127.0.0.1:{}/?database={}", port, db)});
    std::string code = "200";
    if (r) {
      size_t at = r->out.find("X-ClickHouse-Exception-Code: ");
      if (at == std::string::npos) at = r->out.find("x-clickhouse-exception-code: ");
      if (at != std::string::npos) code = std::string(base::TrimASCIISpace(r->out.substr(at + 29, r->out.find('\n', at) - at - 29)));
    }
    return code;
  };
  EXPECT_EQ(ask("orvanel", in->state.CHPassword, "SELECT 1", "default"), "200");
  EXPECT_EQ(ask("orvanel", "wrong", "SELECT 1", "default"), "516");
  EXPECT_EQ(ask("orvanel", in->state.CHPassword, "CREATE DATABASE IF NOT EXISTS orvanel", "default"), "200");
  EXPECT_EQ(ask("orvanel_search", in->state.CHSearchPassword, "SELECT 1"), "200");
  EXPECT_EQ(ask("orvanel", in->state.CHPassword, "CREATE TABLE IF NOT EXISTS orvanel.t (x UInt8) ENGINE = Memory"),
            "200");
  EXPECT_EQ(ask("orvanel_search", in->state.CHSearchPassword, "INSERT INTO orvanel.t VALUES (1)"), "164");
  EXPECT_EQ(ask("orvanel_search", in->state.CHSearchPassword, "SELECT 1 SETTINGS max_execution_time = 5"), "452");
  auto setting = [&](const std::string& user, const std::string& pw) {
    auto r = proc::Run(bg, {"curl", "-s", "-u", user + ":" + pw, "--data-binary",
                            "SELECT getSetting('max_execution_time')",
                            fmt::format("http://127.0.0.1:{}/?database=orvanel", port)});
    return r ? std::string(base::TrimASCIISpace(r->out)) : std::string();
  };
  EXPECT_EQ(setting("orvanel_search", in->state.CHSearchPassword), "77");
  EXPECT_EQ(setting("orvanel", in->state.CHPassword), "600");
}

}  // namespace
}  // namespace orvanel::install
