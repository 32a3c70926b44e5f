#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include <absl/strings/ascii.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/s3/s3.h"

namespace orvanel::s3 {
namespace {

bool Unreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 &&
        HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query as parsed back from a URL: names to their values in order.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    out[name].push_back(std::move(value));
  }
  return out;
}

std::string CollapseSpace(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string HostOf(const egress::Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (egress::EqualFoldASCII(k, "Host")) return v;
  }
  return "";
}

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += escape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string canonicalQuery(const std::map<std::string, std::vector<std::string>>& params) {
  std::vector<std::string> pairs;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) pairs.push_back(escape(name) + "=" + escape(v));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += pairs[i];
  }
  return out;
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::vector<std::string> signedHeaders(const egress::Request& req) {
  std::vector<std::string> names{"host"};
  for (const auto& [k, v] : req.headers) {
    std::string n = absl::AsciiStrToLower(k);
    if (n.starts_with("x-amz-") || n == "content-type" || n == "content-md5" || n == "range") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string canonicalRequest(const egress::Request& req, const std::vector<std::string>& signed_names,
                             std::string_view payload_hash) {
  auto u = egress::ParseURL(req.url);
  std::string path = u ? u->path : "";
  std::string query = u ? canonicalQuery(ParseQuery(u->query)) : "";
  std::string out = req.method + "\n" + (path.empty() ? "/" : path) + "\n" + query + "\n";
  for (const auto& name : signed_names) {
    std::string value;
    if (name == "host") {
      value = HostOf(req);
    } else {
      bool first = true;
      for (const auto& [k, v] : req.headers) {
        if (!egress::EqualFoldASCII(k, name)) continue;
        if (!first) value += ',';
        value += v;
        first = false;
      }
    }
    out += name + ":" + CollapseSpace(value) + "\n";
  }
  out += "\n";
  for (size_t i = 0; i < signed_names.size(); ++i) {
    if (i) out += ';';
    out += signed_names[i];
  }
  out += "\n";
  out += payload_hash;
  return out;
}

void signFor(egress::Request& req, std::string_view access_key, std::string_view secret_key, std::string_view region,
             std::string_view service, std::string_view payload_hash, absl::Time t) {
  std::string stamp = absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
  std::string date = stamp.substr(0, 8);
  std::erase_if(req.headers, [](const auto& kv) {
    return egress::EqualFoldASCII(kv.first, "x-amz-date") || egress::EqualFoldASCII(kv.first, "x-amz-content-sha256") ||
           egress::EqualFoldASCII(kv.first, "Authorization");
  });
  req.headers.emplace_back("x-amz-date", stamp);
  req.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (HostOf(req).empty()) {
    auto u = egress::ParseURL(req.url);
    std::erase_if(req.headers, [](const auto& kv) { return egress::EqualFoldASCII(kv.first, "Host"); });
    if (u) req.headers.emplace_back("Host", u->HostPort());
  }
  auto names = signedHeaders(req);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + hexSHA256(canonicalRequest(req, names, payload_hash));
  std::string key = hmacSHA256("AWS4" + std::string(secret_key), date);
  key = hmacSHA256(key, region);
  key = hmacSHA256(key, service);
  key = hmacSHA256(key, "aws4_request");
  std::string sig = base::HexEncode(hmacSHA256(key, to_sign));
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ';';
    joined += names[i];
  }
  req.headers.emplace_back("Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                        access_key, scope, joined, sig));
}

void Sign(egress::Request& req, std::string_view access_key, std::string_view secret_key, std::string_view region,
          std::string_view payload_hash, absl::Time t) {
  signFor(req, access_key, secret_key, region, "s3", payload_hash, t);
}

}  // namespace orvanel::s3
