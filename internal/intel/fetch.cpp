#include "internal/intel/fetch.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/egress/fetch.h"
#include "internal/intel/parse.h"

namespace orvanel::intel {

namespace {

constexpr std::string_view kUserAgent = "Orvanel threat intelligence feed fetch";

std::string Suffix(int status) {
  switch (status) {
    case 401:
    case 403: return ": the key or credentials were refused";
    case 410: return ": the source no longer serves this address";
    case 429: return ": the source limits how often it is fetched; refresh less often";
    default: return "";
  }
}

// A gzip stream inflated as it is read, so the size limit applies to the
// inflated bytes without holding more than the limit.
class Gunzip {
 public:
  explicit Gunzip(std::string_view in) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) {
    if (!ok_) return base::Fail("gzip: the inflater did not start");
    if (done_ || n == 0) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    while (zs_.avail_out > 0) {
      size_t before = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Concatenated members read on, as gzip readers do.
        if (zs_.avail_in > 0) {
          inflateReset(&zs_);
          continue;
        }
        done_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return base::Fail("unexpected EOF");
      if (rc != Z_OK) return base::Fail(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
      if (zs_.avail_out == before && zs_.avail_in == 0) return base::Fail("unexpected EOF");
    }
    return n - zs_.avail_out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool done_ = false;
};

std::string Lower(std::string_view s) { return egress::AsciiLower(s); }

}  // namespace

std::shared_ptr<egress::HttpClient> client(const fetchDeps& m, std::vector<std::string> bound) {
  if (m.HTTP) return m.HTTP;
  egress::Options o;
  o.Guard = egress::FetchGuard("threat intelligence feeds", m.Allow);
  egress::RedirectPolicy p;
  p.Bound = std::move(bound);
  p.Check = [](int hop, const egress::URL&, const egress::URL& to) -> base::Status {
    if (to.scheme != "http" && to.scheme != "https")
      return base::Fail(fmt::format("a redirect to {} is not followed", to.scheme));
    if (hop >= 5) return base::Fail("more than five redirects");
    return base::kOk;
  };
  return egress::NewClient(egress::TransportWith("intel", std::move(o)),
                           std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout), std::move(p));
}

std::string hostOf(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(at + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

std::string fetcher::redact(std::string_view text) const {
  if (secret.size() < 4) return egress::Redact(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "{key}";
    pos = at + secret.size();
  }
  out.append(text.substr(pos));
  // The key escaped (a client or a redirect may write it so), and any URL's
  // secrets by their class.
  return egress::Redact(out, secret);
}

base::Result<fetched> fetcher::get(const base::Context& outer, std::string_view url_in, std::string_view accept,
                                   size_t limit, arrivingBody* watch) const {
  base::Context ctx = outer.WithTimeout(kFetchTimeout);
  std::string url(url_in);
  if (auth.Kind == "key") url = absl::StrReplaceAll(url, {{"{key}", secret}});
  egress::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  if (auth.Kind == "basic") {
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(auth.User + ":" + secret));
  } else if (auth.Kind == "header" && !auth.Header.empty()) {
    req.headers.emplace_back(canonicalHeader(auth.Header), secret);
  }
  std::string path;
  if (auto u = egress::ParseURL(url)) path = Lower(u->path);
  // A body is held no further than the limit allows, so a source cannot make
  // the engine hold an endless one. A ".gz" file is inflated here: deflate
  // adds at most a few bytes per 64 KiB, so a coded body past this bound
  // inflates past the limit too.
  req.max_body = path.ends_with(".gz") ? limit + limit / 1024 + 4096 : limit + 1;
  if (!client) return base::Fail("no HTTP client");
  const bool watched = watch && !path.ends_with(".gz");
  // A watch sees the body only when it stands as it is read: any other end
  // tells it so, and it lets go before the bytes are changed or freed.
  struct ending {
    arrivingBody* w;
    void operator()(bool whole) {
      if (w) w->end(whole);
      w = nullptr;
    }
    ~ending() { (*this)(false); }
  } end{watch};
  bool over = false;
  egress::Response head;
  if (watched) {
    // The body as a plain call reads it (gzip asked for and inflated by the
    // client), held no further than the same cap.
    req.decoded = true;
    const size_t cap = req.max_body;
    const egress::Response* other = nullptr;  // an error's answer, read to the cap and dropped
    size_t other_bytes = 0;
    req.sink = [&, cap](const egress::Response& h, std::string_view piece) -> base::Status {
      if (h.status / 100 == 3) return base::kOk;  // a redirect's body, which the client follows
      if (h.status != 200) {
        if (other != &h) other = &h, other_bytes = 0;
        other_bytes += piece.size();
        if (other_bytes <= cap) return base::kOk;
        head.status = h.status, head.status_text = h.status_text, head.headers = h.headers;
        over = true;
        return base::Fail("cut");
      }
      if (head.status == 0) {
        head.status = h.status, head.status_text = h.status_text, head.headers = h.headers;
        // The announced length is a hint only, as for a plain call.
        size_t announced = std::strtoull(h.Header("Content-Length").c_str(), nullptr, 10);
        watch->reserve(std::min(announced, std::min(cap, size_t{256} << 20)));
      }
      if (watch->size() + piece.size() > cap) {
        watch->append(piece.substr(0, cap - watch->size()));
        over = true;
        return base::Fail("cut");
      }
      watch->append(piece);
      return base::kOk;
    };
  }
  auto resp = client->Do(ctx, req);
  if (!resp && over) {
    // Ended at the cap, as a plain call ends; the headers are the sink's.
    head.cut = true;
    resp = std::move(head);
  }
  if (!resp) return base::Fail(redact(resp.error().message()));
  if (resp->status != 200) {
    return base::Fail(redact(fmt::format("{} answered {}{}", hostOf(url), resp->status_text, Suffix(resp->status))));
  }
  if (resp->cut) return base::Fail(fmt::format("the body is larger than {} MiB", limit >> 20));
  bool gz = Lower(resp->Header("Content-Encoding")).find("gzip") != std::string::npos || path.ends_with(".gz");
  if (watched) {
    end(!gz && watch->size() <= limit);
    resp->body = watch->take();
  }
  fetched out;
  out.headers = std::move(resp->headers);
  if (gz) {
    std::string_view b = resp->body;
    if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x1f || static_cast<unsigned char>(b[1]) != 0x8b)
      return base::Fail(b.empty() ? "the body is not gzip: EOF" : "the body is not gzip: gzip: invalid header");
    Gunzip z(b);
    auto all = readAll([&](char* buf, size_t n) { return z.Read(buf, n); }, limit);
    if (!all) return base::Fail(redact(all.error().message()));
    out.body = std::move(*all);
  } else {
    if (resp->body.size() > limit) return base::Fail(fmt::format("the body is larger than {} MiB", limit >> 20));
    out.body = std::move(resp->body);
  }
  return out;
}

void arrivingBody::reserve(size_t n) {
  // Never the string's own small room, which a move would not carry along.
  n = std::max(n, size_t{64} << 10);
  if (at_ && n <= buf_.capacity()) return;
  std::unique_lock g(move_mu_);
  buf_.reserve(n);
  at_ = buf_.data();
}

void arrivingBody::append(std::string_view piece) {
  if (!at_ || buf_.size() + piece.size() > buf_.capacity()) reserve(std::max(buf_.capacity() * 2, buf_.size() + piece.size()));
  // Past what the reader may read: no lock.
  buf_.append(piece);
  {
    std::lock_guard l(mu_);
    in_ = buf_.size();
  }
  cv_.notify_all();
}

void arrivingBody::end(bool whole) {
  std::unique_lock l(mu_);
  ended_ = true;
  whole_ = whole;
  cv_.notify_all();
  cv_.wait(l, [&] { return !attached_; });
}

void arrivingBody::attach() {
  std::lock_guard l(mu_);
  attached_ = true;
}

void arrivingBody::release() {
  {
    std::lock_guard l(mu_);
    attached_ = false;
  }
  cv_.notify_all();
}

bool arrivingBody::read(size_t have, const std::function<void(std::string_view, bool, bool)>& fn) {
  size_t in = 0;
  bool ended = false, whole = false;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_ || in_ >= have + step_; });
    in = in_, ended = ended_, whole = whole_;
  }
  std::shared_lock g(move_mu_);
  fn(std::string_view(in ? at_ : "", in), ended, whole);
  return !ended;
}

void arrivingBody::hold(const std::function<void(std::string_view)>& fn) {
  size_t in = 0;
  {
    std::lock_guard l(mu_);
    in = in_;
  }
  std::shared_lock g(move_mu_);
  fn(std::string_view(in ? at_ : "", in));
}

base::Result<fetcher> fetcherFor(const fetchDeps& m, const Auth& auth) {
  fetcher f;
  f.auth = auth;
  f.auth.Secret.clear();
  if (!auth.Secret.empty()) {
    auto plain = m.Key.Open(kSecretLabel, auth.Secret);
    if (!plain) return base::Fail(fmt::format("the feed's secret cannot be read: {}", plain.error().message()));
    f.secret = std::move(*plain);
  }
  // Only the header that carries the secret is bound to the feed's origin
  // beyond the ones every client binds.
  std::vector<std::string> bound;
  if (f.auth.Kind == "header" && !f.auth.Header.empty()) bound.push_back(f.auth.Header);
  f.client = client(m, std::move(bound));
  return f;
}

}  // namespace orvanel::intel
