// Drawn alert histories for the generators of counts over windows: the
// world an alert meets (events of one second, copies of one event, users
// some events lack, an empty user, counts as 5 and as "5", lines that share
// their last bytes, events on a window's edge, matches of two indicators in
// two fields beside rows that match none) and runs at a step over a window
// that overlaps the next, meets it or leaves a gap, some of whose
// conditions do not hold. Both the inbox's items and the threat-intel
// sightings must count each event of the windows once.
//
//   std::mt19937_64 rng(seed);
//   inbox::testing::WindowCase c = inbox::testing::DrawWindows(rng);
//   for (int run = 0; run < c.runs; ++run) file(c.Rows(run));
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/inbox/record.h"
#include "internal/json/json.h"

namespace orvanel::inbox::testing {

// Second 0 of every drawn history.
inline const absl::Time kWindowsStart = absl::FromUnixSeconds(1714557600);  // 2024-05-01 10:00:00 UTC

struct WindowEvent {
  int at = 0;  // seconds after kWindowsStart
  FiringRow row;
};

struct WindowCase {
  std::vector<WindowEvent> events;
  int step = 300, width = 3600, runs = 12;
  std::vector<bool> skipped;  // a run whose condition does not hold

  // The end of a run's window [End - width, End).
  int End(int run) const { return width + run * step; }
  // The events of a run's window, newest first; none for a skipped run.
  std::vector<size_t> In(int run) const {
    std::vector<size_t> in;
    if (skipped[static_cast<size_t>(run)]) return in;
    int end = End(run);
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].at >= end - width && events[i].at < end) in.push_back(i);
    }
    std::stable_sort(in.begin(), in.end(), [&](size_t a, size_t b) { return events[a].at > events[b].at; });
    return in;
  }
  std::string Text() const {
    std::string out = fmt::format("runs {} every {} s over {} s (skipped:", runs, step, width);
    for (int i = 0; i < runs; ++i) {
      if (skipped[static_cast<size_t>(i)]) out += fmt::format(" {}", i);
    }
    out += "); events:";
    for (const auto& e : events) out += fmt::format(" {}@{}", json::Marshal(e.row).value_or("?"), e.at);
    return out;
  }
};

inline WindowCase DrawWindows(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  WindowCase c;
  c.step = 60 * (1 + pick(15));
  switch (pick(3)) {
    case 0:  // overlapping the next runs by whole steps, or meeting the next
      c.width = c.step * (1 + pick(6));
      break;
    case 1:  // any whole minutes up to six steps
      c.width = 60 * (1 + pick(c.step / 60 * 6));
      break;
    default:  // a gap before the next, or meeting it
      c.width = c.step - 60 * pick(c.step / 60);
  }
  c.runs = 2 + pick(10);
  for (int i = 0; i < c.runs; ++i) c.skipped.push_back(pick(5) == 0);
  const char* users[] = {"bob", "amy", "", nullptr};
  const char* lines[] = {"sshd: failed password for root", "sshd: failed password for bob",
                         "su: failed password for root"};
  struct match {
    const char *value, *field, *type;
  };
  const match matches[] = {{"203.0.113.9", "src_ip", "ip"}, {"evil.example", "query", "domain"}};
  int n = pick(30);
  int span = c.step * c.runs + c.width;
  for (int i = 0; i < n; ++i) {
    if (!c.events.empty() && pick(6) == 0) {  // a copy of an event: two events alike
      c.events.push_back(c.events[static_cast<size_t>(pick(static_cast<int>(c.events.size())))]);
      continue;
    }
    WindowEvent e;
    switch (pick(4)) {
      case 0:  // the second of the event before
        e.at = c.events.empty() ? 0 : c.events.back().at;
        break;
      case 1:  // on a window's edge: the first second of one, the end of another
        e.at = c.End(pick(c.runs)) - (pick(2) == 0 ? c.width : 0);
        break;
      default:
        e.at = pick(span);
    }
    e.row["_time"] =
        json::Value(absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", kWindowsStart + absl::Seconds(e.at), absl::UTCTimeZone()));
    e.row["_raw"] = json::Value(lines[pick(3)]);
    e.row["index"] = json::Value("auth");
    e.row["host"] = json::Value(pick(2) == 0 ? "bastion-1" : "bastion-2");
    if (const char* u = users[pick(4)]) e.row["user"] = json::Value(u);
    if (pick(2) == 0) e.row["count"] = pick(2) == 0 ? json::Value(5) : json::Value("5");
    if (int m = pick(3); m < 2) {
      e.row["ioc_value"] = json::Value(matches[m].value);
      e.row["ioc_field"] = json::Value(matches[m].field);
      e.row["ioc_type"] = json::Value(matches[m].type);
      e.row["ioc_feeds"] = json::Value("planted");
      e.row["ioc_confidence"] = json::Value("80");
    }
    c.events.push_back(std::move(e));
  }
  return c;
}

// One cell of a result row as search results hold them: the empty text, 5
// and "5", null, booleans, fractions, HTML's <, > and &, quotes, backslashes,
// control bytes, bytes that are not UTF-8 (two that JSON writes alike), a
// line separator, a character past the BMP, lists and objects, and texts
// about the kept length with a character cut at it.
inline json::Value DrawCell(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  static const char* const pieces[] = {"",   "5",    "bob",    "<script>", "&amp;", "\"", "\\", "\n",
                                       "\x01", "\xff", "\xfe", "\xc3",  "\xc3\xa9", "\xe2\x80\xa8",
                                       "\xf0\x9f\x98\x80", " ", "=", "10.0.0.5"};
  switch (pick(9)) {
    case 0: return json::Value();
    case 1: return json::Value(static_cast<int64_t>(pick(3) == 0 ? 5 : pick(100000)));
    case 2: return json::Value(pick(2) == 0 ? 0.5 : 1e21);
    case 3: return json::Value(pick(2) == 0);
    case 4: {
      static const char* const nested[] = {"[]", "{}", R"([1,"<a>",null])", R"({"b":1,"a":["\u00e9"]})"};
      return *json::Parse(nested[pick(4)]);
    }
    case 5: {  // about the kept length, a two-byte character across it
      std::string s(kMaxRowValue + 2, 'x');
      s.replace(kMaxRowValue - 1, 2, "\xc3\xa9");
      return json::Value(s.substr(0, kMaxRowValue - 2 + static_cast<size_t>(pick(5))));
    }
    default: {
      std::string s;
      for (int n = pick(4); n > 0; --n) s += pieces[pick(static_cast<int>(std::size(pieces)))];
      return json::Value(s);
    }
  }
}

}  // namespace orvanel::inbox::testing
