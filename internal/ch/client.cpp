/*
 * Talks to ClickHouse over HTTP with libcurl. A DSN is parsed into a base URL and credentials, and
 * the client's methods then build a Call, choose a Sink for the answer and hand both to Do, which
 * runs the request on the calling thread. Copies of a client share a pool of connections and a
 * memo of known settings unless the copying method replaces them. Failures with an HTTP status
 * carry the server's code and name, while those before any status are marked unreachable.
 */
#include "internal/ch/client.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/text.h"
#include "internal/ch/decode.h"

namespace orvanel::ch {

namespace {

// Limits both what is kept of an error answer and what goes into the error's message.
constexpr size_t kErrorBodyCap = 65536;
// Bounds the idle pairs of one pool, not the requests running at once; pairs beyond it are freed
// when their call ends.
constexpr size_t kIdleHandles = 16;

// libcurl's global setup must run before any handle is made and is not thread-safe in every build,
// so it runs once, from the constructors of Transport.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// url.QueryEscape.
void QueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3 and is written %C3; a signed
  // char would give a negative index.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// KnowsSetting puts a checked name between quotes in its SQL, so this set must never come to hold
// a quote or a backslash.
bool ValidSettingName(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The leading "Code: N." number.
int64_t ErrorCode(std::string_view msg) {
  if (!msg.starts_with("Code: ")) return 0;
  std::string_view rest = msg.substr(6);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // The dot is required: "Code: 60. Text" gives 60, while "Code: 60" and "Code: x." give 0. A
  // number too large for int64 also gives 0.
  if (n == 0 || n >= rest.size() || rest[n] != '.') return 0;
  int64_t code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, code);
  return ec == std::errc() ? code : 0;
}

// The first "(NAME)": an upper-case letter and one or more upper-case letters,
// digits or "_".
std::string ErrorName(std::string_view msg) {
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] != '(') continue;
    size_t j = i + 1;
    if (j >= msg.size() || msg[j] < 'A' || msg[j] > 'Z') continue;
    ++j;
    while (j < msg.size() &&
           ((msg[j] >= 'A' && msg[j] <= 'Z') || (msg[j] >= '0' && msg[j] <= '9') || msg[j] == '_')) {
      ++j;
    }
    // i stands on "(" and j on ")", so a difference of 3 means two characters between them: "(AB)"
    // passes and "(A)" does not. After a miss the search goes on from the next character.
    if (j < msg.size() && msg[j] == ')' && j - i >= 3) {
      return std::string(msg.substr(i + 1, j - i - 1));
    }
  }
  return "";
}

// Code and name are read from the trimmed message and attached as an Error, so that a caller can
// tell failures apart without searching the text.
base::Error MakeError(int status, std::string_view body) {
  auto detail = std::make_shared<Error>();
  detail->status = status;
  detail->message = std::string(base::TrimASCIISpace(body.substr(0, kErrorBodyCap)));
  detail->code = ErrorCode(detail->message);
  detail->name = ErrorName(detail->message);
  base::Error err(fmt::format("ClickHouse returned HTTP {}: {}", status, detail->message));
  err.Attach(detail);
  return err;
}

// An empty id means that the caller gave none. Single calls allow that; a list of ids to look up
// or kill does not.
base::Status CheckQueryID(std::string_view id, bool allow_empty) {
  if (id.empty() && allow_empty) return base::kOk;
  if (!ValidQueryID(id)) return base::Failf("bad query id {}", base::Quote(id));
  return base::kOk;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Reads certificates in the order they stand in and stops at the first block that cannot be read,
// so an empty result means that none could be had.
std::vector<X509Ptr> ParseCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  // Reading past the last certificate leaves an error in this thread's OpenSSL queue, where a
  // later TLS call could take it for its own.
  ERR_clear_error();
  return out;
}

}  // namespace

// Wider than ValidSettingName: upper-case letters and a leading digit pass, so "1A" is accepted.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// QueryIDList relies on this set when it puts ids between single quotes without escaping.
bool ValidQueryID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// ---- DSN ----

