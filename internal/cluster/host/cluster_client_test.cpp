#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/pem.h>

#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/replicas.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/install/host_testing.h"
#include "internal/install/record.h"
#include "internal/proc/proc.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

const base::Context clientBg = base::Context::Background();

// openPasswords changes the record in place, so each case builds its own State and checks both the
// result and what is left in the fields.
TEST(OpenPasswords, ClearSealedMissingAndWrongKeys) {
  const std::string root = "/srv/r";
  secrets::Key key = secrets::Generate(), other = secrets::Generate();
  std::string sealed = *key.Seal(secrets::kLabelClickHousePassword, "pw-one");
  std::string sealed2 = *key.Seal(secrets::kLabelClickHousePassword, "pw-two");

  // A clear password needs no key: the empty Key is accepted here, while the same empty Key fails
  // below once the values are sealed.
  install::State clear{.CHPassword = "plain", .CHSearchPassword = ""};
  ASSERT_TRUE(install::openPasswords(root, secrets::Key{}, &clear));
  EXPECT_EQ(clear.CHPassword, "plain");
  EXPECT_EQ(clear.CHSearchPassword, "");

  // The two plaintexts differ, so mixing up the fields would show.
  install::State both{.CHPassword = sealed, .CHSearchPassword = sealed2};
  ASSERT_TRUE(install::openPasswords(root, key, &both));
  EXPECT_EQ(both.CHPassword, "pw-one");
  EXPECT_EQ(both.CHSearchPassword, "pw-two");

  install::State none{.CHPassword = sealed, .CHSearchPassword = sealed2};
  auto st = install::openPasswords(root, secrets::Key{}, &none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the ClickHouse password in /srv/r/etc/orvanel/install.json is encrypted and there is no master key at "
            "/srv/r/etc/orvanel/master.key");
  // After a failure the field still holds the sealed text, not an empty or partly opened password.
  EXPECT_EQ(none.CHPassword, sealed);

  // The first password is clear so that opening gets past it and the error has to name the search
  // password.
  install::State wrong{.CHPassword = "plain", .CHSearchPassword = sealed2};
  st = install::openPasswords(root, other, &wrong);
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this is a prefix check: the decryption
  // detail after the colon is left open.
  EXPECT_EQ(st.error().message().rfind("the search password in /srv/r/etc/orvanel/install.json does not decrypt with "
                                       "/srv/r/etc/orvanel/master.key: ",
                                       0),
            0u)
      << st.error().message();
  EXPECT_EQ(wrong.CHSearchPassword, sealed2);
}

