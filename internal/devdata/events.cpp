/*
 * Builds a fixed three-day sample of log events and loads it into ClickHouse. Events seeds one
 * Rand with 42, draws 1,500 web, ssh and application events from it, adds 36 ASA and 6 firewall
 * events that take no draws, then sorts them and spreads equal times apart. Each generator puts
 * the same values into the raw line and the extracted fields, so the two agree. Load creates the
 * schema first, turns the events into JSON rows and sends them in one insert. The order of draws
 * is part of the result: one draw more, fewer or moved changes the random events after it.
 */
#include "internal/devdata/events.h"

#include <algorithm>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/devdata/internal_activity.h"
#include "internal/schema/events.h"

namespace orvanel::devdata {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Rows follow the order of kLevels, since App uses one index for both; the last row holds the
// messages of errors.
constexpr std::array<std::array<std::string_view, 3>, 3> kLevelMessages = {{
    {"request completed", "cache refreshed", "job finished"},
    {"slow upstream response", "retrying request", "queue depth high"},
    {"database timeout", "upstream returned 502", "payment declined"},
}};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
// The int64_t start keeps the product, 259,200,000,000,000, out of 32-bit arithmetic.
constexpr int64_t kThreeDaysNanos = int64_t{72} * 3600 * 1000000000;

// Spends one draw whatever the table's length. Lengthening or reordering a table changes what the
// same seed gives.
template <size_t N>
std::string_view pick(Rand& r, const std::array<std::string_view, N>& table) {
  return table[r.Below(N)];
}

int64_t Draw(Rand& r, uint64_t n) { return static_cast<int64_t>(r.Below(n)); }

// 01/Nov/2026:13:05:09 +0000, as an access log writes it.
std::string AccessLogTime(absl::Time t, absl::TimeZone tz) {
  auto info = tz.At(t);
  const absl::CivilSecond c = info.cs;
  // The offset comes in seconds and is cut to minutes. The sign is taken before the value is made
  // positive, or both the hours and the minutes would print a minus: -12600 seconds become -210
  // minutes, then '-', 210 and the text -0330.
  int off = info.offset / 60;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format(FMT_COMPILE("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}"), c.day(), kMonths[c.month() - 1], c.year(),
                     c.hour(), c.minute(), c.second(), sign, off / 60, off % 60);
}

// "Nov  1 13:05:09": RFC 3164's time, the day right-aligned in two places.
std::string SyslogTime(absl::Time t, absl::TimeZone tz) {
  const absl::CivilSecond c = tz.At(t).cs;
  return fmt::format(FMT_COMPILE("{} {:>2} {:02}:{:02}:{:02}"), kMonths[c.month() - 1], c.day(), c.hour(), c.minute(),
                     c.second());
}

// 2026-11-01 00:00:00.000 in UTC, quoted: the events table's time text. Written
// digit by digit, as it is made twice for every row.
void AppendRowTime(std::string* out, absl::Time t) {
  const absl::Duration since = t - absl::UnixEpoch();
  // The conversion cuts toward zero, which rounds up before 1970. Half a millisecond before the
  // epoch gives 0, is lowered to -1, and ends as 23:59:59.999: frac becomes 999 and ms - frac is
  // -1000, a whole second.
  int64_t ms = absl::ToInt64Milliseconds(since);
  if (absl::Milliseconds(ms) > since) --ms;  // floor, for instants before 1970
  int64_t frac = ms % 1000;
  if (frac < 0) frac += 1000;
  const absl::CivilSecond c = absl::UTCTimeZone().At(absl::FromUnixMillis(ms - frac)).cs;
  // The template supplies quotes and separators, and put overwrites the digits. The opening quote
  // takes index 0, so the year starts at 1.
  char buf[26] = "\"0000-00-00 00:00:00.000\"";
  // Fills from the right, so short values keep leading zeros: 7 in width 3 becomes 007. v must not
  // be negative, and digits beyond the width are dropped, so the year has to fit in four.
  auto put = [&](int at, int64_t v, int width) {
    for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  };
  put(1, c.year(), 4);
  put(6, c.month(), 2);
  put(9, c.day(), 2);
  put(12, c.hour(), 2);
  put(15, c.minute(), 2);
  put(18, c.second(), 2);
  put(21, frac, 3);
  // 25 characters, leaving out the terminating zero of the array.
  out->append(buf, 25);
}

// Keeps the members in the order given and does not look for repeated names. Values are copied,
// because the elements of an initializer list are const.
json::Value Object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value::Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.emplace_back(std::string(k), v);
  return json::Value(std::move(o));
}

