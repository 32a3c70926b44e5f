#include "internal/connector/auth.h"

#include "internal/base/text.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
constexpr size_t kMaxTokenAnswer = 1 << 20;

std::string hexOf(std::string_view bytes) { return base::HexEncode(bytes); }

// SHA-256 and SHA-512 fetched once: sha256()'s implicit fetch on every
// use costs more than hashing a request.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// An HMAC context for md with no key yet, made once; each use copies it, so
// neither the MAC nor the digest is looked up again.
const EVP_MAC_CTX* hmacPrototype(const EVP_MD* md) {
  auto make = [](const char* name) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(name), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    return ctx;
  };
  static EVP_MAC_CTX* s256 = make("SHA256");
  static EVP_MAC_CTX* s512 = make("SHA512");
  return md == sha512() ? s512 : s256;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmacPrototype(md));
  if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx, out, &n, sizeof out) != 1) {
    n = 0;
  }
  EVP_MAC_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), n);
}

void setHeader(egress::Request& req, std::string_view name, std::string value) {
  std::erase_if(req.headers, [&](const auto& h) { return egress::EqualFoldASCII(h.first, name); });
  req.headers.emplace_back(canonicalHeader(name), std::move(value));
}

std::string formEscape(std::string_view s) { return egress::QueryEscape(s); }

// The URL with its query replaced.
std::string withQuery(const egress::URL& u, std::string_view query) {
  egress::URL v = u;
  v.query = std::string(query);
  return v.String();
}

class noAuth : public authorizer {
 public:
  base::Status authorize(const base::Context&, egress::Request&, std::string_view) override { return base::kOk; }
};

class headerAuth : public authorizer {
 public:
  headerAuth(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  base::Status authorize(const base::Context&, egress::Request& req, std::string_view) override {
    setHeader(req, name_, value_);
    return base::kOk;
  }
  std::vector<std::string> headers() const override { return {canonicalHeader(name_)}; }

 private:
  std::string name_, value_;
};

class queryAuth : public authorizer {
 public:
  queryAuth(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string redact(std::string_view text) const override {
    std::string out = authorizer::redact(text);
    // As written into the query, and as it was rendered.
    for (const std::string& v : {formEscape(value_), awsEscape(value_), value_}) {
      if (v.empty()) continue;
      for (size_t i = 0; (i = out.find(v, i)) != std::string::npos; i += 5) out.replace(i, v.size(), "xxxxx");
    }
    return out;
  }
  base::Status authorize(const base::Context&, egress::Request& req, std::string_view) override {
    auto u = ORV_TRY(egress::ParseURL(req.url));
    queryValues q = parseQuery(u.query);
    std::erase_if(q, [&](const auto& p) { return p.first == name_; });
    q.emplace_back(name_, value_);
    std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> parts;
    for (const auto& [k, v] : q) parts.push_back(formEscape(k) + "=" + formEscape(v));
    req.url = withQuery(u, absl::StrJoin(parts, "&"));
    return base::kOk;
  }
  std::vector<std::string> params() const override { return {name_}; }

 private:
  std::string name_, value_;
};

class basicAuth : public authorizer {
 public:
  basicAuth(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
  base::Status authorize(const base::Context&, egress::Request& req, std::string_view) override {
    setHeader(req, "Authorization", "Basic " + base::Base64Encode(user_ + ":" + pass_));
    return base::kOk;
  }

 private:
  std::string user_, pass_;
};

struct token {
  std::string type, access;
  base::Time expiry = base::kZeroTime;  // zero: no end given
};

// A token kept and handed out again until a minute before it ends.
class tokenSource {
 public:
  using fetchFn = std::function<base::Result<token>(base::Time now)>;
  explicit tokenSource(fetchFn fetch) : fetch_(std::move(fetch)) {}
  base::Result<token> get() {
    std::lock_guard lock(mu_);
    base::Time now = absl::Now();
    if (have_ && (base::IsZeroTime(cur_.expiry) || now < cur_.expiry - absl::Seconds(60))) return cur_;
    cur_ = ORV_TRY(fetch_(now));
    have_ = true;
    return cur_;
  }

