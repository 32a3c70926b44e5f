/*
 * Sends one test request by the route that outbound calls take and reports each stage as a timed
 * step. The test function checks the URL, the allow-list and the route, resolves names, judges
 * addresses, then hands a Hop to Send. During Send, testTrace turns curl's debug lines and
 * OpenSSL's callbacks into steps of a shared stepLog, while verifier decides on each certificate
 * and remembers its verdict. After a failure the trace has to close its open steps before the
 * final error is added. The last verdict for the target then supplies the sentence about a private
 * CA or an inspecting proxy.
 */
#include "internal/egress/test.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <openssl/pem.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/egress/allow.h"
#include "internal/egress/outcome.h"
#include "internal/egress/policy.h"
#include "internal/egress/transport.h"

namespace orvanel::egress {

// ---- the step log ----

void stepLog::begin(const std::string& key) {
  std::lock_guard lock(mu_);
  // Beginning a key again restarts its clock. The steady clock keeps the durations right when the
  // system time is changed.
  began_[key] = std::chrono::steady_clock::now();
}

void stepLog::end(const std::string& key, std::string name, const base::Error* err, std::string detail) {
  Step s;
  s.Name = std::move(name);
  s.OK = err == nullptr;
  if (err) {
    std::string text = errText(*err);
    detail = detail.empty() ? text : detail + ": " + text;
  }
  s.Detail = std::move(detail);
  std::lock_guard lock(mu_);
  if (auto it = began_.find(key); it != began_.end()) {
    s.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second)
                   .count();
    // Removing the start makes began false again, so the clean-up after a failure does not end the
    // same step twice.
    began_.erase(it);
  }
  steps_.push_back(std::move(s));
}

bool stepLog::began(const std::string& key) const {
  std::lock_guard lock(mu_);
  return began_.contains(key);
}

// Returns a copy made under the lock, so the caller can walk it while callbacks add more.
std::vector<Step> stepLog::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// Looks at ended steps by their shown name, whereas began looks at open ones by key.
bool stepLog::has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::any_of(steps_.begin(), steps_.end(), [&](const Step& s) { return s.Name == name; });
}

// ---- the verifier ----

namespace {

// The certificates of a roots file, read once per process.
const std::vector<X509*>& RootsOf(const std::string& file) {
  // The cache owns one reference to each certificate and is not emptied, so the pointers stay good
  // for the life of the process. A std::map does not move its entries on insertion, so the
  // returned reference also outlives the lock.
  static std::mutex mu;
  static std::map<std::string, std::vector<X509*>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  std::vector<X509*> certs;
  X509_STORE* st = X509_STORE_new();
  if (st) {
    // No file name means the places OpenSSL itself is set up to look in.
    if (file.empty()) {
      X509_STORE_set_default_paths(st);
    } else {
      X509_STORE_load_file(st, file.c_str());
    }
    STACK_OF(X509)* all = X509_STORE_get1_all_certs(st);
    for (int i = 0; all && i < sk_X509_num(all); ++i) {
      X509* c = sk_X509_value(all, i);
      // The stack holds its own references and drops them below; this extra one belongs to the
      // cache.
      X509_up_ref(c);
      certs.push_back(c);
    }
    if (all) sk_X509_pop_free(all, X509_free);
    X509_STORE_free(st);
  }
  return cache.emplace(file, std::move(certs)).first->second;
}

// Builds a store from one source only: with PEM text the file is ignored. The caller owns the
// result, which is null when allocation fails. Adding a certificate takes a new reference, so
// cached roots stay with the cache and those read from PEM are freed here at once.
X509_STORE* StoreOf(const std::string& file, const std::string& pem) {
  X509_STORE* st = X509_STORE_new();
  if (!st) return nullptr;
  if (pem.empty()) {
    for (X509* c : RootsOf(file)) X509_STORE_add_cert(st, c);
    return st;
  }
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The loop ends when no further certificate can be read, which is also how the end of the text
    // shows itself.
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(st, c);
      X509_free(c);
    }
    BIO_free(bio);
  }
  return st;
}

