/*
 * Sends alert messages to chat and paging services over HTTP and keeps a log of the outcomes for
 * each destination. Deliver is the main path: it takes a token from the destination's rate bucket,
 * builds the payload, posts it with retries and hands the outcome to log. Buckets, queued entries
 * and cached log texts are shared between threads under separate mutexes, and none of these is
 * held during a request or a Sleep. Summarize condenses such a log into counts, and the remaining
 * functions make message keys and decide whether a severity is routed. Time is read through Now
 * and waits go through Sleep, so both can be replaced.
 */
#include "internal/destinations/deliver.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/destinations/addresses.h"
#include "internal/destinations/payloads.h"
#include "internal/egress/egress.h"
#include "internal/logx/logx.h"
#include "internal/notify/redact.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::destinations {

namespace {

// Given to the client, so a delivery with retries can last several of these plus the waits between
// them.
constexpr std::chrono::seconds kRequestTimeout{15};
constexpr size_t kMaxAnswer = 8192;

std::string joinList(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += xs[i];
  }
  return out;
}

// The text of err without the URL's secrets: not only the URL as written
// (the client's error carries it redacted, re-encoded, or a redirect's
// with a path after it), but each of its parts in any encoding.
std::string redactErr(const base::Error& err, std::string_view url) { return egress::Redact(err.message(), url); }

// The first words of a peer's answer, which may echo the URL (a proxy's
// error page quotes the request line): the URL's parts out before the cut,
// so that no part of a secret is left at its end.
std::string answerHint(std::string_view body, std::string_view url) {
  return notify::AnswerHint(egress::Redact(body.substr(0, 4096), url));
}

// Lets a path be appended with a single slash: a base ending in "/api//" becomes one ending in
// "/api".
std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// SleepFor returns false when the context ended first. The failure tells take and post to stop
// instead of trying again.
base::Status sleepCtx(const base::Context& ctx, absl::Duration d) {
  if (!ctx.SleepFor(absl::ToChronoNanoseconds(d))) return base::Fail(ctx.Err());
  return base::kOk;
}

std::unique_ptr<Sender> NewSender(Store* store, std::shared_ptr<logx::Logger> logger) {
  auto s = std::make_unique<Sender>();
  s->store = store;
  s->Logger = logger ? std::move(logger) : logx::Default();
  s->Client = egress::Client("destinations", kRequestTimeout);
  s->Sleep = sleepCtx;
  s->Now = [] { return absl::Now(); };
  // A handler already set on the store is kept. The new one captures the logger and not the
  // sender, because the store may outlive the sender.
  if (store && !store->OnDropped) {
    std::shared_ptr<logx::Logger> l = s->Logger;
    store->OnDropped = [l](size_t n) {
      l->Warn(fmt::format("destinations: {} follows dropped by the bound; their incidents are no longer followed", n));
    };
  }
  return s;
}

base::Time Sender::now() const { return Now ? Now() : absl::Now(); }

void Sender::warn(std::string_view msg, std::initializer_list<std::pair<std::string, std::string>> attrs) const {
  std::vector<logx::Attr> a;
  for (const auto& [k, v] : attrs) a.emplace_back(k, v);
  (Logger ? Logger : logx::Default())->Log(logx::Level::kWarn, msg, std::span<const logx::Attr>(a));
}

