/*
 * Checks how a node's TLS pairs are chosen by role, judged, issued, renewed and reloaded, and how
 * the cluster reads what they show. The tests work on a temporary root holding a fresh CA, put
 * pairs there through ensureNodeCerts or by hand, then damage a file or pass another time or mark
 * and ask again. Most expiry checks hand in the time, so years pass without waiting. Statements
 * within a test build on the files left by the ones before, so their order matters.
 */
#include "internal/cluster/host/cluster_tls_files.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "internal/cluster/tls_testing.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster::host {
namespace {

const base::Context filesBg = base::Context::Background();

// Moving stays unset here; a test that needs a second address sets it on the result. The default
// level 0 suits the tests that ask about files rather than levels.
cluster::Node MakeNode(std::string name, std::string addr, std::vector<std::string> roles,
                       int64_t level = 0) {
  cluster::Node n;
  n.Name = std::move(name);
  n.Addr = std::move(addr);
  n.Roles = std::move(roles);
  n.TLS = cluster::TLSLevel{level};
  return n;
}

// A rehearsal root with a cluster CA and the directories the pairs go in.
struct Root {
  // The order of these members matters: p is built from dir's path, log holds a pointer to out,
  // and sys one to log. Members are initialised in this order and destroyed in reverse, so nothing
  // outlives what it points to.
  testutil::TempDir dir;
  hostpaths::Paths p{dir.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  std::optional<localca::LocalCA> ca;

  // EXPECT rather than ASSERT, since ASSERT leaves by a return statement that a constructor does
  // not allow.
  Root() {
    for (auto d : {p.TLS(), p.ClickHouseTLS(), p.WitnessTLS()})
      std::filesystem::create_directories(d);
    auto made = localca::NewLocalCA("n1");
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE(fsutil::WriteAtomic(p.CACert(), made->certPEM, 0644));
    EXPECT_TRUE(fsutil::WriteAtomic(p.CAKey(), made->keyPEM, 0600));
    // The same CA certificate goes to two places, the cluster's and ClickHouse's. The witness's
    // copy is not made, so a test that wants a complete witness writes it itself.
    EXPECT_TRUE(fsutil::WriteAtomic(p.ClickHouseCA(), made->certPEM, 0644));
    ca = std::move(made->ca);
  }
  // Replaces the cluster file, so one root can stand for several nodes in turn. A failed ASSERT
  // leaves this helper alone; the calling test goes on.
  void Local(const std::string& self, std::vector<cluster::Node> nodes) {
    cluster::Local l;
    l.ID = "3f9a0c12b7e4";
    l.Nodes = std::move(nodes);
    l.This = self;
    auto text = l.Encode();
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClusterFile(), *text, 0644));
  }
  // Key first, then certificate: certSource looks again when the certificate changes, so the
  // matching key has to be in place by then.
  void Write(const std::string& cert, const std::string& key, const localca::IssuedCert& c) {
    ASSERT_TRUE(fsutil::WriteAtomic(key, c.keyPEM, 0640));
    ASSERT_TRUE(fsutil::WriteAtomic(cert, c.certPEM, 0644));
  }
};

std::string Fingerprint(const std::string& path) {
  localca::CertDetails d;
  EXPECT_TRUE(localca::ReadCertDetails(path, &d));
  return d.Fingerprint;
}