std::string probeNameText(X509_NAME* n) {
  if (!n) return "";
  // The common name is preferred because it reads best in a message. Starting at -1 searches from
  // the first entry.
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the converted text, so it is freed on both paths, also when the length is
    // zero.
    int len = ASN1_STRING_to_UTF8(&utf8, d);
    if (len > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
      if (!cn.empty()) return cn;
    } else if (utf8) {
      OPENSSL_free(utf8);
    }
  }
  // Without a usable common name the whole name is given, in the form /C=US/O=Example. A null
  // buffer makes OpenSSL allocate the line.
  char* line = X509_NAME_oneline(n, nullptr, 0);
  std::string out = line ? line : "";
  OPENSSL_free(line);
  return out;
}

// Tells a chain that leads to no known root from other failures. Only for these can adding a CA
// help; an expired certificate or a wrong host name would fail just the same.
bool UnknownAuthority(int code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

std::string VerifyText(int code, std::string_view server) {
  if (UnknownAuthority(code)) return "x509: certificate signed by unknown authority";
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("x509: certificate is not valid for {}", server);
  }
  if (code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID) {
    return "x509: certificate has expired or is not yet valid";
  }
  return fmt::format("x509: {}", X509_verify_cert_error_string(code));
}

// 0 when the leaf verifies for server against store, else the error code.
int VerifyAgainst(X509_STORE* store, X509* leaf, STACK_OF(X509) * chain, const std::string& server) {
  // A context of its own leaves the handshake's context alone and lets verify try the same chain
  // against two stores in turn.
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return X509_V_ERR_OUT_OF_MEM;
  int code = X509_V_OK;
  if (X509_STORE_CTX_init(ctx, store, leaf, chain) != 1) {
    X509_STORE_CTX_free(ctx);
    return X509_V_ERR_UNSPECIFIED;
  }
  // Applies the rules for server certificates, so one issued for another use is refused.
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  std::string name = server;
  // "[::1]" becomes "::1"; the address parser and OpenSSL want it without brackets.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // An address is matched against the certificate's IP entries and a name against its DNS entries,
  // so the two need different calls.
  if (ParseIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (X509_verify_cert(ctx) != 1) {
    code = X509_STORE_CTX_get_error(ctx);
    // A failure that left no code would read as success to the caller, for whom 0 means verified.
    if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  }
  X509_STORE_CTX_free(ctx);
  return code;
}

}  // namespace

verifier::verifier(std::string system_roots, std::string extra, std::vector<std::string> expected)
    : expected_(std::move(expected)) {
  system_ = StoreOf(system_roots, "");
  // extra_ stays null without a bundle, and both verify and the destructor test for that.
  if (!extra.empty()) extra_ = StoreOf("", extra);
}

verifier::~verifier() {
  X509_STORE_free(static_cast<X509_STORE*>(system_));
  if (extra_) X509_STORE_free(static_cast<X509_STORE*>(extra_));
}