namespace {

struct ParsedDSN {
  std::string scheme;  // lower-cased
  std::string authority;  // host with port, as written
  std::string user;
  std::string password;
  bool has_password = false;
  size_t userinfo_begin = 0, userinfo_end = 0;  // offsets in the text; equal when none
};

base::Result<std::string> Unescape(std::string_view s) { return base::PercentDecode(s, false); }

// Parses the parts of a URL that a DSN uses, with the reasons of Go's url.Parse
// for the failures that matter here.
base::Result<ParsedDSN> ParseDSN(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  ParsedDSN d;
  size_t colon = text.find(':');
  bool has_scheme = false;
  if (colon != std::string_view::npos && colon > 0) {
    has_scheme = std::isalpha(static_cast<unsigned char>(text[0]));
    for (size_t i = 1; i < colon && has_scheme; ++i) {
      char c = text[i];
      has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
  }
  if (colon == 0) return base::Fail("missing protocol scheme");
  // Not a failure here: Open refuses the empty scheme, and Redact treats such a text on its own.
  if (!has_scheme) return d;  // a relative reference: no scheme
  d.scheme = absl::AsciiStrToLower(std::string(text.substr(0, colon)));
  std::string_view rest = text.substr(colon + 1);
  // "localhost:8123" ends here, since what precedes the colon reads as a scheme; Open then refuses
  // it as neither http nor https.
  if (!rest.starts_with("//")) return d;
  size_t auth_begin = colon + 3;
  std::string_view after = text.substr(auth_begin);
  size_t auth_len = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, auth_len);
  // The last "@" divides, so a password may hold one unescaped: "u:p@ss@h" gives the password
  // "p@ss" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    d.userinfo_begin = auth_begin;
    d.userinfo_end = auth_begin + at;
    // The first colon divides user from password, so later ones belong to the password. "bob:" has
    // an empty password, which has_password tells apart from none.
    size_t pc = info.find(':');
    std::string_view u = info.substr(0, pc);
    auto user = Unescape(u);
    if (!user) return std::unexpected(user.error());
    d.user = *user;
    if (pc != std::string_view::npos) {
      auto pw = Unescape(info.substr(pc + 1));
      if (!pw) return std::unexpected(pw.error());
      d.password = *pw;
      d.has_password = true;
    }
  }
  // The colons inside an IPv6 address are not a port, so the port is looked for only after the
  // bracket: "[::1]:8123" leaves ":8123".
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return base::Failf("invalid port {} after host", base::Quote(port));
    }
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (c < '0' || c > '9') return base::Failf("invalid port {} after host", base::Quote(port));
    }
  } else {
    size_t pc = host.rfind(':');
    if (pc != std::string_view::npos) {
      std::string_view port = host.substr(pc);
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return base::Failf("invalid port {} after host", base::Quote(port));
      }
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return base::Failf("invalid character {} in host name", base::Quote(std::string(1, c)));
      }
    }
  }
  // Decoded only to refuse a bad escape. The authority stays as written, because Open puts it into
  // the base URL.
  auto unescaped_host = Unescape(host);
  if (!unescaped_host) return std::unexpected(unescaped_host.error());
  d.authority = std::string(host);
  return d;
}

}  // namespace

std::string Redact(std::string_view dsn) {
  auto d = ParseDSN(dsn);
  if (!d) return "(unparseable dsn)";
  // Any user information, not the password alone: a token is often written
  // as the user (https://TOKEN@host). The query and fragment, which the
  // client does not read, may hold one too (?password=, #access_token=).
  std::string out(dsn.substr(0, d->userinfo_begin));
  std::string_view rest = dsn.substr(d->userinfo_begin);
  if (d->userinfo_end > d->userinfo_begin) {
    out += d->has_password ? "xxxxx:xxxxx" : "xxxxx";
    rest = dsn.substr(d->userinfo_end);
  } else if (size_t at = dsn.substr(0, dsn.find_first_of("/?#")).rfind('@');
             d->scheme.empty() && at != std::string_view::npos && at > 0 &&
             dsn.substr(0, at).find_first_of(" \t") == std::string_view::npos) {
    // No scheme ("TOKEN@host:8123"): what stands before the "@" is the same.
    out = "xxxxx";
    rest = dsn.substr(at);
  }
  size_t cut = rest.find_first_of("?#");
  out += rest.substr(0, cut);
  if (cut != std::string_view::npos) {
    size_t hash = rest.find('#');
    // When "#" comes first, a later "?" is part of the fragment and gets no mark of its own.
    if (rest[cut] == '?') out += "?xxxxx";
    if (hash != std::string_view::npos) out += "#xxxxx";
  }
  return out;
}