TEST(ClusterTLSFiles, FileSetsByRole) {
  Root r;
  // The CA here is the cluster's own file, not ClickHouse's copy of it, although both hold the
  // same bytes in this root.
  auto ch = TLSFiles{r.p.ClickHouseCert(), r.p.ClickHouseKey(), r.p.CACert()};
  auto same = [](const TLSFiles& a, const TLSFiles& b) {
    return a.Cert == b.Cert && a.Key == b.Key && a.CA == b.CA;
  };
  EXPECT_TRUE(same(rootTLSFiles(r.p.Root), ch));  // no cluster file
  // Spelled out as text, so that a change to a path function shows here; the comparisons around it
  // would follow such a change unnoticed.
  EXPECT_EQ(r.p.WitnessCert(), r.p.Root + "/etc/orvanel/keeper/tls/keeper.crt");
  EXPECT_EQ(r.p.ClusterClientKey(), r.p.Root + "/etc/orvanel/tls/cluster.key");
  auto n1 = MakeNode("n1", "10.0.0.1", {"data", "engine", "ingest"});
  r.Local("w1", {n1, MakeNode("w1", "10.0.0.3", {"witness"})});
  EXPECT_TRUE(same(rootTLSFiles(r.p.Root), {r.p.WitnessCert(), r.p.WitnessKey(), r.p.WitnessCA()}));
  // A second role beside witness is enough to go back to ClickHouse's files: the witness pair is
  // chosen for a node that is a witness alone.
  r.Local("w1", {n1, MakeNode("w1", "10.0.0.3", {"witness", "engine"})});
  EXPECT_TRUE(same(rootTLSFiles(r.p.Root), ch));
  r.Local("n1", {n1});
  EXPECT_TRUE(same(rootTLSFiles(r.p.Root), ch));
  // The engine's client pair is a separate set, asked for by its own function, while n1's root set
  // is still ClickHouse's.
  EXPECT_TRUE(same(engineTLSFiles(r.p.Root),
                   {r.p.ClusterClientCert(), r.p.ClusterClientKey(), r.p.CACert()}));
}

TEST(ClusterTLSFiles, NodeNamesTakeOnlyAddressesThatAreIPs) {
  // A host name as Addr adds nothing to the address list, which keeps just the loopback.
  auto [dns, ips] = nodeCertNames(MakeNode("n1", "n1.example", {"data"}));
  EXPECT_EQ(dns.front(), "localhost");
  EXPECT_EQ(ips, std::vector<std::string>{"127.0.0.1"});
  auto moving = MakeNode("n1", "10.0.0.1", {"data"});
  // While a node moves, its certificate has to hold at both addresses. The vectors are compared
  // whole, so the order is fixed too: loopback, current, new.
  moving.Moving = "fd00::9";
  EXPECT_EQ(nodeCertNames(moving).second,
            (std::vector<std::string>{"127.0.0.1", "10.0.0.1", "fd00::9"}));
}

