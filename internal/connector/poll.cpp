/*
 * Fetches an API's records window by window and hands them on as events, keeping its place in a
 * checkpoint. New parses the spec's templates once; Poll then opens or resumes a time window and,
 * page by page, builds a request, sends it with rate limiting and retries, turns the records into
 * events, emits them and saves the checkpoint. The next page comes from the answer itself, as a
 * URL or a cursor. Emitting comes before saving, so an interruption between the two repeats a page
 * and does not lose it.
 */
#include "internal/connector/poll.h"

#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/connector/host.h"
#include "internal/egress/egress.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyShown = 300;
constexpr std::chrono::seconds kMaxBackoff{120};

std::string cutBody(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.size() <= kBodyShown) return std::string(t);
  return std::string(t.substr(0, kBodyShown)) + "...";
}

// Sorting the keys makes the text of a record independent of the order in which the server wrote
// its members. Both raw events and request bodies take this form.
std::string compact(json::Value v) {
  json::SortKeys(&v);
  return json::Encode(v, {.escape_html = true});
}

// The first JSON value of text, numbers kept as written.
base::Result<json::Value> firstValue(std::string_view text) {
  size_t skip = 0;
  while (skip < text.size() && (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\n' || text[skip] == '\r')) {
    skip++;
  }
  std::string_view rest = text.substr(skip);
  // Whatever follows the first value in the body is ignored.
  return json::Parse(rest.substr(0, json::FirstValueEnd(rest)));
}

// A number in plain decimal, the fewest digits that read back.
std::string plainNumber(const json::Value& v) {
  auto d = v.AsDouble();
  // A number that does not fit a finite double keeps its written text; otherwise 1e3 comes out as
  // "1000".
  if (!d || !std::isfinite(*d)) return v.number_text();
  return base::FormatFloat(*d, 'f', -1);
}

// Exact seconds and nanoseconds of a plain decimal, when it is one.
std::optional<base::Time> unixSeconds(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = neg ? s.substr(1) : s;
  size_t dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  auto alldigits = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Exponents, signs other than a leading minus and longer whole parts give nullopt here, and
  // parseTime then falls back to decimal().
  if (whole.empty() || whole.size() > 12 || !alldigits(whole) || !alldigits(frac)) return std::nullopt;
  int64_t sec = std::stoll(std::string(whole));
  int64_t ns = 0;
  // The fraction is padded or cut to nine digits: "1.5" gives 1 s and 500000000 ns, with no
  // rounding through a double.
  for (size_t i = 0; i < 9; i++) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  absl::Duration d = absl::Seconds(sec) + absl::Nanoseconds(ns);
  return absl::UnixEpoch() + (neg ? -d : d);
}

std::optional<double> decimal(std::string_view s) {
  std::string text(s);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "12abc" is refused.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  // strtod takes hex and "inf"; a decimal number does not.
  if (text.find_first_of("xXnN") != std::string::npos) return std::nullopt;
  return d;
}

// The query of a request: names in order, each with its values.
using form = std::map<std::string, std::vector<std::string>>;

std::string encodeForm(const form& f) {
  std::string out;
  for (const auto& [k, vs] : f) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += egress::QueryEscape(k) + "=" + egress::QueryEscape(v);
    }
  }
  return out;
}

const RE2& linkNext() {
  // [^,]* cannot cross a comma, so the rel must belong to the same link: in <a>; rel="prev", <b>;
  // rel="next" the match is b.
  static const RE2 re(R"re(<([^>]+)>\s*;[^,]*rel="?next"?)re");
  return re;
}

}  // namespace

// A 401 or 403 is built on ErrRefused, other statuses on a plain message. In both cases the
// APIError is attached, and Poll reads the status back from it to decide whether a page token
// should be dropped.
base::Error apiError(int status, std::string_view body) {
  auto detail = std::make_shared<APIError>();
  detail->Status = status;
  detail->Body = cutBody(body);
  base::Error e;
  if (status == 401 || status == 403) {
    e = base::Error(ErrRefused, fmt::format("{} ({}): {}", ErrRefused.message, status, detail->Body));
  } else {
    e = base::Error(fmt::format("the API answered {}: {}", status, detail->Body));
  }
  e.Attach(detail);
  return e;
}