Event NetEvent(int i) {
  const absl::Time t = kDatasetStart + absl::Hours(72) + absl::Minutes(i);
  const int k = i % 3;
  std::string_view source = kInternalAddresses[i % 3];
  std::string_view action = "allowed";
  if (k == 2) {
    source = kAttackerAddresses[i % 4];
    action = "blocked";
  }
  const bool even = i % 2 == 0;
  const std::string_view host = even ? "fw-01" : "fw-02";
  const std::string_view address = even ? "10.0.0.1" : "10.0.0.2";
  std::string sd = fmt::format("[origin@32473 ip=\"{}\" software=\"fw\"]", address);
  json::Value::Object elements;
  elements.emplace_back("origin@32473", Object({{"ip", address}, {"software", "fw"}}));
  if (even) {
    sd += fmt::format("[meta@32473 sequenceId=\"{}\"]", i + 1);
    elements.emplace_back("meta@32473", Object({{"sequenceId", std::to_string(i + 1)}}));
  }
  if (k != 2) {
    // Gives three cases to parse: a named rule, a rule that is present but empty (k is 1), and,
    // for blocked connections, no policy element at all.
    std::string_view rule = k == 0 ? "allow-https" : "";
    sd += fmt::format("[policy@32473 rule=\"{}\"]", rule);
    elements.emplace_back("policy@32473", Object({{"rule", rule}}));
  }
  std::string message = fmt::format("connection {} from {} to 10.0.1.7:443", action, source);
  Event e;
  e.time = t;
  e.index = "net";
  e.host = host;
  e.source = "udp:514";
  e.sourcetype = "syslog";
  // The priority 134 is 16 * 8 + 6, facility local0 with severity info, and has to match those two
  // fields below.
  e.raw = fmt::format("<134>1 {} {} fw 1 ID47 {} {}", base::FormatRFC3339(t), host, sd, message);
  // What the syslog sourcetype gives an RFC 5424 line.
  e.fields = Object({{"app", "fw"},
                     {"pid", 1},
                     {"severity", "info"},
                     {"facility", "local0"},
                     {"msgid", "ID47"},
                     {"message", message},
                     {"structured_data", json::Value(std::move(elements))}});
  return e;
}

// One line of a Cisco ASA at t: the syslog header with the year, and the
// fields the cisco:asa parser gives it.
Event AsaEvent(absl::Time t, int level, std::string_view id, std::string message, json::Value::Object fields) {
  constexpr std::string_view kHost = "asa-01";
  const absl::CivilSecond c = absl::UTCTimeZone().At(t).cs;
  Event e;
  e.time = t;
  e.index = "net";
  e.host = kHost;
  e.source = "udp:514";
  e.sourcetype = "cisco:asa";
  // 160 is facility 20 times 8, so level 6 gives <166> and level 4 gives <164>. The line is
  // formatted before message is moved into the fields, as it would be empty or unspecified
  // afterwards.
  e.raw = fmt::format("<{}>{} {:02} {:04} {:02}:{:02}:{:02} {} : %ASA-{}-{}: {}", 160 + level, kMonths[c.month() - 1],
                      c.day(), c.year(), c.hour(), c.minute(), c.second(), kHost, level, id, message);
  fields.emplace_back("dvc", kHost);
  fields.emplace_back("message", std::move(message));
  fields.emplace_back("message_id", id);
  fields.emplace_back("signature_id", id);
  // The callers pass 6 and 4. Another level would also read warning here, so it needs a name of
  // its own.
  fields.emplace_back("severity", level == 6 ? "info" : "warning");
  fields.emplace_back("severity_level", level);
  fields.emplace_back("vendor", "ASA");
  fields.emplace_back("vendor_product", "Cisco ASA");
  e.fields = json::Value(std::move(fields));
  return e;
}