// ---- transport ----

// A pool of libcurl handles with one TLS configuration. Each easy handle is
// paired with its own multi handle, which owns the connection cache, so a
// pooled pair keeps its connections alive between calls. A pair belongs to
// the process that made it: a child made by fork inherits the pool, and its
// kept sockets are the parent's too, so a request sent on one would leave
// its answer to whichever process reads first.
struct Client::Transport {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    pid_t pid = 0;  // the process that made it
  };

  bool custom_tls = false;              // TLS 1.2 at the lowest, settings below
  std::vector<std::shared_ptr<X509>> ca;  // empty: the system's trust store
  // Empty when the client offers no certificate; it is then not installed in the TLS context.
  ClientCertFunc client_cert;

  // Mutable because clients hold the transport as const and share it, yet each request takes a
  // pair out of the pool and puts one back.
  mutable std::mutex mu;
  mutable std::vector<Handle> idle;  // guarded by mu

  Transport() { GlobalInit(); }
  // The idle pairs are not copied: each has one owner that frees it, and their open connections
  // were made under the other transport's TLS settings.
  Transport(const Transport& o)
      : custom_tls(o.custom_tls), ca(o.ca), client_cert(o.client_cert) {
    GlobalInit();
  }
  ~Transport() {
    const pid_t me = ::getpid();
    for (auto& h : idle) Free(h, me);
  }

  // Takes the pair returned last, whose connection is the likeliest to be still open. Pairs
  // inherited through a fork are dropped from the pool on the way.
  Handle Acquire() const {
    const pid_t me = ::getpid();
    {
      std::lock_guard lock(mu);
      while (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        if (h.pid == me) return h;
        Free(h, me);
      }
    }
    return Handle{curl_multi_init(), curl_easy_init(), me};
  }

  // The pair must already be detached from its call: the easy handle taken off the multi handle,
  // and no waker pointing at it. Freeing happens outside the lock, since closing connections can
  // take time.
  void Release(Handle h) const {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    Free(h, ::getpid());
  }

  // Another process's pair (the parent's, seen in a forked child) is left
  // as it is: a cleanup ends its connections the protocol's way (TLS sends
  // its close), which would write on the parent's streams. A child lets go
  // of a few handles once.
  static void Free(Handle h, pid_t me) {
    if (h.pid != me) return;
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }

  // One pool for all clients without TLS settings of their own, made on first use.
  static std::shared_ptr<const Transport> Default() {
    static const auto t = std::make_shared<const Transport>();
    return t;
  }
};

