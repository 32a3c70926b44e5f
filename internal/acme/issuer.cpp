/*
 * Supplies TLS certificates by host name, from memory, then from the cache directory, then from
 * the CA over ACME. Get shares one background order among the callers waiting for the same name,
 * and a certificate close to expiry is still served while StartRenewal replaces it. ObtainWith
 * runs the protocol and publishes challenge answers, which Get (TLS-ALPN-01) and HandleHTTP
 * (HTTP-01) hand to the CA. proto_mu_ covers a whole protocol run, while mu_ guards the shared
 * maps and is held only briefly, so validation requests can be answered during a run. Where both
 * are needed, proto_mu_ is taken first.
 */
#include "internal/acme/issuer.h"

#include <algorithm>

#include <absl/strings/ascii.h>

#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"

namespace orvanel::acme {

using namespace std::chrono_literals;

namespace {

// Bounds a whole Obtain call, both challenge kinds together, not each attempt.
constexpr auto kObtainBudget = 5min;
// Lives in the cache directory next to the certificates, whose files end in ".pem", so no host
// name can collide with it.
constexpr std::string_view kAccountFile = "acme_account.key";

// Gives "a.example" for "a.example:80" and "::1" for "[::1]:80". A bare "::1" comes back whole,
// because more than one colon outside brackets is taken as an IPv6 address, not as a port
// separator.
std::string StripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  auto colon = host.rfind(':');
  // The first and the last colon being the same one means there is exactly one.
  if (colon != std::string_view::npos && host.find(':') == colon) return std::string(host.substr(0, colon));
  return std::string(host);
}

// The host with its port replaced by 443, or as it is without a port.
std::string HTTPSHost(std::string_view host) {
  // For example, "a.example:80" becomes "a.example:443", "[::1]:80" becomes "[::1]:443", and
  // "a.example" stays unchanged.
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    has_port = close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  } else {
    auto colon = host.rfind(':');
    has_port = colon != std::string_view::npos && host.find(':') == colon;
  }
  if (!has_port) return std::string(host);
  std::string h = StripPort(host);
  // StripPort took the brackets off, so a remaining colon marks an IPv6 address that needs them
  // back before a port.
  if (h.find(':') != std::string::npos) return "[" + h + "]:443";
  return h + ":443";
}

// A missing member, a member of another type and a v that is no object all give an empty string,
// so callers treat empty as absent.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m && m->is_string() ? m->AsString() : std::string();
}

// Makes an error text from an ACME problem document: detail "d" with type "t" gives "d (t)". A
// body that is not a JSON object, such as a proxy's HTML page, is cut to 200 bytes.
std::string Problem(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return body.size() > 200 ? body.substr(0, 200) : body;
  std::string type = Str(*v, "type");
  std::string detail = Str(*v, "detail");
  if (detail.empty()) return type;
  return type.empty() ? detail : detail + " (" + type + ")";
}

std::string PayloadJSON(const json::Value& v) { return json::Encode(v); }

}  // namespace

// One running order for a name, shared by its worker and all the callers waiting for it. Its
// fields are read and written under mu_, and result counts only once done is set. Waiters hold it
// by shared_ptr, so it outlives its removal from flights_.
struct Issuer::Flight {
  bool done = false;
  base::Result<CertPtr> result = base::Fail("acme: certificate not obtained yet");
};

Issuer::Issuer(IssuerOptions o) : o_(std::move(o)) {
  if (o_.directory_url.empty()) o_.directory_url = std::string(kDefaultDirectory);
  // Allowed lowers the name it is asked about, so the configured hosts must be lower case too or
  // they would never match.
  for (auto& h : o_.hosts) h = absl::AsciiStrToLower(h);
}

Issuer::~Issuer() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  workers.clear();  // joins
}

// Compares whole names without regard to case, with no wildcards; an empty host list refuses every
// name.
base::Status Issuer::Allowed(std::string_view host) const {
  std::string h = absl::AsciiStrToLower(std::string(host));
  if (std::find(o_.hosts.begin(), o_.hosts.end(), h) != o_.hosts.end()) return base::kOk;
  return base::Failf("acme: host {} is not configured", base::Quote(host));
}

