#include "internal/detections/fetch.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/detections/zip.h"
#include "internal/egress/fetch.h"
#include "internal/egress/outcome.h"

namespace orvanel::detections {
namespace {

constexpr std::string_view kBadURL = "the URL must start with https:// (or http://)";

std::shared_ptr<egress::HttpClient> client() {
  // One client for the process, so its connections are kept between fetches.
  static std::once_flag once;
  static std::shared_ptr<egress::HttpClient> c;
  std::call_once(once, [] {
    c = egress::FetchClient("rules", "rules", std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout));
  });
  return c;
}

// The reason of a failed request without the client's "GET <url>: ".
std::string reasonOf(const base::Error& err) {
  if (const auto* u = err.As<egress::URLError>()) return u->cause;
  return err.message();
}

std::string nameOf(const egress::URL& u) {
  std::string_view path = u.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "/" || last == ".") return u.host;
  return std::string(last);
}

bool webPage(const egress::Response& r) {
  if (base::ToLower(r.Header("Content-Type")).starts_with("text/html")) return true;
  std::string head = base::ToLower(std::string_view(r.body).substr(0, 64));
  return base::TrimSpace(head).starts_with("<!doctype html");
}

}  // namespace

std::string redactURL(std::string_view url) {
  auto u = egress::ParseURL(url);
  if (!u || u->host.empty()) return "the URL";
  return u->scheme + "://" + u->HostPort() + u->path;
}

std::string rawURL(std::string_view url, const FetchOptions& o) {
  std::string prefix = "https://" + o.PageHost + "/";
  if (o.PageHost.empty() || o.RawHost.empty() || !url.starts_with(prefix)) return std::string(url);
  std::string_view rest = url.substr(prefix.size());
  size_t owner = rest.find('/');
  if (owner == 0 || owner == std::string_view::npos) return std::string(url);
  size_t repo = rest.find('/', owner + 1);
  if (repo == std::string_view::npos || repo == owner + 1) return std::string(url);
  std::string_view after = rest.substr(repo);
  if (!after.starts_with("/blob/") || after.size() == 6) return std::string(url);
  return fmt::format("https://{}/{}/{}", o.RawHost, rest.substr(0, repo), after.substr(6));
}

base::Result<std::vector<previewFile>> fetchRules(const base::Context& outer, std::string_view given,
                                                  const FetchOptions& o) {
  auto parsed = egress::ParseURL(given);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return base::Fail(std::string(kBadURL));
  }
  std::string shown = redactURL(given);
  auto u = egress::ParseURL(rawURL(given, o));
  if (!u) return base::Fail(std::string(kBadURL));
  // User information becomes the request's Authorization, which the client
  // sends to this origin only, never on a hop to another one.
  egress::Request req;
  req.url = u->scheme + "://" + u->HostPort() + u->path + (u->query.empty() ? "" : "?" + u->query);
  req.max_body = kMaxFetchBytes + 1;
  req.headers = {{"User-Agent", "orvanel/" + o.Version}};
  if (u->has_user) {
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(u->user + ":" + u->password));
  }
  base::Context ctx = outer.WithTimeout(kFetchTimeout);
  auto resp = client()->Do(ctx, req);
  if (!resp) return base::Failf("fetching {}: {}", shown, reasonOf(resp.error()));
  if (resp->status != 200) return base::Failf("fetching {}: the server answered {}", shown, resp->status_text);
  if (resp->cut || resp->body.size() > kMaxFetchBytes) {
    return base::Failf("{} is larger than {} MiB", shown, kMaxFetchBytes >> 20);
  }
  auto final_url = egress::ParseURL(resp->url.empty() ? req.url : resp->url);
  std::string name = final_url ? nameOf(*final_url) : u->host;
  if (resp->body.starts_with(std::string_view("PK\x03\x04", 4))) return readRuleZip(resp->body, name);
  if (webPage(*resp)) {
    return base::Failf("{} is a web page, not a rule; give the link to the raw file (on GitHub, the Raw button)",
                       shown);
  }
  std::vector<previewFile> out;
  out.push_back(previewFile{.Name = std::move(name), .Text = std::move(resp->body)});
  return out;
}

}  // namespace orvanel::detections