TEST(ClusterTLSFiles, CertGoodInOrder) {
  Root r;
  std::string path = r.p.ClusterClientCert();
  // A whole second, because certificate times carry no fractions; a finer value would not come
  // back equal from the file.
  auto nb = absl::FromUnixSeconds(1'900'000'000);
  auto both = *r.ca->NodeCert({"localhost", "n1"}, {"127.0.0.1", "10.0.0.1"}, nb);
  r.Write(path, r.p.ClusterClientKey(), both);
  localca::CertDetails d;
  ASSERT_TRUE(localca::ReadCertDetails(path, &d));
  ASSERT_EQ(d.NotBefore, nb);
  // Sixty days before the end, well clear of the 30-day limit, so a case judged at this time can
  // fail only by its names, addresses or mark.
  absl::Time fine = d.NotAfter - absl::Hours(24 * 60);
  // Both limits are strict. With exactly 720 hours left the certificate is due, with one second
  // more it is good. A mark must lie before not-before plus an hour: 3599 seconds after not-before
  // passes, 3600 does not. Names are compared without regard to case, as LOCALHOST shows, and
  // empty lists ask for nothing.
  struct Case {
    const char* what;
    std::vector<std::string> names, ips;
    absl::Time mark, now;
    bool good;
  } cases[] = {
      {"all fine", {"LOCALHOST"}, {"10.0.0.1"}, base::kZeroTime, fine, true},
      {"a name missing", {"n2"}, {}, base::kZeroTime, fine, false},
      {"an address missing", {}, {"10.0.0.2"}, base::kZeroTime, fine, false},
      {"30 days left exactly", {}, {}, base::kZeroTime, d.NotAfter - absl::Hours(24 * 30), false},
      {"30 days and a second",
       {},
       {},
       base::kZeroTime,
       d.NotAfter - absl::Hours(24 * 30) - absl::Seconds(1),
       true},
      {"mark at not-before + 1h", {}, {}, nb + absl::Hours(1), fine, false},
      {"mark a second earlier", {}, {}, nb + absl::Hours(1) - absl::Seconds(1), fine, true},
      {"mark later", {}, {}, nb + absl::Hours(2), fine, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(certGood(path, c.names, c.ips, c.mark, c.now), c.good) << c.what;

  // Made with issue's own dates, so it is judged at the real time; at the times used above, its
  // expiry could be what refuses it. With no names and no mark asked for, the missing client
  // purpose is what remains.
  auto server_only = *r.ca->issue({"localhost"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kServerAuth});
  r.Write(path, r.p.ClusterClientKey(), server_only);
  EXPECT_FALSE(certGood(path, {}, {}, base::kZeroTime, absl::Now()));
  // An empty file, plain text, and proper PEM markers around bytes that are no certificate: all
  // give a plain false.
  for (std::string bad :
       {"", "junk", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    ASSERT_TRUE(fsutil::WriteAtomic(path, bad, 0644));
    EXPECT_FALSE(certGood(path, {}, {}, base::kZeroTime, absl::Now())) << bad;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(certGood(path, {}, {}, base::kZeroTime, absl::Now()));
}

TEST(ClusterTLSFiles, EnsureNodeCertsIssuesWhatIsNotGood) {
  Root r;
  auto node = MakeNode("n1", "10.0.0.1", {"data", "engine"});
  // The first half of the result names the pairs issued, in the order they are handled; the second
  // says whether the work succeeded.
  auto [labels, st] = ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(labels, (std::vector<std::string>{"ClickHouse's certificate (server and client)",
                                              "the engine's client certificate"}));
  // An independent reader: the chain verifies, both purposes and the names.
  auto verify =
      proc::Run(filesBg, {"openssl", "verify", "-CAfile", r.p.CACert(), r.p.ClusterClientCert()});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->status, 0) << verify->out << verify->err;
  // This reads ClickHouse's certificate, while the chain above was checked on the engine's, so
  // both pairs get an outside look.
  auto ext = proc::Run(filesBg, {"openssl", "x509", "-in", r.p.ClickHouseCert(), "-noout", "-ext",
                                 "subjectAltName,extendedKeyUsage"});
  ASSERT_TRUE(ext);
  for (auto want : {"TLS Web Server Authentication", "TLS Web Client Authentication",
                    "DNS:localhost", "IP Address:127.0.0.1", "IP Address:10.0.0.1"}) {
    EXPECT_NE(ext->out.find(want), std::string::npos) << want << "\n" << ext->out;
  }
  struct stat key;
  ASSERT_EQ(::stat(r.p.ClusterClientKey().c_str(), &key), 0);
  // The mask drops the file type bits that st_mode also carries. The group can read the key,
  // others cannot.
  EXPECT_EQ(key.st_mode & 0777, 0640u);

  // Good as they are: nothing issued.
  auto again = ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node);
  EXPECT_TRUE(again.second);
  EXPECT_TRUE(again.first.empty());

  // A new address, then a rotation mark: both issued again.
  std::string before = Fingerprint(r.p.ClusterClientCert());
  // Neither certificate names this address yet, so both fall short of what the node now needs.
  node.Moving = "10.0.0.7";
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).first.size(), 2u);
  EXPECT_NE(Fingerprint(r.p.ClusterClientCert()), before);
  localca::CertDetails d;
  ASSERT_TRUE(localca::ReadCertDetails(r.p.ClusterClientCert(), &d));
  // The latest mark that still leaves the pair alone, one second short of the limit certGood
  // applies.
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, d.NotBefore + absl::Hours(1) - absl::Seconds(1), node)
                .first.size(),
            0u);
  // A mark ahead of this node's clock: not-before lands just after it.
  absl::Time mark = absl::Now() + absl::Seconds(15);
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, mark, node).first.size(), 2u);
  ASSERT_TRUE(localca::ReadCertDetails(r.p.ClusterClientCert(), &d));
  // Adding the second before cutting to whole seconds keeps the new certificate past the mark.
  // With a mark at 5000.4, not-before is 1401.4 cut to 1401; an hour later is 5001, still after
  // 5000.4. Without it the pair would be due again on the next call.
  EXPECT_EQ(d.NotBefore,
            absl::FromUnixSeconds(absl::ToUnixSeconds(mark - absl::Hours(1) + absl::Seconds(1))));
  EXPECT_TRUE(ensureNodeCerts(r.sys, r.p.Root, mark, node).first.empty());

  // A key of another pair beside a good certificate: the pair is issued again.
  auto other = *r.ca->NodeCert({"localhost"}, {"127.0.0.1"});
  // The certificate itself stays good, so it takes a comparison with the key to find this.
  // ClickHouse's pair is untouched and must not appear in the labels.
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.ClusterClientKey(), other.keyPEM, 0640));
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, mark, node).first,
            std::vector<std::string>{"the engine's client certificate"});

  // Left alone for years (two calendar years: 730 or 731 days): 600 days on
  // nothing is due, with under 30 days left both are, once.
  ASSERT_TRUE(localca::ReadCertDetails(r.p.ClickHouseCert(), &d));
  // About 130 days are left at this point, far above the 30-day limit.
  EXPECT_TRUE(ensureNodeCerts(r.sys, r.p.Root, mark, node, absl::Now() + absl::Hours(24 * 600))
                  .first.empty());
  absl::Time late = d.NotAfter - absl::Hours(24 * 29);
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, mark, node, late).first.size(), 2u);
  // Empty because the new pairs were dated from the time passed in. Dated from the real clock,
  // they would still have about 29 days left at that time and be due again.
  EXPECT_TRUE(ensureNodeCerts(r.sys, r.p.Root, mark, node, late).first.empty());
}