base::Result<CertPtr> Issuer::Get(const base::Context& ctx, const Hello& hello) {
  std::string name = absl::AsciiStrToLower(hello.server_name);
  // This comes before any lookup, because the name becomes part of a cache file path and of an
  // order at the CA.
  ORV_CHECK(Allowed(name));
  // A validating CA offers this protocol alone, whereas an ordinary client that offers others
  // falls through to the normal certificate. This branch only serves what ObtainWith has published
  // and never starts an order.
  if (hello.alpn.size() == 1 && hello.alpn[0] == kALPNProtocol) {
    std::lock_guard lock(mu_);
    auto it = alpn_certs_.find(name);
    if (it == alpn_certs_.end()) return base::Failf("acme: no validation under way for {}", base::Quote(name));
    return it->second;
  }
  auto fresh = [&](const CertPtr& c) { return c && c->not_after > o_.now(); };
  // Dereferences c, so it may be called only after fresh has accepted it. With 20 days left and
  // renew_before at 30 days it is true.
  auto near_end = [&](const CertPtr& c) { return c->not_after - o_.now() < o_.renew_before; };
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    auto it = certs_.find(name);
    if (it == certs_.end() || !fresh(it->second)) {
      // Reading the file without mu_ keeps a slow disk from holding up handshakes for other names.
      lock.unlock();
      auto cached = FromCache(name);
      lock.lock();
      if (cached && fresh(*cached)) certs_[name] = *cached;
      // The map may have changed while mu_ was free, so the old iterator cannot be used.
      it = certs_.find(name);
    }
    if (it != certs_.end() && fresh(it->second)) {
      CertPtr c = it->second;
      // StartRenewal takes mu_ itself, so the lock has to be released first; c keeps the
      // certificate alive meanwhile.
      lock.unlock();
      if (near_end(c)) StartRenewal(name);
      return c;
    }
    // The first caller for a name starts a worker and later ones join its flight, so simultaneous
    // handshakes lead to one order. The worker has its own context, so it carries on when the
    // caller that started it gives up.
    auto f = flights_.find(name);
    if (f != flights_.end()) {
      flight = f->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[name] = flight;
      // This throws std::bad_weak_ptr unless a shared_ptr owns the issuer.
      auto self = shared_from_this();
      workers_.emplace_back([self, name, flight](std::stop_token st) {
        auto ctx = base::Context::FromStopToken(st).WithTimeout(kObtainBudget);
        auto r = self->Obtain(ctx, name);
        // The certificate is stored and the flight finished and removed under one lock, so another
        // Get finds either the flight or its outcome. After a failure nothing remains in the map,
        // and the next Get tries afresh.
        std::lock_guard lock(self->mu_);
        if (r) self->certs_[name] = *r;
        flight->result = std::move(r);
        flight->done = true;
        self->flights_.erase(name);
        self->cv_.notify_all();
      });
    }
    // The condition variable knows nothing of ctx, so the wait wakes every 50 ms to notice a
    // cancelled or expired caller. Such a caller gets its own error while the flight goes on for
    // the others.
    while (!flight->done) {
      if (ctx.Done()) return base::Fail(ctx.Err().Wrapped("acme: waiting for a certificate"));
      cv_.wait_for(lock, 50ms);
    }
    return flight->result;
  }
}

void Issuer::StartRenewal(const std::string& name) {
  std::lock_guard lock(mu_);
  // Get calls this for each request near expiry, and a failed insert means that a renewal for the
  // name is already running.
  if (!renewing_.insert(name).second) return;
  auto self = shared_from_this();
  workers_.emplace_back([self, name](std::stop_token st) {
    auto ctx = base::Context::FromStopToken(st).WithTimeout(kObtainBudget);
    auto r = self->Obtain(ctx, name);
    std::lock_guard lock(self->mu_);
    // On failure the old certificate stays in place, and erasing the name lets the next Get try
    // again.
    if (r) self->certs_[name] = *r;
    self->renewing_.erase(name);
  });
}