// A tree with a local CA, the install record and ClickHouse's pair.
struct ClientTree {
  // dir has to stay declared before p, since members are initialised in declaration order and p is
  // built from dir's path.
  testutil::TempDir dir{"node-client"};
  hostpaths::Paths p{dir.path()};
  localca::LocalCA ca;
  std::string caPEM;
  // The password goes into the JSON text as it is, so it must hold no quote or backslash. No
  // client pair is written here: until issueClient is called the tree has none, which CertSource
  // relies on.
  ClientTree(std::string_view password = "pw") {
    auto made = localca::NewLocalCA("node-a");
    EXPECT_TRUE(made);
    ca = std::move(made->ca);
    caPEM = made->certPEM;
    install::testing::Write(p.CACert(), made->certPEM);
    install::testing::Write(p.CAKey(), made->keyPEM);
    install::testing::Write(p.State(), fmt::format(R"({{"clickhouse_password":"{}"}})", password));
  }
  // A new client pair for this host; its serial as openssl prints it.
  std::string issueClient() {
    // The pair carries both usages because it is ClickHouse's server pair and is also presented as
    // a client certificate; a peer that verifies clients would refuse one limited to server use.
    auto c = ca.issue({"localhost", "node-a"}, {"127.0.0.1"},
                      {localca::ExtKeyUsage::kServerAuth, localca::ExtKeyUsage::kClientAuth});
    EXPECT_TRUE(c);
    install::testing::Write(p.ClickHouseKey(), c->keyPEM);
    install::testing::Write(p.ClickHouseCert(), c->certPEM);
    // A new modification time even within the clock's grain.
    static int bump = 0;
    // UTIME_OMIT leaves the access time alone. The modification time is set ahead by 10 seconds
    // more on each call: two calls within the same second get +10 and +20, so the second file
    // never looks unchanged. The counter is static, so it goes on across trees.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) + 10 * ++bump), 0}};
    ::utimensat(AT_FDCWD, p.ClickHouseCert().c_str(), times, 0);
    // The serial is read back from the written file as hex text, the form in which Python's
    // getpeercert reports it, so the two can be compared as strings.
    auto out = proc::Run(clientBg, {"openssl", "x509", "-noout", "-serial", "-in", p.ClickHouseCert()});
    EXPECT_TRUE(out);
    std::string s = out ? out->out : "";
    // The prefix is 7 characters long: "serial=0A1B" and its newline become "0A1B".
    if (s.starts_with("serial=")) s = s.substr(7);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

cluster::Node nodeAt(std::string addr) {
  cluster::Node n;
  n.Name = "b";
  n.Addr = std::move(addr);
  return n;
}

TEST(DataNodeClient, TheNodesAddressOnPort8443AndTheOpenedPassword) {
  ClientTree t;
  auto v4 = DataNodeClient(t.dir.path(), nodeAt("10.0.0.2"));
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->Base(), "https://10.0.0.2:8443");
  EXPECT_EQ(v4->Credentials(), (std::pair<std::string, std::string>{"orvanel", "pw"}));
  auto v6 = DataNodeClient(t.dir.path(), nodeAt("fd00::2"));
  ASSERT_TRUE(v6) << v6.error().message();
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  EXPECT_EQ(v6->Base(), "https://[fd00::2]:8443");

  // The password sealed with this host's master key is opened.
  secrets::Key key = secrets::Generate();
  install::testing::Write(t.p.MasterKey(), secrets::Encode(key));
  ::chmod(t.p.MasterKey().c_str(), 0600);
  // The password holds ':' and '@', which separate user, password and host in a URL; it has to
  // come back whole from Credentials, not cut at either.
  install::testing::Write(t.p.State(), fmt::format(R"({{"clickhouse_password":"{}"}})",
                                                   *key.Seal(secrets::kLabelClickHousePassword, "p:w@x")));
  auto sealed = DataNodeClient(t.dir.path(), nodeAt("10.0.0.2"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->Credentials().second, "p:w@x");
  std::filesystem::remove(t.p.MasterKey());
  auto no_key = DataNodeClient(t.dir.path(), nodeAt("10.0.0.2"));
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().message().find("is encrypted and there is no master key at"), std::string::npos);

  std::filesystem::remove(t.p.CACert());
  // The master key is gone by now, so the record goes back to a clear password. Otherwise the
  // sealed one would fail first and the CA error would not be reached.
  install::testing::Write(t.p.State(), R"({"clickhouse_password":"pw"})");
  auto no_ca = DataNodeClient(t.dir.path(), nodeAt("10.0.0.2"));
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().message().rfind("CA certificate: ", 0), 0u) << no_ca.error().message();
  std::filesystem::remove(t.p.State());
  EXPECT_FALSE(DataNodeClient(t.dir.path(), nodeAt("10.0.0.2")));
}