// Stands in for OpenSSL's own chain check: 1 accepts the certificate, 0 ends the handshake. It
// runs once per handshake and records a verdict either way, which endTLS and Explain read later
// through last.
int verifier::verify(void* store_ctx) {
  auto* sctx = static_cast<X509_STORE_CTX*>(store_ctx);
  std::string server;
  {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    std::lock_guard lock(mu_);
    // Names are used up in handshake order. With an HTTPS proxy p.test and target a.test the list
    // is {p.test, a.test}: the first call checks the proxy, the second the target. Handshakes
    // beyond the list go by the server name sent in the TLS hello.
    if (count_ < expected_.size()) {
      server = expected_[count_];
    } else if (ssl) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      server = sni ? sni : "";
    }
    count_++;
  }
  verdict v;
  v.server = server;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
  int code = X509_V_OK;
  if (!leaf) {
    v.error = "tls: the server presented no certificate";
    code = X509_V_ERR_UNSPECIFIED;
  } else {
    // The last certificate sent is the one nearest the root, so its issuer names the CA that has
    // to be known. For a leaf issued by Inter, followed by Inter issued by Root, this gives Root;
    // for a leaf sent alone it is the leaf's own issuer.
    X509* last_cert = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, sk_X509_num(chain) - 1) : leaf;
    v.issuer = probeNameText(X509_get_issuer_name(last_cert));
    // The system's roots come first, so "bundle" means that they alone would have refused it. When
    // both refuse, the code and text reported are those from the system's roots.
    code = VerifyAgainst(static_cast<X509_STORE*>(system_), leaf, chain, server);
    if (code == X509_V_OK) {
      v.trusted_by = "system";
    } else if (extra_ && VerifyAgainst(static_cast<X509_STORE*>(extra_), leaf, chain, server) == X509_V_OK) {
      code = X509_V_OK;
      v.trusted_by = "bundle";
    } else {
      v.unknown_authority = UnknownAuthority(code);
      v.error = VerifyText(code, server);
    }
  }
  {
    std::lock_guard lock(mu_);
    verdicts_.push_back(v);
  }
  if (code != X509_V_OK) {
    // Leaves the reason in the context, where the TLS library picks it up for its own error.
    X509_STORE_CTX_set_error(sctx, code);
    return 0;
  }
  return 1;
}

// Searches from the newest verdict, so after a retry the latest attempt counts. Without a match
// out is reset, which lets callers test its fields whatever was returned.
bool verifier::last(std::string_view server, verdict* out) const {
  std::lock_guard lock(mu_);
  for (auto it = verdicts_.rbegin(); it != verdicts_.rend(); ++it) {
    if (EqualFoldASCII(it->server, server)) {
      *out = *it;
      return true;
    }
  }
  *out = {};
  return false;
}

// ---- the trace ----

namespace {

std::string_view probeTrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Follows one connection through its callbacks. The log and the verifier are held by reference and
// must outlive the trace; the target and the proxy are copied. mu_ is not recursive, so it is
// released before connected or endConnect is called. Where both locks are held, mu_ is taken
// before the log's.
class testTrace : public Trace {
 public:
  testTrace(stepLog& log, verifier& ver, const URL& target, const std::optional<URL>& proxy)
      : log_(log), ver_(ver), target_(target), proxy_(proxy) {}

  void connecting(const IP& addr) override {
    std::string a = addr.String();
    std::lock_guard lock(mu_);
    // Several addresses may be under way at once; each stays here until it fails or one of them
    // stands.
    pending_.push_back(a);
    log_.begin("connect " + a);
  }

  void debug(int type, std::string_view data) override {
    if (type == CURLINFO_TEXT) {
      text(probeTrimLine(data));
    } else if (type == CURLINFO_HEADER_OUT) {
      // Request bytes are going out, so a connection must stand, even if no "Connected to" line
      // was seen.
      connected("");
      if (data.starts_with("CONNECT ")) {
        std::lock_guard lock(mu_);
        tunnel_ = true;
      }
    } else if (type == CURLINFO_HEADER_IN) {
      std::string_view line = probeTrimLine(data);
      bool answer = false;
      {
        std::lock_guard lock(mu_);
        // Only the first status line after a CONNECT is the proxy's. Clearing the flag keeps the
        // target's own status line from being taken for it.
        answer = tunnel_ && line.starts_with("HTTP/");
        if (answer) tunnel_ = false;
      }
      if (answer) proxyAnswer(line);
    }
  }

  void sslContext(void* ctx) override {
    auto* c = static_cast<SSL_CTX*>(ctx);
    // The info callback is a static function, and the context's app data is how it gets back to
    // this object.
    SSL_CTX_set_app_data(c, this);
    SSL_CTX_set_info_callback(c, &testTrace::onInfo);
    // The handshake fails when the verifier says so, whatever curl set.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(
        c, [](X509_STORE_CTX* sctx, void* arg) { return static_cast<verifier*>(arg)->verify(sctx); }, &ver_);
  }

  void ready() override {
    // Does nothing if an earlier callback has already closed the connection step.
    connected("");
    log_.begin("http");
  }