// Walks object members only: "a.b" finds b inside a, while an array or scalar on the way gives
// null. The result points into v and is valid only as long as v lives and is unchanged.
const json::Value* lookup(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  for (auto part : egress::SplitBy(path, '.')) {
    if (!cur->is_object()) return nullptr;
    cur = cur->Find(part);
    if (!cur) return nullptr;
  }
  return cur;
}

std::optional<std::string> lookupString(const json::Value& v, std::string_view path) {
  const json::Value* f = lookup(v, path);
  if (!f) return std::nullopt;
  switch (f->type()) {
    case json::Type::kString:
      return f->AsString();
    case json::Type::kNumber:
      // The written digits are kept, so a long numeric id such as 12345678901234567890 is not
      // rounded.
      return f->number_text();
    case json::Type::kBool:
      return std::string(f->AsBool() ? "true" : "false");
    // Null, objects and arrays count as having no text.
    default:
      return std::nullopt;
  }
}

std::optional<base::Time> parseTime(const json::Value& v, std::string_view format) {
  std::string text;
  if (v.is_string()) {
    text = v.AsString();
  } else if (v.is_number()) {
    text = v.number_text();
  } else {
    return std::nullopt;
  }
  if (format == "unix") {
    if (auto exact = unixSeconds(text)) return *exact;
    auto d = decimal(text);
    if (!d) return std::nullopt;
    // Rounding down keeps the fraction positive before the epoch too: -15e-1 is -2 s plus
    // 500000000 ns.
    double whole = std::floor(*d);
    return absl::FromUnixSeconds(static_cast<int64_t>(whole)) +
           absl::Nanoseconds(static_cast<int64_t>(std::llround((*d - whole) * 1e9)));
  }
  if (format == "unix_ms") {
    auto d = decimal(text);
    if (!d) return std::nullopt;
    return absl::FromUnixMillis(static_cast<int64_t>(std::trunc(*d)));
  }
  // A time without an offset, such as "2024-05-01T10:00:00", fails here and is read as UTC below.
  if (auto t = base::ParseRFC3339(text)) return *t;
  absl::Time t;
  std::string err;
  if (absl::ParseTime("%Y-%m-%dT%H:%M:%E*S", text, absl::UTCTimeZone(), &t, &err)) return t;
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value, base::Time now) {
  std::string v(base::TrimSpace(value));
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 12) return std::nullopt;
    int64_t n = std::stoll(v);
    // Zero gives nullopt, which leaves the caller with its own backoff.
    if (n > 0) return std::chrono::seconds(n);
    return std::nullopt;
  }
  // asctime pads a one-digit day with a blank.
  std::string single;
  for (char c : v) {
    if (c == ' ' && !single.empty() && single.back() == ' ') continue;
    single += c;
  }
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    absl::Time t;
    std::string err;
    if (absl::ParseTime(layout, single, absl::UTCTimeZone(), &t, &err)) {
      // A date already past gives a negative wait; send takes the larger of this and its own
      // delay.
      return absl::ToChronoNanoseconds(t - now);
    }
  }
  return std::nullopt;
}

// A path that is absent or null means no records, but any other non-array value is an error. With
// an empty path the body itself must be the array.
base::Result<std::vector<std::string>> records(std::string_view body, std::string_view path) {
  auto v = firstValue(body);
  if (!v) return base::Wrap(v.error(), "the answer is not JSON");
  const json::Value* at = &*v;
  if (!path.empty()) {
    at = lookup(*v, path);
    if (!at) return std::vector<std::string>{};
  }
  if (at->is_null()) return std::vector<std::string>{};
  if (!at->is_array()) return base::Failf("records: {} is not an array", base::Quote(path));
  std::vector<std::string> out;
  out.reserve(at->items().size());
  for (const auto& e : at->items()) out.push_back(compact(e));
  return out;
}