// Reads back the file that ObtainWith writes. Expiry is not checked here; Get does that. Any
// error, a missing file included, just makes Get go on to an order.
base::Result<CertPtr> Issuer::FromCache(const std::string& name) {
  auto text = fsutil::ReadFile(o_.cache_dir + "/" + name + ".pem");
  if (!text) return std::unexpected(text.error());
  auto keys = crypto::PEMBlocks(*text, "PRIVATE KEY");
  auto chain = crypto::PEMBlocks(*text, "CERTIFICATE");
  // Only PKCS #8 blocks were collected as keys, so a file holding an "EC PRIVATE KEY" block alone
  // counts as incomplete.
  if (keys.empty() || chain.empty()) return base::Fail("acme: cached certificate is incomplete");
  auto cert = std::make_shared<Certificate>();
  cert->key = keys[0];
  cert->chain = std::move(chain);
  if (!ParseLeaf(*cert)) return base::Fail("acme: cached certificate does not parse");
  return CertPtr(cert);
}

// Tries TLS-ALPN-01 first, and HTTP-01 only when http01_ is set. Each kind gets a new order, since
// a failed challenge makes its authorization, and with it the order, invalid. If none succeeds,
// the error of the last attempt is returned.
base::Result<CertPtr> Issuer::Obtain(const base::Context& ctx, const std::string& name) {
  std::vector<std::string> kinds = {"tls-alpn-01"};
  if (http01_) kinds.push_back("http-01");
  base::Error last("acme: no challenge to try");
  for (const auto& kind : kinds) {
    auto r = ObtainWith(ctx, name, kind);
    if (r) return r;
    last = r.error();
    if (ctx.Done()) break;
  }
  return base::Fail(last);
}

// Learns the CA's endpoint addresses, which Nonce, Account and ObtainWith depend on, so it has to
// run before them. Once new_order_url_ is set, later calls return at once.
base::Status Issuer::Directory(const base::Context& ctx) {
  if (!new_order_url_.empty()) return base::kOk;
  auto resp = ORV_TRY(o_.http->Do(ctx, {.method = "GET", .url = o_.directory_url}));
  if (resp.status != 200)
    return base::Failf("acme: directory {}: status {}", o_.directory_url, resp.status);
  auto dir = json::Parse(resp.body);
  if (!dir || !dir->is_object()) return base::Failf("acme: directory {} is not JSON", o_.directory_url);
  new_nonce_url_ = Str(*dir, "newNonce");
  new_account_url_ = Str(*dir, "newAccount");
  new_order_url_ = Str(*dir, "newOrder");
  if (new_nonce_url_.empty() || new_account_url_.empty() || new_order_url_.empty())
    return base::Failf("acme: directory {} lacks newNonce, newAccount or newOrder", o_.directory_url);
  return base::kOk;
}

// Finds or registers the account and keeps its address in kid_, which is set last, so a failed
// registration is tried again next time. A CA answers 201 for a new account and 200 when it
// already knows the key, so a key loaded from disk leads back to the same account.
base::Status Issuer::Account(const base::Context& ctx) {
  if (!kid_.empty()) return base::kOk;
  if (!account_key_) {
    std::string path = o_.cache_dir + "/" + std::string(kAccountFile);
    auto pem = fsutil::ReadFile(path);
    if (pem) {
      auto key = crypto::KeyFromPEM(*pem);
      // An unreadable key stops here instead of being replaced, since a new key would mean a
      // different account.
      if (!key) return base::Fail(key.error().Wrapped("acme: account key " + path));
      account_key_ = std::move(*key);
    } else {
      auto key = ORV_TRY(crypto::NewECKey());
      auto text = ORV_TRY(crypto::KeyToPEM(key.get()));
      // The key is saved before it is registered, so the CA never holds an account whose key was
      // not stored.
      ORV_CHECK(fsutil::WriteAtomic(path, text, 0600));
      account_key_ = std::move(key);
    }
    thumbprint_ = ORV_TRY(crypto::Thumbprint(account_key_.get()));
  }
  json::Value payload = json::Value::NewObject();
  payload.Set("termsOfServiceAgreed", true);
  if (!o_.email.empty()) {
    json::Value contact = json::Value::NewArray();
    contact.Push("mailto:" + o_.email);
    payload.Set("contact", std::move(contact));
  }
  std::string body = PayloadJSON(payload);
  // The CA identifies a new account by its public key, as no kid exists before this answer.
  auto ans = ORV_TRY(Post(ctx, new_account_url_, &body, /*use_jwk=*/true));
  if (ans.status != 200 && ans.status != 201)
    return base::Failf("acme: account: status {}: {}", ans.status, Problem(ans.body));
  if (ans.location.empty()) return base::Fail("acme: account: the CA gave no account address");
  kid_ = ans.location;
  return base::kOk;
}