// A token bucket for each destination. It holds one minute's worth of messages, so a full one
// allows a burst of that size, and it refills evenly. A caller waits at most about five seconds
// for a token; false means rate limited or a context that ended while waiting.
bool Sender::take(const base::Context& ctx, const Destination& d) {
  base::Time deadline = now() + absl::Seconds(5);
  int64_t limit = d.PerMinute > 0 ? d.PerMinute : 30;
  for (;;) {
    absl::Duration wait;
    {
      std::lock_guard lock(mu_);
      base::Time t = now();
      auto it = buckets_.find(d.ID);
      // A changed limit starts a new, full bucket, since the old token count belongs to the old
      // rate.
      if (it == buckets_.end() || it->second.limit != limit) {
        it = buckets_.insert_or_assign(d.ID, bucket{limit, static_cast<double>(limit), t}).first;
      }
      bucket& b = it->second;
      double minutes = absl::ToDoubleMinutes(t - b.at);
      // A clock that stepped back adds nothing, and the cap keeps a long quiet time from saving up
      // more than one minute's messages.
      if (minutes > 0) b.tokens = std::min(static_cast<double>(limit), b.tokens + minutes * static_cast<double>(limit));
      b.at = t;
      if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
      }
      // Time until one whole token is there. With a limit of 30 and an empty bucket it is 1/30 of
      // a minute, 2 seconds. With a limit of 6 it is 10 seconds, past the deadline, so the call
      // gives up without sleeping.
      wait = absl::Nanoseconds(static_cast<int64_t>((1 - b.tokens) / static_cast<double>(limit) * 60e9));
      if (t + wait > deadline) return false;
    }
    // Sleeps with mu_ released, so other destinations are not held up. No token is reserved:
    // another caller may take it first, and the loop then reckons again against the same deadline.
    if (!Sleep(ctx, wait)) return false;
  }
}

Sender::posted Sender::post(const base::Context& ctx, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& extra, const std::string& body,
                            const Destination& d, bool slack_check) {
  posted out;
  // Retries counts the tries after the first: 0 means a single request, and unset means three in
  // all.
  int64_t tries = d.Retries ? *d.Retries + 1 : 3;
  // The wait grows fourfold each time, so the default three tries wait 1 and then 4 seconds.
  absl::Duration delay = absl::Seconds(1);
  base::Context call = d.Internal ? egress::Internal(ctx) : ctx;
  std::shared_ptr<egress::HttpClient> client = Client ? Client : egress::Client("destinations", kRequestTimeout);
  while (out.tries < tries) {
    ++out.tries;
    egress::Request req{.method = "POST", .url = url, .body = body};
    req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"User-Agent", "orvanel-alert"}};
    for (const auto& [k, v] : extra) {
      // A caller's header replaces a default of the same name whatever its case, so no header is
      // sent twice.
      std::erase_if(req.headers, [&](const auto& h) { return base::ToLower(h.first) == base::ToLower(k); });
      req.headers.emplace_back(k, v);
    }
    bool retry = false;
    std::optional<absl::Duration> after;
    auto resp = client->Do(call, req);
    if (!resp) {
      // Clears what an earlier try left, so a 500 followed by a lost connection is reported with
      // code 0.
      out.code = 0;
      out.body.clear();
      if (egress::AsPolicy(resp.error())) {
        // The refusal's own sentence, with the URL cut to its host as everywhere.
        out.err = resp.error().WithMessage(fmt::format("{}: {}", notify::Redact(url), redactErr(resp.error(), url)));
        return out;
      }
      out.err = base::Error(fmt::format("{}: {}", notify::Redact(url), redactErr(resp.error(), url)));
      // Once the context is done, another request could not succeed.
      retry = !ctx.Done();
    } else {
      out.code = resp->status;
      out.body = resp->body.substr(0, std::min(resp->body.size(), kMaxAnswer));
      if (resp->status >= 200 && resp->status <= 299) {
        // Drops the error of an earlier try. Deliver judges by err alone, so a leftover would turn
        // a success on the second try into a failure.
        out.err.reset();
        if (!slack_check) return out;
        auto v = json::Parse(out.body);
        if (!v || !v->is_object()) {
          // Not retried: the status was a success, so the message may already be posted and a
          // second request could show it twice.
          out.err = base::Error(fmt::format("Slack answered {} with something other than JSON", resp->status));
          return out;
        }
        // Slack reports refusals with status 200 too, so the "ok" field decides and not the
        // status.
        const json::Value* ok = v->Find("ok");
        if (ok && ok->is_bool() && ok->AsBool()) {
          if (const json::Value* ts = v->Find("ts"); ts && ts->is_string()) out.ts = ts->AsString();
          return out;
        }
        const json::Value* e = v->Find("error");
        std::string why = e && e->is_string() ? e->AsString() : "";
        out.err = base::Error(fmt::format("Slack refused the message: {}", answerHint(why, url)));
        // This one refusal passes with time. It brings no wait of its own here, so the growing
        // delay applies.
        retry = why == "ratelimited";
      } else if (resp->status == 429) {
        out.err = base::Error(fmt::format("{} answered 429: rate limited by the service", notify::Redact(url)));
        retry = true;
        std::string ra(base::TrimSpace(resp->Header("Retry-After")));
        // Only the form in seconds is read; a date falls back to the growing delay. Fewer than ten
        // digits keeps stoll within range.
        if (!ra.empty() && std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            ra.size() < 10) {
          int64_t n = std::stoll(ra);
          // The wait is capped: "120" waits 20 seconds, while "0" leaves after unset and the
          // normal delay applies.
          if (n >= 1) after = absl::Seconds(std::min<int64_t>(n, 20));
        }
      } else {
        std::string hint = answerHint(out.body, url);
        out.err = base::Error(fmt::format("{} answered {}{}", notify::Redact(url), resp->status,
                                          hint.empty() ? "" : ": " + hint));
        // A server error may pass. Other statuses, such as 400 or 404, would meet the same request
        // with the same answer.
        retry = resp->status >= 500;
      }
    }
    // Leaves before the wait when no try remains, with the last error kept in out.
    if (!retry || out.tries >= tries) break;
    // A wait named by the service does not advance the growing delay: a 429 asking for 7 seconds
    // and then a 500 give waits of 7 and 1 seconds.
    if (after) {
      if (!Sleep(ctx, *after)) break;
    } else {
      if (!Sleep(ctx, delay)) break;
      delay *= 4;
    }
  }
  return out;
}

