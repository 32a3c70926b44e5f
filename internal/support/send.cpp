/*
 * Opens a support case over HTTP and, when the case names a bundle, carries that file to a second
 * address taken from the service's answer. Send sets the order: Validate, the opening POST, then
 * the hash, the upload and the confirming POST, each run only if the step before it succeeded. The
 * size Validate reads from disk is reused in the opening request, as the upload's length and in
 * the confirmation. A failure before a case id is known gives an empty receipt; a later one keeps
 * the receipt and wraps its cause in an UploadError.
 */
#include "internal/support/send.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/unicode.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/support/settings.h"

namespace orvanel::support {

namespace {

using namespace std::chrono_literals;

// Limits in bytes on answer bodies, handed over as max_body: 1 MiB for JSON, 64 KiB for the
// upload, whose answer is only quoted in an error.
constexpr size_t kAnswerMax = 1 << 20;
constexpr size_t kUploadAnswerMax = 64 << 10;

// An unlisted code gives an empty text, so the fallback message in serverErrorAfter then carries
// just the number.
std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Go's canonical header form: "x-amz-acl" as "X-Amz-Acl".
std::string Canonical(std::string_view name) {
  std::string out(name);
  // True at the start and after each dash. Other letters are lowered, so "CONTENT-length" becomes
  // "Content-Length".
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

// Headers that frame or route the request: the service's list may not set
// them, or a wrong length would cut the stream or send it elsewhere.
bool Framing(std::string_view canonical) {
  // The comparison is exact, so the name must have passed through Canonical first; "host" as it
  // stands would not match.
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Host" ||
         canonical == "Connection" || canonical == "Expect";
}

void SetHeader(egress::Headers& h, const std::string& name, const std::string& value) {
  for (auto it = h.begin(); it != h.end();) {
    // Drops each entry whose name matches in any letter case, so one value remains after the
    // append. erase returns the next element, hence no step forward after it.
    it = egress::EqualFoldASCII(it->first, name) ? h.erase(it) : it + 1;
  }
  h.emplace_back(name, value);
}

// Keeps the cause twice: as text in the message, and whole in the detail, where a caller can still
// inspect it.
base::Error Upload(const Receipt& r, base::Error err) {
  auto detail = std::make_shared<UploadError>();
  detail->receipt = r;
  detail->err = err;
  base::Error out(fmt::format("case {} is open, but the bundle did not reach it: {}", r.id, err.message()));
  out.Attach(std::move(detail));
  return out;
}

using Fd = base::UniqueFd;

}  // namespace

size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t w = 0;
    base::DecodeRune(s, &w);
    // A reported width of 0 still moves one byte on, otherwise the loop would not end.
    s.remove_prefix(w ? w : 1);
    ++n;
  }
  return n;
}

std::string Sender::endpoint() const {
  if (!Endpoint.empty()) return Endpoint;
  const char* env = std::getenv("ORVANEL_SUPPORT_SERVER");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return std::string(kSupportServer);
}

std::shared_ptr<egress::HttpClient> Sender::client() const {
  // The 300 s limit goes only to the client made here; one supplied in HTTPClient is used as it
  // is.
  return HTTPClient ? HTTPClient : egress::Client("support", std::chrono::milliseconds(300s));
}

base::Result<int64_t> Validate(const Case& c) {
  if (c.Kind != "bundle" && c.Kind != "bug" && c.Kind != "message") {
    return base::Failf("unknown kind {}: a case is a bundle, a bug or a message", base::Quote(c.Kind));
  }
  if (base::TrimASCIISpace(c.Subject).empty()) return base::Fail("a subject is needed");
  // The blank check trims but the limit does not: surrounding spaces count towards the 200.
  if (size_t n = codePoints(c.Subject); n > kSubjectMax) {
    return base::Failf("the subject is {} characters; the limit is {}", n, kSubjectMax);
  }
  if (base::TrimASCIISpace(c.Text).empty()) return base::Fail("a text is needed");
  if (size_t n = codePoints(c.Text); n > kTextMax) {
    return base::Failf("the text is {} characters; the limit is {}", n, kTextMax);
  }
  if (!c.Bundle.empty()) {
    struct stat st;
    if (::stat(c.Bundle.c_str(), &st) != 0) return base::Fail(fsutil::PathError("stat", c.Bundle, errno));
    // Exactly 64 MiB (67108864 bytes) still passes; one byte more fails.
    if (st.st_size > kBundleMax) {
      return base::Failf("the bundle is {:.1f} MiB; the service takes up to {} MiB: narrow --since or leave a part out",
                         static_cast<double>(st.st_size) / 1048576.0, kBundleMax >> 20);
    }
    // An empty file also gives 0, so callers tell "no bundle" by the path and not by this result.
    return static_cast<int64_t>(st.st_size);
  }
  // Reached only without a path. The other kinds may carry a bundle but do not need one.
  if (c.Kind == "bundle") return base::Fail("a bundle case needs a bundle");
  return 0;
}