namespace {

// The client's sockets close on exec: libcurl's own do not, and a program
// the engine starts would hold the kept connections open, and could read
// what was meant for the engine.
curl_socket_t OpenSocket(void*, curlsocktype purpose, curl_sockaddr* a) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // The flag goes into the socket call itself, so there is no moment at which another thread's
  // fork and exec could inherit the descriptor.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// TLS settings that libcurl's options cannot say: a trust store of exactly
// the given CAs, and a client certificate asked for at each handshake. The
// callbacks get the transport, which outlives every connection of its pool;
// handshakes run on the calling thread, which reads why a certificate could
// not be had from here.
thread_local std::string client_cert_error;

// OpenSSL calls this during a handshake: 1 lets it go on and 0 ends it. Before returning 0 it
// leaves the reason in client_cert_error, which Do prefers to libcurl's general text. The
// certificate comes either as ready objects or as PEM, where the first certificate is the client's
// own and the others form its chain.
int ClientCertCallback(SSL* ssl, void* arg) {
  auto* transport = static_cast<const Client::Transport*>(arg);
  auto cert = transport->client_cert();
  if (!cert) {
    client_cert_error = cert.error().message();
    return 0;
  }
  if (cert->empty()) return 1;  // no certificate offered
  if (cert->cert && cert->key) {
    // Removes what was set on this connection before, so that an old key or chain cannot mix with
    // the new certificate.
    SSL_certs_clear(ssl);
    if (SSL_use_certificate(ssl, cert->cert.get()) != 1 ||
        SSL_use_PrivateKey(ssl, cert->key.get()) != 1) {
      client_cert_error = "client certificate: the key does not match the certificate";
      ERR_clear_error();
      return 0;
    }
    return 1;
  }
  auto chain = ParseCerts(cert->cert_pem);
  BIO* bio = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
  if (bio) BIO_free(bio);
  if (chain.empty() || !key) {
    client_cert_error = "client certificate: no certificate or key in the PEM";
    ERR_clear_error();
    return 0;
  }
  SSL_certs_clear(ssl);
  // The certificate goes in before the key, because OpenSSL checks a key against the certificate
  // already set. Both calls take references of their own, so the local pointers may be freed on
  // return.
  if (SSL_use_certificate(ssl, chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
    client_cert_error = "client certificate: the key does not match the certificate";
    ERR_clear_error();
    return 0;
  }
  // The add1 form takes its own reference; with add0 the chain would be freed twice.
  for (size_t i = 1; i < chain.size(); ++i) SSL_add1_chain_cert(ssl, chain[i].get());
  return 1;
}

CURLcode SSLContextCallback(CURL*, void* sslctx, void* arg) {
  auto* transport = static_cast<const Client::Transport*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!transport->ca.empty()) {
    // A new store rather than an addition to the existing one, so that the system's CAs no longer
    // count. The context takes ownership of it, so it is not freed here.
    X509_STORE* store = X509_STORE_new();
    for (const auto& c : transport->ca) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx, store);
  }
  if (transport->client_cert) {
    SSL_CTX_set_cert_cb(ctx, ClientCertCallback, const_cast<Client::Transport*>(transport));
  }
  return CURLE_OK;
}

// What a request hands back to the operation that made it.
struct Sink {
  virtual ~Sink() = default;
  // The next bytes of a status-200 answer; false stops reading.
  virtual bool Data(std::string_view chunk) = 0;
};

// The state of one request, shared by libcurl's callbacks and Do. It lives on Do's stack, so the
// easy handle must not run again with these pointers after Do returns.
struct Transfer {
  Sink* sink = nullptr;
  const Reader* reader = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  std::string error_body;  // of a non-200 answer, up to the cap
  bool stopped_by_sink = false;
  std::optional<base::Error> reader_error;
};

size_t WriteCallback(char* ptr, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  // The headers have arrived by the time of the first body byte, so the status is known and
  // decides where the bytes go.
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t->error_body.size());
    t->error_body.append(ptr, std::min(room, len));
    // Returning less than len makes libcurl stop. With 65000 bytes kept and 1000 arriving, 536 are
    // added and the transfer ends; Do still reports the HTTP error, because it looks at the status
    // first.
    return t->error_body.size() >= kErrorBodyCap ? 0 : len;
  }
  if (!t->sink->Data(std::string_view(ptr, len))) {
    // Recorded because libcurl reports the stop as a write error, which Do must not take for a
    // failed transfer.
    t->stopped_by_sink = true;
    return 0;
  }
  return len;
}