namespace {

// How often a log write is tried when other writers keep changing the document.
constexpr int kLogTries = 5;
// How many destinations' logs stay cached between writes.
constexpr size_t kKeptLogs = 64;

// An entry as Marshal writes it inside the log's array: one level in.
base::Result<std::string> entryText(const Delivery& e) {
  json::EncodeOptions opts;
  opts.prefix = "  ";
  opts.indent = "  ";
  auto text = json::Marshal(e, opts);
  if (!text) return base::Fail(std::move(text).error());
  // The encoder's prefix does not reach the first line, so its two spaces are added by hand.
  return "  " + *text;
}

// Marshal of the list whose entries' texts these are.
template <class Head, class Tail>
std::string logText(const Head& head, const Tail& tail, size_t max) {
  // Entries past max are left out at the end, which holds the oldest ones: one new text before a
  // full list drops the last text of that list.
  size_t n = std::min(max, head.size() + tail.size());
  if (n == 0) return "[]\n";
  // Only an upper estimate to avoid regrowing the string. It also counts entries that the limit
  // leaves out.
  size_t bytes = 0;
  for (const auto& e : head) bytes += e.size() + 2;
  for (const auto& e : tail) bytes += e.size() + 2;
  std::string out;
  out.reserve(bytes + 8);
  out += "[\n";
  size_t i = 0;
  auto add = [&](const auto& part) {
    for (const auto& e : part) {
      // Returns from this part only. The next part then stops at its first entry, as i still
      // equals n.
      if (i == n) return;
      if (i++) out += ",\n";
      out += e;
    }
  };
  add(head);
  add(tail);
  out += "\n]\n";
  return out;
}

}  // namespace