base::Result<std::unique_ptr<Connector>> New(Spec spec, std::map<std::string, std::string> settings, Options o) {
  std::unique_ptr<Connector> c(new Connector());
  // send, event and Poll read the time through Now, and send backs off through Sleep; wait uses
  // base::Clock and the context directly.
  c->Now = [] { return absl::Now(); };
  c->Sleep = [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  c->v_.settings = std::move(settings);
  c->loopback_ = o.AllowLoopback;
  if (!o.Transport) {
    o.Transport = egress::TransportWith("connectors", {.MaxIdleConnsPerHost = 2});
  }
  // The guard is built from the spec's hosts and shared by the token client and the API client. It
  // must be made before the spec is moved into the connector.
  auto guard = newGuard(spec.Hosts, o);
  // Token requests go out before the auth's headers are known; they carry
  // none of them.
  auto a = newAuthorizer(c->v_, spec.Auth, newHTTPClient(guard, {}));
  if (!a) return base::Fail(std::move(a).error());
  // The second client is given the header and parameter names that only the finished authorizer
  // can supply.
  c->hc_ = newHTTPClient(guard, (*a)->headers(), (*a)->params());
  c->auth_ = std::move(*a);
  c->spec_ = std::move(spec);
  // Taken from c->spec_, since the parameter has been moved from by now.
  const Request& rq = c->spec_.Request;
  c->t_.url = parsedURL(rq.URL);
  for (const auto& [name, text] : rq.Query) c->t_.query.emplace_back(name, parsedText(text));
  for (const auto& [name, text] : rq.Headers) c->t_.headers.emplace_back(name, parsedText(text));
  c->t_.body = parsedBody(rq.Body);
  c->t_.sourcetype = parsedText(c->spec_.Event.Sourcetype);
  c->t_.source = parsedText(c->spec_.Event.Source);
  c->t_.host = parsedText(c->spec_.Event.Host);
  return c;
}

std::string Connector::redact(std::string_view text) const { return auth_->redact(text); }

// Spaces requests evenly: 600 a minute, the highest rate allowed, gives a gap of 100 ms. Each
// caller reserves a slot under the lock and sleeps after releasing it, so of two callers arriving
// together one goes at once and the other 100 ms later.
base::Status Connector::wait(const base::Context& ctx) {
  int64_t rpm = std::clamp<int64_t>(spec_.RequestsPerMinute, 1, 600);
  auto gap = std::chrono::nanoseconds(std::chrono::nanoseconds(60s).count() / rpm);
  base::Clock::time_point slot;
  auto now = base::Clock::now();
  {
    std::lock_guard lock(mu_);
    // An idle spell earns no burst: a slot in the past is moved up to now.
    slot = std::max(next_, now);
    next_ = slot + gap;
  }
  if (slot > now && !ctx.SleepFor(slot - now)) return base::Fail(ctx.Err());
  return base::kOk;
}

void Connector::headers(const vars& v, egress::Request* req) const {
  auto set = [&](const std::string& name, std::string value) {
    // Replacing by name without regard to case lets a header of the spec override the defaults set
    // below. A template that yields no value leaves the default in place.
    std::erase_if(req->headers, [&](const auto& h) { return egress::EqualFoldASCII(h.first, name); });
    req->headers.emplace_back(name, std::move(value));
  };
  set("Accept", "application/json");
  set("User-Agent", "orvanel-connector/" + spec_.Name);
  for (const auto& [name, text] : t_.headers) {
    if (auto value = text.field(v)) set(name, std::move(*value));
  }
}

base::Status Connector::checkPageURL(std::string_view url) const {
  auto refused = [&] {
    return base::Failf("the next page {} is not on the connector's hosts", base::Quote(url));
  };
  if (!url.starts_with("https://")) return refused();
  auto u = egress::ParseURL(url);
  if (!u || u->host.empty()) return refused();
  std::string host = egress::AsciiLower(u->host);
  if (hostAllowed(host, spec_.Hosts) || (loopback_ && host == "127.0.0.1")) return base::kOk;
  return refused();
}

// Builds the request for one page. For link and header pagination, pg is a complete URL and is
// used as it stands, without the spec's query, method or body; their first page, with pg empty,
// still goes through the templates. For cursor pagination, pg is a value put into the templates
// and, if configured, into a query or body parameter.
base::Result<egress::Request> Connector::request(const vars& v, const std::string& pg) const {
  const std::string& kind = spec_.Pagination.Type;
  egress::Request req;
  if ((kind == "link" || kind == "header") && !pg.empty()) {
    ORV_CHECK(checkPageURL(pg));
    req.url = pg;
    headers(v, &req);
    return req;
  }
  vars pv = v;
  if (kind == "cursor") pv.cursor = pg;
  std::string url = ORV_TRY(t_.url.render(pv));
  // A fragment is cut off before the query is split, or it would end up in the last parameter.
  url = url.substr(0, url.find('#'));
  form query;
  size_t q = url.find('?');
  if (q != std::string::npos) {
    for (auto& [k, val] : parseQuery(std::string_view(url).substr(q + 1))) query[k].push_back(val);
    url.resize(q);
  }
  // Query entries replace parameters of the same name in the URL, and one without a value removes
  // them. A URL ending in "?a=1&limit=10" with limit set to "100" gives "a=1&limit=100".
  for (const auto& [name, text] : t_.query) {
    if (auto value = text.field(pv)) {
      query[name] = {std::move(*value)};
    } else {
      query.erase(name);
    }
  }
  // Set after the templates, so the cursor wins over an entry of the same name.
  if (kind == "cursor" && spec_.Pagination.In == "query" && !pg.empty()) query[spec_.Pagination.Param] = {pg};
  std::string encoded = encodeForm(query);
  req.url = encoded.empty() ? url : url + "?" + encoded;
  req.method = spec_.Request.Method.empty() ? "GET" : spec_.Request.Method;
  if (!spec_.Request.Body.is_null()) {
    json::Value body = t_.body.render(pv).value_or(json::Value::NewObject());
    if (kind == "cursor" && spec_.Pagination.In == "body" && !pg.empty() && body.is_object()) {
      body.Set(spec_.Pagination.Param, json::Value(pg));
    }
    req.body = compact(std::move(body));
    // Added before headers(), so that a Content-Type in the spec can replace it.
    req.headers.emplace_back("Content-Type", "application/json");
  }
  headers(pv, &req);
  return req;
}

// Sends one request with up to kAttempts tries. Transport errors, 429 and 5xx are retried; a host
// outside the connector's, a finished context, an oversized answer and any other status but 200
// end it at once. build runs anew for each try, so authorize starts from a fresh request.
base::Result<Connector::page> Connector::send(const base::Context& ctx, const builder& build, PollStats* stats) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    ORV_CHECK(wait(ctx));
    egress::Request req = ORV_TRY(build());
    ORV_CHECK(auth_->authorize(ctx, req, req.body));
    // One byte over the limit lets an answer of exactly kMaxAnswer pass while a larger one is
    // still noticed.
    req.max_body = kMaxAnswer + 1;
    // Counts tries, retries included, unlike PagesFetched.
    stats->Requests++;
    std::chrono::nanoseconds server{0};
    auto r = hc_->Do(ctx, req);
    if (!r) {
      if (r.error().Is(kErrNotConnectorHost) || ctx.Done()) return base::Fail(std::move(r).error());
      last = std::move(r).error();
    } else if (r->body.size() > kMaxAnswer || r->cut) {
      return base::Failf("an answer larger than {} MiB", kMaxAnswer / 1048576);
    } else if (r->status == 200) {
      return page{std::move(r->body), std::move(r->headers)};
    } else if (r->status == 429 || r->status >= 500) {
      last = apiError(r->status, r->body);
      if (auto ra = parseRetryAfter(r->Header("Retry-After"), Now())) server = *ra;
    } else {
      return base::Fail(apiError(r->status, r->body));
    }
    std::chrono::nanoseconds delay = std::chrono::seconds(1 << attempt);
    // The backoff runs 1 s, 2 s, 4 s and so on; a longer Retry-After wins, but 300 s is still cut
    // to 120 s.
    delay = std::min<std::chrono::nanoseconds>(std::max(delay, server), kMaxBackoff);
    if (!Sleep(ctx, delay)) return base::Fail(ctx.Err());
  }
  return base::Fail(std::move(*last));
}