 private:
  fetchFn fetch_;
  std::mutex mu_;
  bool have_ = false;  // guarded by mu_
  token cur_;          // guarded by mu_
};

// POSTs the form to the token URL and reads the JSON answer.
base::Result<token> requestToken(egress::HttpClient& c, const std::string& url, const std::string& form,
                                 egress::Headers extra, base::Time now) {
  egress::Request req{.method = "POST", .url = url};
  req.headers = std::move(extra);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.body = form;
  req.max_body = kMaxTokenAnswer;
  auto resp = ORV_TRY(c.Do(base::Context::Background(), req));
  if (resp.cut) return base::Failf("the token answer is over {} bytes", kMaxTokenAnswer);
  if (resp.status < 200 || resp.status > 299) {
    return base::Failf("the token endpoint answered {}", resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text);
  }
  auto v = json::Parse(resp.body);
  if (!v || !v->is_object()) return base::Fail("the token answer is not JSON");
  const json::Value* at = v->Find("access_token");
  if (!at || !at->is_string() || at->AsString().empty()) return base::Fail("the token answer has no access_token");
  token t;
  t.access = at->AsString();
  if (const json::Value* ty = v->Find("token_type"); ty && ty->is_string()) t.type = ty->AsString();
  if (const json::Value* ex = v->Find("expires_in")) {
    if (auto n = ex->AsInt64(); n && *n > 0) t.expiry = now + absl::Seconds(*n);
  }
  return t;
}

class tokenAuth : public authorizer {
 public:
  explicit tokenAuth(std::shared_ptr<tokenSource> src) : src_(std::move(src)) {}
  base::Status authorize(const base::Context&, egress::Request& req, std::string_view) override {
    auto t = src_->get();
    if (!t) return base::Wrap(t.error(), "getting a token");
    std::string type = t->type;
    std::string lower = egress::AsciiLower(type);
    if (type.empty() || lower == "bearer") type = "Bearer";
    if (lower == "mac") type = "MAC";
    if (lower == "basic") type = "Basic";
    setHeader(req, "Authorization", type + " " + t->access);
    return base::kOk;
  }

 private:
  std::shared_ptr<tokenSource> src_;
};

std::string base64url(std::string_view s) { return base::Base64Encode(s, base::Base64::kRawURL); }

// An RS256 JWT over the claims with the service account's key.
base::Result<std::string> signJWT(const std::string& pem, const json::Value& header, const json::Value& claims) {
  std::string input = base64url(json::Encode(header)) + "." + base64url(json::Encode(claims));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return base::Fail("the service account's private key does not read");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return base::Fail("the service account's private key is not RSA");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::Fail("the service account's private key cannot sign");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::Fail("the service account's private key cannot sign");
  }
  sig.resize(n);
  return input + "." + base64url(sig);
}

class awsSigner : public authorizer {
 public:
  awsSigner(std::string region, std::string service, std::string access, std::string secret, std::string session,
            clock now)
      : region_(std::move(region)), service_(std::move(service)), access_(std::move(access)),
        secret_(std::move(secret)), session_(std::move(session)), now_(std::move(now)) {}

  base::Status authorize(const base::Context&, egress::Request& req, std::string_view body) override {
    base::Time t = now_();
    std::string amzdate = absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
    std::string date = amzdate.substr(0, 8);
    setHeader(req, "X-Amz-Date", amzdate);
    if (!session_.empty()) setHeader(req, "X-Amz-Security-Token", session_);
    auto u = ORV_TRY(egress::ParseURL(req.url));
    std::map<std::string, std::vector<std::string>> signedHeaders;
    signedHeaders["host"].push_back(u.HostPort());
    for (const auto& [k, v] : req.headers) {
      std::string lower = egress::AsciiLower(k);
      if (lower == "content-type" || lower.starts_with("x-amz-")) signedHeaders[lower].push_back(v);
    }
    std::string block, names;
    for (const auto& [k, vs] : signedHeaders) {
      std::string joined = absl::StrJoin(vs, ",");
      std::string clean;
      bool space = false;
      for (char c : joined) {
        if (base::IsASCIISpace(c)) {
          space = true;
          continue;
        }
        if (space && !clean.empty()) clean += ' ';
        space = false;
        clean += c;
      }
      block += k + ":" + clean + "\n";
      names += (names.empty() ? "" : ";") + k;
    }
    std::string canonical = absl::StrJoin({req.method, awsPath(u.path, service_), awsQuery(parseQuery(u.query)), block,
                                           names, hexOf(digest(sha256(), body))},
                                          "\n");
    std::string scope = date + "/" + region_ + "/" + service_ + "/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + amzdate + "\n" + scope + "\n" + hexOf(digest(sha256(), canonical));
    std::string k = signingKey(date);
    setHeader(req, "Authorization",
              "AWS4-HMAC-SHA256 Credential=" + access_ + "/" + scope + ", SignedHeaders=" + names +
                  ", Signature=" + hexOf(awsHMAC(k, toSign)));
    return base::kOk;
  }
  std::vector<std::string> headers() const override { return {"X-Amz-Date", "X-Amz-Security-Token"}; }