// Each nonce can be spent only once, so it is removed from the stock when taken. Post refills the
// stock from the CA's answers, and the extra HEAD request is made only when it is empty. Callers
// hold proto_mu_, which guards nonces_.
base::Result<std::string> Issuer::Nonce(const base::Context& ctx) {
  if (!nonces_.empty()) {
    std::string n = std::move(nonces_.back());
    nonces_.pop_back();
    return n;
  }
  auto resp = ORV_TRY(o_.http->Do(ctx, {.method = "HEAD", .url = new_nonce_url_}));
  std::string n = resp.Header("Replay-Nonce");
  if (n.empty()) return base::Failf("acme: {} gave no nonce (status {})", new_nonce_url_, resp.status);
  return n;
}

// Sends one signed request. A null payload signs an empty string, which is ACME's way of fetching
// a resource (POST-as-GET) and differs from the "{}" that answers a challenge. Status 400 and
// above becomes an error here, so callers see only lower ones.
base::Result<Issuer::Answer> Issuer::Post(const base::Context& ctx, const std::string& url,
                                          const std::string* payload, bool use_jwk) {
  for (int attempt = 0;; ++attempt) {
    // Taken inside the loop because every attempt must sign a new nonce.
    std::string nonce = ORV_TRY(Nonce(ctx));
    json::Value prot = json::Value::NewObject();
    prot.Set("alg", "ES256");
    if (use_jwk) {
      auto jwk = ORV_TRY(crypto::JWK(account_key_.get()));
      // Parsed back so that the key is nested as an object, not as a string holding JSON.
      prot.Set("jwk", ORV_TRY(json::Parse(jwk)));
    } else {
      prot.Set("kid", kid_);
    }
    prot.Set("nonce", nonce);
    prot.Set("url", url);
    auto jws = ORV_TRY(crypto::SignJWS(account_key_.get(), json::Encode(prot), payload ? *payload : ""));
    auto resp = ORV_TRY(o_.http->Do(ctx, {.method = "POST",
                                          .url = url,
                                          .headers = {{"Content-Type", "application/jose+json"}},
                                          .body = jws}));
    // Done before the status is checked, because error answers carry a nonce too and the retry
    // below can use it.
    if (auto n = resp.Header("Replay-Nonce"); !n.empty()) nonces_.push_back(n);
    // Attempts 0 to 4 may repeat, so a request is sent at most six times before the badNonce error
    // is returned.
    if (resp.status == 400 && resp.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos &&
        attempt < 5) {
      continue;
    }
    if (resp.status >= 400) return base::Failf("acme: {}: status {}: {}", url, resp.status, Problem(resp.body));
    return Answer{resp.status, resp.Header("Location"), std::move(resp.body), resp.Header("Retry-After")};
  }
}