// Without Follow the page holds the records themselves. With it, the page is a list of items that
// each name a URL, and the records of all those answers are joined in list order. One failed fetch
// fails the whole page, so Poll emits nothing from it.
base::Result<std::vector<std::string>> Connector::pageRecords(const base::Context& ctx, const page& p,
                                                              PollStats* stats) {
  const Records& rs = spec_.Records;
  if (rs.Follow.empty()) return records(p.body, rs.Path);
  auto items = ORV_TRY(records(p.body, rs.FollowPath));
  std::vector<std::string> out;
  // Only the settings are filled in, so these requests carry no window or cursor.
  vars plain{.settings = v_.settings};
  for (const auto& item : items) {
    auto parsed = json::Parse(item);
    if (!parsed) continue;
    auto url = lookupString(*parsed, rs.Follow);
    // Items without a URL are passed over, not treated as errors.
    if (!url || url->empty()) continue;
    ORV_CHECK(checkPageURL(*url));
    auto got = send(
        ctx,
        [&]() -> base::Result<egress::Request> {
          egress::Request req{.url = *url};
          headers(plain, &req);
          return req;
        },
        stats);
    if (!got) return base::Wrapf(std::move(got).error(), "fetching {}", *url);
    auto more = records(got->body, rs.Path);
    if (!more) return base::Wrapf(std::move(more).error(), "reading {}", *url);
    for (auto& r : *more) out.push_back(std::move(r));
  }
  return out;
}