 private:
  // The key derived from the secret for one day, kept for that day: four
  // HMACs a request fewer.
  std::string signingKey(const std::string& date) {
    std::lock_guard lock(mu_);
    if (date != keyDate_) {
      std::string k = awsHMAC("AWS4" + secret_, date);
      k = awsHMAC(k, region_);
      k = awsHMAC(k, service_);
      key_ = awsHMAC(k, "aws4_request");
      keyDate_ = date;
    }
    return key_;
  }

  std::string region_, service_, access_, secret_, session_;
  clock now_;
  std::mutex mu_;
  std::string keyDate_, key_;  // under mu_
};

class duoSigner : public authorizer {
 public:
  duoSigner(std::string ikey, std::string skey, clock now)
      : ikey_(std::move(ikey)), skey_(std::move(skey)), now_(std::move(now)) {}

  base::Status authorize(const base::Context&, egress::Request& req, std::string_view body) override {
    std::string date = absl::FormatTime("%a, %d %b %Y %H:%M:%S +0000", now_(), absl::UTCTimeZone());
    setHeader(req, "Date", date);
    auto u = ORV_TRY(egress::ParseURL(req.url));
    std::string path = egress::PathUnescape(u.path).value_or(u.path);
    std::string text = duoCanonical(date, req.method, u.HostPort(), path, parseQuery(u.query), body, {});
    setHeader(req, "Authorization", "Basic " + base::Base64Encode(ikey_ + ":" + duoSign(skey_, text)));
    return base::kOk;
  }
  std::vector<std::string> headers() const override { return {"Date"}; }

 private:
  std::string ikey_, skey_;
  clock now_;
};

}  // namespace

std::string authorizer::redact(std::string_view text) const { return egress::Redact(text); }

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == '-') {
      upper = true;
      continue;
    }
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