TEST(RootTLSFiles, AWitnessWithoutTheEnginePresentsItsKeepersFiles) {
  testutil::TempDir root("root-tls");
  hostpaths::Paths p{root.path()};
  // With no cluster file yet, the host gets ClickHouse's own files.
  auto clickhouse = rootTLSFiles(root.path());
  EXPECT_EQ(clickhouse.Cert, p.ClickHouseCert());
  EXPECT_EQ(clickhouse.Key, p.ClickHouseKey());
  EXPECT_EQ(clickhouse.CA, p.CACert());
  for (auto [roles, witness] : {std::pair{R"(["witness"])", true}, std::pair{R"(["witness","engine"])", false}}) {
    // "this" names the only node, so the roles under test are the host's own. The witness role
    // alone selects the witness files; with the engine role beside it the choice is ClickHouse's
    // pair again.
    install::testing::Write(p.ClusterFile(),
                            fmt::format(R"({{"id":"ab","this":"w","nodes":[{{"name":"w","addr":"10.0.0.3",)"
                                        R"("roles":{},"keeper_id":1}}]}})",
                                        roles));
    auto f = rootTLSFiles(root.path());
    EXPECT_EQ(f.Cert, witness ? p.WitnessCert() : p.ClickHouseCert()) << roles;
    EXPECT_EQ(f.CA, witness ? p.WitnessCA() : p.CACert()) << roles;
  }
}

// The certificate a source presents, as PEM; "" when it presents none.
std::string presented(certSource& src) {
  auto got = src.get();
  // An error and an empty answer both become "", so the tests using this helper can't tell them
  // apart.
  if (!got || got->empty()) return "";
  if (!got->cert_pem.empty()) return got->cert_pem;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, got->cert.get());
  // BIO_get_mem_data points into the BIO's own buffer without copying, so the string must be made
  // before BIO_free.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

TEST(CertSource, FollowsTheFileAndIsEmptyWithoutIt) {
  ClientTree t;
  // One source serves the whole test and is made before the files exist, so every change below has
  // to be picked up by a later get().
  certSource src(t.p.ClickHouseCert(), t.p.ClickHouseKey());
  EXPECT_EQ(presented(src), "");
  t.issueClient();
  std::string a = *fsutil::ReadFile(t.p.ClickHouseCert());
  EXPECT_EQ(presented(src), a);
  t.issueClient();
  std::string b = *fsutil::ReadFile(t.p.ClickHouseCert());
  EXPECT_NE(a, b);
  EXPECT_EQ(presented(src), b);
  // A certificate beside another pair's key is not presented.
  auto other = t.ca.issue({"x"}, {}, {localca::ExtKeyUsage::kClientAuth});
  install::testing::Write(t.p.ClickHouseKey(), other->keyPEM);
  // Only the key file changed so far. Moving the certificate's time 100 seconds ahead makes the
  // change visible even to a reader that goes by that time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) + 100), 0}};
  ::utimensat(AT_FDCWD, t.p.ClickHouseCert().c_str(), times, 0);
  EXPECT_EQ(presented(src), "");
  std::filesystem::remove(t.p.ClickHouseCert());
  EXPECT_EQ(presented(src), "");
}

class ReadReplicaIT : public testutil::StandInTest {
 protected:
  ReadReplicaIT() : StandInTest("replica") {}
};

TEST_F(ReadReplicaIT, APlainOrMissingTableIsNotFoundAndNoError) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE `" + db_ + "`.plain (x UInt8) ENGINE = MergeTree ORDER BY x"));
  // The third name has a quote and a backslash: unescaped, it would break the SQL literal and give
  // an error instead of "not found".
  for (std::string table : {"plain", "missing", "a'b\\c"}) {
    SCOPED_TRACE(table);
    auto got = cluster::host::ReadReplica(ctx_, *client_, db_, table);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->Found);
    EXPECT_EQ(got->Delay + got->Queue + got->Active + got->Total, 0);
    EXPECT_FALSE(got->ReadOnly);
    EXPECT_EQ(got->Exception, "");
  }
  // Worked escapes: d'b becomes d\'b, and a'b\c becomes a\'b\\c. The expected text doubles each
  // backslash once more for C++.
  EXPECT_EQ(cluster::host::replicaQuery("d'b", "a'b\\c"),
            "SELECT is_readonly, absolute_delay, queue_size, active_replicas, total_replicas, zookeeper_exception "
            "FROM system.replicas WHERE database = 'd\\'b' AND table = 'a\\'b\\\\c'");
  // Open succeeds without a server on port 1; the read is what fails. An unreachable server must
  // be an error, not a table that isn't replicated.
  auto off = ch::Client::Open("http://orvanel:pw@127.0.0.1:1", "");
  ASSERT_TRUE(off);
  EXPECT_FALSE(cluster::host::ReadReplica(ctx_, *off, db_, "plain"));
}