base::Result<Event> Connector::event(std::string_view record) const {
  auto v = ORV_TRY(json::Parse(record));
  const Records& rs = spec_.Records;
  Event e;
  e.Raw = std::string(record);
  if (!rs.Raw.empty()) {
    if (auto raw = lookupString(v, rs.Raw); raw && !raw->empty()) e.Raw = std::move(*raw);
  }
  if (auto id = lookupString(v, rs.ID)) e.ID = std::move(*id);
  // The present time stands in when the record's time is absent or cannot be parsed.
  e.Time = Now();
  if (const json::Value* t = lookup(v, rs.Time)) {
    if (auto parsed = parseTime(*t, rs.TimeFormat)) e.Time = *parsed;
  }
  e.Sourcetype = t_.sourcetype.render(v_);
  e.Source = t_.source.render(v_);
  if (e.Source.empty()) e.Source = "connector:" + spec_.Name;
  e.Host = t_.host.render(v_);
  return e;
}

// Returns the URL or cursor of the next page, or an empty string to end the window. Link and
// header pagination also stop on a page without records; a cursor is followed even then, until the
// answer no longer gives one.
std::string Connector::nextPage(const page& p, size_t count) const {
  const Pages& pg = spec_.Pagination;
  if (pg.Type == "link") {
    if (count == 0) return "";
    for (const auto& [name, value] : p.headers) {
      if (!egress::EqualFoldASCII(name, "Link")) continue;
      std::string url;
      if (RE2::PartialMatch(value, linkNext(), &url)) return url;
    }
    return "";
  }
  if (pg.Type == "header") {
    if (count == 0) return "";
    for (const auto& [name, value] : p.headers) {
      if (egress::EqualFoldASCII(name, pg.Header)) return std::string(base::TrimSpace(value));
    }
    return "";
  }
  if (pg.Type == "cursor") {
    auto v = firstValue(p.body);
    if (!v) return "";
    const json::Value* at = lookup(*v, pg.Next);
    if (!at) return "";
    // Numbers go first because lookupString would keep a form such as 1e3.
    if (at->is_number()) return plainNumber(*at);
    if (auto s = lookupString(*v, pg.Next)) return *s;
    // A list of strings becomes one cursor: ["a","b"] gives "a,b". A member of another type ends
    // the paging.
    if (at->is_array() && !at->items().empty()) {
      std::string joined;
      for (const auto& m : at->items()) {
        if (!m.is_string()) return "";
        if (!joined.empty()) joined += ',';
        joined += m.AsString();
      }
      return joined;
    }
  }
  return "";
}

