/*
 * Makes a synthetic log of VPN sign-ins and process starts, one hour at a time, from a seeded
 * generator. ActivityHours is the core: for each hour it takes a level from rhythm, turns means
 * into counts with noisy, spreads the events over the hour, adds the storyline events and hands
 * over the sorted batch. Activity collects those hours into one vector, while LoadActivity turns
 * them into rows and inserts them in batches. The draws come from one generator in a fixed order,
 * so an added or moved draw changes the events after it.
 */
#include "internal/devdata/activity.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/devdata/internal_activity.h"
#include "internal/schema/events.h"

namespace orvanel::devdata {
namespace {

constexpr std::array<std::string_view, 5> kWeb = {"nginx", "php-fpm", "sshd", "cron", "node_exporter"};
constexpr std::array<std::string_view, 5> kDB = {"postgres", "pgbouncer", "sshd", "cron", "node_exporter"};
constexpr std::array<std::string_view, 6> kBuild = {"jenkins", "java", "git", "sshd", "cron", "docker"};
constexpr std::array<std::string_view, 5> kInfra = {"postfix", "openvpn", "smbd", "sshd", "cron"};

constexpr std::string_view kRegular = kActivityUsers[0];
constexpr std::string_view kIntruder = kActivityUsers[10];
constexpr std::string_view kNewcomer = "newhire";
// Beyond the positions of the listed users, which stay below 24, so the newcomer's source address
// is shared with none of them.
constexpr int64_t kNewcomerPosition = 99;
constexpr int64_t kHourNanos = int64_t{3600} * 1000000000;

struct User {
  std::string_view name;
  int64_t position;
  int64_t weight;
  std::string_view country;
};

absl::Time TruncateToHour(absl::Time t) {
  return absl::FromCivil(absl::CivilHour(absl::UTCTimeZone().At(t).cs), absl::UTCTimeZone());
}

}  // namespace

std::span<const std::string_view> roleServices(std::string_view role) {
  if (role == "web") return kWeb;
  if (role == "db") return kDB;
  if (role == "build") return kBuild;
  if (role == "infra") return kInfra;
  return {};
}

double rhythm(absl::Time t) {
  const absl::CivilSecond c = absl::UTCTimeZone().At(t).cs;
  const double h = static_cast<double>(c.hour());
  // A half sine from 6 to 18 UTC: 0.15 at 6, about 0.75 at 9, 1.0 at 12, then back down. The inner
  // max cuts off the negative night half, which leaves 0.15.
  double level = 0.15 + 0.85 * std::max(0.0, std::sin((h - 6) / 12 * std::numbers::pi));
  const absl::Weekday day = absl::GetWeekday(c);
  if (day == absl::Weekday::saturday || day == absl::Weekday::sunday) level *= 0.35;
  // A weekend night would give 0.15 * 0.35 = 0.0525; the floor lifts it to 0.1.
  return std::max(0.1, level);
}

int64_t noisy(Rand& r, double mean, double noise) {
  // A u of 0 gives the factor 1 - noise and a u near 1 gives nearly 1 + noise: with mean 8 and
  // noise 0.25 the count lies between 6 and 10.
  const double u = r.Float64();
  return static_cast<int64_t>(std::round(std::max(0.0, mean * (1 + (2 * u - 1) * noise))));
}

Event authEvent2(absl::Time t, std::string_view user, int64_t position, std::string_view country,
                 std::string_view action) {
  // Position 7 gives the octets 22, 7 and 17. The position is itself an octet, so it must stay
  // within 0 to 255.
  std::string src = fmt::format(FMT_COMPILE("10.{}.{}.{}"), position % 5 + 20, position, position % 200 + 10);
  if (country != "United States" && country != "Canada" && user == kRegular) src = "198.51.100.23";
  Event e;
  e.time = t;
  e.index = "auth";
  e.host = "vpn-01";
  e.source = "/var/log/vpn/auth.log";
  e.sourcetype = "activity:auth";
  e.raw = fmt::format(FMT_COMPILE("{} app=vpn action={} user={} src_ip={} country={}"), base::FormatRFC3339(t), action, user,
                      src, base::Quote(country));
  // The Authentication model's names (src, dest) beside the log's own, so
  // that the Authentication dashboard counts these sign-ins.
  json::Value::Object f;
  f.reserve(7);
  f.emplace_back("user", user);
  // src is copied here and moved from on the next line, so this order matters.
  f.emplace_back("src_ip", src);
  f.emplace_back("src", std::move(src));
  f.emplace_back("dest", e.host);
  f.emplace_back("country", country);
  f.emplace_back("action", action);
  f.emplace_back("app", "vpn");
  e.fields = json::Value(std::move(f));
  return e;
}

Event procEvent(absl::Time t, std::string_view host, std::string_view process) {
  std::string_view account = process == "nginx" || process == "php-fpm" ? "www-data" : "root";
  const int64_t pid = absl::ToUnixMillis(t) % 30000 + 1000;
  Event e;
  e.time = t;
  e.index = "os";
  e.host = host;
  e.source = "/var/log/audit/exec.log";
  e.sourcetype = "activity:proc";
  e.raw = fmt::format(FMT_COMPILE("{} {} exec process={} user={} pid={}"), base::FormatRFC3339(t), host, process, account, pid);
  json::Value::Object f;
  f.reserve(3);
  f.emplace_back("process", process);
  f.emplace_back("user", account);
  f.emplace_back("pid", pid);
  e.fields = json::Value(std::move(f));
  return e;
}

void ActivityHours(ActivityOptions o, const std::function<bool(std::vector<Event>&)>& hour) {
  if (o.Weeks <= 0) o.Weeks = kDefaultWeeks;
  if (o.Users < 1 || o.Users > static_cast<int64_t>(kActivityUsers.size())) o.Users = kActivityUsers.size();
  if (o.Hosts < 1 || o.Hosts > static_cast<int64_t>(kActivityHosts.size())) o.Hosts = kActivityHosts.size();
  Rand r(o.Seed + 7);

  const absl::Time end = TruncateToHour(o.End);
  const absl::Time start = end - absl::Hours(24 * 7 * o.Weeks);
  // The last 24 hours, not a calendar day, so each hour number comes up once in it and a test such
  // as h == 14 holds once.
  const absl::Time last_day = end - absl::Hours(24);
  const absl::Time newcomer_window = end - absl::Hours(48);

  std::vector<std::string_view> names(kActivityUsers.begin(), kActivityUsers.begin() + o.Users);
  // A small Users count can leave out the intruder, who is at index 10; with Users = 3 that name
  // is appended at position 3. kRegular is at index 0 and so is present at any count.
  for (std::string_view must : {kIntruder, kRegular}) {
    if (std::find(names.begin(), names.end(), must) == names.end()) names.push_back(must);
  }
  std::vector<User> users;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto pos = static_cast<int64_t>(i);
    std::string_view country = names[i] == kRegular ? "United States" : kCountries[pos % 6];
    // The weight runs from 4 to 12 (position 10: 70 % 9 + 4 = 11) and is the mean number of
    // successful sign-ins per hour at level 1.
    users.push_back({names[i], pos, (7 * pos) % 9 + 4, country});
  }