// A count of 0 from the reader ends the body. Its error is kept aside, since libcurl would only
// say that the transfer was aborted.
size_t ReadCallback(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  auto got = (*t->reader)(std::span<char>(buf, size * n));
  if (!got) {
    t->reader_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Wakes the multi loop of a call whose context ends; detached before the
// handle goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
  void Wake() {
    // Held during the wakeup, so that Detach cannot return while the multi handle is still in use
    // here. After Detach the handle may serve another call.
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// For failures before any HTTP status arrived; the added mark lets callers tell an unreachable
// server from one that refused the query.
base::Error RequestFailed(const base::Error& cause) {
  base::Error err = cause.Wrapped("ClickHouse request failed");
  err.Add(kErrUnreachable);
  return err;
}

struct Outcome {
  base::Status status;
  // The failure came while reading a status-200 answer.
  bool in_body = false;
};

// Takes two shapes. Without stream the SQL is the POST body; with stream it goes into the URL and
// the body carries the data to insert. The views and the reader pointer are borrowed, so what they
// refer to must live until Do returns.
struct Call {
  std::string_view sql;
  std::map<std::string, std::string> params;
  bool stream = false;          // SQL in "query", body from `body` or `reader`
  std::string_view body;        // with stream and no reader
  const Reader* reader = nullptr;
};

Outcome Do(const Client& c, const Client::Transport& tr, std::chrono::seconds timeout,
           const base::Context& ctx, Call& call, Sink& sink, const std::string& user,
           const std::string& password) {
  if (!c.Database().empty()) {
    // An empty value counts as not set, so the client's own database is used then too.
    auto it = call.params.find("database");
    if (it == call.params.end() || it->second.empty()) call.params["database"] = c.Database();
  }
  {
    auto it = call.params.find("wait_end_of_query");
    // Makes ClickHouse hold the answer back until the query has ended, so that a late failure
    // still arrives as an HTTP error and not in the middle of a 200 body. QueryTo sets "0" to
    // stream instead.
    if (it == call.params.end() || it->second.empty()) call.params["wait_end_of_query"] = "1";
  }
  if (call.stream) call.params["query"] = std::string(call.sql);
  std::string url = c.Base() + "/?";
  bool first = true;
  for (const auto& [k, v] : call.params) {
    if (!first) url.push_back('&');
    first = false;
    QueryEscape(url, k);
    url.push_back('=');
    QueryEscape(url, v);
  }

  // Checked before a handle is taken, so a context that has already ended costs no connection.
  if (ctx.Done()) return {base::Fail(RequestFailed(ctx.Err())), false};

  auto h = tr.Acquire();
  CURL* e = h.easy;
  // Clears the options of the pair's last call but keeps its open connections, so every option has
  // to be set again below.
  curl_easy_reset(e);
  Transfer t;
  t.sink = &sink;
  t.easy = e;
  // The text belongs to the thread and may still hold the reason of an earlier call.
  client_cert_error.clear();

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // ClickHouse is never reached through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Zero sets no limit of the client's own; the deadline of the context still ends the call.
  if (timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  }
  if (tr.custom_tls) {
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SSLContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Client::Transport*>(&tr));
  }
  if (call.stream && call.reader) {
    t.reader = call.reader;
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
  } else {
    std::string_view body = call.stream ? call.body : call.sql;
    // The size is given, so a body with zero bytes is sent whole. libcurl does not copy the body,
    // which must therefore stay alive until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Never a null pointer: libcurl would read the body from standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
  }
  curl_slist* headers = nullptr;
  std::string user_header, key_header;
  if (!user.empty()) {
    user_header = "X-ClickHouse-User: " + user;
    // The semicolon is libcurl's way to send a header with an empty value; a colon with nothing
    // after it would leave the header out.
    key_header = password.empty() ? "X-ClickHouse-Key;" : "X-ClickHouse-Key: " + password;
    headers = curl_slist_append(headers, user_header.c_str());
    headers = curl_slist_append(headers, key_header.c_str());
  }
  // The reader's length is not known in advance, so the body goes out in chunks.
  if (t.reader) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  // Without this, libcurl may ask for a "100 Continue" and wait for it before it sends a larger
  // body.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  // Shared with the cancel hook, so that a cancel arriving late still finds a live object, though
  // one without a handle.
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  curl_multi_add_handle(h.multi, e);
  CURLcode result = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  {
    // The poll below ends at the deadline itself (Remaining), so only a cancel
    // needs waking: no timer thread per call.
    auto hook_handle = ctx.OnCancel([waker] { waker->Wake(); });
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          done = true;
        }
      }
      if (done) break;
      // Looked at only after finished transfers are collected, so an answer that is already
      // complete wins over a cancel arriving at the same time.
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      int wait_ms = 1000;
      if (auto rem = ctx.Remaining()) {
        // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms and not a spin on
        // 0. With 2500 ms left it is capped at 1000.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
        wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, wait_ms));
      }
      curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
    waker->Detach();
  }
  // An answer without a body never reaches WriteCallback, so its status is read here, while the
  // handle is still this call's.
  if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  curl_multi_remove_handle(h.multi, e);
  // error_text is on this stack frame, and the handle outlives it in the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  tr.Release(h);

  bool got_answer = t.status != 0;
  // Comes before the checks for cancel and libcurl's result, because the server's own error says
  // more, and reaching the cap on its body also looks like a failed transfer.
  if (got_answer && t.status != 200) {
    return {base::Fail(MakeError(static_cast<int>(t.status), t.error_body)), false};
  }
  if (cancelled) {
    base::Error cause = ctx.Err();
    if (got_answer) return {base::Fail(cause), true};
    return {base::Fail(RequestFailed(cause)), false};
  }
  // Not an error to Do: the sink knows why it stopped, and the method that made it asks.
  if (t.stopped_by_sink) return {base::kOk, true};
  if (result != CURLE_OK) {
    // The most exact cause wins: the reader's error, then the client certificate's, then libcurl's
    // text for this transfer, then its general text for the code.
    base::Error cause(error_text[0] ? error_text : curl_easy_strerror(result));
    if (t.reader_error) cause = *t.reader_error;
    else if (!client_cert_error.empty()) cause = base::Error(client_cert_error);
    if (got_answer) return {base::Fail(cause), true};
    return {base::Fail(RequestFailed(cause)), false};
  }
  if (!got_answer) return {base::Fail(RequestFailed(base::Error("no answer"))), false};
  return {base::kOk, true};
}