void Sender::log(std::string_view id, const Delivery& entry) {
  {
    // The entry is queued before logMu_ is awaited, so that whoever writes next takes it along. If
    // B and C queue while A writes, one of them writes both entries at once and the other finds
    // nothing left. This lock must be released before logMu_ is taken, because below they nest the
    // other way round and holding both here could deadlock.
    std::lock_guard lock(pendingMu_);
    pending_[std::string(id)].push_back(entry);
  }
  std::lock_guard lock(logMu_);
  std::vector<Delivery> batch;
  {
    std::lock_guard p(pendingMu_);
    auto it = pending_.find(id);
    // Taken in by the writer before us, whose write ended before we got here.
    if (it == pending_.end()) return;
    batch = std::move(it->second);
    pending_.erase(it);
  }
  auto st = writeLog(id, batch);
  // A log failure is only warned about, once for the whole batch. The message has gone out or
  // failed by then, and its result stands.
  if (!st) warn("destinations: a delivery was not logged", {{"destination", std::string(id)}, {"err", st.error().message()}});
}

// Called with logMu_ held, which is what guards kept_. It writes against the cached version and
// reads the document only when nothing is cached or another writer got in between.
base::Status Sender::writeLog(std::string_view id, const std::vector<Delivery>& batch) {
  std::vector<std::string> added;  // newest first
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    auto text = entryText(*it);
    if (!text) return base::Fail(std::move(text).error());
    added.push_back(std::move(*text));
  }
  const std::string name = LogDocument(id);
  auto kept = kept_.find(id);
  base::Error last;
  for (int attempt = 0; attempt < kLogTries; ++attempt) {
    if (kept == kept_.end()) {
      // What is stored: absent, empty or not such a list reads as none.
      keptLog fresh;
      auto doc = store->State->Read(name);
      if (doc) {
        fresh.version = std::move(doc->version);
        std::vector<Delivery> list;
        // A failed parse may leave part of a list behind, so it is cleared. The next write then
        // replaces the unreadable document.
        if (!doc->data.empty() && !json::Unmarshal(doc->data, &list)) list.clear();
        for (const auto& e : list) {
          auto text = entryText(e);
          if (!text) return base::Fail(std::move(text).error());
          fresh.entries.push_back(std::move(*text));
        }
      } else if (!base::Is(doc.error(), state::kErrNoSuchDocument)) {
        // Only a missing document counts as an empty log. After another read error, writing could
        // replace entries that are still there.
        return base::Fail(std::move(doc).error());
      }
      // The whole cache is dropped, which costs each destination one more read. No iterator in use
      // is lost, as kept is the end here.
      if (kept_.size() >= kKeptLogs) kept_.clear();
      kept = kept_.insert_or_assign(std::string(id), std::move(fresh)).first;
    }
    keptLog& k = kept->second;
    auto written = store->State->Write(name, logText(added, k.entries, kMaxLog), k.version);
    if (written) {
      // Walks from the oldest to the newest so that push_front ends with the newest in front:
      // added {c, b} before {a} gives c, b, a, the same order as the text just written.
      for (auto it = added.rbegin(); it != added.rend(); ++it) k.entries.push_front(std::move(*it));
      if (k.entries.size() > kMaxLog) k.entries.resize(kMaxLog);
      k.version = std::move(*written);
      return base::kOk;
    }
    // Changed by another writer (or failed): read it again next time.
    kept_.erase(kept);
    // Sends the next attempt through the read above, where it picks up the other writer's entries
    // and version.
    kept = kept_.end();
    // Only a lost race is worth another attempt; other failures end here.
    if (!base::Is(written.error(), state::kErrDocumentChanged)) return base::Fail(std::move(written).error());
    last = std::move(written).error();
  }
  return base::Fail(std::move(last));
}

