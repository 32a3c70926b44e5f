#include "internal/egress/egress.h"

#include <absl/strings/match.h>
#include <curl/curl.h>

#include <atomic>
#include <cstring>

#include <algorithm>
#include <cctype>

namespace orvanel::egress {
namespace {

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Call {
  Response resp;
  const base::Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Call*>(user)->resp.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    call->resp.headers.clear();  // a new response (after a 100 or a redirect)
    std::string_view status = line.substr(std::min(line.find(' '), line.size()));
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n' || status.back() == ' '))
      status.remove_suffix(1);
    call->resp.status_text = std::string(status);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  call->resp.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  return call->ctx && call->ctx->Done() ? 1 : 0;
}

class CurlClient : public HttpClient {
 public:
  CurlClient(Manager* m, std::string purpose, std::chrono::milliseconds timeout)
      : manager_(m), purpose_(std::move(purpose)), timeout_(timeout) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override {
    GlobalInit();
    if (ctx.Done()) return base::Fail(ctx.Err());
    CURL* h = curl_easy_init();
    if (!h) return base::Fail("outbound call: cannot make a connection handle");
    Call call;
    call.ctx = &ctx;
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // The proxy route belongs to the outbound settings, not to the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    auto budget = timeout_;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      if (budget.count() == 0 || ms < budget) budget = std::max(ms, std::chrono::milliseconds(1));
    }
    if (budget.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
    std::string ca = manager_->CABundle();
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail(ctx.Err());
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return base::Failf("{} {}: {}", req.method, req.url, why);
    }
    call.resp.status = static_cast<int>(status);
    return std::move(call.resp);
  }

 private:
  Manager* manager_;
  std::string purpose_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, absl::string_view(name.data(), name.size()))) return v;
  }
  return "";
}

std::shared_ptr<HttpClient> Manager::Client(std::string purpose, std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(this, std::move(purpose), timeout);
}

void Manager::SetCABundle(std::string path) {
  std::lock_guard lock(mu_);
  ca_bundle_ = std::move(path);
}

std::string Manager::CABundle() const {
  std::lock_guard lock(mu_);
  return ca_bundle_;
}

Manager& Default() {
  static Manager* m = new Manager;
  return *m;
}

std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout) {
  return Default().Client(std::move(purpose), timeout);
}

}  // namespace orvanel::egress
