#include "internal/saved/texts.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/base/csv.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/saved/correlation.h"
#include "internal/saved/render.h"

namespace orvanel::saved {

namespace {

std::string wholeSeconds(base::Time t) {
  return base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(t)));
}

bool hasValue(const Row& row, const std::string& key) {
  auto it = row.find(key);
  return it != row.end() && !it->second.is_null();
}

}  // namespace

std::string groupText(const std::map<std::string, std::string>& group) {
  std::string out;
  for (const auto& [k, v] : group) {  // std::map: byte order
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string subject(const Payload& p) {
  std::string out = fmt::format("[Orvanel] {}: {}", p.Severity, p.Title);
  if (!p.Group.empty()) out += " (" + groupText(p.Group) + ")";
  return out;
}

std::string Text(const Payload& p) {
  std::string out = fmt::format("{}\n\nSeverity: {}\nFired: {}\n{}\n", p.Title, p.Severity, wholeSeconds(p.FiredAt),
                                p.Message);
  if (!p.Group.empty()) out += "For: " + groupText(p.Group) + "\n";
  if (std::string h = heldText(p.Suppressed); !h.empty()) out += "Before this alert: " + h + ".\n";
  if (p.Correlation && p.Results.size() == 1) {
    auto it = p.Results[0].find("events_link");
    if (it != p.Results[0].end() && it->second.is_string() && !it->second.AsString().empty()) {
      out += "The events: " + it->second.AsString() + "\n";
    }
  }
  if (!p.Detection.empty()) out += "Detection: " + p.Detection + "\n";
  if (!p.Attack.empty()) out += "ATT&CK: " + joinList(p.Attack) + "\n";
  if (!p.Description.empty()) out += "\n" + p.Description + "\n";
  if (!p.Query.empty()) out += fmt::format("\nSearch: {}\nRange: {} to {}\n", p.Query, p.Earliest, p.Latest);
  if (!p.Health.empty()) out += fmt::format("\nHealth check: {} on {}\n", p.Health, p.Host);
  if (!p.Link.empty()) out += "Open: " + p.Link + "\n";
  if (!p.Results.empty()) {
    if (p.RowNumber > 0) {
      out += fmt::format("\nRow {} of {}:\n", p.RowNumber, p.Count);
    } else {
      out += fmt::format("\nResults ({}", p.Count);
      if (static_cast<int64_t>(p.Results.size()) < p.Count) out += fmt::format(", the first {}", p.Results.size());
      out += "):\n";
    }
    for (const auto& row : p.Results) {
      out += "  ";
      for (size_t i = 0; i < p.Columns.size(); i++) {
        if (i) out += "  ";
        out += p.Columns[i];
        out += '=';
        auto it = row.find(p.Columns[i]);
        out += it == row.end() ? std::string("<nil>") : textForm(it->second);
      }
      out += '\n';
    }
  }
  out += "\n-- Orvanel on " + p.Host + "\n";
  return out;
}

csvResult CSV(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  csvResult out;
  std::string& t = out.text;
  for (size_t i = 0; i < columns.size(); i++) {
    if (i) t += ',';
    base::AppendCSVField(t, columns[i], false);
  }
  t += '\n';
  // The columns in name order, so each row's cells are found in one walk
  // beside its map rather than a search per cell.
  std::vector<size_t> by_name(columns.size());
  for (size_t i = 0; i < by_name.size(); i++) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  std::vector<const json::Value*> cells(columns.size());
  std::string cell;
  for (size_t r = 0; r < rows.size() && r < kCSVMaxRows; r++) {
    size_t mark = t.size();
    auto it = rows[r].begin();
    for (size_t i : by_name) {
      int c = 1;
      while (it != rows[r].end() && (c = it->first.compare(columns[i])) < 0) ++it;
      cells[i] = it != rows[r].end() && c == 0 ? &it->second : nullptr;
    }
    for (size_t i = 0; i < columns.size(); i++) {
      if (i) t += ',';
      const json::Value* v = cells[i];
      if (!v || v->is_null()) continue;
      if (v->is_string()) {
        base::AppendCSVField(t, v->AsString(), false);
      } else {
        cell = textForm(*v);
        base::AppendCSVField(t, cell, false);
      }
    }
    t += '\n';
    if (t.size() > kCSVMaxBytes) {
      t.resize(mark);
      break;
    }
    out.rows++;
  }
  return out;
}

std::string csvName(const Search& s, base::Time runStart) {
  return s.ID + "-" + absl::FormatTime("%Y%m%d-%H%M", runStart, absl::UTCTimeZone()) + ".csv";
}

std::string quoteRaw(std::string_view s) {
  if (!s.empty() && s.find_first_of(" \"=") == std::string_view::npos) return std::string(s);
  return json::QuoteString(s, true);
}

alertEvent event(const Payload& p) {
  alertEvent e;
  e.Time = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", p.FiredAt, absl::UTCTimeZone());
  e.IndexTime = e.Time;
  e.Index = "_alerts";
  e.Host = p.Host;
  e.Source = "alert:" + p.Alert;
  e.Sourcetype = "orvanel:alert";
  e.Raw = fmt::format("alert={} severity={} count={} title={} message={}", p.Alert, p.Severity, p.Count,
                      quoteRaw(p.Title), quoteRaw(p.Message));
  json::Value& f = e.Fields;
  f = json::Value::NewObject();
  auto fill = [&](const std::string& k, json::Value v) {
    if (!f.Find(k)) f.Set(k, std::move(v));
  };
  fill("alert", p.Alert);
  fill("title", p.Title);
  fill("severity", p.Severity);
  fill("condition", p.Condition);
  fill("count", p.Count);
  fill("message", p.Message);
  fill("owner", p.Owner);
  if (!p.Query.empty()) {
    fill("query", p.Query);
    fill("earliest", p.Earliest);
    fill("latest", p.Latest);
  }
  if (!p.Health.empty()) fill("health", p.Health);
  if (!p.Link.empty()) fill("link", p.Link);
  if (!p.Detection.empty()) fill("detection", p.Detection);
  if (!p.Attack.empty()) {
    std::string a;
    for (const auto& t : p.Attack) a += (a.empty() ? "" : " ") + t;
    fill("attack", a);
  }
  if (!p.Group.empty()) {
    for (const auto& [k, v] : p.Group) fill(k, v);
    f.Set("group", groupText(p.Group));
  }
  if (p.Correlation && p.Results.size() == 1) {
    const Row& row = p.Results[0];
    for (const std::string& k :
         {p.Correlation->Metric, std::string("window_start"), std::string("window_end"), std::string("window"),
          std::string("correlation"), std::string("events_link")}) {
      if (hasValue(row, k)) fill(k, row.at(k));
    }
  }
  if (p.Suppressed) {
    f.Set("suppressed", p.Suppressed->Matches);
    f.Set("suppressed_runs", p.Suppressed->Runs);
    f.Set("suppressed_since", base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(p.Suppressed->Since))));
  }
  if (!p.Results.empty()) {
    json::Value arr = json::Value::NewArray();
    for (const auto& row : p.Results) {
      json::Value o = json::Value::NewObject();
      for (const auto& [k, v] : row) o.Set(k, v);
      arr.Push(std::move(o));
    }
    json::SortKeys(&arr);
    std::string text = json::Encode(arr, json::EncodeOptions{.escape_html = true});
    if (text.size() <= 65536) fill("results", std::move(text));
  }
  return e;
}