// Reads the answer to its end instead of stopping, so that the connection can be used again.
struct DiscardSink : Sink {
  bool Data(std::string_view) override { return true; }
};

// When Feed returns false the transfer stops, and QueryWith learns the outcome from the decoder's
// Finish.
struct DecodeSink : Sink {
  explicit DecodeSink(int64_t cap) : decoder(cap) {}
  bool Data(std::string_view chunk) override { return decoder.Feed(chunk); }
  Decoder decoder;
};

// written counts only chunks the writer accepted. The writer is held by reference and must outlive
// the sink.
struct WriterSink : Sink {
  explicit WriterSink(const Writer& w) : out(w) {}
  bool Data(std::string_view chunk) override {
    if (auto st = out(chunk); !st) {
      error = st.error();
      return false;
    }
    written += static_cast<int64_t>(chunk.size());
    return true;
  }
  const Writer& out;
  int64_t written = 0;
  std::optional<base::Error> error;
};

}  // namespace

// ---- clients ----

struct Client::KnownSettings {
  // Copies of a client share this object, possibly across threads.
  std::mutex mu;
  std::map<std::string, bool, std::less<>> known;
};

base::Result<Client> Client::Open(std::string_view dsn, std::string_view database) {
  auto d = ParseDSN(dsn);
  if (!d) return base::Failf("bad ClickHouse DSN: {}", d.error().message());
  if (d->scheme != "http" && d->scheme != "https") {
    return base::Fail("ClickHouse DSN must start with http:// or https://");
  }
  Client c;
  c.known_ = std::make_shared<KnownSettings>();
  c.base_ = d->scheme + "://" + d->authority;
  c.user_ = d->user;
  c.password_ = d->password;
  c.database_ = std::string(database);
  c.timeout_ = std::chrono::seconds(300);
  c.transport_ = Transport::Default();
  return c;
}

// Starts from the default transport, so a client certificate set earlier is not kept: to have
// both, call WithCA first and WithClientCert after it.
base::Result<Client> Client::WithCA(std::string_view pem) const {
  auto certs = ParseCerts(pem);
  if (certs.empty()) return base::Fail("no certificate in the CA PEM");
  auto t = std::make_shared<Transport>(*Transport::Default());
  t->custom_tls = true;
  t->ca.clear();
  // The shared pointer takes over the certificate and needs X509_free, since plain delete does not
  // fit an OpenSSL object.
  for (auto& c : certs) t->ca.emplace_back(c.release(), X509_free);
  Client c = *this;
  c.transport_ = std::move(t);
  return c;
}

// Copies this client's own transport, so its CAs stay, but the pool starts empty and no connection
// made without the certificate is used again.
Client Client::WithClientCert(ClientCertFunc cert) const {
  auto t = std::make_shared<Transport>(*transport_);
  t->custom_tls = true;
  t->client_cert = std::move(cert);
  Client c = *this;
  c.transport_ = std::move(t);
  return c;
}