// RenewDue calls reload when it issued something and leaves it alone otherwise; the counter
// follows that through each step for n1.
TEST(ClusterTLSFiles, RenewDueIssuesOnceAndReloads) {
  Root r;
  auto n1 = MakeNode("n1", "10.0.0.1", {"data", "engine"});
  cluster::Local local;
  local.ID = "3f9a0c12b7e4";
  local.Nodes = {n1, MakeNode("w1", "10.0.0.3", {"witness"})};
  local.This = "n1";
  int reloads = 0;
  auto reload = [&]() -> base::Status { return ++reloads, base::Status{}; };
  // The root has no pairs yet, and a missing pair counts as due.
  EXPECT_EQ(RenewDue(r.sys, r.p.Root, local, absl::Now(), reload).first.size(), 2u);
  EXPECT_EQ(reloads, 1);
  localca::CertDetails d;
  ASSERT_TRUE(localca::ReadCertDetails(r.p.ClickHouseCert(), &d));
  EXPECT_TRUE(
      RenewDue(r.sys, r.p.Root, local, absl::Now() + absl::Hours(24 * 600), reload).first.empty());
  EXPECT_EQ(reloads, 1);
  absl::Time late = d.NotAfter - absl::Hours(24 * 29);  // 700 days on for a 730-day life
  auto [labels, st] = RenewDue(r.sys, r.p.Root, local, late, reload);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(reloads, 2);
  // The same late time again: the pairs issued a moment ago last well beyond it, so there is no
  // second reload.
  EXPECT_TRUE(RenewDue(r.sys, r.p.Root, local, late, reload).first.empty());
  EXPECT_EQ(reloads, 2);
  // A witness issues nothing of its own.
  local.This = "w1";
  EXPECT_TRUE(RenewDue(r.sys, r.p.Root, local, d.NotAfter, reload).first.empty());
}

