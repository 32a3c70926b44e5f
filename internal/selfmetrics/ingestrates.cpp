#include "internal/selfmetrics/ingestrates.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/ch/cells.h"
#include "internal/chsql/builder.h"
#include "internal/ingest/component.h"
#include "internal/ingest/render.h"

namespace orvanel::selfmetrics {

namespace {

constexpr auto kRatesLimit = std::chrono::seconds(10);

double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

bool componentSample::habitual(base::Time now) const {
  return avg24h >= 1.0 / 60 && !base::IsZeroTime(firstSample) && firstSample <= now - absl::Hours(6) &&
         sampledHours > 0 && static_cast<double>(activeHours) >= 0.75 * static_cast<double>(sampledHours);
}

std::string inputSamplesSQL(const std::string& database) {
  constexpr std::string_view e = "toFloat64OrZero(toString(`fields`.`events_in_ps`))";
  constexpr std::string_view b = "toFloat64OrZero(toString(`fields`.`bytes_in_bps`))";
  // A sample's rate is over the time since the component's sample before it:
  // rate times that gap is what came in between, so the counts hold however
  // long the samples have run (a mean rate times the hour counted a burst
  // of the engine's first minutes 60 times over). The gaps come from each
  // component's samples gathered and sorted by time within its group: a
  // window over the whole day's rows sorted them all and cost most of the
  // query.
  return fmt::format(
      "SELECT component, now5, nowb, max15, max24, avg1h, avg24, lastActive, lastSample, firstSample, activeHours, "
      "sampledHours, arraySum(arrayFilter((x, k) -> k >= since, w, st)), arraySum(w) FROM (SELECT component, now5, "
      "nowb, max15, max24, avg1h, avg24, lastActive, lastSample, firstSample, activeHours, sampledHours, since, "
      "arraySort(ts) AS st, arrayMap((x, d) -> x * (d / 1000), arraySort((x, k) -> k, es, ts), arrayDifference(st)) "
      "AS w FROM (SELECT component, avgIf(e, t >= now() - INTERVAL 5 MINUTE) AS now5, avgIf(b, t >= now() - INTERVAL "
      "5 MINUTE) AS nowb, maxIf(e, t >= now() - INTERVAL 15 MINUTE) AS max15, max(e) AS max24, avgIf(e, t >= now() - "
      "INTERVAL 1 HOUR) AS avg1h, avg(e) AS avg24, maxIf(t, e > 0) AS lastActive, max(t) AS lastSample, min(t) AS "
      "firstSample, uniqExactIf(toStartOfHour(t), e > 0) AS activeHours, uniqExact(toStartOfHour(t)) AS "
      "sampledHours, toUnixTimestamp(now() - INTERVAL 1 HOUR) * 1000 AS since, groupArray(toUnixTimestamp64Milli(t)) "
      "AS ts, groupArray(e) AS es FROM (SELECT toString(`fields`.`component`) AS component, `_time` AS t, {0} AS e, "
      "{1} AS b FROM {2}.`events` WHERE `index` = '_metrics' AND `source` = 'vector_component' AND "
      "toString(`fields`.`kind`) = 'source' AND `_time` >= now() - INTERVAL 24 HOUR) GROUP BY component))",
      e, b, chsql::Quote(database));
}

base::Result<std::map<std::string, componentSample>> inputSamples(const base::Context& ctx,
                                                                  const ch::Client& client,
                                                                  const std::string& database) {
  auto r = client.Query(ctx.WithTimeout(kRatesLimit), inputSamplesSQL(database));
  if (!r) return std::unexpected(std::move(r).error());
  std::map<std::string, componentSample> out;
  for (const auto& row : r->rows) {
    if (row.size() < 9) continue;
    componentSample s;
    s.nowPS = toFloat(row[1]);
    s.nowBPS = toFloat(row[2]);
    s.max15m = toFloat(row[3]);
    s.max24h = toFloat(row[4]);
    s.avg1h = toFloat(row[5]);
    s.avg24h = toFloat(row[6]);
    if (s.max24h > 0) s.lastActive = toTime(row[7]);
    s.lastSample = toTime(row[8]);
    if (row.size() >= 12) {
      s.firstSample = toTime(row[9]);
      s.activeHours = toInt(row[10]);
      s.sampledHours = toInt(row[11]);
    }
    if (row.size() >= 14) {
      s.events1h = toFloat(row[12]);
      s.events24h = toFloat(row[13]);
    }
    out[row[0].is_text() ? std::string(row[0].text()) : row[0].String()] = s;
  }
  return out;
}

std::vector<InputRate> inputRates(const std::vector<ingest::Input>& inputs,
                                  const std::map<std::string, componentSample>& samples, base::Time now) {
  std::vector<InputRate> out;
  for (const auto& in : inputs) {
    if (!in.Enabled) continue;
    InputRate r{.Input = in.ID, .Type = in.Type, .Component = ingest::InputComponent(in.ID),
                .Status = "unknown"};
    if (auto it = samples.find(r.Component); it != samples.end()) {
      const componentSample& s = it->second;
      r.EventsPS = round2(s.nowPS);
      r.BytesBPS = round2(s.nowBPS);
      r.Events1h = static_cast<int64_t>(s.events1h + 0.5);
      r.Events24h = static_cast<int64_t>(s.events24h + 0.5);
      if (!base::IsZeroTime(s.lastActive)) r.LastActive = s.lastActive;
      if (s.max15m > 0) {
        r.Status = "receiving";
      } else if (now - s.lastSample < absl::Minutes(15)) {
        r.Status = s.max24h > 0 && s.habitual(now) ? "silent" : s.max24h > 0 ? "idle" : "quiet";
      }
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const InputRate& a, const InputRate& b) {
    if (a.EventsPS != b.EventsPS) return a.EventsPS > b.EventsPS;
    return a.Input < b.Input;
  });
  return out;
}

base::Result<std::vector<SourcetypeVolume>> sourcetypeVolumes(const base::Context& ctx, const ch::Client& client,
                                                              const std::string& database) {
  auto r = client.Query(ctx.WithTimeout(kRatesLimit),
                        fmt::format("SELECT `sourcetype`, count() AS c, countIf(`_indextime` >= now() - INTERVAL 1 "
                                    "HOUR), max(`_indextime`) FROM {}.`events` WHERE `_indextime` >= now() - "
                                    "INTERVAL 24 HOUR GROUP BY `sourcetype` ORDER BY c DESC LIMIT 50",
                                    chsql::Quote(database)));
  if (!r) return std::unexpected(std::move(r).error());
  std::vector<SourcetypeVolume> out;
  for (const auto& row : r->rows) {
    if (row.size() < 4) continue;
    out.push_back({.Sourcetype = row[0].is_text() ? std::string(row[0].text()) : row[0].String(),
                   .Count = toInt(row[1]),
                   .LastHour = toInt(row[2]),
                   .Last = toTime(row[3])});
  }
  return out;
}

}  // namespace orvanel::selfmetrics