// Returns to the default transport, so CAs and a client certificate set earlier do not carry over.
// The time limit is lifted as well, which leaves only the context to end a call.
Client Client::As(std::string user, std::string password) const {
  Client c = *this;
  c.user_ = std::move(user);
  c.password_ = std::move(password);
  c.timeout_ = std::chrono::seconds(0);
  c.transport_ = Transport::Default();
  return c;
}

Client Client::Untimed() const {
  Client c = *this;
  c.timeout_ = std::chrono::seconds(0);
  return c;
}

// Credentials, database, time limit and transport stay the same. Do appends "/?" to base, so it
// should not end in a slash.
Client Client::ForServer(std::string base) const {
  Client c = *this;
  c.base_ = std::move(base);
  c.known_ = std::make_shared<KnownSettings>();  // another server, maybe another version
  return c;
}

// ---- calls ----

base::Status Client::Exec(const base::Context& ctx, std::string_view sql) const {
  return ExecWith(ctx, sql, "");
}

base::Status Client::ExecWith(const base::Context& ctx, std::string_view sql,
                              std::string_view query_id) const {
  ORV_CHECK(CheckQueryID(query_id, true));
  Call call{.sql = sql};
  if (!query_id.empty()) call.params["query_id"] = std::string(query_id);
  DiscardSink sink;
  return Do(*this, *transport_, timeout_, ctx, call, sink, user_, password_).status;
}

base::Result<Result> Client::Query(const base::Context& ctx, std::string_view sql) const {
  return QueryWith(ctx, sql, "", 0, {});
}

base::Result<Result> Client::QueryWith(const base::Context& ctx, std::string_view sql,
                                       std::string_view query_id, int64_t byte_cap,
                                       const Settings& settings) const {
  ORV_CHECK(CheckQueryID(query_id, true));
  Call call{.sql = sql};
  if (!query_id.empty()) call.params["query_id"] = std::string(query_id);
  for (const auto& [name, value] : settings) {
    // Refused before anything is sent.
    if (!ValidSettingName(name)) return base::Failf("bad setting name {}", base::Quote(name));
    call.params[name] = value;
  }
  // These four are set after the caller's settings and override them, because the decoder depends
  // on this format: integers as plain numbers, NaN and infinities as quoted text, and times in ISO
  // form.
  call.params["default_format"] = "JSONCompactEachRowWithNamesAndTypes";
  call.params["output_format_json_quote_64bit_integers"] = "0";
  call.params["output_format_json_quote_denormals"] = "1";
  call.params["date_time_output_format"] = "iso";
  DecodeSink sink(byte_cap);
  auto out = Do(*this, *transport_, timeout_, ctx, call, sink, user_, password_);
  if (!out.status) {
    if (out.in_body) return base::Wrap(out.status.error(), "decoding ClickHouse response");
    return std::unexpected(out.status.error());
  }
  return sink.decoder.Finish();
}

// Passes the answer on as it arrives, in whatever format the SQL asks for. On a failure the writer
// may already have received part of it.
base::Result<int64_t> Client::QueryTo(const base::Context& ctx, std::string_view sql,
                                      const Writer& w) const {
  Call call{.sql = sql};
  call.params["wait_end_of_query"] = "0";
  WriterSink sink(w);
  auto out = Do(*this, *transport_, timeout_, ctx, call, sink, user_, password_);
  // Looked at first, because Do reports success when the sink stopped the transfer.
  if (sink.error) return std::unexpected(*sink.error);
  if (!out.status) return std::unexpected(out.status.error());
  return sink.written;
}

namespace {

// The ids as an SQL list; ids are checked to hold only safe characters.
base::Result<std::string> QueryIDList(std::span<const std::string> ids) {
  std::string list;
  for (const auto& id : ids) {
    // An empty id is refused here, so one bad id fails the whole call before any request is made.
    ORV_CHECK(CheckQueryID(id, false));
    if (!list.empty()) list += ", ";
    list += "'" + id + "'";
  }
  return list;
}

}  // namespace