TEST(ClusterTLSFiles, OddFilesBesideThePair) {
  Root r;
  auto node = MakeNode("n1", "10.0.0.1", {"data", "engine"});
  ASSERT_TRUE(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).second);
  std::string cert = *fsutil::ReadFile(r.p.ClusterClientCert());
  // Two PEM blocks: the first counts, for the judge and for the source.
  auto other = *r.ca->NodeCert({"other"}, {});
  // The second certificate lacks the node's names and does not go with the key. If it were the one
  // read, certGood would refuse it and the source would offer nothing.
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.ClusterClientCert(), cert + other.certPEM, 0644));
  auto [names, ips] = nodeCertNames(node);
  EXPECT_TRUE(certGood(r.p.ClusterClientCert(), names, ips, base::kZeroTime));
  certSource src(r.p.ClusterClientCert(), r.p.ClusterClientKey());
  EXPECT_FALSE(src.get()->empty());
  EXPECT_TRUE(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).first.empty());
  // A key of another curve beside a good certificate: the pair is issued again.
  auto p384 = proc::Run(filesBg, {"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout"});
  ASSERT_TRUE(p384 && p384->status == 0);
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.ClusterClientKey(), p384->out, 0640));
  EXPECT_FALSE(src.get()->empty());  // the key alone changed: the held pair still answers
  // A new source has no held pair to fall back on: it reads both files, finds that they do not
  // match and offers nothing.
  EXPECT_TRUE(certSource(r.p.ClusterClientCert(), r.p.ClusterClientKey()).get()->empty());
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).first,
            std::vector<std::string>{"the engine's client certificate"});
  // DER where PEM belongs: not good, issued again.
  auto der =
      proc::Run(filesBg, {"openssl", "x509", "-in", r.p.ClickHouseCert(), "-outform", "DER"});
  ASSERT_TRUE(der && der->status == 0);
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.ClickHouseCert(), der->out, 0644));
  EXPECT_FALSE(certGood(r.p.ClickHouseCert(), names, ips, base::kZeroTime));
  // The engine's pair was repaired just above, which leaves one label.
  EXPECT_EQ(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).first,
            std::vector<std::string>{"ClickHouse's certificate (server and client)"});
}

TEST(ClusterTLSFiles, EnsureNodeCertsKeepsLabelsOnError) {
  Root r;
  auto node = MakeNode("n1", "10.0.0.1", {"data", "engine"});
  // The CA certificate stays, but without its key nothing can be signed. The failure comes before
  // the first pair, hence no labels, and the message names the missing file.
  std::filesystem::remove(r.p.CAKey());
  auto [labels, st] = ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("the cluster's CA (" + r.p.CAKey() + "): "))
      << st.error().message();
  EXPECT_TRUE(labels.empty());

  Root r2;
  // A directory where the engine's key goes: its write fails, the first pair stays in the result.
  std::filesystem::create_directories(r2.p.ClusterClientKey() + "/x");
  auto [l2, st2] = ensureNodeCerts(r2.sys, r2.p.Root, base::kZeroTime, node);
  ASSERT_FALSE(st2);
  // ClickHouse's pair comes first and is already on disk when the engine's fails. The caller needs
  // its label to know that something changed despite the error.
  EXPECT_EQ(l2, std::vector<std::string>{"ClickHouse's certificate (server and client)"});
}

