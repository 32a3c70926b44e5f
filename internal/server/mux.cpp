/*
 * Matches requests to handlers by method and path pattern, and keeps a listing of the routes with
 * their guards. Registration parses a pattern into segments, rejects it if it conflicts with a
 * stored one, and then adds it to a tree of segments, one tree per method. Matching walks the
 * request path down such a tree, collecting wildcard values in order, which Match then pairs with
 * the names in the pattern. The walk can simply take the first hit because the conflict check has
 * already ruled out ambiguous pairs. routeMux sits on top and requires either a guard or a stated
 * reason for each route.
 */
#include "internal/server/mux.h"

#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::server {
namespace {

struct Segment {
  std::string s;  // literal text; "/" for {$}; the name for wildcards
  bool wild = false;
  bool multi = false;
};

// Holds at least one segment once parsed, which last() relies on: even "/" yields the unnamed
// multi segment.
struct Pattern {
  std::string str;
  std::string method;
  std::vector<Segment> segments;
  const Segment& last() const { return segments.back(); }
};

bool IsTokenChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Accepts "[METHOD ]/path". For example "GET /files/{rest...}" gives the method GET, the literal
// "files" and a multi wildcard named rest; without a method the pattern applies to every one.
base::Result<Pattern> ParsePattern(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Error(kErrPattern, fmt::format("parsing {}: {}", base::Quote(s), why)));
  };
  if (s.empty()) return fail("empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (p.method.empty()) return fail("missing method");
    for (char c : p.method) {
      if (!IsTokenChar(c)) return fail(fmt::format("bad method {}", base::Quote(p.method)));
    }
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  if (slash != 0) {
    if (rest.substr(0, slash).find('{') != std::string_view::npos) {
      return fail("host contains '{' (missing initial '/'?)");
    }
    return fail("host patterns are not supported");
  }
  std::vector<std::string> names;
  // At the top of each round rest starts with a slash, because the previous round cut it at one.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    if (rest.empty()) {
      p.segments.push_back({"", true, true});  // trailing slash: the whole subtree
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    if (seg.find('{') == std::string_view::npos) {
      auto lit = Unescape(seg, false);
      if (!lit) return fail("bad escape in literal segment");
      p.segments.push_back({*lit, false, false});
      continue;
    }
    // The segment contains an opening brace here, so passing this test means it has at least two
    // characters and the substr below can't underflow.
    if (seg.front() != '{' || seg.back() != '}') {
      return fail("bad wildcard segment (must be a whole segment)");
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // Stored as a literal "/", the same text FirstSegment returns for a final slash, so it
      // matches only a path that ends there.
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = false;
    if (name.ends_with("...")) {
      multi = true;
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at end");
    }
    if (!IsIdent(name)) return fail(fmt::format("bad wildcard name {}", base::Quote(name)));
    for (const auto& n : names) {
      if (n == name) return fail(fmt::format("duplicate wildcard name {}", base::Quote(name)));
    }
    names.emplace_back(name);
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

// How the set of requests matched by one pattern relates to that of another, read from the first
// one's side.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two independent parts. One disjoint part makes the whole disjoint, and
// opposite directions give an overlap: "/a/{x}" against "/{y}/b" is more specific, then more
// general, and both match "/a/b" though neither contains the other.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  // GET covers HEAD because Match falls back to the GET tree for a HEAD request.
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  // A single wildcard needs a real segment, so "/a/{x}" and "/a/{$}" share no path.
  if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& a, const Pattern& b) {
  // Without a multi wildcard at the end a pattern matches one exact number of segments.
  if (a.segments.size() != b.segments.size() && !a.last().multi && !b.last().multi) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < a.segments.size() && i < b.segments.size(); ++i) {
    rel = Combine(rel, CompareSegments(a.segments[i], b.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == a.segments.size() && i == b.segments.size()) return rel;
  // The shorter pattern's final multi also takes in the longer one's remaining segments: "/a/" is
  // more general than "/a/b/c".
  if (a.segments.size() < b.segments.size() && a.last().multi) return Combine(rel, Rel::kMoreGeneral);
  if (b.segments.size() < a.segments.size() && b.last().multi) return Combine(rel, Rel::kMoreSpecific);
  // The shorter pattern ends without a multi, so the longer one needs segments it can't have: "/a"
  // and "/a/" are disjoint.
  return Rel::kDisjoint;
}

// Overlap is allowed if one pattern is strictly more specific. "GET /a/{x}" conflicts with "/a/b":
// its method is narrower but its path wider, so neither would clearly win for GET /a/b.
bool ConflictsWith(const Pattern& a, const Pattern& b) {
  Rel m = CompareMethods(a, b);
  if (m == Rel::kDisjoint) return false;
  Rel r = Combine(m, ComparePaths(a, b));
  return r == Rel::kEquivalent || r == Rel::kOverlaps;
}

// One position in a pattern tree. The pattern and handler are set only where a registered pattern
// ends; nodes passed on the way to longer patterns have neither.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  const Pattern* pattern = nullptr;
  Handler handler;
};

// "/a/b" gives "a" and "/b"; "/" gives "/" and "".
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  auto seg = Unescape(path.substr(0, i), false);
  // The path is split before unescaping, so an escaped slash stays inside its segment. A segment
  // with a bad escape is compared as written.
  return {seg ? *seg : std::string(path.substr(0, i)), path.substr(i)};
}

