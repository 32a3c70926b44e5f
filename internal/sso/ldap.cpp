/*
 * Signs a user in against an LDAP directory and reads who they are, leaving a trace of steps in an
 * LDAPResult. Both entry points go through connect, which dials, hands the socket to libldap and
 * sets up TLS before any password is sent over it. Authenticate then binds as the service account
 * and searches for the user, or binds straight with a DN template, and collects attributes and
 * groups; Probe stops after checking the service account and base DN. One connection serves the
 * whole conversation, so each bind changes the identity that later searches run under. A watchdog
 * thread bounds each blocking call.
 */
#include "internal/sso/ldap.h"

#include <ldap.h>
#include <openldap.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/egress/dial.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::sso {

// ---- the result's records ----

void LDAPResult::ok(std::string_view step, std::string detail) {
  Steps.push_back({std::string(step), true, std::move(detail)});
}

// Records the failed step and hands the same error back, so a caller can log and return in one
// expression. The returned error still carries its LDAP code.
base::Error LDAPResult::failed(std::string_view step, base::Error err) {
  Steps.push_back({std::string(step), false, err.message()});
  return err;
}

// A note counts as a passed step but also becomes a warning. The text is copied into the step
// first because the second line moves it away.
void LDAPResult::note(std::string_view step, std::string text) {
  Steps.push_back({std::string(step), true, text});
  Warnings.push_back(std::move(text));
}

// ---- placeholders ----

