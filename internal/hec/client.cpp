// The hand-over client: libcurl easy handles kept in a pool, each holding
// its keep-alive connection to Vector, never routed through a proxy.
#include <curl/curl.h>

#include <strings.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/hec/front.h"

namespace orvanel::hec {
namespace {

constexpr size_t kAnswerLimit = 1 << 20;

struct exchange {
  Answer a;
  const base::Context* ctx = nullptr;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<exchange*>(ud);
  size_t len = size * n;
  if (x->a.body.size() < kAnswerLimit) x->a.body.append(p, std::min(len, kAnswerLimit - x->a.body.size()));
  return len;  // the rest is read and dropped, so the connection stays usable
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<exchange*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    x->a.content_type.clear();
  } else if (line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
    x->a.content_type = std::string(base::TrimASCIISpace(line.substr(13)));
  }
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(ud);
  return x->ctx->Done() ? 1 : 0;
}

class pool final : public Client {
 public:
  pool(size_t size, std::chrono::milliseconds timeout) : size_(size), timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~pool() override {
    for (auto* e : idle_) curl_easy_cleanup(e);
  }

  base::Result<Answer> Send(const base::Context& ctx, const Outbound& req) override {
    CURL* e = take();
    if (!e) return base::Fail("hec front: no HTTP handle");
    exchange x;
    x.ctx = &ctx;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    if (req.has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // Only the headers given: none of curl's own defaults.
    curl_slist* hs = curl_slist_append(nullptr, "Accept:");
    hs = curl_slist_append(hs, "Expect:");
    bool has_type = false;
    for (const auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
      hs = curl_slist_append(hs, (k + ": " + v).c_str());
    }
    if (!has_type) hs = curl_slist_append(hs, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(hs);
    give(e, rc == CURLE_OK);
    if (rc != CURLE_OK && status == 0) {
      return base::Fail(fmt::format("Post {}: {}", req.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    x.a.status = static_cast<int>(status);
    if (rc != CURLE_OK) x.a.read_error = true;
    return std::move(x.a);
  }

 private:
  CURL* take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e, bool ok) {
    if (ok) {
      std::lock_guard lk(mu_);
      if (idle_.size() < size_) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  size_t size_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Client> NewClient(size_t size, std::chrono::milliseconds timeout) {
  return std::make_shared<pool>(size, timeout);
}

}  // namespace orvanel::hec