// The client of another node through a TLS terminator that requires a
// client certificate, and a recorder of the certificates presented. A node
// is reached on the cluster's fixed 8443, so the fronts listen there, in a
// network of the test's own: in the host's, anything else on 8443 (an
// installed engine, another test) would take it.
TEST(DataNodeClientLauncherIT, InItsOwnNetwork) { testutil::RunInOwnNetwork("DataNodeClientIT.*"); }

class DataNodeClientIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under DataNodeClientLauncherIT";
    if (!proc::LookPath("haproxy")) GTEST_SKIP() << "no haproxy (scripts/apt-packages.txt)";
    namespace st = chstandin::testing;
    dir_ = st::TempDir("node-tls");
    std::filesystem::create_directories(dir_ / "ch");
    standin_ = std::make_unique<st::Standin>(dir_ / "ch", std::vector<std::string>{"orvanel:pw"});
    ASSERT_TRUE(standin_->Start());
    // The nodes are reached by address, so the server certificate has to list all three addresses
    // for the client's check to pass.
    auto server =
        t_.ca.issue({"localhost"}, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {localca::ExtKeyUsage::kServerAuth});
    ASSERT_TRUE(server);
    std::string d = dir_.string();
    // haproxy takes certificate and key from one file, the Python recorder from two.
    install::testing::Write(d + "/server.pem", server->certPEM + server->keyPEM);
    install::testing::Write(d + "/server.crt", server->certPEM);
    install::testing::Write(d + "/server.key", server->keyPEM);
    install::testing::Write(d + "/ca.crt", t_.caPEM);
    install::testing::Write(d + "/haproxy.cfg", fmt::format(R"(global
    pidfile {0}/haproxy.pid
defaults
    mode http
    timeout connect 5s
    timeout client 10s
    timeout server 10s
frontend required
    bind 127.0.0.2:8443 ssl crt {0}/server.pem ca-file {0}/ca.crt verify required
    default_backend ch
frontend open
    bind 127.0.0.4:8443 ssl crt {0}/server.pem ca-file {0}/ca.crt verify none
    default_backend ch
backend ch
    server standin 127.0.0.1:{1}
)",
                                                            d, standin_->port()));
    // A check-only run first, so that a configuration error is reported with its message.
    auto check = proc::Run(clientBg, {"haproxy", "-c", "-q", "-f", d + "/haproxy.cfg"});
    ASSERT_TRUE(check) << check.error().message();
    // With -D haproxy binds its ports before the parent exits, so status 0 means the fronts are
    // listening and no wait is needed.
    ASSERT_EQ(std::system(("haproxy -D -f '" + d + "/haproxy.cfg'").c_str()), 0);
    // The serial is written and the file closed before the reply goes out, so a finished query
    // already has its line. "Connection: close" makes the next query connect anew and add its own
    // line. CERT_OPTIONAL lets a client without a certificate in, recorded as "none"; a failed
    // handshake leaves an "error" line.
    install::testing::Write(d + "/recorder.py", R"(import socket, ssl, sys
d = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/server.crt", d + "/server.key")
ctx.load_verify_locations(d + "/ca.crt")
ctx.verify_mode = ssl.CERT_OPTIONAL
ctx.options |= ssl.OP_NO_TICKET
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.3", 8443))
s.listen(8)
open(d + "/recorder.ready", "w").close()
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        peer = t.getpeercert() or {}
        with open(d + "/serials", "a") as f:
            f.write(peer.get("serialNumber", "none") + "\n")
        t.recv(65536)
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\n1\n")
        t.close()
    except Exception as e:
        with open(d + "/serials", "a") as f:
            f.write("error " + str(e) + "\n")
)");
    // The status is that of the echo, not of the recorder, which runs in the background; whether
    // it came up is seen only from the ready file.
    ASSERT_EQ(std::system(("python3 '" + d + "/recorder.py' '" + d + "' >'" + d + "/recorder.log' 2>&1 & echo $! >'" +
                           d + "/recorder.pid'")
                              .c_str()),
              0);
    // The recorder creates this file after listen(), so connections are accepted once it exists.
    for (testutil::Deadline deadline;
         !std::filesystem::exists(d + "/recorder.ready") && deadline.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(d + "/recorder.ready")) << fsutil::ReadFile(d + "/recorder.log").value_or("");
  }
  void TearDown() override {
    for (const char* pid : {"/haproxy.pid", "/recorder.pid"}) {
      auto text = fsutil::ReadFile((dir_ / "").string() + pid);
      // A pid of 0 must not reach kill(), which would signal the test's own process group; atoi
      // gives 0 for text that is no number.
      if (text && std::atoi(text->c_str()) > 0) ::kill(std::atoi(text->c_str()), SIGTERM);
    }
    // GoogleTest calls TearDown after a skipped or failed SetUp too, when standin_ may still be
    // null.
    if (standin_) standin_->Stop();
  }
  // One entry per connection, in the order they were served; empty while the recorder has written
  // nothing.
  std::vector<std::string> serials() {
    std::vector<std::string> out;
    std::istringstream in(fsutil::ReadFile((dir_ / "serials").string()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A refused query returns false for the caller to judge, but failing to build the client is a
  // test failure in itself.
  bool selectOne(const std::string& addr) {
    auto c = DataNodeClient(t_.dir.path(), nodeAt(addr));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return false;
    auto r = c->Query(clientBg, "SELECT 1");
    return r && r->rows.size() == 1;
  }
  // Makes one connection to the recorder with a new client. The query's result is dropped because
  // only the recorded serial matters.
  void touchRecorder() {
    auto c = DataNodeClient(t_.dir.path(), nodeAt("127.0.0.3"));
    ASSERT_TRUE(c);
    (void)c->Query(clientBg, "SELECT 1");
  }

  // Each test gets its own tree and so its own CA, which is why SetUp has to issue the server
  // certificate again.
  ClientTree t_;
  std::filesystem::path dir_;
  std::unique_ptr<chstandin::testing::Standin> standin_;
};

TEST_F(DataNodeClientIT, PresentsThisHostsCertificateAndFollowsItsReplacement) {
  std::string a = t_.issueClient();
  EXPECT_TRUE(selectOne("127.0.0.2"));
  touchRecorder();
  std::string b = t_.issueClient();
  ASSERT_NE(a, b);
  touchRecorder();
  EXPECT_EQ(serials(), (std::vector<std::string>{a, b}));

  // One client across the replacement: its next handshake presents the new pair.
  auto c = DataNodeClient(t_.dir.path(), nodeAt("127.0.0.3"));
  ASSERT_TRUE(c);
  (void)c->Query(clientBg, "SELECT 1");
  std::string again = t_.issueClient();
  (void)c->Query(clientBg, "SELECT 1");
  // The single client added the last two entries: b, the pair in place when it first connected,
  // then the new one without being rebuilt.
  EXPECT_EQ(serials(), (std::vector<std::string>{a, b, b, again}));

  // Without a certificate: a server that does not ask answers, one that
  // requires one refuses.
  // A server that asks without requiring gets none.
  std::filesystem::remove(t_.p.ClickHouseCert());
  // Only the certificate file is gone, the key is still there. Building the client must still
  // succeed, since selectOne expects it; the refusal comes from the server in the handshake.
  EXPECT_TRUE(selectOne("127.0.0.4"));
  EXPECT_FALSE(selectOne("127.0.0.2"));
  touchRecorder();
  EXPECT_EQ(serials().back(), "none");
}

}  // namespace
}  // namespace orvanel::cluster::host