Sent Sender::Deliver(const base::Context& ctx, std::string_view key, std::string_view thread, const Destination& d,
                     const Message& m) {
  base::Time start = now();
  Delivery entry{.At = absl::FromUnixMillis(absl::ToUnixMillis(start)),
                 .Kind = m.Kind,
                 .Alert = m.Alert,
                 .Title = clip(m.Title, 200),
                 .Severity = m.Severity,
                 .By = m.By};
  for (const auto& it : m.Items) entry.Items.push_back(it.ID);

  // The outcomes return from this lambda and not from Deliver, so skipped and rate limited
  // messages also reach the log entry below.
  Sent r = [&]() -> Sent {
    if (d.Disabled) return {.Status = "skipped", .Error = "the destination is turned off"};
    // A resolve or ack neither waits for a token nor uses one. Dropping it for the rate would
    // leave an alert looking open at the receiver.
    if (m.Kind != "resolve" && m.Kind != "ack" && !take(ctx, d)) {
      return {.Status = "rate_limited",
              .Error = fmt::format("rate limited: {} messages a minute", d.PerMinute < 1 ? 30 : d.PerMinute)};
    }
    json::Value body = Payload(key, d, m);
    // Must come before Body, which encodes the text that is sent. The same value is returned as
    // Payload on success.
    if (!thread.empty()) body.Set("thread_ts", thread);
    std::string text = Body(body);
    std::string url;
    std::vector<std::pair<std::string, std::string>> extra;
    if (d.SlackBot()) {
      url = (d.APIURL.empty() ? std::string(kSlackAPIBase) : trimSlash(d.APIURL)) + "/chat.postMessage";
      extra.emplace_back("Authorization", "Bearer " + d.Token);
    } else if (d.Type == "pagerduty") {
      url = EventsEndpoint(d);
    } else {
      url = d.URL;
    }
    posted p = post(ctx, url, extra, text, d, d.SlackBot());
    // Judged by the error and not the code: a message Slack refused has code 200 and still failed.
    if (p.err) return {.Status = "failed", .Attempts = p.tries, .Code = p.code, .Error = p.err->message()};
    return {.Status = "sent", .Attempts = p.tries, .Code = p.code, .TS = p.ts, .Payload = std::move(body)};
  }();

  entry.Status = r.Status;
  entry.Attempts = r.Attempts;
  entry.Code = r.Code;
  entry.Error = r.Error;
  // Rounded to whole microseconds and given in milliseconds: 12345.6 microseconds become 12.346.
  // The time includes waiting for a token and between tries.
  entry.MS = std::round(absl::ToDoubleMicroseconds(now() - start)) / 1000.0;
  // A destination without an ID has no log of its own; the message is still sent.
  if (!d.ID.empty()) log(d.ID, entry);
  return r;
}

base::Result<std::vector<Delivery>> Store::Log(std::string_view id) {
  std::vector<Delivery> list;
  auto v = state::ReadJSON(*State, LogDocument(id), &list);
  if (!v) return base::Fail(std::move(v).error());
  return list;
}

// Expects the log newest first, as writeLog keeps it: the front is the last delivery and the first
// "sent" found is the last success. These two look at the whole log, the counts only at the past
// 24 hours.
Stats Summarize(const std::vector<Delivery>& log, base::Time now) {
  Stats s;
  // One pair for each hour, oldest first: messages sent, then messages failed or rate limited.
  // Skipped ones are in neither.
  s.Hours.assign(24, std::vector<int64_t>{0, 0});
  if (!log.empty()) s.Last = log.front();
  for (const auto& e : log) {
    if (e.Status == "sent") {
      s.LastOK = e.At;
      break;
    }
  }
  for (const auto& e : log) {
    absl::Duration age = now - e.At;
    // Also keeps the index below in range: an age of 24 hours or more would take it under zero,
    // and a negative one past the end.
    if (age < absl::ZeroDuration() || age >= absl::Hours(24)) continue;
    // The newest hour is last: an entry 90 minutes old has 1 whole hour and goes to index 22.
    auto& pair = s.Hours[23 - static_cast<size_t>(absl::ToInt64Hours(age))];
    if (e.Status == "sent") {
      ++s.Sent;
      ++pair[0];
    } else if (e.Status == "failed") {
      ++s.Failed;
      ++pair[1];
    } else if (e.Status == "rate_limited") {
      ++s.RateLimited;
      ++pair[1];
    } else if (e.Status == "skipped") {
      ++s.Skipped;
    }
    // Counted besides the status, so a message sent on its second try is in both Sent and Retried.
    if (e.Attempts > 1) ++s.Retried;
  }
  return s;
}

