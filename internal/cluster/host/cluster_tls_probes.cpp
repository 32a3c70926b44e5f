// The TLS run's probes of the nodes from the outside: ports, Keeper states,
// the certificate each ClickHouse presents, the level each node shows, and
// the waits for the Keeper sessions, the quorum and a write.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ch/cells.h"
#include "internal/egress/dial.h"
#include "internal/egress/urls/urls.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/clickhouse.h"
#include "internal/state/storecmd.h"

namespace orvanel::cluster::host {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each limit bounds one attempt, not a whole wait. kProbeShowsLimit covers all the probes of one
// tlsLook together, and kProbeWriteLimit is a floor that waitHealthy raises to opt.Wait when that
// is longer.
constexpr auto kProbeDialLimit = std::chrono::seconds(2);
constexpr auto kProbeShowsLimit = std::chrono::seconds(8);
constexpr auto kProbeKeeperLimit = std::chrono::seconds(5);
constexpr auto kProbeSessionLimit = std::chrono::seconds(10);
constexpr auto kProbeWriteLimit = std::chrono::seconds(10);

std::string hostIn(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}
std::string httpsAddr(const cluster::Node& n) { return hostIn(n.Addr) + ":8443"; }

// Standalone passes here for any number of Keepers; waitHealthy takes it for a leader only when
// there is a single Keeper.
bool quorumState(std::string_view s) { return s == "leader" || s == "follower" || s == "standalone"; }

// An elapsed time in info lines: rounded to the second (12s, 1m5s, 0s).
std::string roundedText(absl::Duration d) {
  // Half a second is added before the cut to whole seconds: 1.4s becomes 1.9s and gives 1s, 1.5s
  // becomes 2.0s and gives 2s.
  return install::DurationText(absl::Seconds(absl::ToInt64Seconds(d + absl::Milliseconds(500))));
}

std::string sslText(const boost::system::error_code& ec) {
  // In the SSL category the value is a packed OpenSSL code, which OpenSSL itself turns into words;
  // the call is bounded by the buffer and ends the text with a null.
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

// The certificate a TLS server at addr presents, checked against the CA for
// the address dialled; tls offers this host's certificate when asked.
base::Result<localca::CertDetails> peerCertAt(const base::Context& ctx, const std::string& addr,
                                              const cluster::KeeperTLS& t) {
  // One deadline serves both the dial and the handshake: time spent connecting is taken from what
  // the handshake has left.
  base::Context dial = ctx.WithTimeout(std::chrono::seconds(5));
  auto s = egress::Dial(dial, "cluster", addr, true);
  if (!s) return base::Fail(std::move(s).error());
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  // release() hands the descriptor to the asio socket, so that the two do not both close it. The
  // protocol must match the family the dial ended up with.
  sock.assign(s->family() == AF_INET6 ? tcp::v6() : tcp::v4(), s->release(), ec);
  if (ec) return base::Failf("socket: {}", ec.message());
  asio::ssl::context tctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tctx.native_handle(), TLS1_2_VERSION);
  // Only the cluster's CA is loaded and not the system's roots, so a certificate from a CA outside
  // t.CA fails the handshake.
  tctx.add_certificate_authority(asio::buffer(t.CA), ec);
  if (ec) return base::Failf("the cluster CA: {}", sslText(ec));
  if (!t.Cert.empty()) {
    tctx.use_certificate_chain(asio::buffer(t.Cert), ec);
    // The key is loaded only after the chain went in, so ec still holds the first failure when it
    // is tested.
    if (!ec) tctx.use_private_key(asio::buffer(t.Key), asio::ssl::context::pem, ec);
    if (ec) return base::Failf("the client certificate: {}", sslText(ec));
  }
  // An OpenSSL client does not verify by default; without this line the CA and the address below
  // would not decide whether the handshake succeeds.
  tctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket&> tls(sock, tctx);
  SSL* ssl = tls.native_handle();
  std::string host = addr.starts_with("[") ? addr.substr(1, addr.find(']') - 1) : addr.substr(0, addr.rfind(':'));
  if (egress::ParseIP(host, false)) {
    // An IP address is matched against the certificate's IP entries and a name against its DNS
    // entries. Only a name is also sent as SNI, which does not carry IP addresses.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  // run_until returns both when the handshake ended and when the deadline passed; done tells the
  // two apart, as ec is clear in the second case.
  bool done = false;
  tls.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  io.run_until(dial.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  if (!done) {
    boost::system::error_code ignored;
    // The cancel makes the pending handshake end with an error, and the second run delivers that
    // while ec and done, which the handler holds by reference, still exist. restart() comes first
    // because a stopped io_context returns from run() at once.
    sock.cancel(ignored);
    io.restart();
    io.run();
    return base::Fail("tls: handshake timed out");
  }
  if (ec) {
    // The verify result is asked first because it gives the reason, such as an expired certificate
    // or another address, where the handshake's own error only says that verification failed.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return base::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
    return base::Failf("tls: {}", sslText(ec));
  }
  // get1 adds a reference that X509_free must drop, and the details are read before that.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return base::Fail("no certificate");
  localca::CertDetails d = localca::detailsOf(peer);
  X509_free(peer);
  boost::system::error_code ignored;
  sock.close(ignored);
  return d;
}

}  // namespace

// True means only that a connection was made, with no TLS spoken. A refusal and a timeout are both
// false; portOpen keeps them apart where the difference matters.
bool dialOK(const base::Context& ctx, const std::string& addr) {
  auto s = egress::Dial(ctx.WithTimeout(kProbeDialLimit), "cluster", addr, true);
  return s.has_value();
}

base::Result<cluster::KeeperInfo> tlsRun::probe(const base::Context& c, const cluster::Node& n) {
  std::string secure = cluster::KeeperSecureAddr(n);
  std::pair<cluster::KeeperInfo, base::Status> r;
  // The TLS port is preferred whenever it takes a connection, so the same probe works before,
  // during and after the move. Once it is chosen there is no fallback: a TLS failure there is the
  // result, even if the plain port would answer.
  if (dialOK(c, secure)) {
    auto kt = conf.Keeper();
    r = cluster::fourLetters(c, secure, &kt, "mntr");
  } else {
    r = cluster::fourLetters(c, cluster::KeeperAddr(n), nullptr, "mntr");
  }
  if (!r.second) return base::Fail(std::move(r.second).error());
  return r.first;
}

// Three outcomes: true when the node turned away a client without a certificate, false when it
// served one, an error when neither was seen. A witness without ClickHouse is asked through its
// Keeper's TLS port, the others over HTTPS.
base::Result<bool> tlsRun::bareAnswer(const base::Context& c, const cluster::Node& n) {
  if (witnessOnly(n)) {
    auto kt = bare.Keeper();
    auto [info, st] = cluster::fourLetters(c, cluster::KeeperSecureAddr(n), &kt, "mntr");
    // An answer to mntr means the Keeper served a client that offered no certificate, hence false.
    if (st) return false;
    // Only a failure recognised as a demand for a certificate counts as a refusal; a timeout or a
    // closed port stays an error and must not pass for one.
    if (certRequired(st.error())) return true;
    return base::Fail(std::move(st).error());
  }
  return httpsBareClient(c, httpsAddr(n), bare.CAPEM);
}

// False covers both a node that serves such a client and one that gave no answer; use bareAnswer
// where the two must differ.
bool tlsRun::refusesBare(const base::Context& c, const cluster::Node& n) {
  auto r = bareAnswer(c, n);
  return r && *r;
}

// Offers the run's own certificate from conf, so a node that already demands one can still be
// read. The node must run ClickHouse, as the address is its HTTPS port.
base::Result<localca::CertDetails> tlsRun::peerCert(const base::Context& c, const cluster::Node& n) {
  return peerCertAt(c, httpsAddr(n), conf.Keeper());
}

namespace {

// A port as a dial finds it (portOpen): open, closed, or unknown with why.
struct portSeen {
  std::optional<bool> open;
  std::string err;
};

// One look at a node: each probe made at most once, whatever levels it is
// judged against. Only an answer counts: a probe that times out or fails
// says nothing of the level, and no level shows on it.
class tlsLook {
 public:
  // The deadline starts here and is shared by every probe of the look, for however many levels it
  // is asked. The look keeps references, so the run and the node must outlive it.
  tlsLook(tlsRun& run, const cluster::Node& n) : run_(run), n_(n), c_(run.ctx.WithTimeout(kProbeShowsLimit)) {}

  // Returns at the first obstacle, with its words, or true with what the node shows. The match is
  // exact and not a minimum: a node at level 2 fails target 1, because its Keeper's TLS port is
  // open.
  std::pair<bool, std::string> shows(cluster::TLSLevel target) {
    int64_t to = static_cast<int64_t>(target);
    bool witness = witnessOnly(n_);
    // A KeeperID of 0 means no Keeper to look at. Otherwise the two ports place the node: below
    // level 2 only the plain one is open, at 2 both are, from 3 on only the TLS one.
    if (n_.KeeperID != 0) {
      const portSeen& tls = port(tls_, cluster::KeeperSecureAddr(n_));
      const portSeen& plain = port(plain_, cluster::KeeperAddr(n_));
      // The unknown case must be handled before open is dereferenced below, and it is worded apart
      // from closed.
      if (!tls.open) return {false, "its Keeper's TLS port gave no answer (" + tls.err + ")"};
      if (to >= 2 && !*tls.open) return {false, "its Keeper's TLS port is not open yet"};
      if (to < 2 && *tls.open) return {false, "its Keeper's TLS port is still open"};
      if (!plain.open) return {false, "its Keeper's plain port gave no answer (" + plain.err + ")"};
      if (to >= 3 && *plain.open) return {false, "its Keeper's plain port is still open"};
      if (to < 3 && !*plain.open) return {false, "its Keeper's plain port is not open yet"};
    }
    if (!witness) {
      const auto& refused = bare();
      if (!refused) {
        // A certificate that fails the check fails the bare client's
        // handshake too: the certificate is what to name.
        if (to >= 1) {
          if (const auto& got = cert(); !got) return {false, "its certificate: " + got.error().message()};
        }
        return {false, "its ClickHouse gave no answer to a client without a certificate (" +
                           refused.error().message() + ")"};
      }
      if (to < 3 && *refused) return {false, "its ClickHouse still asks for a certificate"};
      if (to >= 3 && !*refused) return {false, "its ClickHouse does not ask for a certificate yet"};
    }
    // A witness has no HTTPS port to ask, so its Keeper is asked instead, and only from level 3,
    // when the demand for a certificate is expected. Below that its ports alone decide.
    if (witness && to >= 3) {
      const auto& refused = bare();
      if (!refused) {
        return {false,
                "its Keeper gave no answer to a client without a certificate (" + refused.error().message() + ")"};
      }
      if (!*refused) return {false, "its Keeper does not ask for a certificate yet"};
    }
    if (!witness && to >= 1) {
      const auto& got = cert();
      if (!got) return {false, "its certificate: " + got.error().message()};
      if (!got->ClientAuth) return {false, "its certificate has the server purpose alone yet"};
      // A zero Rotated means there is no rotation to compare with. The certificate may start up to
      // an hour before it: with a rotation at 12:00, a start at 11:30 passes (12:30 is later),
      // while 11:00 fails, since 12:00 is not later than 12:00.
      if (run_.loc.TLS && !run_.loc.TLS->Rotated.IsZero() &&
          !(got->NotBefore + absl::Hours(1) > static_cast<absl::Time>(run_.loc.TLS->Rotated))) {
        return {false, "its certificate is from before the rotation"};
      }
    }
    if (to >= 3) return {true, "asks every client for a certificate"};
    // A node without a Keeper has no port to speak of at level 2, so it falls through to the words
    // about its certificate.
    if (to == 2 && n_.KeeperID != 0) return {true, "its Keeper is on TLS"};
    if (to <= 0) return {true, "plain"};
    return {true, "presents a certificate with both purposes"};
  }

 private:
  // The memo is keyed by the slot, not by the address, so each slot must be used with one address
  // only. It is filled once, which keeps the returned reference valid for the look's life.
  const portSeen& port(std::optional<portSeen>& memo, const std::string& addr) {
    if (!memo) {
      memo.emplace();
      memo->open = portOpen(c_, addr, &memo->err);
    }
    return *memo;
  }
  const base::Result<bool>& bare() {
    // An error is kept like an answer: a failed probe is not repeated within the look, and trying
    // again takes a new one.
    if (!bare_) bare_ = run_.bareAnswer(c_, n_);
    return *bare_;
  }
  const base::Result<localca::CertDetails>& cert() {
    if (!cert_) cert_ = run_.peerCert(c_, n_);
    return *cert_;
  }

  tlsRun& run_;
  const cluster::Node& n_;
  base::Context c_;
  std::optional<portSeen> tls_, plain_;
  std::optional<base::Result<bool>> bare_;
  std::optional<base::Result<localca::CertDetails>> cert_;
};

}  // namespace

std::pair<bool, std::string> tlsRun::shows(const cluster::Node& n, cluster::TLSLevel target) {
  // A fresh look each time, so a caller that polls sees the node's present state and not
  // remembered answers.
  return tlsLook(*this, n).shows(target);
}

// The levels are tried in the order given, over one set of probes, and the first that fits wins.
// If none fits, the words are those of the first level, so the order also picks the explanation.
// An empty list gives no level and no words.
std::pair<std::optional<cluster::TLSLevel>, std::string> tlsRun::showsOne(const cluster::Node& n,
                                                                          const std::vector<int64_t>& levels) {
  tlsLook look(*this, n);
  std::string first;
  for (int64_t l : levels) {
    auto [reached, words] = look.shows(cluster::TLSLevel{l});
    if (reached) return {cluster::TLSLevel{l}, std::move(words)};
    if (first.empty()) first = std::move(words);
  }
  return {std::nullopt, std::move(first)};
}

base::Result<ch::Client> tlsRun::open(const cluster::Node& n) {
  // This host's node goes through the client the run already holds; the others get one made from
  // the files under the root.
  if (n.Name == loc.This && client) return *client;
  return DataNodeClient(p.Root, n);
}

// Waits node by node until each ClickHouse itself reports its Keeper session on the wanted port,
// then checks the quorum and a write. A rehearsal returns at once and asks nothing.
base::Status tlsRun::waitClients(bool clients) {
  if (sys->Rehearsal) return base::kOk;
  int port = clients ? cluster::kKeeperSecurePort : cluster::kKeeperPort;
  for (const auto& n : loc.Nodes) {
    if (!n.HasRole(cluster::kRoleEngine)) continue;
    auto cl = open(n);
    if (!cl) return base::Wrapf(std::move(cl).error(), "node {}", n.Name);
    absl::Time began = opt.Now();
    ORV_CHECK(change.waitFor(fmt::format("{}'s Keeper session on port {}", n.Name, port), [&]() -> base::Result<bool> {
      auto r = cl->QueryWith(ctx.WithTimeout(kProbeSessionLimit), "SELECT port FROM system.zookeeper_connection", "",
                             0, {});
      if (!r) return base::Fail(std::move(r).error());
      // A query that works but lists no connection means ClickHouse has no session now, which must
      // not be read as a port.
      if (r->rows.empty()) return base::Fail("no Keeper session");
      int64_t seen = ch::toInt(ch::cell(r->rows[0], 0));
      if (seen == port) return true;
      return base::Failf("on port {}", seen);
    }));
    change.info("{}: its Keeper session is on port {} ({})", n.Name, port, roundedText(opt.Now() - began));
  }
  // The empty phase names no restarted Keeper and keeps the closing info line silent.
  return waitHealthy({});
}

base::Status tlsRun::waitHealthy(const cluster::TLSPhase& phase) {
  if (sys->Rehearsal) return base::kOk;
  auto keepers = loc.Keepers();
  // A strict majority: 2 of 3, 3 of 4, 3 of 5, and 1 of 1.
  size_t quorum = keepers.size() / 2 + 1;
  // A Keeper the phase restarted must itself be back in the quorum: a
  // majority without it can hide one that never rejoins.
  std::vector<std::string> restarted;
  if (phase.Restart) {
    // Only names that are both in the phase and Keepers are kept; a restarted node without a
    // Keeper has no quorum to rejoin.
    for (const auto& k : keepers) {
      if (std::find(phase.Nodes.begin(), phase.Nodes.end(), k.Name) != phase.Nodes.end()) restarted.push_back(k.Name);
    }
  }
  absl::Time began = opt.Now();
  ORV_CHECK(change.waitFor("the quorum and a write", [&]() -> base::Result<bool> {
    // The count, the leader and the states are built anew on each try, so a Keeper that dropped
    // out since the last one is not still counted.
    size_t in = 0;
    std::string leader;
    std::map<std::string, std::string> state;
    for (const auto& k : keepers) {
      auto info = probe(ctx.WithTimeout(kProbeKeeperLimit), k);
      if (!info) {
        // The error takes the state's place: it matches no role below, and it becomes the
        // explanation if this Keeper was one of those restarted.
        state[k.Name] = info.error().message();
        continue;
      }
      state[k.Name] = info->State;
      if (!quorumState(info->State)) continue;
      ++in;
      // A lone Keeper says standalone (ZooKeeper, and ClickHouse Keeper
      // with one server): it takes the writes, as a leader does.
      if (info->State == "leader" || (info->State == "standalone" && keepers.size() == 1)) leader = k.Name;
    }
    // With no Keepers listed there is nothing to count and the write alone decides. Otherwise a
    // majority without a leader is not enough.
    if (keepers.empty() || (in >= quorum && !leader.empty())) {
      for (const auto& k : keepers) {
        if (std::find(restarted.begin(), restarted.end(), k.Name) == restarted.end()) continue;
        const std::string& was = state[k.Name];
        // A lone Keeper is its own quorum: ZooKeeper calls that standalone.
        bool back = was == "leader" || was == "follower" || (keepers.size() == 1 && was == "standalone");
        if (!back) {
          return base::Failf("Keeper {} ({}) is not in the quorum ({})", k.KeeperID, k.Name, state[k.Name]);
        }
      }
      // A write through another node opens its state store, which reads the
      // whole state table: at a large state longer than a small one's
      // write needs, so it may take the phase's whole wait.
      const absl::Duration limit = std::max(absl::FromChrono(kProbeWriteLimit), opt.Wait);
      // With opt.Wait at 180s the limit is 180s; with 5s it is the floor of 10s.
      if (auto w = writeOnce(ctx.WithTimeout(absl::ToChronoNanoseconds(limit))); !w) {
        return base::Wrap(std::move(w).error(), "a write");
      }
      return true;
    }
    return base::Failf("{} of {} Keepers in the quorum, leader {}", in, keepers.size(), base::Quote(leader));
  }));
  if (!phase.Nodes.empty()) change.info("the quorum holds and writes go through ({})", roundedText(opt.Now() - began));
  return base::kOk;
}

// Succeeds as soon as one node takes the write: first the run's open store, then the other data
// nodes in turn. The context bounds the opening of those other stores; the local write does not
// receive it.
base::Status tlsRun::writeOnce(const base::Context& c) {
  std::string doc = tlsCheckDoc(loc.This);
  json::Value::Object o;
  o.emplace_back("by", json::Value(loc.This));
  o.emplace_back("at", json::Value(base::FormatRFC3339Nano(opt.Now())));
  std::string body = ORV_TRY(json::Marshal(json::Value(std::move(o))));
  // Any version is accepted, so the document is simply overwritten; its name carries this host's,
  // which keeps hosts off each other's document.
  auto local = st->Write(doc, body, state::kAnyVersion);
  if (local) return base::kOk;
  std::vector<const cluster::Node*> others;
  int data = 0;
  for (const auto& n : loc.Nodes) {
    if (!n.HasRole(cluster::kRoleData)) continue;
    ++data;
    if (n.Name != loc.This) others.push_back(&n);
  }
  // With fewer than two data nodes no other store is opened and the local failure is the answer.
  if (data < 2) return base::Fail(std::move(local).error());
  base::Status last = base::Fail(std::move(local).error());
  for (const cluster::Node* n : others) {
    auto cl = DataNodeClient(p.Root, *n);
    if (!cl) {
      last = base::Fail(std::move(cl).error());
      continue;
    }
    auto store = state::OpenClickHouse(c, *cl, state::kMetaDatabase, std::chrono::milliseconds(0));
    if (!store) {
      last = base::Fail(std::move(store).error());
      continue;
    }
    auto w = (*store)->Write(doc, body, state::kAnyVersion);
    (void)(*store)->Close();
    if (w) return base::kOk;
    // Each failure replaces the one before, so the caller gets the error of the last node tried.
    last = base::Fail(std::move(w).error());
  }
  return last;
}

}  // namespace orvanel::cluster::host