  std::vector<std::string_view> hosts(kActivityHosts.begin(), kActivityHosts.begin() + o.Hosts);
  for (std::string_view must : {"web-04", "db-02", "build-01"}) {
    if (std::find(hosts.begin(), hosts.end(), must) == hosts.end()) hosts.push_back(must);
  }

  std::vector<Event> events;
  for (absl::Time t = start; t < end; t += absl::Hours(1)) {
    events.clear();
    const bool last = t >= last_day;
    const int h = absl::UTCTimeZone().At(t).cs.hour();
    const double level = rhythm(t);
    auto instants = [&](int64_t n, auto&& make) {
      for (int64_t i = 0; i < n; ++i) {
        // The offset is below one hour and cut to milliseconds, at most 3599999, so the event
        // stays inside its hour.
        const int64_t ns = static_cast<int64_t>(r.Below(kHourNanos));
        events.push_back(make(t + absl::Milliseconds(ns / 1000000)));
      }
    };

    for (const User& u : users) {
      const double mean = level * static_cast<double>(u.weight);
      const int64_t successes = noisy(r, mean, o.Noise);
      int64_t failures = noisy(r, 0.1 * mean, o.Noise);
      // At weight 11 on a weekday the mean is about 9.75 at 14:00, which gives 146 failures; the
      // max keeps the burst at 15 or more.
      if (last && h == 14 && u.name == kIntruder) failures = static_cast<int64_t>(15 * std::max(1.0, mean));
      instants(successes, [&](absl::Time at) { return authEvent2(at, u.name, u.position, u.country, "success"); });
      instants(failures, [&](absl::Time at) { return authEvent2(at, u.name, u.position, u.country, "failure"); });
      if (last && h == 3 && u.name == kRegular) {
        events.push_back(authEvent2(t + absl::Minutes(17), u.name, u.position, "Brazil", "success"));
      }
    }

    if (t >= newcomer_window) {
      const int64_t n = noisy(r, level * 6, o.Noise);
      instants(n, [&](absl::Time at) { return authEvent2(at, kNewcomer, kNewcomerPosition, "Canada", "success"); });
      if (last && h == 20) {
        instants(60,
                 [&](absl::Time at) { return authEvent2(at, kNewcomer, kNewcomerPosition, "Canada", "failure"); });
      }
    }

    for (std::string_view host : hosts) {
      if (last && host == "web-04" && h >= 9 && h <= 14) continue;
      for (std::string_view service : roleServices(host.substr(0, host.find('-')))) {
        const int64_t n = noisy(r, 2 * level + 3, o.Noise);
        instants(n, [&](absl::Time at) { return procEvent(at, host, service); });
      }
      // Starts in the second week, at 00:05, 06:05, 12:05 and 18:05. With Weeks = 1 that point
      // equals end, so this event never appears.
      if (host == "build-01" && t >= start + absl::Hours(24 * 7) && h % 6 == 0) {
        events.push_back(procEvent(t + absl::Minutes(5), host, "xmrig"));
      }
      if (last && host == "db-02" && h == 2) events.push_back(procEvent(t + absl::Minutes(23), host, "nc"));
    }

    // Events were made user by user and host by host. Sorting within the hour is enough for a
    // sorted whole, because the hours do not overlap.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    if (!hour(events)) return;
  }
}