namespace {

// Escapes a value for a search filter so that it can only match literally: "a*b" becomes "a\2ab".
// Bytes from 0x80 up are escaped one at a time, so a two-byte UTF-8 letter gives two \xx groups.
// The loop variable is unsigned; with a signed char the 0x80 comparison would miss those bytes.
std::string filterValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dnValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    // Spaces matter only at either end of a value, where a DN parser would drop them unescaped.
    const bool edgeSpace = c == ' ' && (i == 0 || i + 1 == v.size());
    if (edgeSpace || (c == '#' && i == 0) || std::string_view("\"+,;<>\\").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

// Fills {username} and {dn} in one pass over the template. Inserted text goes to the output and is
// not scanned again, so a user who types "{dn}" gets those four characters and not the DN. With
// filter set both values are filter-escaped; otherwise the username is DN-escaped and dn goes in
// unchanged, since it already is a DN.
std::string expand(std::string_view tmpl, std::string_view username, std::string_view dn, bool filter) {
  const std::string u = filter ? filterValue(username) : dnValue(username);
  const std::string d = filter ? filterValue(dn) : std::string(dn);
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("{username}")) {
      out += u;
      // Skips the ten characters of "{username}"; the four below are those of "{dn}".
      i += 10;
    } else if (tmpl.substr(i).starts_with("{dn}")) {
      out += d;
      i += 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Gives the value of a DN's leftmost component with its escapes resolved: "cn=Ops,ou=groups,dc=x"
// gives "Ops". Text that is not a DN, and an empty DN, give an empty string, which groupSet::add
// then drops.
std::string firstRDN(std::string_view dn) {
  LDAPDN parsed = nullptr;
  std::string s(dn);
  if (ldap_str2dn(s.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) return "";
  std::string out;
  if (parsed[0] != nullptr && parsed[0][0] != nullptr) {
    const berval& v = parsed[0][0]->la_value;
    // The value is copied by length before ldap_dnfree releases the memory it points into.
    out.assign(v.bv_val, v.bv_len);
  }
  ldap_dnfree(parsed);
  return out;
}

// ---- the client ----

namespace {

// The LDAP result code an error carries.
struct ldapCode : base::Detail {
  int code = 0;
};

// Gives -1 for an error without an LDAP code, such as an empty password or a time-out, so neither
// can be mistaken for the directory refusing the credentials.
int codeOf(const base::Error& err) {
  const auto* c = err.As<ldapCode>();
  return c == nullptr ? -1 : c->code;
}

// Builds an error from a result code and, when there is a handle, the directory's own diagnostic
// text. The text is read from the handle's last operation, so call this before using the handle
// again. A null ld is allowed and leaves the diagnostic out.
base::Error ldapError(LDAP* ld, int rc) {
  std::string msg = fmt::format("{} (LDAP result {})", ldap_err2string(rc), rc);
  char* diag = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag != nullptr) {
    if (*diag != '\0') msg += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  base::Error err(msg);
  auto detail = std::make_shared<ldapCode>();
  detail->code = rc;
  err.Attach(detail);
  return err;
}

// What connect needs from a provider's URL: hostport is dialled, url is given to libldap, and the
// bare host is what the certificate probe checks names against.
struct tlsSettings {
  std::string scheme, host, hostport, url;
  bool verify = true;
  std::string caPEM;  // the certificates of ca_pem, re-encoded; empty: the system's
};

base::Result<tlsSettings> tlsConfig(const Provider& p) {
  auto u = ORV_TRY(egress::ParseURL(p.URL));
  if (u.scheme != "ldap" && u.scheme != "ldaps") return base::Fail("the URL must start with ldap:// or ldaps://");
  if (u.host.empty()) return base::Fail("the URL names no host");
  tlsSettings t;
  t.scheme = u.scheme;
  t.host = u.host;
  egress::URL hp = u;
  if (hp.port.empty()) hp.port = u.scheme == "ldaps" ? "636" : "389";
  t.hostport = hp.HostPort();
  t.url = u.scheme + "://" + t.hostport;
  t.verify = !p.InsecureSkipVerify;
  if (!p.CAPEM.empty()) {
    BIO* in = BIO_new_mem_buf(p.CAPEM.data(), static_cast<int>(p.CAPEM.size()));
    BIO* out = BIO_new(BIO_s_mem());
    int n = 0;
    // Reading and writing each certificate again keeps only the certificates themselves, dropping
    // any text around them. The loop ends at the first read that yields none, and n tells
    // afterwards whether there was at least one.
    for (X509* c; (c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr; ++n) {
      PEM_write_bio_X509(out, c);
      X509_free(c);
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    // The memory belongs to the BIO, so it is copied before the BIO is freed.
    t.caPEM.assign(data, static_cast<size_t>(len));
    BIO_free(in);
    BIO_free(out);
    if (n == 0) return base::Fail("ca_pem holds no PEM certificate");
  }
  return t;
}

// Ends a directory conversation that outlives its time-out by shutting the
// socket: libldap and GnuTLS retry a read that a socket time-out ends, so a
// peer that accepts and never answers would otherwise hold the sign-in (and
// its bind slot) for ever.
class watchdog {
 public:
  explicit watchdog(int fd) : fd_(fd) {}
  // Starts or replaces the deadline. The notification wakes the thread from whichever of its two
  // waits it is in.
  void arm(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + d;
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    deadline_.reset();
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  // The thread sleeps without a limit while disarmed and until the deadline while armed. It
  // releases the mutex while it waits, so arm and disarm do not block on it for long.
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (!deadline_) {
        cv_.wait(lock, st, [&] { return deadline_.has_value(); });
        continue;
      }
      const auto at = *deadline_;
      // True means the deadline was cleared or moved, so the loop starts over with the new state.
      // False means the time ran out or a stop was requested, which the next line tells apart:
      // destroying the watchdog must not shut the socket.
      if (cv_.wait_until(lock, st, at, [&] { return !deadline_ || *deadline_ != at; })) continue;
      if (st.stop_requested()) break;
      ::shutdown(fd_, SHUT_RDWR);
      // Stays set for the life of the watchdog, since a socket that was shut down cannot be used
      // again.
      fired_ = true;
      deadline_.reset();
    }
  }

  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  bool fired_ = false;                                              // guarded by mu_
  // Being last also means it is started last, when the mutex and the other fields it uses already
  // exist.
  std::jthread thread_{[this](std::stop_token st) { run(st); }};   // last: stops first
};

// Owns the LDAP handle, and through it the socket, together with the watchdog on that socket.
// Calls that wait for the directory go through guarded, and a bad result code is then turned into
// an error by failure.
class conn {
 public:
  conn(LDAP* ld, int fd, std::chrono::seconds timeout) : ld_(ld), timeout_(timeout), dog_(std::make_unique<watchdog>(fd)) {}
  ~conn() {
    // Resetting joins the watchdog thread. If it ran on past the unbind it could shut down an
    // unrelated connection that had been given the same descriptor number.
    dog_.reset();  // before the descriptor is closed and its number reused
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  LDAP* ld() const { return ld_; }

  // The result code of one blocking exchange, bounded by the time-out.
  template <typename F>
  int guarded(F&& f) const {
    // The clock starts anew for each exchange, so the time-out bounds one step and not the whole
    // sign-in.
    dog_->arm(timeout_);
    int rc = f();
    dog_->disarm();
    return rc;
  }
  // Call it only after an exchange has failed. A fired watchdog is asked about first, because
  // libldap would report the shut socket as a lost connection and hide the real cause.
  base::Error failure(int rc) const {
    if (dog_->fired()) {
      return base::Error(fmt::format("the directory did not answer within {} seconds", timeout_.count()));
    }
    return ldapError(ld_, rc);
  }

 private:
  LDAP* ld_;
  std::chrono::seconds timeout_;
  std::unique_ptr<watchdog> dog_;
};

// The CA certificates for the TLS context, in a 0600 file that lives only
// until the context has read it.
class caFile {
 public:
  explicit caFile(const std::string& pem) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvanel-ldap-ca-XXXXXX";
    // mkstemp replaces the X's in place, so path_ holds the real name afterwards.
    int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    if (!ok) {
      ::unlink(path_.c_str());
      // An empty path is how a failure is told to setTLS, and it also keeps the destructor from
      // unlinking anything.
      path_.clear();
    }
  }
  ~caFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets TLS up on this one handle, leaving libldap's global options alone. It must run before
// ldap_install_tls or ldap_start_tls_s, which use the context made here.
base::Status setTLS(LDAP* ld, const tlsSettings& t) {
  int require = t.verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min) != LDAP_OPT_SUCCESS) {
    return base::Fail("the TLS settings were refused by the LDAP client");
  }
  // Declared outside the block so that the file still exists when the new context reads it further
  // down; it is removed on return.
  std::optional<caFile> ca;
  if (!t.caPEM.empty()) {
    ca.emplace(t.caPEM);
    if (ca->path().empty()) return base::Fail("the CA certificates could not be handed to the LDAP client");
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca->path().c_str()) != LDAP_OPT_SUCCESS) {
      return base::Fail("the CA certificates were refused by the LDAP client");
    }
  }
  int server = 0;
  // This comes last because the context is built from the options set so far. The zero asks for a
  // client context.
  if (int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server); rc != LDAP_OPT_SUCCESS) {
    return base::Fail("the TLS context could not be made (is ca_pem a CA certificate?)");
  }
  return base::kOk;
}

// libldap (over GnuTLS here) says only "Connect error" when the directory's
// certificate is refused. Asked again over a connection of our own, OpenSSL
// tells which check failed: the name, the CA or the dates. Empty when the
// certificate verifies or the probe cannot tell.
std::string certificateProblem(const base::Context& ctx, const tlsSettings& t, bool start_tls,
                               std::chrono::seconds timeout) {
  // With verification off a certificate cannot have been the reason for the failure.
  if (!t.verify) return "";
  auto sock = egress::Dial(ctx.WithTimeout(timeout), "ldap", t.hostport);
  if (!sock) return "";
  const int fd = sock->fd();
  // No watchdog guards this socket, so the time-outs on it keep a silent peer from holding the
  // probe.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (start_tls) {
    // ExtendedRequest 1.3.6.1.4.1.1466.20037, message 1; the answer is read
    // whole before the handshake (it is a few dozen bytes).
    static const unsigned char kStartTLS[] = {0x30, 0x1d, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16, '1', '.', '3',
                                              '.',  '6',  '.',  '1',  '.',  '4',  '.',  '1',  '.',  '1', '4', '6',
                                              '6',  '.',  '2',  '0',  '0',  '3',  '7'};
    if (::send(fd, kStartTLS, sizeof kStartTLS, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kStartTLS)) return "";
    unsigned char head[2];
    if (::recv(fd, head, 2, MSG_WAITALL) != 2 || head[0] != 0x30) return "";
    size_t len = head[1];
    // A set high bit means the low seven bits count the length bytes that follow. The bytes 0x82
    // 0x01 0x2c give n = 2 and a length of 300; a plain 0x0c is itself the length, 12. Anything
    // over two length bytes or 4096 bytes ends the probe without an answer.
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      if (n == 0 || n > 2) return "";
      unsigned char b[2];
      if (::recv(fd, b, n, MSG_WAITALL) != static_cast<ssize_t>(n)) return "";
      len = n == 1 ? b[0] : (size_t{b[0]} << 8 | b[1]);
    }
    if (len > 4096) return "";
    std::string rest(len, '\0');
    if (::recv(fd, rest.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return "";
  }
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) return "";
  X509_STORE* store = SSL_CTX_get_cert_store(sctx);
  if (t.caPEM.empty()) {
    SSL_CTX_set_default_verify_paths(sctx);
  } else {
    BIO* in = BIO_new_mem_buf(t.caPEM.data(), static_cast<int>(t.caPEM.size()));
    for (X509* c; (c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr;) {
      X509_STORE_add_cert(store, c);
      X509_free(c);
    }
    BIO_free(in);
  }
  SSL* ssl = SSL_new(sctx);
  std::string out;
  if (ssl != nullptr) {
    std::string host = t.host;
    // An IPv6 host loses its brackets, "[::1]" becoming "::1", because the address parser and the
    // certificate check take the bare form.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const bool ip = egress::ParseIP(host).has_value();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is compared with the certificate's IP entries and sends no server name; a host
    // name is compared with its DNS names and is also sent as SNI.
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    // With this mode a bad certificate does not end the handshake, yet OpenSSL still records the
    // verification result that is read after SSL_connect.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);  // judged below, to say why
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      const long code = SSL_get_verify_result(ssl);
      // This call returns a reference of our own, which is why the leaf is freed below.
      X509* leaf = SSL_get1_peer_certificate(ssl);
      if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        out = fmt::format("the directory's certificate is not for {}: connect by a name it carries, or make it carry {}",
                          host, host);
      } else if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
        out = "the directory's certificate has expired";
        if (leaf != nullptr) {
          BIO* b = BIO_new(BIO_s_mem());
          ASN1_TIME_print(b, X509_get0_notAfter(leaf));
          char* data = nullptr;
          long n = BIO_get_mem_data(b, &data);
          out += " (on " + std::string(data, static_cast<size_t>(n)) + ")";
          BIO_free(b);
        }
      } else if (code == X509_V_ERR_CERT_NOT_YET_VALID) {
        out = "the directory's certificate is not valid yet (check the clocks)";
      } else if (code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                 code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                 code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
        out = t.caPEM.empty() ? "the directory's certificate is not signed by a CA this host trusts: put the "
                                "directory's CA in ca_pem"
                              : "the directory's certificate is not signed by the CA in ca_pem";
      } else if (code != X509_V_OK) {
        out = fmt::format("the directory's certificate was refused: {}", X509_verify_cert_error_string(code));
      }
      if (leaf != nullptr) X509_free(leaf);
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(sctx);
  return out;
}

// The connect or start_tls failure, with the certificate's problem first
// when there is one.
base::Error tlsFailure(const base::Context& ctx, const tlsSettings& t, bool start_tls, std::chrono::seconds timeout,
                       base::Error err) {
  std::string why = certificateProblem(ctx, t, start_tls, timeout);
  if (why.empty()) return err;
  base::Error out(why + " (" + err.message() + ")");
  // The new error starts without a detail, so the LDAP code is copied over to keep codeOf working
  // on it.
  if (const auto* c = err.As<ldapCode>()) {
    auto detail = std::make_shared<ldapCode>();
    detail->code = c->code;
    out.Attach(detail);
  }
  return out;
}

// Dials, hands the socket over and brings TLS up, recording each step in r. On failure the step is
// already recorded, so callers only pass the error on. For ldaps the "connect" step covers the
// handshake too, and StartTLS is then ignored.
base::Result<std::unique_ptr<conn>> connect(const base::Context& ctx, LDAPResult& r, const Provider& p) {
  auto t = tlsConfig(p);
  if (!t) return std::unexpected(r.failed("tls", std::move(t).error()));
  const auto timeout = p.Timeout();
  // One judged and connected socket; libldap gets the descriptor, never a
  // name to resolve again.
  auto sock = egress::Dial(ctx.WithTimeout(timeout), "ldap", t->hostport);
  if (!sock) return std::unexpected(r.failed("connect", std::move(sock).error()));
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  LDAP* ld = nullptr;
  int rc = ldap_init_fd(sock->fd(), LDAP_PROTO_TCP, t->url.c_str(), &ld);
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    return std::unexpected(r.failed("connect", ldapError(nullptr, rc)));
  }
  // From here libldap owns the descriptor. The conn is made at once so that every later return
  // closes it.
  const int fd = sock->release();  // the handle closes it now
  auto c = std::make_unique<conn>(ld, fd, timeout);
  int version = LDAP_VERSION3;
  int deref = LDAP_DEREF_NEVER;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  // Following a referral would make libldap open connections to other hosts by itself, around
  // egress::Dial.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  const bool ldaps = t->scheme == "ldaps";
  if (ldaps || p.StartTLS) {
    if (auto st = setTLS(ld, *t); !st) return std::unexpected(r.failed(ldaps ? "connect" : "start_tls", st.error()));
  }
  if (ldaps) {
    if (rc = c->guarded([&] { return ldap_install_tls(ld); }); rc != LDAP_SUCCESS) {
      // The failure is worked out from this handle before the probe opens its second connection,
      // so the probe can add up to further time-outs to a failed sign-in.
      return std::unexpected(r.failed("connect", tlsFailure(ctx, *t, false, timeout, c->failure(rc))));
    }
  }
  r.ok("connect", "connected to " + p.URL);
  if (p.StartTLS && !ldaps) {
    if (rc = c->guarded([&] { return ldap_start_tls_s(ld, nullptr, nullptr); }); rc != LDAP_SUCCESS) {
      return std::unexpected(r.failed("start_tls", tlsFailure(ctx, *t, true, timeout, c->failure(rc))));
    }
    r.ok("start_tls", "TLS established");
  }
  return c;
}