json::Value eventJSON(const alertEvent& e) {
  json::Value v = json::Value::NewObject();
  v.Set("_time", e.Time);
  v.Set("_indextime", e.IndexTime);
  v.Set("index", e.Index);
  v.Set("host", e.Host);
  v.Set("source", e.Source);
  v.Set("sourcetype", e.Sourcetype);
  v.Set("_raw", e.Raw);
  v.Set("fields", e.Fields);
  return v;
}

ScheduleSummary Summarize(const std::vector<Search>& searches, const std::map<std::string, State>& states) {
  ScheduleSummary out;
  for (const auto& s : searches) {
    if (!s.Schedule || !s.Schedule->Enabled) continue;
    out.ScheduledCount++;
    auto it = states.find(s.ID);
    if (it == states.end()) continue;
    const State& st = it->second;
    if (st.LastRun > out.LastRun) out.LastRun = st.LastRun;
    if (!st.LastError.empty()) out.Failing.push_back(s.ID);
    for (const auto& run : st.Runs) {
      if (!run.Fired) continue;
      if (std::any_of(run.Actions.begin(), run.Actions.end(), [](const ActionResult& a) { return !a.Error.empty(); })) {
        out.ActionFailed.push_back(s.ID);
      }
      break;
    }
  }
  std::sort(out.Failing.begin(), out.Failing.end());
  std::sort(out.ActionFailed.begin(), out.ActionFailed.end());
  return out;
}

}  // namespace orvanel::saved