// Polls an order or authorization until it reaches done_status or a final failure; other states,
// such as pending or processing, mean another round. There is no limit of its own, so ctx must end
// the wait. The body is written only on success.
base::Status Issuer::Wait(const base::Context& ctx, const std::string& url, const char* done_status,
                          std::string* body) {
  while (true) {
    auto ans = ORV_TRY(Post(ctx, url, nullptr));
    auto v = json::Parse(ans.body);
    if (!v || !v->is_object()) return base::Failf("acme: {} is not JSON", url);
    std::string status = Str(*v, "status");
    if (status == done_status) {
      *body = std::move(ans.body);
      return base::kOk;
    }
    if (status == "invalid" || status == "revoked" || status == "deactivated" || status == "expired") {
      std::string why;
      // An authorization reports its failure inside its challenges and an order at the top level,
      // so the top-level error is used only when no challenge gave a reason.
      if (const auto* chs = v->Find("challenges"); chs && chs->is_array()) {
        for (const auto& ch : chs->items()) {
          if (const auto* e = ch.is_object() ? ch.Find("error") : nullptr; e && e->is_object())
            why = Str(*e, "detail");
        }
      }
      if (const auto* e = v->Find("error"); why.empty() && e && e->is_object()) why = Str(*e, "detail");
      return base::Failf("acme: {} is {}{}", url, status, why.empty() ? "" : ": " + why);
    }
    auto pause = 1s;
    if (!ans.retry_after.empty()) {
      // "30" gives a pause of 30 seconds. A Retry-After in date form makes atoi return 0, and
      // anything outside 1 to 60 keeps the pause of one second.
      int secs = std::atoi(ans.retry_after.c_str());
      if (secs > 0 && secs <= 60) pause = std::chrono::seconds(secs);
    }
    if (!ctx.SleepFor(pause)) return base::Fail(ctx.Err().Wrapped("acme: waiting for " + url));
  }
}

// Runs one order from start to end with a single challenge kind: place the order, prove control of
// the name, finalize with a CSR, download the chain and save it with its key.
base::Result<CertPtr> Issuer::ObtainWith(const base::Context& ctx, const std::string& name,
                                         const std::string& kind) {
  // Held until the return, so orders for different names run one after another. It guards the
  // endpoint addresses, the account and the nonces, which the methods called from here use without
  // locking.
  std::lock_guard proto(proto_mu_);
  ORV_CHECK(Directory(ctx));
  ORV_CHECK(Account(ctx));

  json::Value ident = json::Value::NewObject();
  ident.Set("type", "dns");
  ident.Set("value", name);
  json::Value idents = json::Value::NewArray();
  idents.Push(std::move(ident));
  json::Value order_req = json::Value::NewObject();
  order_req.Set("identifiers", std::move(idents));
  std::string payload = PayloadJSON(order_req);
  auto order = ORV_TRY(Post(ctx, new_order_url_, &payload));
  if (order.status != 201 && order.status != 200)
    return base::Failf("acme: order for {}: status {}", base::Quote(name), order.status);
  // The order's own address comes only in the Location header, and the final wait needs it.
  std::string order_url = order.location;
  auto order_v = ORV_TRY(json::Parse(order.body));
  std::string finalize = Str(order_v, "finalize");
  if (order_url.empty() || finalize.empty()) return base::Fail("acme: the CA's order lacks its addresses");

  if (const auto* authzs = order_v.Find("authorizations"); authzs && authzs->is_array()) {
    for (const auto& a : authzs->items()) {
      if (!a.is_string()) continue;
      auto authz = ORV_TRY(Post(ctx, a.AsString(), nullptr));
      auto av = ORV_TRY(json::Parse(authz.body));
      // The CA may still accept an earlier validation of this name, and then no challenge has to
      // be answered.
      if (Str(av, "status") == "valid") continue;
      std::string ch_url, token;
      if (const auto* chs = av.Find("challenges"); chs && chs->is_array()) {
        for (const auto& ch : chs->items()) {
          if (Str(ch, "type") == kind) {
            ch_url = Str(ch, "url");
            token = Str(ch, "token");
          }
        }
      }
      if (ch_url.empty() || token.empty())
        return base::Failf("acme: the CA offers no {} challenge for {}", kind, base::Quote(name));
      // Token "abc" and thumbprint "xyz" give "abc.xyz", which ties the answer to this account's
      // key.
      std::string key_auth = token + "." + thumbprint_;
      if (kind == "tls-alpn-01") {
        // The challenge certificate gets a throwaway key, separate from the account key and from
        // the key of the final certificate.
        auto key = ORV_TRY(crypto::NewECKey());
        auto der = ORV_TRY(crypto::ChallengeCert(key.get(), name, key_auth));
        auto cert = std::make_shared<Certificate>();
        cert->chain = {der};
        cert->key = ORV_TRY(crypto::KeyToPKCS8(key.get()));
        ParseLeaf(*cert);
        // Published before the CA is told to validate, as it may connect right after that request.
        std::lock_guard lock(mu_);
        alpn_certs_[name] = cert;
      } else {
        std::lock_guard lock(mu_);
        tokens_[token] = key_auth;
      }
      std::string empty = "{}";
      auto answered = Post(ctx, ch_url, &empty);
      std::string done;
      // A failed post is kept in st instead of returned at once, so that the cleanup below still
      // runs. The wait polls the authorization, not the challenge. mu_ is free meanwhile, because
      // Get and HandleHTTP need it to answer the CA.
      base::Status st = answered ? Wait(ctx, a.AsString(), "valid", &done) : base::Status(std::unexpected(answered.error()));
      {
        std::lock_guard lock(mu_);
        if (kind == "tls-alpn-01") alpn_certs_.erase(name);
        else tokens_.erase(token);
      }
      ORV_CHECK(st);
    }
  }

  // Each certificate, renewals included, gets a new key; ACME does not allow the account key in a
  // CSR.
  auto key = ORV_TRY(crypto::NewECKey());
  auto csr = ORV_TRY(crypto::MakeCSR(key.get(), {name}));
  json::Value fin = json::Value::NewObject();
  // ACME takes the CSR as unpadded base64url of the DER, without PEM armour.
  fin.Set("csr", base::Base64Encode(csr, base::Base64::kRawURL));
  std::string fin_payload = PayloadJSON(fin);
  ORV_CHECK(Post(ctx, finalize, &fin_payload));
  std::string valid_order;
  // Issuing may take the CA a while after finalize, and the order names the certificate address
  // only once it is valid.
  ORV_CHECK(Wait(ctx, order_url, "valid", &valid_order));
  auto vo = ORV_TRY(json::Parse(valid_order));
  std::string cert_url = Str(vo, "certificate");
  if (cert_url.empty()) return base::Fail("acme: the CA's order gives no certificate address");
  auto pem = ORV_TRY(Post(ctx, cert_url, nullptr));
  auto cert = std::make_shared<Certificate>();
  cert->chain = crypto::PEMBlocks(pem.body, "CERTIFICATE");
  cert->key = ORV_TRY(crypto::KeyToPKCS8(key.get()));
  if (cert->chain.empty() || !ParseLeaf(*cert))
    return base::Failf("acme: the certificate for {} does not parse", base::Quote(name));
  // This is the layout FromCache reads: one PKCS #8 key and the chain in the CA's order.
  std::string file = crypto::PEMEncode(cert->key, "PRIVATE KEY");
  for (const auto& der : cert->chain) file += crypto::PEMEncode(der, "CERTIFICATE");
  // Mode 0600 because the file holds the private key. A failed write fails the whole call, so a
  // certificate that is returned is also on disk.
  ORV_CHECK(fsutil::WriteAtomic(o_.cache_dir + "/" + name + ".pem", file, 0600));
  return CertPtr(cert);
}