  // Ends what the failure left open.
  void failed(const base::Error& err) {
    std::vector<std::string> open;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and ended outside it, and a later callback finds nothing left to
      // end.
      open.swap(pending_);
    }
    for (const auto& a : open) endConnect(a, &err);
    if (log_.began("tls")) endTLS(&err);
    bool sent_connect = false;
    {
      std::lock_guard lock(mu_);
      sent_connect = tunnel_;
    }
    // The "proxy" clock starts on direct connections too, so an open clock alone proves nothing;
    // only a CONNECT without an answer makes this the step that failed.
    if (sent_connect && log_.began("proxy")) log_.end("proxy", "proxy", &err, "");
  }

 private:
  static void onInfo(const SSL* ssl, int where, int) {
    // The where argument is a set of bits, so each event is tested by mask.
    auto* self = static_cast<testTrace*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return;
    if (where & SSL_CB_HANDSHAKE_START) self->tlsStart(ssl);
    if (where & SSL_CB_HANDSHAKE_DONE) self->tlsDone(ssl);
  }

  void tlsStart(const SSL* ssl) {
    connected("");
    {
      std::lock_guard lock(mu_);
      if (!started_.insert(ssl).second) return;  // TLS 1.3's later messages
    }
    log_.begin("tls");
  }

  void tlsDone(const SSL* ssl) {
    {
      std::lock_guard lock(mu_);
      // A second "done" event on the same connection must not log a second step.
      if (!done_.insert(ssl).second) return;
    }
    endTLS(nullptr);
  }

  void endTLS(const base::Error* err) {
    // Works out whose handshake this was. With an HTTPS proxy p.test and target a.test, the first
    // one finds no TLS step in the log and belongs to p.test, shown as "proxy_tls"; the second
    // finds that step and belongs to a.test, shown as "tls". If proxy and target share a host,
    // both are shown as "tls".
    std::string server = (log_.has("tls") || log_.has("proxy_tls") || !proxy_ || proxy_->scheme != "https")
                             ? target_.host
                             : proxy_->host;
    std::string name = "tls";
    if (proxy_ && proxy_->scheme == "https" && EqualFoldASCII(server, proxy_->host) &&
        !EqualFoldASCII(proxy_->host, target_.host)) {
      name = "proxy_tls";
    }
    verifier::verdict v;
    std::string detail = server;
    if (ver_.last(server, &v)) {
      detail = fmt::format("{}, issued by {}", server, v.issuer);
      if (v.trusted_by == "system") detail += ", trusted by the system's roots";
      if (v.trusted_by == "bundle") detail += ", trusted by the Trusted CA bundle";
      // A refusal by the verifier is logged as a failure even when the handshake was reported as
      // done.
      if (!err && !v.error.empty()) {
        base::Error e(v.error);
        log_.end("tls", name, &e, detail);
        return;
      }
    }
    // The verifier's text names the cause, such as an unknown authority, so it goes ahead of the
    // transport's error. The log key is "tls" in each case, since tlsStart begins it under that
    // key whatever name is shown.
    if (err && !v.error.empty()) {
      base::Error e(v.error);
      log_.end("tls", name, &e, detail);
      return;
    }
    log_.end("tls", name, err, detail);
  }

  void text(std::string_view line) {
    // "Connected to host (addr) port N (#0)"
    if (line.starts_with("Connected to ")) {
      auto open = line.find('(');
      auto close = line.find(')', open == std::string_view::npos ? 0 : open);
      std::string addr;
      if (open != std::string_view::npos && close != std::string_view::npos) {
        addr = std::string(line.substr(open + 1, close - open - 1));
      }
      connected(addr);
      return;
    }
    // "connect to addr port N failed: reason"
    if (line.starts_with("connect to ")) {
      std::string_view rest = line.substr(11);
      auto sp = rest.find(" port ");
      auto why = rest.find("failed: ");
      if (sp == std::string_view::npos || why == std::string_view::npos) return;
      std::string addr(rest.substr(0, sp));
      base::Error e(std::string(rest.substr(why + 8)));
      bool was = false;
      {
        std::lock_guard lock(mu_);
        auto it = std::find(pending_.begin(), pending_.end(), addr);
        if (it != pending_.end()) {
          pending_.erase(it);
          was = true;
        }
      }
      // An address no longer pending already has its step, so a repeated line adds none.
      if (was) endConnect(addr, &e);
    }
  }

  // The connection that stood: the address named, else the one pending.
  void connected(const std::string& addr) {
    std::string a;
    {
      std::lock_guard lock(mu_);
      // Several events report the same connection; the first one empties the list and the rest
      // return here.
      if (pending_.empty()) return;
      auto it = addr.empty() ? pending_.end() : std::find(pending_.begin(), pending_.end(), addr);
      // With no address given, or one that is not pending, the attempt begun last is taken.
      if (it == pending_.end()) it = pending_.end() - 1;
      a = *it;
      pending_.clear();  // the others were given up
    }
    endConnect(a, nullptr);
    // Times the proxy's answer from the moment the connection stands. On a direct call nothing
    // ends this key, so no step appears.
    log_.begin("proxy");
  }

  void endConnect(const std::string& addr, const base::Error* err) {
    std::string detail = addr + (proxy_ ? " (the proxy)" : "");
    log_.end("connect " + addr, "connect", err, detail);
  }

  void proxyAnswer(std::string_view status_line) {
    auto sp = status_line.find(' ');
    // Drops the protocol version: "HTTP/1.1 407 Proxy Authentication Required" leaves "407 Proxy
    // Authentication Required".
    std::string status(sp == std::string_view::npos ? "" : probeTrimLine(status_line.substr(sp + 1)));
    std::string through = proxy_ ? proxy_->scheme + "://" + proxy_->HostPort() : "";
    std::string detail = fmt::format("CONNECT {} through {}: {}", HostKey(target_), through, status);
    if (status.starts_with("200")) {
      log_.end("proxy", "proxy", nullptr, detail);
    } else {
      base::Error e(fmt::format("the proxy answered {}", status));
      log_.end("proxy", "proxy", &e, detail);
    }
  }

  stepLog& log_;
  verifier& ver_;
  const URL target_;
  const std::optional<URL> proxy_;
  std::mutex mu_;
  std::vector<std::string> pending_;   // guarded by mu_; connections begun and not ended
  bool tunnel_ = false;                // guarded by mu_; a CONNECT went out, no answer yet
  std::set<const SSL*> started_, done_;  // guarded by mu_
};