namespace {
struct siteDoc {
  std::string ID;
};
ORV_JSON(siteDoc, F("id", &siteDoc::ID))
}  // namespace

// Returns the stored site id, or makes and stores one on first use. Message keys contain it, so it
// must stay the same once written.
base::Result<std::string> Store::site() {
  siteDoc doc;
  auto version = state::ReadJSON(*State, kSiteDocument, &doc);
  if (!version) return base::Fail(std::move(version).error());
  if (!doc.ID.empty()) return doc.ID;
  uint8_t raw[4];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return base::Fail("site id: no random bytes");
  // Two digits for each byte, with leading zeros, so the id is always eight characters: bytes 10,
  // 255, 0, 1 give "0aff0001".
  std::string id = fmt::format("{:02x}{:02x}{:02x}{:02x}", raw[0], raw[1], raw[2], raw[3]);
  auto w = state::WriteJSON(*State, kSiteDocument, siteDoc{id}, *version);
  if (!w) {
    // Another writer stored an id first. Its id is read and returned in place of ours, so that
    // both use the same one.
    if (!base::Is(w.error(), state::kErrDocumentChanged)) return base::Fail(std::move(w).error());
    siteDoc again;
    auto v2 = state::ReadJSON(*State, kSiteDocument, &again);
    if (!v2) return base::Fail(std::move(v2).error());
    return again.ID;
  }
  return id;
}

// 64-bit FNV-1a written in base 36, at most 13 characters. The result depends on the bytes alone,
// so it is the same in every run, which std::hash does not promise.
std::string shortHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The loop below would give an empty string for zero.
  if (h == 0) return "0";
  std::string out;
  while (h) {
    // Digits come out lowest first, hence the reverse: 46 gives "a", then "1", and ends as "1a".
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[h % 36]);
    h /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The same arguments give the same key, so messages about one alert and group share it. The group
// is hashed, which keeps the key short however long the group's text is.
std::string AlertKey(std::string_view site, std::string_view alert, std::string_view group) {
  std::string key = fmt::format("orvanel-{}-alert-{}", site, alert);
  if (!group.empty()) key += "-" + shortHash(group);
  return key;
}

std::string ItemKey(std::string_view site, int64_t item) { return fmt::format("orvanel-{}-item-{}", site, item); }

// An empty result means the severity is routed; otherwise it is the reason why not. The action's
// list is checked before the destination's, and an empty list lets every severity through.
std::string routed(std::string_view severity, const Destination& d, const saved::Action& a) {
  auto has = [&](const std::vector<std::string>& xs) { return std::find(xs.begin(), xs.end(), severity) != xs.end(); };
  if (!a.Severities.empty() && !has(a.Severities)) {
    return fmt::format("severity {} is not routed to this action (it sends {})", severity, joinList(a.Severities));
  }
  if (!d.Severities.empty() && !has(d.Severities)) {
    return fmt::format("severity {} is not routed to {} (it takes {})", severity, d.Name, joinList(d.Severities));
  }
  return {};
}

base::Status sentErr(const Sent& s) {
  if (s.Status == "sent") return base::kOk;
  // Wrapped in saved::Skip to set a skipped message apart; rate limited and failed ones both
  // become plain errors.
  if (s.Status == "skipped") return base::Fail(saved::Skip(s.Error));
  return base::Fail(s.Error);
}

}  // namespace orvanel::destinations