// Answers HTTP-01 validation requests and sends other GET and HEAD requests to HTTPS. The
// challenge path is checked first, since the CA has to get the key authorization over plain HTTP.
HTTPAnswer Issuer::HandleHTTP(std::string_view method, std::string_view host, std::string_view target) {
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
  // Without a query, find returns npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  auto text = [](int status, std::string body) {
    return HTTPAnswer{status,
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                      std::move(body)};
  };
  if (path.starts_with(kPrefix)) {
    if (auto st = Allowed(StripPort(host)); !st) return text(403, st.error().message() + "\n");
    std::string token(path.substr(kPrefix.size()));
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    // Tokens exist only while ObtainWith waits for validation, so an early or late request ends
    // here.
    if (it == tokens_.end()) return text(404, "acme: no such challenge token\n");
    return HTTPAnswer{200, {{"Content-Type", "text/plain"}}, it->second};
  }
  if (method != "GET" && method != "HEAD") return text(400, "Use HTTPS\n");
  std::string location = "https://" + HTTPSHost(host) + std::string(target);
  // The address comes from the request, so it is escaped before it goes into the HTML. A HEAD
  // answer carries no body.
  return HTTPAnswer{302, {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}},
                    method == "GET" ? "<a href=\"" + base::EscapeHTML(location) + "\">Found</a>.\n\n" : ""};
}

}  // namespace orvanel::acme