// Tries the literal child, then the single wildcard, then the multi, so the most specific pattern
// wins. A branch that fails deeper down has its captured values cut off again before the next is
// tried; otherwise they would be paired with the wrong names.
const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (path.empty()) return n->handler ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  if (auto it = n->children.find(seg); it != n->children.end()) {
    size_t mark = matches.size();
    if (const Node* m = MatchPath(it->second.get(), rest, matches)) return m;
    matches.resize(mark);
  }
  if (n->wild && seg != "/") {
    size_t mark = matches.size();
    matches.push_back(seg);
    if (const Node* m = MatchPath(n->wild.get(), rest, matches)) return m;
    matches.resize(mark);
  }
  if (n->multi && n->multi->handler) {
    // A trailing-slash pattern has no name to bind, so it pushes no value; Match skips the same
    // segment. A named one takes all that is left: "/files/a/b" under "/files/{rest...}" gives
    // "a/b".
    if (!n->multi->pattern->last().s.empty()) {
      auto v = Unescape(path.substr(1), false);
      matches.push_back(v ? *v : std::string(path.substr(1)));
    }
    return n->multi.get();
  }
  return nullptr;
}

}  // namespace

struct PatternMux::Impl {
  // Held by pointer because the tree nodes keep raw pointers to the patterns, which must survive
  // growth of the vector.
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> methods;  // "" for every method

  const Node* MatchMethod(std::string_view method, std::string_view path, std::vector<std::string>& m) const {
    auto it = methods.find(method);
    if (it == methods.end()) return nullptr;
    return MatchPath(it->second.get(), path, m);
  }
};

PatternMux::PatternMux() : impl_(std::make_unique<Impl>()) {}
PatternMux::~PatternMux() = default;

base::Status PatternMux::Handle(std::string_view pattern, Handler h) {
  auto p = ParsePattern(pattern);
  if (!p) return std::unexpected(std::move(p).error());
  // All conflicts are checked before anything is stored, so a refused pattern leaves the mux
  // unchanged.
  for (const auto& q : impl_->patterns) {
    if (ConflictsWith(*p, *q)) {
      return base::Fail(base::Error(
          kErrPattern, fmt::format("pattern {} conflicts with pattern {}", base::Quote(p->str), base::Quote(q->str))));
    }
  }
  impl_->patterns.push_back(std::make_unique<Pattern>(std::move(*p)));
  const Pattern* pat = impl_->patterns.back().get();
  auto& root = impl_->methods[pat->method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const auto& seg : pat->segments) {
    std::unique_ptr<Node>* next;
    if (seg.multi) {
      next = &n->multi;
    } else if (seg.wild) {
      next = &n->wild;
    } else {
      next = &n->children[seg.s];
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  n->pattern = pat;
  n->handler = std::move(h);
  return {};
}

const Handler* PatternMux::Match(Request& r) const {
  std::string_view path = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  if (path.empty() || path.front() != '/') path = "/";
  std::vector<std::string> matches;
  const Node* n = impl_->MatchMethod(r.method, path, matches);
  // Values from the failed attempt are dropped before each fallback. The method's own tree comes
  // first, then GET for HEAD, then the patterns without a method.
  if (!n && r.method == "HEAD") {
    matches.clear();
    n = impl_->MatchMethod("GET", path, matches);
  }
  if (!n) {
    matches.clear();
    n = impl_->MatchMethod("", path, matches);
  }
  if (!n) return nullptr;
  r.pattern = n->pattern->str;
  r.path_values.clear();
  size_t k = 0;
  // Values were collected in segment order, so walking the pattern's wildcards in the same order
  // gives each its name.
  for (const auto& seg : n->pattern->segments) {
    if (!seg.wild) continue;
    if (seg.multi && seg.s.empty()) continue;
    if (k < matches.size()) r.path_values.push_back({seg.s, matches[k++]});
  }
  return &n->handler;
}

void PatternMux::Serve(ResponseWriter& w, Request& r) const {
  if (const Handler* h = Match(r)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

void NotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

// The listing receives handler while the mux receives serving, which lets a guarded route show its
// inner handler and still be served through the guard.
base::Status routeMux::Add(std::string_view pattern, std::shared_ptr<const guard> g, std::string reason,
                           Handler handler, Handler serving) {
  {
    std::lock_guard lock(mu_);
    routes_.push_back(route{std::string(pattern), std::move(g), std::move(reason), std::move(handler)});
  }
  if (auto st = mux_.Handle(pattern, std::move(serving)); !st) {
    std::lock_guard lock(mu_);
    routes_.pop_back();
    return st;
  }
  return {};
}

base::Status routeMux::HandleFunc(std::string_view pattern, guarded g) {
  auto rule = std::make_shared<const guard>(g.g);
  return Add(pattern, std::move(rule), "", g.inner, g.h);
}

base::Status routeMux::Public(std::string_view pattern, std::string_view reason, Handler h) {
  // A reason made of spaces alone is refused as well. The route is then listed with a null guard,
  // which tells it apart from guarded ones.
  if (base::TrimASCIISpace(reason).empty()) {
    return base::Fail(base::Error(kErrPattern, "public route " + std::string(pattern) + " without a reason"));
  }
  return Add(pattern, nullptr, std::string(reason), h, h);
}

// Returns a copy taken under the lock, so callers can go through it while routes are being added.
std::vector<route> routeMux::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

}  // namespace orvanel::server