// Every six hours the edge firewall builds and tears down a connection out
// to the web and denies one from an attacker.
std::vector<Event> AsaEvents() {
  std::vector<Event> out;
  // Twelve rounds of three events, from 00:30 on the first day to 66 hours later, which keeps them
  // inside the 72 hours.
  for (int i = 0; i < 12; ++i) {
    const absl::Time t = kDatasetStart + absl::Hours(6 * i) + absl::Minutes(30);
    const std::string src(kInternalAddresses[i % 3]);
    const std::string dest = i % 2 ? "192.0.2.10" : "198.51.100.53";
    const std::string attacker(kAttackerAddresses[i % 4]);
    // Derived from i so that no two rounds share a connection id or port: i = 3 gives id 4103,
    // port 50021, 2250 bytes and attacker port 40033.
    const int64_t id = 4100 + i, port = 50000 + 7 * i, bytes = 1200 + 350 * i, attacker_port = 40000 + 11 * i;
    const int64_t dest_port = 443, denied_port = i % 2 ? 22 : 3389;
    out.push_back(AsaEvent(
        t, 6, "302013",
        fmt::format("Built outbound TCP connection {} for outside:{}/{} ({}/{}) to inside:{}/{} (203.0.113.2/{})", id,
                    dest, dest_port, dest, dest_port, src, port, port),
        {{"action", "allowed"}, {"connection_id", id}, {"dest", dest}, {"dest_interface", "outside"},
         {"dest_port", dest_port}, {"dest_translated_ip", dest}, {"dest_translated_port", dest_port},
         {"direction", "outbound"}, {"src", src}, {"src_interface", "inside"}, {"src_port", port},
         {"src_translated_ip", "203.0.113.2"}, {"src_translated_port", port}, {"transport", "tcp"},
         {"vendor_action", "Built"}}));
    // Repeats the id, addresses and ports of the Built event so that the pair can be joined. The
    // 12 seconds appear in the time, in the text and in duration, and must stay equal.
    out.push_back(AsaEvent(
        t + absl::Seconds(12), 6, "302014",
        fmt::format("Teardown TCP connection {} for outside:{}/{} to inside:{}/{} duration 0:00:12 bytes {} TCP FINs",
                    id, dest, dest_port, src, port, bytes),
        {{"action", "teardown"}, {"bytes", bytes}, {"connection_id", id}, {"dest", dest}, {"dest_interface", "outside"},
         {"dest_port", dest_port}, {"duration", 12}, {"src", src}, {"src_interface", "inside"}, {"src_port", port},
         {"teardown_reason", "TCP FINs"}, {"transport", "tcp"}, {"vendor_action", "Teardown"}}));
    // Here src is the outside address, whereas in the two events above src is the inside host.
    out.push_back(AsaEvent(
        t + absl::Minutes(1), 4, "106023",
        fmt::format("Deny tcp src outside:{}/{} dst inside:10.0.1.7/{} by access-group \"outside_access_in\" "
                    "[0x0, 0x0]",
                    attacker, attacker_port, denied_port),
        {{"acl", "outside_access_in"}, {"action", "blocked"}, {"dest", "10.0.1.7"}, {"dest_interface", "inside"},
         {"dest_port", denied_port}, {"rule", "outside_access_in"}, {"src", attacker}, {"src_interface", "outside"},
         {"src_port", attacker_port}, {"transport", "tcp"}, {"vendor_action", "Deny"}}));
  }
  return out;
}

}  // namespace

// The bounds are running totals, so each share is the distance to the bound before: 82 to 91 give
// 404, ten draws in a hundred. Anything from 98 up gives 503.
int statusOfDraw(uint64_t n) {
  if (n < 75) return 200;
  if (n < 82) return 301;
  if (n < 92) return 404;
  if (n < 96) return 500;
  if (n < 98) return 502;
  return 503;
}

int weightedStatus(Rand& r) { return statusOfDraw(r.Below(100)); }

// Each draw is a statement of its own, because C++ does not fix the order in which function
// arguments are evaluated. Moving the draws into the format call could change the events from one
// compiler to another.
Event Web(Rand& r, absl::Time t, absl::TimeZone tz) {
  std::string_view host = pick(r, kWebHosts);
  std::string_view client = pick(r, kClientAddresses);
  std::string_view method = r.Below(100) < 15 ? "POST" : "GET";
  std::string_view path = pick(r, kWebPaths);
  int status = weightedStatus(r);
  // From 200 to 50,199 bytes, whatever the status.
  int64_t bytes = Draw(r, 50000) + 200;
  std::string_view agent = pick(r, kUserAgents);
  Event e;
  e.time = t;
  e.index = "web";
  e.host = host;
  e.source = "/var/log/nginx/access.log";
  e.sourcetype = "nginx:access";
  const std::string when = AccessLogTime(t, tz);
  e.raw = fmt::format(FMT_COMPILE("{} - - [{}] \"{} {} HTTP/1.1\" {} {} \"-\" \"{}\""), client, when, method, path,
                      status, bytes, agent);
  // What the nginx:access parser gives this line, its model names among them.
  e.fields = Object({{"clientip", client},
                     {"ident", "-"},
                     {"timestamp", when},
                     {"method", method},
                     {"uri", path},
                     {"protocol", "HTTP/1.1"},
                     {"status", status},
                     {"bytes", bytes},
                     {"referer", "-"},
                     {"useragent", agent},
                     {"src", client},
                     {"dest", host},
                     {"http_method", method},
                     {"http_referrer", "-"},
                     {"http_user_agent", agent},
                     {"uri_path", path},
                     {"url", path}});
  return e;
}

