/*
 * Fetches a signed release manifest, or one release file, from a release server over HTTP. Both
 * calls check their arguments and the URL before anything is sent, then hand the HTTP client a
 * sink that takes the body piece by piece. A small answer is gathered whole under a size cap,
 * while a file passes through one 256 KiB buffer to the caller's writer. A sink stops a call by
 * returning an error, so the true reason is kept in a variable outside it and looked at before the
 * client's own result.
 */
#include "internal/release/client.h"

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/egress/egress.h"
#include "internal/egress/outcome.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::release {

namespace {

// Ends a streamed call on purpose; the caller knows why.
std::unexpected<base::Error> enough() { return base::Fail("enough of the answer was read"); }

// The sinks can be handed redirect answers too, and skip their bodies so that only the final
// answer's status and bytes count. A redirect status without a Location leads nowhere and is
// treated as a final answer.
bool followed(const egress::Response& head) {
  int s = head.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !head.Header("Location").empty();
}

// Stands in when an error answer carries no text of its own. A status not listed gives an empty
// string, which serverError turns into its number, so 418 reads "status 418".
std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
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

std::string hostOf(const std::string& url) {
  auto u = egress::ParseURL(url);
  return u ? u->HostPort() : url;
}

struct errorMembers {
  std::string message, error;
};
ORV_JSON(errorMembers, F("message", &errorMembers::message), F("error", &errorMembers::error))

base::Error serverError(const std::string& url, int status, std::string_view body) {
  errorMembers m;
  if (!json::Unmarshal(body.substr(0, kMaxErrorAnswer), &m)) m = {};
  std::string msg = !m.message.empty() ? m.message : !m.error.empty() ? m.error : std::string(reason(status));
  if (msg.empty()) msg = fmt::format("status {}", status);
  ServerError e;
  e.Host = hostOf(url);
  e.Status = status;
  e.Message = std::move(msg);
  return ErrorOf(std::move(e));
}

// A whole answer read to at most cap bytes (64 KiB for a status other than
// 200): the status, and the body so far.
struct answer {
  int status = 0;
  std::string body;
};

// Reaching the cap is not an error here: Do fails because the sink stopped it, but full tells that
// apart from a lost connection, and the bytes so far are given back.
base::Result<answer> collect(egress::HttpClient& http, const base::Context& ctx, egress::Request req,
                             size_t cap) {
  answer a;
  bool full = false;
  req.sink = [&](const egress::Response& head, std::string_view piece) -> base::Status {
    if (followed(head)) return base::kOk;
    size_t most = head.status == 200 ? cap : kMaxErrorAnswer;
    a.status = head.status;
    a.body.append(piece.substr(0, most - a.body.size()));
    if (a.body.size() >= most) {
      full = true;
      return enough();
    }
    return base::kOk;
  };
  auto resp = http.Do(ctx, req);
  if (!resp && !full) return base::Fail(std::move(resp).error());
  // An answer with an empty body may never reach the sink, so the status is taken from the
  // response as well.
  if (resp) a.status = resp->status;
  return a;
}

}  // namespace

std::string ServerError::message() const { return fmt::format("{} answered {}: {}", Host, Status, Message); }

std::string TruncatedError::message() const { return fmt::format("{}: {} of {} bytes arrived", Name, Got, Want); }

std::string Client::base() const {
  if (BaseURL.empty()) return Server();
  std::string b = BaseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::shared_ptr<egress::HttpClient> Client::http() const {
  if (HTTPClient) return HTTPClient;
  egress::Options o;
  o.ResponseHeaderTimeout = std::chrono::seconds(30);
  o.TLSHandshakeTimeout = std::chrono::seconds(15);
  // No time-out of its own: the caller's context bounds the call.
  return egress::NewClient(egress::TransportWith("release", std::move(o)), std::chrono::milliseconds(0));
}

base::Result<release::Manifest> Client::Manifest(const base::Context& ctx, std::string_view version) const {
  if (version != "latest" && !ValidVersion(version)) {
    return base::Failf("{} is not a release version", base::Quote(version));
  }
  // A release version holds only characters a path segment keeps as they are.
  std::string url = base() + "/" + std::string(version);
  if (auto u = egress::ParseURL(url); !u) return base::Fail(std::move(u).error());
  egress::Request req{.method = "GET", .url = url};
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "orvanel/" + AgentVersion}};
  auto http_client = http();
  auto a = collect(*http_client, ctx, std::move(req), kMaxManifestAnswer);
  if (!a) return base::Fail(std::move(a).error());
  if (a->status != 200) return base::Fail(serverError(url, a->status, a->body));
  // One value is read; what follows it is not.
  std::string_view body = a->body;
  release::Manifest m;
  // A manifest over 4 MiB arrives cut at the cap, so its value has no end and the parse fails
  // here.
  if (auto st = json::Unmarshal(body.substr(0, json::FirstValueEnd(body)), &m); !st) {
    return base::Wrap(std::move(st).error(), "the release server's manifest");
  }
  if (auto st = m.Verify(); !st) return base::Fail(std::move(st).error());
  // Another release's manifest is validly signed too, so the signature alone does not show that
  // this is the one asked for. With "latest" there is no number to compare.
  if (version != "latest" && m.Version != version) {
    return base::Failf("asked for {}, the server answered {}", version, m.Version);
  }
  return m;
}