queryValues parseQuery(std::string_view query) {
  queryValues out;
  for (auto part : egress::SplitBy(query, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq), v = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    auto dk = egress::QueryUnescape(k), dv = egress::QueryUnescape(v);
    if (!dk || !dv) continue;  // as Go's ParseQuery, a broken pair is dropped
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string awsHMAC(std::string_view key, std::string_view text) { return hmac(sha256(), key, text); }

std::string awsEscape(std::string_view s) { return base::EscapeUnreserved(s); }

std::string awsPath(std::string_view path, std::string_view service) {
  if (path.empty()) return "/";
  std::vector<std::string> segs;
  for (auto seg : egress::SplitBy(path, '/')) {
    std::string s = egress::PathUnescape(seg).value_or(std::string(seg));
    s = awsEscape(s);
    if (service != "s3") s = awsEscape(s);
    segs.push_back(std::move(s));
  }
  return absl::StrJoin(segs, "/");
}

std::string awsQuery(const queryValues& q) {
  std::vector<std::pair<std::string, std::string>> esc;
  for (const auto& [k, v] : q) esc.emplace_back(awsEscape(k), awsEscape(v));
  std::sort(esc.begin(), esc.end());
  std::vector<std::string> parts;
  for (const auto& [k, v] : esc) parts.push_back(k + "=" + v);
  return absl::StrJoin(parts, "&");
}

std::string duoCanonical(std::string_view date, std::string_view method, std::string_view host, std::string_view path,
                         const queryValues& q, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : extra) hs.emplace_back(egress::AsciiLower(k), v);
  std::sort(hs.begin(), hs.end());
  std::vector<std::string> flat;
  for (const auto& [k, v] : hs) {
    flat.push_back(k);
    flat.push_back(v);
  }
  std::string up(method);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return absl::StrJoin({std::string(date), up, egress::AsciiLower(host), std::string(path), awsQuery(q),
                        hexOf(digest(sha512(), body)), hexOf(digest(sha512(), absl::StrJoin(flat, std::string(1, '\0'))))},
                       "\n");
}

std::string duoSign(std::string_view secret, std::string_view text) { return hexOf(hmac(sha512(), secret, text)); }

std::unique_ptr<authorizer> newAWSSigner(std::string region, std::string service, std::string access,
                                         std::string secret, std::string session, clock now) {
  return std::make_unique<awsSigner>(std::move(region), std::move(service), std::move(access), std::move(secret),
                                     std::move(session), std::move(now));
}

std::unique_ptr<authorizer> newDuoSigner(std::string ikey, std::string skey, clock now) {
  return std::make_unique<duoSigner>(std::move(ikey), std::move(skey), std::move(now));
}

base::Result<std::unique_ptr<authorizer>> newAuthorizer(const vars& v, const Auth& a,
                                                        std::shared_ptr<egress::HttpClient> client) {
  const std::string& t = a.Type;
  clock sys = [] { return absl::Now(); };
  if (t == "none") return std::make_unique<noAuth>();
  if (t == "header") return std::make_unique<headerAuth>(a.Name, v.render(a.Value));
  if (t == "query") return std::make_unique<queryAuth>(a.Name, v.render(a.Value));
  if (t == "basic") return std::make_unique<basicAuth>(v.render(a.Username), v.render(a.Password));
  if (t == "oauth2_client") {
    std::string url = v.render(a.TokenURL);
    if (!url.starts_with("https://")) return base::Fail("the token URL is not https");
    std::string id = v.render(a.ClientID), secret = v.render(a.ClientSecret);
    std::string form = "grant_type=client_credentials";
    if (!a.Scopes.empty()) form += "&scope=" + formEscape(absl::StrJoin(a.Scopes, " "));
    egress::Headers basic = {{"Authorization", "Basic " + base::Base64Encode(formEscape(id) + ":" + formEscape(secret))}};
    auto src = std::make_shared<tokenSource>(
        [client, url, form, basic](base::Time now) { return requestToken(*client, url, form, basic, now); });
    return std::make_unique<tokenAuth>(std::move(src));
  }
  if (t == "google_service_account") {
    auto key = json::Parse(v.render(a.Key));
    if (!key || !key->is_object()) return base::Fail("the service account key is not the JSON key file");
    auto member = [&](std::string_view k) {
      const json::Value* m = key->Find(k);
      return m && m->is_string() ? m->AsString() : std::string();
    };
    std::string email = member("client_email"), pem = member("private_key"), kid = member("private_key_id");
    std::string uri = member("token_uri");
    if (email.empty() || pem.empty()) return base::Fail("the service account key has no client_email or private_key");
    if (uri.empty()) uri = std::string(kGoogleTokenURL);
    if (!uri.starts_with("https://")) return base::Fail("the key's token_uri is not https");
    std::string subject = v.render(a.Subject);
    std::string scope = absl::StrJoin(a.Scopes, " ");
    auto src = std::make_shared<tokenSource>([=](base::Time now) -> base::Result<token> {
      json::Value header = json::Value::NewObject();
      header.Set("alg", "RS256");
      header.Set("typ", "JWT");
      if (!kid.empty()) header.Set("kid", kid);
      json::Value claims = json::Value::NewObject();
      claims.Set("iss", email);
      claims.Set("scope", scope);
      claims.Set("aud", uri);
      claims.Set("exp", absl::ToUnixSeconds(now + absl::Hours(1)));
      claims.Set("iat", absl::ToUnixSeconds(now));
      if (!subject.empty()) claims.Set("sub", subject);
      std::string jwt = ORV_TRY(signJWT(pem, header, claims));
      return requestToken(*client, uri,
                          "grant_type=" + formEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + jwt,
                          {}, now);
    });
    return std::make_unique<tokenAuth>(std::move(src));
  }
  if (t == "aws_sigv4") {
    return newAWSSigner(v.render(a.Region), a.Service, v.render(a.AccessKey), v.render(a.SecretKey),
                        v.render(a.SessionToken), sys);
  }
  if (t == "duo") return newDuoSigner(v.render(a.IntegrationKey), v.render(a.SecretKey), sys);
  return base::Failf("auth type {}", base::Quote(t));
}

}  // namespace orvanel::connector