std::vector<Event> Activity(ActivityOptions o) {
  std::vector<Event> out;
  ActivityHours(o, [&](std::vector<Event>& hour) {
    out.insert(out.end(), std::make_move_iterator(hour.begin()), std::make_move_iterator(hour.end()));
    return true;
  });
  return out;
}

Loaded LoadActivity(const base::Context& ctx, const ch::Client& client, std::string_view database,
                    ActivityOptions o) {
  for (const auto& sql : schema::Statements(database)) {
    if (auto st = client.Exec(ctx, sql); !st) return {0, base::Wrap(std::move(st).error(), "creating schema")};
  }
  const std::string table = eventsTable(database);
  Loaded out;
  // The row texts of one batch, kept from batch to batch for their storage.
  std::vector<std::string> rows;
  size_t used = 0;
  auto flush = [&]() -> bool {
    if (auto st = client.InsertWith(ctx, table, std::span(rows).first(used), {}); !st) {
      out.status = base::Wrap(std::move(st).error(), "inserting events");
      return false;
    }
    out.events += static_cast<int64_t>(used);
    used = 0;
    return true;
  };
  // After a failed flush used keeps its count, so without this flag the final flush would send the
  // same batch again.
  bool failed = false;
  ActivityHours(o, [&](std::vector<Event>& hour) {
    for (const Event& e : hour) {
      // used marks the filled part of rows, which grows to at most one batch; strings past it hold
      // old text and are left out by first(used).
      if (used == rows.size()) rows.emplace_back();
      rows[used].clear();
      appendEventRow(&rows[used++], e);
      if (used == kActivityBatch && !flush()) {
        failed = true;
        return false;
      }
    }
    return true;
  });
  if (!failed && used > 0) flush();
  return out;
}

}  // namespace orvanel::devdata