namespace {

base::Error serverErrorAfter(int status, std::string_view body, base::Duration retry) {
  std::string message;
  // A non-empty "message" string wins over "error". A body that is not a JSON object, such as a
  // proxy's HTML page, falls through to the status: 503 gives "503 Service Unavailable".
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    const json::Value* m = doc->Find("message");
    const json::Value* e = doc->Find("error");
    if (m && m->is_string() && !m->AsString().empty()) {
      message = m->AsString();
    } else if (e && e->is_string() && !e->AsString().empty()) {
      message = e->AsString();
    }
  }
  if (message.empty()) message = fmt::format("{} {}", status, StatusText(status));
  auto detail = std::make_shared<ServerError>();
  detail->Status = status;
  detail->Message = message;
  detail->RetryAfter = retry;
  base::Error err(message);
  err.Attach(std::move(detail));
  return err;
}

}  // namespace

base::Error serverError(int status, std::string_view body) { return serverErrorAfter(status, body, base::Duration(0)); }

base::Duration retryAfter(std::string_view value, base::Time now) {
  std::string v(base::TrimASCIISpace(value));
  if (v.empty()) return base::Duration(0);
  bool digits = v.find_first_not_of("0123456789") == std::string::npos;
  // Nine digits at most keep the value in range: 999999999 s is about 1e18 ns and fits 64 bits,
  // while ten digits could overflow. Longer numbers count as no delay.
  if (digits) return v.size() > 9 ? base::Duration(0) : std::chrono::seconds(std::atoll(v.c_str()));
  absl::Time t;
  std::string err;
  // The three date forms HTTP allows: the current one, the older one with a two-digit year, and
  // asctime's. A value like "-5" is not all digits, matches none of them and ends as 0.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (absl::ParseTime(layout, v, absl::UTCTimeZone(), &t, &err)) {
      absl::Duration d = t - now;
      // A date 30 s ahead of now gives 30 s; one already past gives 0, never a negative wait.
      return d > absl::ZeroDuration() ? absl::ToChronoNanoseconds(d) : base::Duration(0);
    }
  }
  return base::Duration(0);
}

bool uploadAllowed(std::string_view endpoint, std::string_view upload) {
  auto e = egress::ParseURL(endpoint);
  auto u = egress::ParseURL(upload);
  if (!u || (u->scheme != "https" && u->scheme != "http")) return false;
  // An http upload passes only if the endpoint is http too, as with a local test service. An
  // endpoint that does not parse leaves https as the only choice.
  return u->scheme == "https" || (e && e->scheme == "http");
}