TEST(ClusterTLSFiles, CertSourceReloadsWhenTheCertificateChanges) {
  Root r;
  std::string cert = r.p.ClusterClientCert(), key = r.p.ClusterClientKey();
  // Built before either file exists: construction does not need them, and the same object picks
  // the pair up once it appears.
  certSource src(cert, key);
  auto none = src.get();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // nothing there yet: nothing offered

  auto a = *r.ca->NodeCert({"a"}, {});
  r.Write(cert, key, a);
  // This copy is kept to the end of the test, so an equal pointer below means the same held
  // certificate and not a reused address.
  auto got = *src.get();
  ASSERT_TRUE(got.cert);
  EXPECT_EQ(src.get()->cert.get(), got.cert.get());  // held, not parsed again

  // The key alone changed: not noticed.
  auto b = *r.ca->NodeCert({"b"}, {});
  // On disk the pair no longer matches, as in the middle of a renewal; the held pair bridges that
  // moment.
  ASSERT_TRUE(fsutil::WriteAtomic(key, b.keyPEM, 0640));
  EXPECT_EQ(src.get()->cert.get(), got.cert.get());
  // Then the certificate: the next answer is the new pair.
  struct timespec later[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
  ASSERT_TRUE(fsutil::WriteAtomic(cert, b.certPEM, 0644));
  ASSERT_EQ(::utimensat(AT_FDCWD, cert.c_str(), later, 0), 0);
  auto now_b = *src.get();
  ASSERT_TRUE(now_b.cert);
  // Compares the certificates' contents; differing pointers would show no more than that the file
  // was parsed again.
  EXPECT_NE(X509_cmp(now_b.cert.get(), got.cert.get()), 0);

  // A certificate whose key does not go with it: nothing offered, never an error.
  ASSERT_TRUE(fsutil::WriteAtomic(cert, a.certPEM, 0644));
  auto mismatched = src.get();
  ASSERT_TRUE(mismatched);
  EXPECT_TRUE(mismatched->empty());
  std::filesystem::remove(key);
  EXPECT_TRUE(src.get()->empty());
}

TEST(ClusterTLSFiles, ClientTLSNeedsACertificateInTheCA) {
  Root r;
  // Two failures are told apart: a CA file that can be read but holds no certificate, and one that
  // cannot be read at all.
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.CACert(), "no pem here\n", 0644));
  auto t = EngineClusterTLS(r.p.Root);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), r.p.CACert() + " holds no certificate");
  std::filesystem::remove(r.p.CACert());
  t = EngineClusterTLS(r.p.Root);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("the cluster's CA: ")) << t.error().message();
}

TEST(ClusterTLSFiles, CertStatesAndEffectiveLevel) {
  Root r;
  auto node = MakeNode("n1", "10.0.0.1", {"data", "engine"}, 2);
  // The node records level 2, but a recorded level counts only with usable files behind it. No
  // node at all gives 0 as well.
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, &node)), 0);
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, nullptr)), 0);
  ASSERT_TRUE(ensureNodeCerts(r.sys, r.p.Root, base::kZeroTime, node).second);
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, &node)), 2);
  localca::CertDetails d;
  ASSERT_TRUE(localca::ReadCertDetails(r.p.ClusterClientCert(), &d));
  // The state is the certificate's end in UTC to the second, or empty when the pair cannot be
  // used.
  EXPECT_EQ(EngineClientCertState(r.p.Root),
            absl::FormatTime(absl::RFC3339_sec, d.NotAfter, absl::UTCTimeZone()));
  std::filesystem::remove(r.p.ClusterClientKey());
  EXPECT_EQ(EngineClientCertState(r.p.Root), "");

  auto server_only = *r.ca->issue({"localhost"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kServerAuth});
  r.Write(r.p.ClickHouseCert(), r.p.ClickHouseKey(), server_only);
  // Both pairs fall short by now: the engine's key is gone and ClickHouse's certificate has no
  // client purpose.
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, &node)), 0);

  auto witness = MakeNode("w1", "10.0.0.3", {"witness"}, 2);
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, &witness)), 0);
  EXPECT_EQ(WitnessCertState(r.p.Root), "");
  auto w = *r.ca->NodeCert({"localhost", "w1"}, {"127.0.0.1", "10.0.0.3"});
  r.Write(r.p.WitnessCert(), r.p.WitnessKey(), w);
  ASSERT_TRUE(fsutil::WriteAtomic(r.p.WitnessCA(), *fsutil::ReadFile(r.p.CACert()), 0644));
  // ClickHouse's and the engine's pairs are still unusable here, so a witness's level rests on its
  // own files.
  EXPECT_EQ(static_cast<int64_t>(effectiveLevel(r.p.Root, &witness)), 2);
  EXPECT_NE(WitnessCertState(r.p.Root), "");
  std::filesystem::remove(r.p.WitnessKey());
  EXPECT_EQ(WitnessCertState(r.p.Root), "");
}

