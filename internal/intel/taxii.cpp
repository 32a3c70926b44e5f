/*
 * Turns a typed address into a list of API roots with their collections, and reads one collection
 * page by page into indicators. Discovery decodes small documents through taxiiGet, while paging
 * calls the fetcher itself and hands each body to one envelopeReader, which fills the Parsed
 * shared by all pages. While a page is being read, the next may already be on its way on a second
 * thread; the loop takes it only when its URL equals the one it would ask for. References sent by
 * the server go through resolveRef, and page stamps are compared by laterStamp and sameStamp.
 */
#include "internal/intel/taxii.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/egress/urls/urls.h"
#include "internal/intel/stix.h"

namespace orvanel::intel {

namespace {

// The default and the listed roots may be relative and may name the same root twice; Discover
// resolves them before comparing.
struct discoveryDoc {
  std::string Title, Contact, Default;
  std::vector<std::string> APIRoots;
};
ORV_JSON(discoveryDoc, F("title", &discoveryDoc::Title), F("contact", &discoveryDoc::Contact),
         F("default", &discoveryDoc::Default), F("api_roots", &discoveryDoc::APIRoots))

struct rootDoc {
  std::string Title;
};
ORV_JSON(rootDoc, F("title", &rootDoc::Title))

struct collectionsDoc {
  std::vector<Collection> Collections;
};
ORV_JSON(collectionsDoc, F("collections", &collectionsDoc::Collections))

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Encodes byte by byte. With form set a space becomes "+", as in a query value; without it the
// text stays a single path segment: "a/b" becomes "a%2Fb".
std::string Escape(std::string_view s, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more does not become a negative index into kHex.
  for (unsigned char c : s) {
    if (Unreserved(c)) out += static_cast<char>(c);
    else if (form && c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// RFC 3986 5.2.4.
std::string RemoveDots(std::string_view in) {
  std::vector<std::string_view> out;
  bool abs = in.starts_with("/");
  size_t pos = abs ? 1 : 0;
  bool trailing = false;
  // "<=" lets a final slash yield an empty last segment, which keeps the slash: "/taxii2/../api1/"
  // leaves "api1" and "", joined as "/api1/".
  while (pos <= in.size()) {
    size_t e = in.find('/', pos);
    if (e == std::string_view::npos) e = in.size();
    std::string_view seg = in.substr(pos, e - pos);
    trailing = false;
    if (seg == "..") {
      // A ".." above the top is dropped: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    pos = e + 1;
  }
  std::string r = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  // A path ending in a dot segment names a directory: "/a/b/.." gives "/a/".
  if (trailing && !r.ends_with("/")) r += '/';
  return r;
}

}  // namespace

bool laterStamp(std::string_view a, std::string_view b) {
  // As text "10:00:00.5Z" sorts before "10:00:00Z", since "." is less than "Z", so parsed times
  // decide first.
  auto ta = stixTime(a), tb = stixTime(b);
  if (ta && tb) return *ta > *tb;
  return a > b;
}

bool sameStamp(std::string_view a, std::string_view b) {
  auto ta = stixTime(a), tb = stixTime(b);
  if (ta && tb) return *ta == *tb;
  return a == b;
}

std::string resolveRef(std::string_view base_text, std::string_view ref) {
  auto base = egress::ParseURL(base_text);
  auto r = egress::ParseURL(ref);
  if (!base || !r || base->scheme.empty() || base->host.empty()) return std::string(ref);
  if (!r->scheme.empty()) return std::string(ref);
  std::string origin = base->scheme + "://" + base->HostPort();
  if (ref.starts_with("//")) return base->scheme + ":" + std::string(ref);
  std::string_view rest = ref;
  std::string suffix;
  // Set aside first, so that slashes and dots in a query or fragment are not treated as path.
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) {
    suffix = std::string(rest.substr(cut));
    rest = rest.substr(0, cut);
  }
  if (rest.empty()) {
    std::string path = base->path.empty() ? "/" : base->path;
    if (!suffix.empty() && suffix[0] == '#' && !base->query.empty()) path += "?" + base->query;
    return origin + path + suffix;
  }
  std::string path;
  if (rest.starts_with("/")) path = std::string(rest);
  else {
    // Everything after the base's last slash is replaced: "/a/b" with "c" gives "/a/c".
    std::string dir = base->path.empty() ? "/" : base->path.substr(0, base->path.rfind('/') + 1);
    path = dir + std::string(rest);
  }
  return origin + RemoveDots(path) + suffix;
}

base::Result<Discovery> Discover(const fetcher& f, const base::Context& ctx, std::string_view typed) {
  // With the slash, a relative root lands below the typed path: "api2" under "/taxii2" becomes
  // "/taxii2/api2/".
  std::string base = WithSlash(std::string(typed));
  Discovery d;
  discoveryDoc doc;
  auto got = taxiiGet(f, ctx, base, &doc);
  std::vector<std::string> roots;
  // A failed request lands here too; if the address is no API root either, its collections request
  // fails and the last check returns that error.
  if (!got || (doc.Default.empty() && doc.APIRoots.empty())) {
    d.Notes.push_back("no discovery document there; read as an API root");
    roots.push_back(base);
  } else {
    d.Title = doc.Title;
    d.Contact = doc.Contact;
    std::vector<std::string> candidates{doc.Default};
    candidates.insert(candidates.end(), doc.APIRoots.begin(), doc.APIRoots.end());
    for (const auto& c : candidates) {
      if (c.empty()) continue;
      std::string u = WithSlash(resolveRef(base, c));
      // Compared after resolving, so an absolute default and a listed "/api1/" count once.
      if (std::find(roots.begin(), roots.end(), u) == roots.end()) roots.push_back(u);
    }
  }
  for (const auto& u : roots) {
    APIRoot r;
    r.URL = u;
    rootDoc rd;
    // A root without a readable title is still listed; only the collections request sets Error.
    if (taxiiGet(f, ctx, u, &rd)) r.Title = rd.Title;
    collectionsDoc cd;
    if (auto c = taxiiGet(f, ctx, u + "collections/", &cd); !c) {
      r.Error = c.error().message();
    } else {
      r.Collections = std::move(cd.Collections);
    }
    d.Roots.push_back(std::move(r));
  }
  // A lone failing root fails the whole call; among several, each keeps its own error.
  if (d.Roots.size() == 1 && !d.Roots[0].Error.empty()) return base::Fail(d.Roots[0].Error);
  return d;
}

namespace {

// Caps the room reserved up front, not the indicators read.
constexpr size_t kTAXIIRoomMost = 2000000;

// The next page, fetched on another thread while this one is read. Ended
// (cancelled and waited for) when dropped unused.
class pageAhead {
 public:
  ~pageAhead() { drop(); }
  void start(const fetcher& f, const base::Context& ctx, std::string url) {
    // A running thread reads url_ and writes got_, so it must end before either is reused.
    drop();
    auto [c, cancel] = ctx.WithCancel();
    cancel_ = std::move(cancel);
    url_ = std::move(url);
    // The fetcher is held by reference and must outlive the thread.
    thread_ = std::jthread([this, &f, c = std::move(c)] { got_ = f.get(c, url_, kTAXIIMedia, kTAXIIPageLimit); });
  }
  // The page of url when it is the one fetched ahead.
  std::optional<base::Result<fetched>> take(std::string_view url) {
    if (!thread_.joinable() || url != url_) return std::nullopt;
    // The join also makes got_ visible here, so no lock is needed.
    thread_.join();
    auto got = std::move(got_);
    got_.reset();
    return got;
  }
  void drop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
    got_.reset();
  }

 private:
  std::string url_;
  base::Context::CancelFunc cancel_;
  std::optional<base::Result<fetched>> got_;
  std::jthread thread_;
};

}  // namespace

base::Result<objectsRead> taxiiObjects(const fetcher& f, const base::Context& ctx, std::string_view root,
                                       std::string_view collection, std::string_view added_after, int page_size,
                                       int max_pages) {
  objectsRead r;
  Parsed& p = r.parsed;
  p.Format = "stix";
  p.Columns = {"type", "name", "pattern"};
  const std::string objects = WithSlash(std::string(root)) + "collections/" + Escape(collection, false) + "/objects/";
  std::string start(added_after), next;
  // Keys go in a fixed order, so the same start and next give the same text, which the match in
  // take relies on.
  auto urlOf = [&](std::string_view start, std::string_view next) {
    std::string query;
    auto add = [&](std::string_view k, std::string_view v) {
      query += query.empty() ? "?" : "&";
      query += std::string(k) + "=" + Escape(v, true);
    };
    if (!start.empty()) add("added_after", start);
    if (page_size > 0) add("limit", std::to_string(page_size));
    if (!next.empty()) add("next", next);
    return objects + query;
  };
  envelopeReader reader;
  // A page that names the next by "next" has it fetched while its objects
  // are read; it is used only when it is the page asked for next.
  pageAhead ahead;
  for (int page = 0; page < max_pages; ++page) {
    const std::string url = urlOf(start, next);
    auto early = ahead.take(url);
    ahead.drop();
    auto got = early ? std::move(*early) : f.get(ctx, url, kTAXIIMedia, kTAXIIPageLimit);
    // An error on a later page discards the pages already read, cursor included.
    if (!got) return std::unexpected(got.error());
    r.bytes += static_cast<int64_t>(got->body.size());
    auto env = reader.read(got->body, &p, absl::Now(), [&](bool more, std::string_view named) {
      if (more && !named.empty() && page + 1 < max_pages) ahead.start(f, ctx, urlOf(start, named));
    });
    if (!env) return base::Fail(fmt::format("the collection did not answer a TAXII envelope: {}", env.error().message()));
    // Room, once, for as many pages as the first: the indicators are not
    // moved again and again as the list grows (room not filled is never
    // touched).
    if (page == 0 && env->more)
      p.Indicators.reserve(std::min(kTAXIIRoomMost, p.Indicators.size() * static_cast<size_t>(max_pages)));
    std::string last;
    for (const auto& [k, v] : got->headers)
      if (egress::EqualFoldASCII(k, "X-TAXII-Date-Added-Last")) {
        last = v;
        break;
      }
    // The cursor only moves forward, even if a later page carries an older stamp.
    if (!last.empty() && (p.Cursor.empty() || laterStamp(last, p.Cursor))) p.Cursor = last;
    if (!env->more) return r;
    // A token continues the same query, so start stays as it was.
    if (!env->next.empty()) {
      next = env->next;
      continue;
    }
    // Without a token the next page is asked for by time; an unchanged stamp would repeat the same
    // request.
    if (env->objects == 0 || last.empty() || sameStamp(last, start)) return r;
    start = last;
    next.clear();
  }
  p.Notes.push_back(fmt::format("stopped after {} pages; the next refresh reads on", max_pages));
  return r;
}

}  // namespace orvanel::intel
