// The poller of one connector input: each Poll works through one time window
// after the last committed one, page by page, turns records into events,
// drops those seen at the end of the previous window, hands each page's new
// events to emit and every change of the checkpoint to save, so that a
// restart goes on from the page where it stopped.
//
//   auto c = connector::New(spec, *spec.CleanSettings(typed), {});
//   auto r = (*c)->Poll(ctx, emit, save, stored);
//   if (r.err && r.err->Is(connector::ErrRefused)) ...   // 401 or 403
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/connector/auth.h"
#include "internal/connector/client.h"
#include "internal/connector/description.h"
#include "internal/connector/template.h"
#include "internal/egress/manager.h"
#include "internal/json/json.h"

namespace orvanel::connector {

inline constexpr base::Kind ErrRefused{"connector_refused", "the API refused the credentials",
                                       base::Category::kForbidden};

inline constexpr size_t kMaxAnswer = 32 * 1048576;
inline constexpr size_t kMaxNext = 20000;
inline constexpr int kAttempts = 5;

// An answer that was not a success; on the error with As.
struct APIError : base::Detail {
  int Status = 0;
  std::string Body;  // trimmed, cut to 300 bytes and "..."
};
// The error for an answer: ErrRefused among its kinds for 401 and 403.
base::Error apiError(int status, std::string_view body);

struct Checkpoint {
  base::Time Committed = base::kZeroTime;
  base::Time Start = base::kZeroTime;
  base::Time End = base::kZeroTime;  // zero: no open window
  std::string Page;
  std::vector<std::string> Seen, Next;
  bool operator==(const Checkpoint&) const = default;
};
ORV_JSON(Checkpoint, F("committed", &Checkpoint::Committed), F("start", &Checkpoint::Start),
         F("end", &Checkpoint::End), F("page", &Checkpoint::Page, kOmitEmpty),
         F("seen", &Checkpoint::Seen, kOmitEmpty), F("next", &Checkpoint::Next, kOmitEmpty))

struct Event {
  base::Time Time = base::kZeroTime;
  std::string Raw, ID, Sourcetype, Source, Host;
};

struct PollStats {
  int64_t Requests = 0, PagesFetched = 0, RecordsFound = 0, Duplicates = 0, Events = 0;
  base::Time Start = base::kZeroTime, End = base::kZeroTime;
};

struct PollResult {
  Checkpoint checkpoint;
  PollStats stats;
  std::optional<base::Error> err;
};

using EmitFn = std::function<base::Status(const base::Context&, const std::vector<Event>&)>;
using SaveFn = std::function<base::Status(const Checkpoint&)>;
// Waits d or until ctx ends; false when ctx ended first.
using SleepFn = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

class Connector {
 public:
  // One window at most: committed, the first error, or nothing due.
  PollResult Poll(const base::Context& ctx, const EmitFn& emit, const SaveFn& save, Checkpoint cp);

  // The text with the auth's own secrets masked, for statuses and logs.
  std::string redact(std::string_view text) const;
  const Spec& spec() const { return spec_; }

  // Replaceable: the clock of windows and of events without a time, and the
  // wait of back-offs (tests never wait the minutes an API asks for).
  std::function<base::Time()> Now;
  SleepFn Sleep;

  // Inner steps, open to the tests.
  struct page {
    std::string body;
    egress::Headers headers;
  };
  using builder = std::function<base::Result<egress::Request>()>;
  base::Result<page> send(const base::Context& ctx, const builder& build, PollStats* stats);
  base::Status wait(const base::Context& ctx);
  base::Result<egress::Request> request(const vars& v, const std::string& pg) const;
  void headers(const vars& v, egress::Request* req) const;
  base::Result<std::vector<std::string>> pageRecords(const base::Context& ctx, const page& p, PollStats* stats);
  base::Result<Event> event(std::string_view record) const;
  std::string nextPage(const page& p, size_t count) const;
  base::Status checkPageURL(std::string_view url) const;

 private:
  friend base::Result<std::unique_ptr<Connector>> New(Spec spec, std::map<std::string, std::string> settings,
                                                      Options o);
  Connector() = default;

  Spec spec_;
  // spec_'s texts rendered per request or per event, read once: a changed
  // definition makes a new Connector.
  struct templates {
    parsedURL url;
    std::vector<std::pair<std::string, parsedText>> query, headers;
    parsedBody body;
    parsedText sourcetype, source, host;
  };
  templates t_;
  vars v_;
  std::shared_ptr<egress::HttpClient> hc_;
  std::unique_ptr<authorizer> auth_;
  bool loopback_ = false;
  std::mutex mu_;
  base::Clock::time_point next_{};  // guarded by mu_
};

base::Result<std::unique_ptr<Connector>> New(Spec spec, std::map<std::string, std::string> settings, Options o = {});

// The record list of an answer, each record as compact JSON (members in
// byte order, numbers as written, <>& escaped); path may be empty.
base::Result<std::vector<std::string>> records(std::string_view body, std::string_view path);
// The value at a dotted path of object members; null when it does not resolve.
const json::Value* lookup(const json::Value& v, std::string_view path);
// A string as it is, a number as its text, true and false; objects, arrays
// and null do not resolve.
std::optional<std::string> lookupString(const json::Value& v, std::string_view path);
std::optional<base::Time> parseTime(const json::Value& v, std::string_view format);
// The server's delay: whole seconds, or an HTTP date in any of its three
// forms (negative when past); none for anything else.
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value, base::Time now);

}  // namespace orvanel::connector