// Binds the connection as dn; on success later operations run with that identity.
base::Status simpleBind(const conn& c, const std::string& dn, std::string_view password) {
  // A simple bind without a password is an anonymous bind that succeeds
  // whatever the name: it never goes out.
  if (password.empty()) return base::Fail("the password is empty");
  // berval has no const form; the bind only reads the password through this pointer.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = c.guarded([&] { return ldap_sasl_bind_s(c.ld(), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr); });
  if (rc != LDAP_SUCCESS) return base::Fail(c.failure(rc));
  return base::kOk;
}

// One search result, copied out of libldap's memory so that it outlives the message.
struct entry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;

  // Attribute descriptions compare without regard to case (RFC 4512 2.5).
  const std::vector<std::string>* find(std::string_view name) const {
    for (const auto& [n, v] : attrs) {
      if (egress::EqualFoldASCII(n, name)) return &v;
    }
    return nullptr;
  }
  // The first value, or an empty string when the name is empty, the attribute is absent or it has
  // no values. An unset attribute name in the provider therefore simply yields nothing.
  std::string first(std::string_view name) const {
    if (name.empty()) return "";
    const auto* v = find(name);
    return v == nullptr || v->empty() ? "" : v->front();
  }
};

// Runs one search and copies every entry out. An empty attrs asks for all user attributes, and a
// sizeLimit of 0 sets no limit of our own. No match is a success with an empty vector.
base::Result<std::vector<entry>> search(const conn& c, const Provider& p, const std::string& base, int scope,
                                        const std::string& filter, const std::vector<std::string>& attrs,
                                        int sizeLimit) {
  std::vector<char*> names;
  for (const auto& a : attrs) names.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the list by this null.
  names.push_back(nullptr);
  timeval tv{static_cast<time_t>(p.Timeout().count()), 0};
  LDAPMessage* res = nullptr;
  int rc = c.guarded([&] {
    return ldap_search_ext_s(c.ld(), base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr, &tv,
                             sizeLimit, &res);
  });
  // Taken over before the code is checked, because a failed search can still leave a message to
  // free.
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> hold(res, ldap_msgfree);
  if (rc != LDAP_SUCCESS) return base::Fail(c.failure(rc));
  std::vector<entry> out;
  for (LDAPMessage* e = ldap_first_entry(c.ld(), res); e != nullptr; e = ldap_next_entry(c.ld(), e)) {
    entry en;
    if (char* dn = ldap_get_dn(c.ld(), e)) {
      en.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(c.ld(), e, &ber); a != nullptr; a = ldap_next_attribute(c.ld(), e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(c.ld(), e, a)) {
        // Values are copied by length, so binary ones with zero bytes stay whole.
        for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      en.attrs.emplace_back(a, std::move(values));
      ldap_memfree(a);
    }
    // The 0 leaves the buffer alone: it belongs to the message, which frees it.
    if (ber != nullptr) ber_free(ber, 0);
    out.push_back(std::move(en));
  }
  return out;
}

// libldap writes with write(): a directory that hangs up (or a socket the
// watchdog shut) would end the process with SIGPIPE. The signal is blocked
// on this thread for the conversation and a pending one taken away after.
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before this scope is not ours to swallow, so the destructor then
    // leaves it.
    before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeBlock() {
    if (!before_) {
      // A zero time-out makes sigtimedwait poll and return at once when nothing is pending. This
      // has to happen before the old mask is restored, or the pending signal would be delivered at
      // that moment.
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeBlock(const sigpipeBlock&) = delete;
  sigpipeBlock& operator=(const sigpipeBlock&) = delete;

 private:
  sigset_t set_, old_;
  bool before_ = false;
};

// Group names, once each whatever their letter case.
struct groupSet {
  std::set<std::string> seen;
  std::vector<std::string>* into;
  void add(std::string_view name) {
    std::string t(base::TrimSpace(name));
    // The lower-case form is only the key for comparing; the first spelling seen is kept. "Admins"
    // followed by "admins" leaves "Admins". Only ASCII letters are folded.
    if (t.empty() || !seen.insert(absl::AsciiStrToLower(t)).second) return;
    into->push_back(std::move(t));
  }
};

}  // namespace

// Returns auth::kErrInvalidLogin when the name or password is at fault, and a descriptive error
// when the directory or its settings are. The detailed reason for a refused login goes into the
// steps of out, which is cleared first and filled on failure too.
base::Status Authenticate(const base::Context& ctx, std::string_view username, std::string_view password,
                          const Provider& given, LDAPResult* out) {
  *out = LDAPResult{};
  LDAPResult& r = *out;
  // Declared before the connection so that it is destroyed after it: closing the connection still
  // writes an unbind message, which could raise SIGPIPE.
  const sigpipeBlock quiet;
  const Provider p = given.WithDefaults();
  const std::string name(base::TrimSpace(username));
  // The length 3 is given because the literal starts with a zero byte and would otherwise count as
  // empty. The name is trimmed before this check; the password is used exactly as typed.
  if (name.empty() || password.empty() || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Fail(auth::kErrInvalidLogin);
  }
  auto c = connect(ctx, r, p);
  if (!c) return std::unexpected(std::move(c).error());
  std::vector<std::string> attrs;
  for (const std::string& a : {p.UsernameAttr, p.DisplayAttr, p.EmailAttr, p.GroupAttr}) {
    // Unset names are left out and a name used for two purposes is asked for once.
    if (!a.empty() && std::find(attrs.begin(), attrs.end(), a) == attrs.end()) attrs.push_back(a);
  }
  entry user;
  const bool service = !p.BindDN.empty();
  if (service) {
    if (auto st = simpleBind(**c, p.BindDN, p.BindPassword); !st) {
      return base::Fail(r.failed("service_bind", st.error().Wrapped("binding as " + p.BindDN)));
    }
    r.ok("service_bind", "bound as " + p.BindDN);
    const std::string filter = expand(p.UserFilter, name, "", true);
    // A limit of two is enough to tell a single match from several.
    auto found = search(**c, p, p.BaseDN, LDAP_SCOPE_SUBTREE, filter, attrs, 2);
    if (!found) {
      return base::Fail(
          r.failed("user_search", found.error().Wrapped(fmt::format("searching {} with {}", p.BaseDN, filter))));
    }
    if (found->empty()) {
      r.Steps.push_back({"user_search", false, "no entry matches " + filter + " under " + p.BaseDN});
      return base::Fail(auth::kErrInvalidLogin);
    }
    if (found->size() > 1) {
      r.Steps.push_back({"user_search", false, "more than one entry matches " + filter});
      return base::Fail(auth::kErrInvalidLogin);
    }
    user = std::move(found->front());
    r.ok("user_search", "found " + user.dn);
    // This bind is the password check itself, made with the DN the directory returned.
    if (auto st = simpleBind(**c, user.dn, password); !st) {
      // Only this code means a wrong password. Others, such as a lost connection, are reported as
      // directory failures.
      if (codeOf(st.error()) == LDAP_INVALID_CREDENTIALS) {
        r.Steps.push_back({"user_bind", false, "the directory refused the password"});
        return base::Fail(auth::kErrInvalidLogin);
      }
      return base::Fail(r.failed("user_bind", st.error().Wrapped("binding as " + user.dn)));
    }
    r.ok("user_bind", "bound as " + user.dn);
  } else {
    const std::string dn = expand(p.UserDNTemplate, name, "", false);
    if (auto st = simpleBind(**c, dn, password); !st) {
      if (codeOf(st.error()) == LDAP_INVALID_CREDENTIALS) {
        r.Steps.push_back({"user_bind", false, "the directory refused the password for " + dn});
        return base::Fail(auth::kErrInvalidLogin);
      }
      return base::Fail(r.failed("user_bind", st.error().Wrapped("binding as " + dn)));
    }
    r.ok("user_bind", "bound as " + dn);
    // The password is already accepted here, so failing to read the entry only adds a warning. The
    // identity then has the expanded DN as its subject, the typed name and no attributes.
    auto read = search(**c, p, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 1);
    if (read && !read->empty()) {
      user = std::move(read->front());
      r.ok("user_read", "read " + user.dn);
    } else {
      std::string text = "the entry could not be read as the user; the typed name is used";
      if (!read) text += ": " + read.error().message();
      r.note("user_read", std::move(text));
      user = entry{dn, {}};
    }
  }

  r.DN = user.dn;
  for (const auto& [n, v] : user.attrs) r.Attributes[n] = v;
  Identity& id = r.Identity;
  id.Provider = p.ID;
  id.Subject = user.dn;
  id.Username = name;
  // The directory's own spelling replaces what was typed, when it returns one.
  if (std::string u = user.first(p.UsernameAttr); !u.empty()) id.Username = u;
  id.DisplayName = user.first(p.DisplayAttr);
  id.Email = user.first(p.EmailAttr);
  groupSet groups{{}, &id.Groups};
  if (!p.GroupAttr.empty()) {
    if (const auto* values = user.find(p.GroupAttr)) {
      for (const auto& v : *values) {
        // Both the full value and its short name are added, so a group can be matched by either.
        // "cn=Ops,dc=x" gives itself and "Ops"; a plain value that is no DN gives only itself.
        groups.add(v);
        groups.add(firstRDN(v));
      }
    }
  }
  if (!p.GroupFilter.empty()) {
    const std::string base = p.GroupBaseDN.empty() ? p.BaseDN : p.GroupBaseDN;
    if (service) {
      // The connection is bound as the user since the password check, so the service account must
      // bind again for the group search to run with its rights. Without a service account the
      // search runs as the user.
      if (auto st = simpleBind(**c, p.BindDN, p.BindPassword); !st) {
        return base::Fail(r.failed("service_rebind", st.error().Wrapped("binding again as " + p.BindDN)));
      }
    }
    const std::string filter = expand(p.GroupFilter, name, user.dn, true);
    std::vector<std::string> nameAttr;
    if (!p.GroupNameAttr.empty()) nameAttr.push_back(p.GroupNameAttr);
    auto found = search(**c, p, base, LDAP_SCOPE_SUBTREE, filter, nameAttr, 0);
    // A failed group search does not refuse the sign-in; the identity goes out with the groups
    // found so far and a warning. A failed rebind above does end it.
    if (!found) {
      r.Warnings.push_back("the group search failed: " + found.error().message());
      r.Steps.push_back({"group_search", false, found.error().message()});
    } else {
      for (const auto& g : *found) {
        groups.add(g.dn);
        groups.add(g.first(p.GroupNameAttr));
      }
      r.ok("group_search", fmt::format("{} group(s) list the user under {}", found->size(), base));
    }
  }
  // Sorting makes the list independent of the order in which the directory returns groups.
  std::sort(id.Groups.begin(), id.Groups.end());
  r.ok("identity", fmt::format("username {}, {} group name(s)", id.Username, id.Groups.size()));
  return base::kOk;
}

// Tests a provider's settings without a user. It returns no error of its own: the outcome is read
// from the steps, the last of which is the one that failed, if any did.
LDAPResult Probe(const base::Context& ctx, const Provider& given) {
  LDAPResult r;
  const sigpipeBlock quiet;
  const Provider p = given.WithDefaults();
  auto c = connect(ctx, r, p);
  if (!c) return r;
  // A DN template can only be tried with a real user's password, so the check ends after the
  // connection and TLS.
  if (p.BindDN.empty()) {
    r.ok("service_bind", "no service account: the engine binds as the user with the DN template " + p.UserDNTemplate);
    return r;
  }
  if (auto st = simpleBind(**c, p.BindDN, p.BindPassword); !st) {
    r.Steps.push_back({"service_bind", false, st.error().Wrapped("binding as " + p.BindDN).message()});
    return r;
  }
  r.ok("service_bind", "bound as " + p.BindDN);
  // The name "1.1" asks for no attributes: only the existence of the base entry matters, and the
  // base scope keeps its children out.
  auto base = search(**c, p, p.BaseDN, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, 1);
  if (!base) {
    r.Steps.push_back({"base_dn", false, base.error().Wrapped("reading " + p.BaseDN).message()});
  } else {
    r.ok("base_dn", fmt::format("{} exists ({} entry)", p.BaseDN, base->size()));
  }
  return r;
}

}  // namespace orvanel::sso