Event Auth(Rand& r, absl::Time t, absl::TimeZone tz) {
  std::string_view host = pick(r, kSSHHosts);
  int64_t pid = Draw(r, 60000) + 1000;
  int64_t port = Draw(r, 60000) + 1024;
  uint64_t n = r.Below(100);
  std::string_view user, src, action;
  std::string raw;
  const std::string when = SyslogTime(t, tz);
  // 30 draws in 100 are sign-ins from internal addresses; the rest are failures from attacker
  // addresses. The success branch draws the user before the address and the failure branch the
  // address first, an order the sample depends on.
  if (n >= 70) {
    user = pick(r, kAccountNames);
    src = pick(r, kInternalAddresses);
    action = "success";
    raw = fmt::format(FMT_COMPILE("{} {} sshd[{}]: Accepted password for {} from {} port {} ssh2"), when, host, pid, user, src,
                      port);
  } else {
    src = pick(r, kAttackerAddresses);
    action = "failure";
    // Of the failures, 40 in 100 name a real account and the others a user sshd calls invalid. The
    // fields do not mark the difference, so it shows in the message text and the name.
    if (r.Below(100) >= 60) {
      user = pick(r, kAccountNames);
      raw = fmt::format(FMT_COMPILE("{} {} sshd[{}]: Failed password for {} from {} port {} ssh2"), when, host, pid, user, src,
                        port);
    } else {
      user = pick(r, kInvalidUsers);
      raw = fmt::format(FMT_COMPILE("{} {} sshd[{}]: Failed password for invalid user {} from {} port {} ssh2"), when, host, pid,
                        user, src, port);
    }
  }
  Event e;
  e.time = t;
  e.index = "os";
  e.host = host;
  e.source = "/var/log/auth.log";
  e.sourcetype = "linux_secure";
  // The move comes first because the message field is cut from e.raw, not from raw. It starts
  // after the three characters of "]: ", at Accepted or Failed.
  e.raw = std::move(raw);
  // What the linux_secure parser gives this line.
  e.fields = Object({{"app", "sshd"},
                     {"user", user},
                     {"src", src},
                     {"src_port", port},
                     {"action", action},
                     {"authentication_method", "password"},
                     {"dest", host},
                     {"message", e.raw.substr(e.raw.find("]: ") + 3)},
                     {"pid", pid}});
  return e;
}

Event App(Rand& r, absl::Time t, absl::TimeZone tz) {
  std::string_view host = pick(r, kWebHosts);
  std::string_view service = pick(r, kAppServices);
  uint64_t n = r.Below(100);
  // Draws 0 to 9 are errors, 10 to 29 warnings and 30 to 99 info.
  size_t level = n < 10 ? 2 : n < 30 ? 1 : 0;
  std::string_view msg = kLevelMessages[level][r.Below(3)];
  int64_t duration = Draw(r, 2000);
  // Padded to 16 digits, so that a small draw still gives an id of full length.
  std::string trace = fmt::format(FMT_COMPILE("{:016x}"), r.Uint64());
  std::string file(service);
  // Only the file name changes: auth-svc logs to /var/log/app/auth_svc.log, while the service
  // field keeps its dash.
  std::replace(file.begin(), file.end(), '-', '_');
  Event e;
  e.time = t;
  e.index = "app";
  e.host = host;
  e.source = "/var/log/app/" + file + ".log";
  e.sourcetype = "json";
  json::EncodeOptions opts;
  opts.escape_html = true;
  // With sorted keys the raw line does not depend on the order in which the members are listed
  // below.
  opts.sort_keys = true;
  const std::string ts = base::FormatRFC3339Nano(t, tz);
  e.raw = json::Encode(Object({{"duration_ms", duration},
                               {"level", kLevels[level]},
                               {"msg", msg},
                               {"service", service},
                               {"trace_id", trace},
                               {"ts", ts}}),
                       opts);
  // The json sourcetype keeps every member.
  e.fields = Object({{"level", kLevels[level]},
                     {"service", service},
                     {"msg", msg},
                     {"duration_ms", duration},
                     {"trace_id", std::move(trace)},
                     {"ts", ts}});
  return e;
}

// Six is the smallest count that pairs each of the three rule cases with both firewalls.
std::vector<Event> netEvents() {
  std::vector<Event> out;
  for (int i = 0; i < 6; ++i) out.push_back(NetEvent(i));
  return out;
}