base::Result<std::string> fileSHA256(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The file is hashed in 64 KiB pieces, so memory use does not grow with the bundle.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return base::Fail(fsutil::PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::pair<int, base::Status> Sender::postJSON(const base::Context& ctx, const std::string& url,
                                              const json::Value& req, json::Value* answer) const {
  egress::Request r;
  r.method = "POST";
  r.url = url;
  r.body = json::Encode(req);
  r.headers = {{"Content-Type", "application/json"}, {"User-Agent", "orvanel/" + Version}};
  r.max_body = kAnswerMax;
  auto resp = client()->Do(ctx, r);
  // Status 0 means that no HTTP answer was received.
  if (!resp) return {0, base::Fail(std::move(resp).error())};
  int status = resp->status;
  if (status >= 400) {
    base::Duration retry = status == 429 ? retryAfter(resp->Header("Retry-After"), absl::Now()) : base::Duration(0);
    return {status, base::Fail(serverErrorAfter(status, resp->body, retry))};
  }
  // A null answer skips parsing; otherwise a body that is not JSON is an error even with a good
  // status, which is still returned.
  if (answer) {
    auto doc = json::Parse(resp->body);
    if (!doc) return {status, base::Failf("the service answered {} with a body that is not JSON", status)};
    *answer = std::move(*doc);
  }
  return {status, {}};
}

base::Status Sender::putFile(const base::Context& ctx, const std::string& method, const std::string& url,
                             const std::map<std::string, std::string>& headers, const std::string& path,
                             int64_t size) const {
  // Shared between this function and the reader below, so the descriptor lives as long as any copy
  // of the reader.
  auto f = std::make_shared<Fd>();
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  egress::Request r;
  r.method = method.empty() ? "PUT" : method;
  r.url = url;
  // The reader runs to the end of the file without looking at this number, so the caller must pass
  // the file's own size.
  r.body_size = size;
  r.body_reader = [f, path](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(f->fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(fsutil::PathError("read", path, errno));
    }
  };
  r.max_body = kUploadAnswerMax;
  // Order matters: this default comes first so that the service's headers may replace it, and
  // User-Agent is set after them so that they cannot.
  SetHeader(r.headers, "Content-Type", "application/gzip");
  for (const auto& [name, value] : headers) {
    std::string canonical = Canonical(name);
    if (Framing(canonical)) continue;
    SetHeader(r.headers, canonical, value);
  }
  SetHeader(r.headers, "User-Agent", "orvanel/" + Version);
  auto resp = client()->Do(ctx, r);
  // The upload URL is the service's grant to write: none of its parts goes
  // into an error, nor an answer that quotes it.
  if (!resp) return base::Fail(resp.error().WithMessage(egress::Redact(resp.error().message(), url)));
  // Stricter than postJSON, which fails from 400: a redirect answer here also means the file was
  // not accepted.
  if (resp->status >= 300) {
    return base::Failf("the upload answered {} {}", resp->status,
                       egress::Redact(base::TrimASCIISpace(resp->body), url));
  }
  return {};
}

std::pair<Receipt, base::Status> Sender::Send(const base::Context& ctx, const Case& c) const {
  auto size = Validate(c);
  if (!size) return {Receipt{}, base::Fail(std::move(size).error())};
  json::Value open = json::Value::NewObject();
  open.Set("kind", c.Kind);
  open.Set("subject", c.Subject);
  open.Set("text", c.Text);
  if (!Version.empty()) open.Set("version", Version);
  if (!c.Bundle.empty()) {
    // Parts describe a bundle, so without one they are not sent.
    if (!c.Parts.empty()) {
      json::Value parts = json::Value::NewArray();
      for (const auto& p : c.Parts) parts.Push(p);
      open.Set("parts", std::move(parts));
    }
    if (*size > 0) open.Set("bundle_bytes", *size);
  }
  // Resolved once and reused for the confirmation, so both requests go to the same service even if
  // the environment changes in between.
  std::string base = endpoint();
  json::Value answer;
  auto [status, st] = postJSON(ctx, base, open, &answer);
  if (!st) return {Receipt{}, st};
  Receipt r;
  // The conversion's result can be ignored because the check below rejects a receipt without an
  // id.
  if (answer.is_object()) (void)json::FromValue(answer, &r);
  if ((status != 200 && status != 201) || r.id.empty()) {
    return {Receipt{}, base::Failf("the service answered {} without a case id", status)};
  }
  if (c.Bundle.empty()) return {r, {}};

  // A lambda gives the many early exits a single place, after the call, where each failure is
  // wrapped with the receipt.
  auto upload = [&]() -> base::Status {
    const json::Value* up = answer.Find("upload");
    const json::Value* url = up && up->is_object() ? up->Find("url") : nullptr;
    if (!url || !url->is_string() || url->AsString().empty()) {
      return base::Fail("the service gave no upload address for the bundle");
    }
    if (!uploadAllowed(base, url->AsString())) {
      return base::Fail("the service gave an upload address that is not https");
    }
    // Left empty when the service names no method; putFile then uses PUT.
    std::string method;
    if (const json::Value* m = up->Find("method"); m && m->is_string()) method = m->AsString();
    std::map<std::string, std::string> headers;
    if (const json::Value* h = up->Find("headers"); h && h->is_object()) {
      for (const auto& [k, v] : h->members()) {
        if (v.is_string()) headers[k] = v.AsString();
      }
    }
    // Hashing comes before the upload, so an unreadable file fails before any of it is sent.
    std::string sum = ORV_TRY(fileSHA256(c.Bundle));
    ORV_CHECK(putFile(ctx, method, url->AsString(), headers, c.Bundle, *size));
    std::string done = base;
    while (!done.empty() && done.back() == '/') done.pop_back();
    done += "/" + egress::PathEscape(r.id) + "/complete";
    json::Value complete = json::Value::NewObject();
    complete.Set("bundle_bytes", *size);
    complete.Set("sha256", sum);
    if (!r.claim.empty()) complete.Set("claim", r.claim);
    json::Value ignored;
    auto [cstatus, cst] = postJSON(ctx, done, complete, &ignored);
    if (!cst) return cst;
    // Only 200 confirms the upload, whereas opening a case also accepts 201.
    if (cstatus != 200) return base::Failf("the service answered {} to the confirmation", cstatus);
    return {};
  };
  // The case exists by now, so the receipt is returned along with the error and the caller can
  // still show its id.
  if (auto st2 = upload(); !st2) return {r, base::Fail(Upload(r, std::move(st2).error()))};
  return {r, {}};
}

}  // namespace orvanel::support