base::Result<int64_t> Client::KillQuery(const base::Context& ctx, std::span<const std::string> ids,
                                        bool wait) const {
  auto list = ORV_TRY(QueryIDList(ids));
  // Without ids there is nothing to ask, and the server is not contacted.
  if (ids.empty()) return 0;
  // SYNC waits until the queries have ended, while ASYNC returns at once. The count is the number
  // of rows in the server's answer.
  auto r = ORV_TRY(Query(ctx, "KILL QUERY WHERE query_id IN (" + list + (wait ? ") SYNC" : ") ASYNC")));
  return static_cast<int64_t>(r.rows.size());
}

base::Result<int64_t> Client::RunningQueries(const base::Context& ctx, std::span<const std::string> ids) const {
  auto list = ORV_TRY(QueryIDList(ids));
  if (ids.empty()) return 0;
  // Lists only queries running on the server this client talks to.
  auto r = ORV_TRY(Query(ctx, "SELECT query_id FROM system.processes WHERE query_id IN (" + list + ")"));
  return static_cast<int64_t>(r.rows.size());
}

base::Status Client::Insert(const base::Context& ctx, std::string_view table,
                            std::span<const std::string> rows) const {
  return InsertWith(ctx, table, rows, {});
}

base::Status Client::InsertWith(const base::Context& ctx, std::string_view table,
                                std::span<const std::string> rows,
                                const Settings& settings) const {
  std::string body;
  size_t total = 0;
  // One more byte for each row's newline: rows of 7 and 9 bytes reserve 18, so the body is built
  // without moving.
  for (const auto& r : rows) total += r.size() + 1;
  body.reserve(total);
  for (const auto& r : rows) {
    body += r;
    body.push_back('\n');
  }
  std::string sql = "INSERT INTO " + std::string(table) + " FORMAT JSONEachRow";
  // Call only borrows sql and body, so both have to stay in scope until Do returns.
  Call call{.sql = sql, .stream = true, .body = body};
  call.params["input_format_import_nested_json"] = "1";
  for (const auto& [name, value] : settings) call.params[name] = value;
  DiscardSink sink;
  return Do(*this, *transport_, timeout_, ctx, call, sink, user_, password_).status;
}

// For data too large to hold at once: it is pulled from the reader while the request runs. An
// error from the reader aborts the request and becomes the cause that is returned.
base::Status Client::InsertFrom(const base::Context& ctx, std::string_view insert_sql,
                                const Reader& data, const Settings& settings) const {
  Call call{.sql = insert_sql, .stream = true, .reader = &data};
  for (const auto& [name, value] : settings) call.params[name] = value;
  DiscardSink sink;
  return Do(*this, *transport_, timeout_, ctx, call, sink, user_, password_).status;
}

base::Result<std::string> Client::Ping(const base::Context& ctx) const {
  auto r = ORV_TRY(Query(ctx, "SELECT version()"));
  if (r.rows.empty() || r.rows[0].empty()) return base::Fail("empty version response");
  return r.rows[0][0].String();
}

// Asks the server once for each name and remembers the answer. The lock is not held during the
// query, so two threads may both ask, and emplace keeps the first answer.
bool Client::KnowsSetting(const base::Context& ctx, std::string_view name) const {
  if (!known_ || !ValidSettingName(name)) return false;
  {
    std::lock_guard lock(known_->mu);
    if (auto it = known_->known.find(name); it != known_->known.end()) return it->second;
  }
  // name is [a-z0-9_] only, so it goes in the text as it is.
  auto r = Query(ctx, "SELECT name FROM system.settings WHERE name = '" + std::string(name) + "'");
  // A failed query is not remembered, so the next call asks again.
  if (!r) return false;
  const bool known = !r->rows.empty();
  std::lock_guard lock(known_->mu);
  known_->known.emplace(std::string(name), known);
  return known;
}

// Works on a copy of the memo, so the preset answer is seen by the new client and its later copies
// but not by this one.
Client Client::WithKnownSetting(std::string name, bool known) const {
  Client c = *this;
  auto k = std::make_shared<KnownSettings>();
  if (known_) {
    std::lock_guard lock(known_->mu);
    k->known = known_->known;
  }
  k->known[std::move(name)] = known;
  c.known_ = std::move(k);
  return c;
}

}  // namespace orvanel::ch