Downloaded Client::Download(const base::Context& ctx, std::string_view version, std::string_view name,
                            const Writer& write, const Progress& progress) const {
  if (!ValidVersion(version)) return {0, base::Failf("{} is not a release version", base::Quote(version))};
  if (!ValidFileName(name)) return {0, base::Failf("{} is not a release file's name", base::Quote(name))};
  std::string url = base() + "/" + std::string(version) + "/" + std::string(name);
  if (auto u = egress::ParseURL(url); !u) return {0, base::Fail(std::move(u).error())};
  egress::Request req{.method = "POST", .url = url, .body = "{}"};
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "orvanel/" + AgentVersion}};

  int status = 0;
  std::string err_body;
  int64_t announced = -1;
  int64_t count = 0;
  std::optional<base::Error> ended;  // the reason this side ended the call
  std::string buf;
  buf.reserve(kDownloadPiece);
  // Hands the buffer to the writer and counts it only once the write succeeded. The limit is
  // checked after the write, so a file of 1 GiB plus one byte without a length is written to its
  // last byte before it is refused.
  auto flush = [&]() -> base::Status {
    if (buf.empty()) return base::kOk;
    if (auto st = write(buf); !st) return st;
    count += static_cast<int64_t>(buf.size());
    buf.clear();
    if (count > kMaxReleaseFile) return base::Failf("{} is larger than a release file is", name);
    if (progress) progress(count, announced);
    return base::kOk;
  };
  req.sink = [&](const egress::Response& head, std::string_view piece) -> base::Status {
    if (followed(head)) return base::kOk;
    if (status == 0) {
      status = head.status;
      if (status == 200) {
        // A missing, unreadable or zero length leaves announced at -1, and a clean end of the body
        // is then taken as the end of the file.
        if (auto n = base::ParseInt(head.Header("Content-Length")); n && *n > 0) announced = *n;
        if (announced > kMaxReleaseFile) {
          ended = base::Error(fmt::format("{} is {} bytes, more than a release file is", name, announced));
          return enough();
        }
      }
    }
    if (status != 200) {
      err_body.append(piece.substr(0, kMaxErrorAnswer - err_body.size()));
      if (err_body.size() < kMaxErrorAnswer) return base::kOk;
      ended = serverError(url, status, err_body);
      return enough();
    }
    while (!piece.empty()) {
      // The buffer is emptied as soon as it is full, so n is at least 1 and the loop moves on. A
      // 300 KiB body makes one 256 KiB write here and leaves 44 KiB for the flush after the call.
      size_t n = std::min(piece.size(), kDownloadPiece - buf.size());
      buf.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (buf.size() < kDownloadPiece) break;
      if (auto st = flush(); !st) {
        ended = std::move(st).error();
        return enough();
      }
    }
    return base::kOk;
  };
  auto resp = http()->Do(ctx, req);
  // Comes first, because after a deliberate stop the client's result does not tell why the call
  // ended.
  if (ended) return {count, base::Fail(std::move(*ended))};
  if (resp && status == 0) status = resp->status;
  if (resp && status != 200) return {0, base::Fail(serverError(url, status, err_body))};
  // The connection broke inside an error answer; the status is known by then and says more than
  // the transport failure.
  if (!resp && status != 0 && status != 200) return {0, base::Fail(serverError(url, status, err_body))};
  // What arrived before the end (or a failure) is written whole.
  if (auto st = flush(); !st) return {count, std::move(st)};
  auto t = std::make_shared<TruncatedError>();
  t->Name = std::string(name);
  t->Got = count;
  t->Want = announced;
  if (resp) {
    if (announced <= 0 || count == announced) return {count, base::kOk};
    return {count, base::Fail(ErrorOf(*t))};
  }
  base::Error read_err = std::move(resp).error();
  // Without a length, or with every announced byte in hand, nothing shows a shortfall and the read
  // error goes back as it is.
  if (announced <= 0 || count >= announced) return {count, base::Fail(std::move(read_err))};
  const auto* u = read_err.As<egress::URLError>();
  // Reads like "f: 60 of 100 bytes arrived (cause)". The text is built before t is moved into the
  // error, where As<TruncatedError> finds it.
  base::Error e = read_err.WithMessage(fmt::format("{} ({})", t->message(), u ? u->cause : read_err.message()));
  e.Attach(std::move(t));
  return {count, base::Fail(std::move(e))};
}

}  // namespace orvanel::release
