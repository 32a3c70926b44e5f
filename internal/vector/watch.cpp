/*
 * Tells whether a running vector is up and, when it is down, gives its latest errors. Watch::Read
 * probes the health endpoint, or the metrics address when no API address is set. On failure it
 * takes error lines from the tail of the log file or, without one, from the unit. The time of the
 * last success and the last error text are kept between calls under mu_.
 */
#include "internal/vector/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/time/clock.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "internal/json/json.h"
#include "internal/vector/metrics.h"

namespace orvanel::vector {

namespace {

constexpr off_t kTail = 256 << 10;

// curl takes a return value other than the size it passed as a write error, so the full size is
// reported.
size_t ignoreBody(char*, size_t s, size_t n, void*) { return s * n; }

// The last kTail bytes of a file, from the first whole line; "" when unreadable.
std::string readTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    out.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A cut file most likely starts inside a line, so everything through the first newline goes. A
    // file of 300000 bytes is read from offset 37856; with no newline in the tail, nothing is
    // left.
    if (from > 0) {
      size_t nl = out.find('\n');
      out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
  }
  ::close(fd);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

}  // namespace

bool HealthOK(const base::Context& ctx, std::string_view api_address) {
  if (api_address.empty() || ctx.Done()) return false;
  static std::once_flag init;
  // Global setup must happen once, before the first handle, even when several threads probe
  // together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* e = curl_easy_init();
  if (!e) return false;
  std::string url = "http://" + std::string(api_address) + "/health";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // a loopback address, never through a proxy
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for timeouts, which is unsuitable in a threaded program.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ignoreBody);
  long status = 0;
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  // status stays 0 when the request fails, so a refused connection, a timeout and a reply other
  // than 200 all read as unhealthy.
  return status == 200;
}

std::vector<std::string> LastErrorLines(std::string_view log, size_t keep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    size_t end = nl == std::string_view::npos ? log.size() : nl;
    std::string_view line = log.substr(start, end - start);
    start = end + 1;
    // Only a line with a level key is read; one spelled with escapes has a
    // backslash, so the skip may pass more lines but never lose one.
    if (line.find("\"level\"") == std::string_view::npos && line.find('\\') == std::string_view::npos) continue;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* level = v->Find("level");
    const json::Value* msg = v->Find("message");
    if (level && level->is_string() && level->AsString() == "INFO" && msg && msg->is_string() &&
        msg->AsString().starts_with("Vector has started")) {
      out.clear();  // what went wrong before the last start is over
      continue;
    }
    for (auto& e : ErrorLines(line)) {
      // A repeated error moves to the end instead of appearing twice: A, B, A becomes B, A. The
      // trim below then keeps the most recent distinct ones.
      out.erase(std::remove(out.begin(), out.end(), e), out.end());
      out.push_back(std::move(e));
    }
  }
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(keep));
  return out;
}

Watch::Watch(WatchOptions o) : o_(std::move(o)), lastUp_(base::kZeroTime) {}

Liveness Watch::Read(const base::Context& ctx) {
  // The probe runs before the lock is taken, so a slow one does not hold up other users of mu_.
  bool up = o_.APIAddress.empty() ? ReadReloads(ctx, o_.MetricsAddress).Known : HealthOK(ctx, o_.APIAddress);
  std::lock_guard lk(mu_);
  if (up) {
    lastUp_ = absl::Now();
    lastError_.clear();
    return {"ok", ""};
  }
  std::vector<std::string> lines;
  if (!o_.LogFile.empty()) {
    lines = LastErrorLines(readTail(o_.LogFile), 3);
  } else if (!o_.Unit.empty()) {
    // If vector has not been seen up yet, the search goes back one hour; otherwise it starts at
    // the last success.
    base::Time since = lastUp_ == base::kZeroTime ? absl::Now() - absl::Hours(1) : lastUp_;
    lines = unitErrors()(ctx, o_.Unit, since);
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  }
  // When no lines are found, the earlier error text stays and is returned again; a successful
  // probe clears it.
  if (!lines.empty()) lastError_ = joined(lines);
  return {"down", lastError_};
}

}  // namespace orvanel::vector