TEST(ClusterTLSFiles, CertRequiredByAlertOrText) {
  // With an alert attached, its code decides and the text is ignored: 116 passes with the text x,
  // 48 fails although its text would match. Without one, the text is searched regardless of case,
  // as the upper-case handshake failure shows.
  struct Case {
    std::optional<int> alert;
    const char* text;
    bool want;
  } cases[] = {
      {116, "x", true},
      {42, "x", true},
      {40, "x", true},
      {48, "certificate required", false},  // an alert decides by its code
      {std::nullopt,
       "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required", true},
      {std::nullopt, "error:0A000412:SSL routines::sslv3 alert bad certificate", true},
      {std::nullopt, "SSL routines::sslv3 alert HANDSHAKE FAILURE", true},
      {std::nullopt, "Connection refused", false},
      {std::nullopt, "unknown ca", false},
  };
  for (const auto& c : cases) {
    base::Error e(c.text);
    if (c.alert) {
      // The alert travels as an object attached to the error, so the message stays the same
      // whether or not there is one.
      auto a = std::make_shared<TLSAlert>();
      a->code = *c.alert;
      e.Attach(a);
    }
    EXPECT_EQ(certRequired(e), c.want) << c.text;
  }
}

TEST(ClusterTLSFiles, WaitBatchOnlyForThisBatchWithinFiveMinutes) {
  // This clock stands still while real time passes, so waits are measured with steady_clock
  // instead. A waitBatch that kept asking this clock whether the step's time had come would run
  // until its context ended.
  absl::Time now = absl::FromUnixSeconds(1'900'000'000);
  auto clock = [&] { return now; };
  auto with = [&](absl::Duration ahead, std::vector<std::string> batch) {
    cluster::Membership m;
    cluster::TLSStep step;
    step.Name = "keeper";
    step.Batch = std::move(batch);
    step.At = json::Stamp{now + ahead};
    m.TLS = cluster::TLSState{.Step = step};
    return m;
  };
  // The limit is what stops a wait of minutes; the result is the real time spent in waitBatch.
  auto took = [&](const cluster::Membership& m, std::chrono::milliseconds limit) {
    auto ctx = filesBg.WithTimeout(limit);
    auto start = std::chrono::steady_clock::now();
    waitBatch(ctx, "n1", clock, m);
    return std::chrono::steady_clock::now() - start;
  };
  using std::chrono::milliseconds;
  // short wait: the context's end is what ends this one
  EXPECT_GE(took(with(absl::Minutes(5), {"n2", "n1"}), milliseconds(200)),
            milliseconds(150));  // waits, until the context ends
  // The others return at once: under a context of ten seconds, so that one
  // that waited shows as waiting, with half of it as room for a loaded
  // machine.
  const milliseconds shows(10000);  // short wait: a bound that shows a wait, not one waited for
  // One nanosecond over five minutes is too far ahead to wait for, while exactly five minutes,
  // above, still waits. The next three return for other reasons: n1 is not in the batch, the time
  // has already come, there is no step.
  EXPECT_LT(took(with(absl::Minutes(5) + absl::Nanoseconds(1), {"n1"}), shows), milliseconds(5000));
  EXPECT_LT(took(with(absl::Minutes(1), {"n2"}), shows), milliseconds(5000));
  EXPECT_LT(took(with(absl::ZeroDuration(), {"n1"}), shows), milliseconds(5000));
  EXPECT_LT(took(cluster::Membership{}, shows), milliseconds(5000));
  // A short wait ends at the time.
  auto ctx = filesBg.WithTimeout(std::chrono::seconds(5));
  auto start = std::chrono::steady_clock::now();
  waitBatch(ctx, "n1", clock, with(absl::Milliseconds(100), {"n1"}));
  auto d = std::chrono::steady_clock::now() - start;
  EXPECT_GE(d, milliseconds(90));
  // Well under the context's five seconds, so the wait ended by the step's time and not by the
  // context.
  EXPECT_LT(d, milliseconds(2000));
}

}  // namespace
}  // namespace orvanel::cluster::host