int PortOfURL(const URL& u) {
  std::string p = u.port.empty() ? defaultPort(u.scheme) : u.port;
  return std::atoi(p.c_str());
}

const std::string& SystemRootsFile() {
  // Asks curl once for the CA file it uses by default. An empty result makes RootsOf fall back to
  // OpenSSL's default places.
  static const std::string path = [] {
    std::string p;
    if (CURL* h = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info && *info) p = info;
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

// The inspection sentence and its ending.
void Explain(TestResult& r, const verifier::verdict& v, const std::string& host, bool proxied) {
  // Set in every case, while the message is written only for trust through the bundle or an
  // unknown authority. A certificate trusted by the system, or one refused for its dates or name,
  // gets no sentence. Whether a proxy was used changes only the ending.
  r.TrustedBy = v.trusted_by;
  if (v.trusted_by == "bundle") {
    r.Issuer = v.issuer;
    r.Inspected = true;
    r.Message = fmt::format(
        "The certificate presented for {} is issued by {}, which the system's roots do not trust and the Trusted CA "
        "bundle does: {}",
        host, v.issuer,
        proxied ? "a TLS-inspecting proxy is in the path, and the bundle covers it."
                : "the server uses a private CA, or a transparent TLS-inspecting proxy is in the path, and the bundle "
                  "covers it.");
  } else if (v.unknown_authority) {
    r.Issuer = v.issuer;
    r.Inspected = true;
    r.Message = fmt::format("The certificate presented for {} is issued by {}, not a public CA: {}", host, v.issuer,
                            proxied ? "a TLS-inspecting proxy is in the path. Add its root CA under Trusted CA."
                                    : "the server uses a private CA, or a transparent TLS-inspecting proxy (a client "
                                      "connector) is in the path. Add that root CA under Trusted CA.");
  }
}

}  // namespace

// Each check that refuses returns early with the steps logged so far, so a reader sees how far the
// call came. The configuration is handed in, which lets the same path serve both the current
// settings and ones still being tried.
TestResult test(Manager& m, std::shared_ptr<const config> cfg, const base::Context& outer, std::string_view text,
                std::string_view purpose) {
  TestResult r;
  r.URL = std::string(text);
  if (purpose != kTestPurpose) r.Purpose = std::string(purpose);
  auto parsed = ParseURL(base::TrimASCIISpace(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    r.Error = std::string(kTestURLError);
    return r;
  }
  URL u = *parsed;
  // Credentials are cleared before the URL is written back, so neither the result nor the request
  // carries them.
  u.has_user = u.has_password = false;
  u.user.clear();
  u.password.clear();
  r.URL = u.String();
  r.Route = cfg->routeOf(r.URL);

  stepLog log;
  // An allowed host logs no step. Monitor mode logs a successful one with a note and goes on; a
  // block ends the test before any name is looked up.
  switch (judge(*cfg, u.host)) {
    case Verdict3::kAllowed:
      break;
    case Verdict3::kWouldBlock:
      log.end("allow", "allow", nullptr, "not in the outbound allow-list: the monitor mode lets the call through and logs it");
      break;
    case Verdict3::kBlock: {
      auto n = normalizeHost(u.host);
      std::string msg = fmt::format("egress: {} is not in the outbound allow-list (Settings, Outbound and proxy)",
                                    n ? n->host : u.host);
      base::Error e(msg);
      log.end("allow", "allow", &e, "");
      r.Steps = log.steps();
      r.Error = msg;
      return r;
    }
  }

  // Adds an "http" failure only when the last step succeeded. After dns and a failed connect
  // nothing is added, as the cause is already shown; after a good connect and a timeout the
  // failure gets its own step.
  auto finish = [&](const base::Error& err) {
    r.Error = errText(err);
    auto steps = log.steps();
    if (!steps.empty() && steps.back().OK) log.end("http", "http", &err, "");
  };

  auto routed = cfg->route(u);
  if (!routed) {
    r.Error = errText(routed.error());
    r.Steps = log.steps();
    return r;
  }
  const std::optional<URL>& proxy = routed->proxy;
  // The order must be that of the handshakes, because the verifier takes the names one by one: an
  // HTTPS proxy's comes before the target's.
  std::vector<std::string> expected;
  if (proxy && proxy->scheme == "https") expected.push_back(proxy->host);
  expected.push_back(u.host);
  std::string base_roots = m.CABundle();
  if (base_roots.empty()) base_roots = SystemRootsFile();
  // The verifier, the trace and the log are declared before the pool so that they are destroyed
  // after it; the TLS contexts hold plain pointers to the first two.
  verifier ver(base_roots, cfg->roots, expected);
  testTrace trace(log, ver, u, proxy);

  // One limit covers both the name lookup and the call, on top of whatever limit the caller's
  // context has.
  base::Context ctx = outer.WithTimeout(kTestLimit);
  auto pool = build(cfg, std::string(purpose), Options{}, false, m.CABundle());
  Request req;
  req.url = r.URL;
  req.headers = {{"User-Agent", "orvanel-egress-test"}};
  Hop hop;
  // The hop holds plain pointers to the local request, URL and trace, which must stay alive until
  // Send returns.
  hop.req = &req;
  hop.url = &u;
  hop.proxy = proxy;
  hop.dial_host = u.host;
  hop.port = PortOfURL(u);
  hop.trace = &trace;

  auto start = std::chrono::steady_clock::now();
  auto millis = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Names are resolved here, so the "dns" step is exact: the target's for a
  // direct call, the proxy's otherwise.
  std::string dns_host = proxy ? proxy->host : u.host;
  std::vector<IP> addrs;
  // A refused name is not looked up at all, and a host written as an address needs no lookup, so
  // neither logs a "dns" step.
  base::Status judged = refuseName(*cfg, purpose, u.host);
  if (judged && !ParseIP(dns_host, true)) {
    log.begin("dns");
    auto res = resolveBounded(ctx, dns_host);
    if (!res) {
      // When time has run out, the context's error says so better than the resolver's.
      base::Error e = ctx.Done() ? ctx.Err() : res.error().WithMessage("dial tcp: " + res.error().message());
      log.end("dns", "dns", &e, "");
      r.Millis = millis();
      r.Error = errText(e);
      r.Steps = log.steps();
      return r;
    }
    std::vector<std::string> texts;
    for (const auto& a : *res) {
      addrs.push_back(Unmap(a));
      texts.push_back(Unmap(a).String());
    }
    log.end("dns", "dns", nullptr, absl::StrJoin(texts, ", "));
  } else if (auto ip = ParseIP(dns_host, true)) {
    addrs.push_back(*ip);
  }
  if (judged) {
    // On a direct call each address is judged and only the permitted ones are pinned. With one
    // refused and one permitted the call goes on with the second; the first refusal is reported
    // only if none is left.
    if (!proxy) {
      std::optional<base::Error> first;
      for (const auto& a : addrs) {
        if (auto st = judgeDial(*pool, u.host, a, hop.port); !st) {
          if (!first) first = st.error();
          continue;
        }
        hop.pinned.push_back(a);
      }
      if (hop.pinned.empty() && first) {
        // An IPv6 address is put in brackets, as in [::1]:443, to keep its colons apart from the
        // port's.
        std::string target = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
        judged = base::Fail(first->WithMessage(fmt::format("dial tcp {}:{}: {}", target, hop.port, first->message())));
      }
    } else {
      // These are the proxy's addresses, since dns_host was the proxy's host.
      hop.proxy_pinned = addrs;
      // A target written as an address is judged even through the proxy.
      if (auto ip = ParseIP(u.host, true)) judged = enforce(*cfg, purpose, u.host, *ip, hop.port, false);
    }
  }
  if (!judged) {
    // The same refusal the purpose's own calls meet, in its own words.
    if (const PolicyError* pe = AsPolicy(judged.error())) {
      std::string why = pe->Error();
      // Removes the 8 characters of the "egress: " prefix. Refused is filled only for policy
      // errors; Error is set for any failure.
      if (why.starts_with("egress: ")) why.erase(0, 8);
      r.Refused = std::move(why);
    }
    finish(judged.error());
    r.Millis = millis();
    r.Steps = log.steps();
    return r;
  }
  auto resp = Send(*pool, ctx, hop);
  r.Millis = millis();
  if (!resp) {
    base::Error err = resp.error();
    // Must come before finish, which looks at the last step: the open ones have to be closed as
    // failed first, or an extra "http" step would appear.
    trace.failed(err);
    // The handshake's own reason is the better one.
    verifier::verdict v;
    if (ver.last(u.host, &v) && !v.error.empty()) err = base::Error(v.error);
    finish(err);
  } else {
    // Any HTTP answer counts as OK, a 404 or 500 included; Status tells which it was.
    r.Status = resp->status;
    r.OK = true;
    log.end("http", "http", nullptr, resp->status_text);
  }
  r.Steps = log.steps();
  verifier::verdict v;
  // Runs after success and failure alike, since a certificate trusted through the bundle is worth
  // explaining too. Plain http has no verdict to explain.
  if (u.scheme == "https" && ver.last(u.host, &v)) Explain(r, v, u.host, proxy.has_value());
  return r;
}

TestResult Manager::Test(const base::Context& ctx, std::string_view url, std::string_view purpose) {
  // Takes the configuration in force at this moment and keeps that one for the whole test.
  return test(*this, current(), ctx, url, purpose);
}

TestResult Manager::TestSettings(const base::Context& ctx, std::string_view url, const egress::Settings& s) {
  // Compiles the given settings for this one call, so they can be tried without being the current
  // ones.
  return test(*this, compile(s), ctx, url, kTestPurpose);
}

}  // namespace orvanel::egress