std::vector<Event> Events() {
  Rand r(42);
  std::vector<Event> out;
  out.reserve(kSampleEvents);
  const absl::TimeZone utc = absl::UTCTimeZone();
  for (int i = 0; i < 1500; ++i) {
    // Drawn in nanoseconds, then cut to whole milliseconds: 1,234,567,890 becomes 1,234 ms. The
    // largest offset ends 1 ms short of 72 hours, where the firewall events begin.
    int64_t offset = Draw(r, kThreeDaysNanos);
    absl::Time t = kDatasetStart + absl::Milliseconds(offset / 1000000);
    // The kind is drawn after the time and before the event's own draws, in shares of 60, 25 and
    // 15 percent.
    double u = r.Float64();
    if (u < 0.6) {
      out.push_back(Web(r, t, utc));
    } else if (u < 0.85) {
      out.push_back(Auth(r, t, utc));
    } else {
      out.push_back(App(r, t, utc));
    }
  }
  for (auto& e : AsaEvents()) out.push_back(std::move(e));
  for (auto& e : netEvents()) out.push_back(std::move(e));
  // Stable, so that equal instants keep one order and the bytes stay fixed.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  // Needs the sorted list and must run forward, as each time is compared with its already moved
  // neighbour: 10, 10, 10, 11 ms become 10, 11, 12, 13. Only time moves; the raw text and fields
  // keep the instant they were written with.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].time <= out[i - 1].time) out[i].time = out[i - 1].time + absl::Milliseconds(1);
  }
  return out;
}

// Adds to out without clearing it. The keys are written by hand, so a new column has to go in at
// its sorted place; the underscore sorts before lowercase letters, which puts _indextime, _raw and
// _time first.
void appendEventRow(std::string* out, const Event& e) {
  json::EncodeOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  // Keys in sorted order, as the row's map is written.
  *out += "{\"_indextime\":";
  // Taken from the event's time and not from a clock, so a row is the same at every load.
  AppendRowTime(out, e.time + absl::Seconds(2));
  *out += ",\"_raw\":";
  json::AppendQuotedString(out, e.raw, true);
  *out += ",\"_time\":";
  AppendRowTime(out, e.time);
  *out += ",\"fields\":";
  // Fields that are not an object are replaced by a new object, so the column keeps one shape.
  json::EncodeTo(out, e.fields.is_object() ? e.fields : json::Value::NewObject(), opts);
  *out += ",\"host\":";
  json::AppendQuotedString(out, e.host, true);
  *out += ",\"index\":";
  json::AppendQuotedString(out, e.index, true);
  *out += ",\"source\":";
  json::AppendQuotedString(out, e.source, true);
  *out += ",\"sourcetype\":";
  json::AppendQuotedString(out, e.sourcetype, true);
  out->push_back('}');
}

std::string eventRow(const Event& e) {
  std::string out;
  out.reserve(256 + e.raw.size());
  appendEventRow(&out, e);
  return out;
}

std::string eventsTable(std::string_view database) { return fmt::format("`{}`.`{}`", database, schema::kEventsTable); }

// The drop has to come before the statements, which create the table again. The first failure ends
// the run and leaves the earlier statements applied; a failed drop is returned as it came, a
// failed statement with a prefix.
base::Status CreateSchema(const base::Context& ctx, const ch::Client& client, std::string_view database, bool drop) {
  if (drop) {
    if (auto st = client.Exec(ctx, "DROP TABLE IF EXISTS " + eventsTable(database)); !st) return st;
  }
  for (const auto& sql : schema::Statements(database)) {
    if (auto st = client.Exec(ctx, sql); !st) return base::Wrap(std::move(st).error(), "creating schema");
  }
  return base::kOk;
}

// Holds all rows in memory for a single insert and reports their count only when it succeeds,
// otherwise 0 with the error. Without drop, a second call sends the same 1,542 rows again.
Loaded Load(const base::Context& ctx, const ch::Client& client, std::string_view database, bool drop) {
  if (auto st = CreateSchema(ctx, client, database, drop); !st) return {0, st};
  std::vector<std::string> rows;
  rows.reserve(kSampleEvents);
  for (const auto& e : Events()) rows.push_back(eventRow(e));
  if (auto st = client.InsertWith(ctx, eventsTable(database), rows, {}); !st) {
    return {0, base::Wrap(std::move(st).error(), "inserting events")};
  }
  return {static_cast<int64_t>(rows.size()), base::kOk};
}

}  // namespace orvanel::devdata