// Runs one window to its end, or until an error. The checkpoint is handed back either way, so the
// next call can go on from it. A zero End means no window is open; otherwise the stored Start, End
// and Page are taken up again.
PollResult Connector::Poll(const base::Context& ctx, const EmitFn& emit, const SaveFn& save, Checkpoint cp) {
  PollResult out;
  auto fail = [&](base::Error e) {
    out.checkpoint = std::move(cp);
    out.err = std::move(e);
    return std::move(out);
  };
  const Window& w = spec_.Window;
  absl::Duration start = absl::FromChrono(w.Start.d), overlap = absl::FromChrono(w.Overlap.d);
  absl::Duration delay = absl::FromChrono(w.Delay.d), max = absl::FromChrono(w.Max.d);
  if (cp.End == base::kZeroTime) {
    base::Time now = Now();
    // With an overlap of 1m and no delay, a window committed at 12:00 and polled at 12:10 covers
    // 11:59 to 12:10. Max caps the length, so a long gap is caught up over several calls.
    base::Time from = cp.Committed != base::kZeroTime ? cp.Committed - overlap : now - start;
    base::Time to = now - delay;
    if (max > absl::ZeroDuration() && to - from > max) to = from + max;
    // The margin of over one second ensures that Start and End still differ once both are cut to
    // whole seconds.
    if (to <= from + absl::Seconds(1)) {
      out.checkpoint = std::move(cp);
      return out;
    }
    cp.Start = absl::FromUnixSeconds(absl::ToUnixSeconds(from));
    cp.End = absl::FromUnixSeconds(absl::ToUnixSeconds(to));
    cp.Page.clear();
    cp.Next.clear();
    // Saved before the first request, so a restart resumes with these same bounds.
    if (auto st = save(cp); !st) return fail(std::move(st).error());
  }
  out.stats.Start = cp.Start;
  out.stats.End = cp.End;
  // Filled from Seen alone, never from Next: if emit fails, the ids of that page are already in
  // Next, and checking them would drop its events on the retry.
  std::set<std::string, std::less<>> seen(cp.Seen.begin(), cp.Seen.end());
  // The next window starts at this End minus the overlap, so only ids from here on need
  // remembering.
  base::Time cutoff = cp.End - overlap;
  int64_t max_pages = spec_.Pagination.MaxPages > 0 ? spec_.Pagination.MaxPages : 1000;
  bool dropped = false;
  for (int64_t round = 0;; round++) {
    if (round >= max_pages) {
      return fail(base::Error(
          fmt::format("more than {} pages in one window; narrow the window (max)", max_pages)));
    }
    vars v = v_;
    v.start = cp.Start;
    v.end = cp.End;
    auto pg = send(ctx, [&] { return request(v, cp.Page); }, &out.stats);
    if (!pg) {
      const APIError* api = pg.error().As<APIError>();
      // A 4xx on a stored page suggests a token the API no longer takes, so the window restarts
      // from its first page, once per call. 401, 403 and 429 concern access or rate, not the page,
      // and leave the token in place.
      if (!cp.Page.empty() && !dropped && api && api->Status >= 400 && api->Status <= 499 && api->Status != 401 &&
          api->Status != 403 && api->Status != 429) {
        dropped = true;
        cp.Page.clear();
        cp.Next.clear();
        if (auto st = save(cp); !st) return fail(std::move(st).error());
        continue;
      }
      return fail(std::move(pg).error());
    }
    out.stats.PagesFetched++;
    auto recs = pageRecords(ctx, *pg, &out.stats);
    if (!recs) return fail(std::move(recs).error());
    out.stats.RecordsFound += static_cast<int64_t>(recs->size());
    std::vector<Event> events;
    for (const auto& rec : *recs) {
      auto e = event(rec);
      if (!e) return fail(std::move(e).error());
      // Events without an id are never treated as duplicates.
      if (!e->ID.empty() && seen.contains(e->ID)) {
        out.stats.Duplicates++;
        continue;
      }
      // Followed records are remembered whatever their time; others only from the cutoff on.
      if (!e->ID.empty() && cp.Next.size() < kMaxNext && (!spec_.Records.Follow.empty() || e->Time >= cutoff)) {
        cp.Next.push_back(e->ID);
      }
      events.push_back(std::move(*e));
    }
    if (!events.empty()) {
      // On failure cp.Page still names this page, so the next call fetches it again.
      if (auto st = emit(ctx, events); !st) return fail(std::move(st).error());
      out.stats.Events += static_cast<int64_t>(events.size());
    }
    std::string next = nextPage(*pg, recs->size());
    if (next.empty()) {
      // The window is complete: its End becomes the base of the next one, the ids gathered in Next
      // become those to skip, and zeroed bounds mark that no window is open.
      cp.Committed = cp.End;
      cp.Seen = std::move(cp.Next);
      cp.Next.clear();
      cp.Start = cp.End = base::kZeroTime;
      cp.Page.clear();
      auto st = save(cp);
      out.checkpoint = std::move(cp);
      // The events are already out, so the advanced checkpoint is returned along with the error.
      if (!st) out.err = std::move(st).error();
      return out;
    }
    cp.Page = std::move(next);
    if (auto st = save(cp); !st) return fail(std::move(st).error());
  }
}

}  // namespace orvanel::connector
