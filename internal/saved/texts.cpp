#include "internal/saved/texts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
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

namespace {

// The cells of a batch of rows, found by walking each row's map beside the
// columns in name order. A row's nodes are separate allocations, so one
// row's walk waits on each node in turn; the rows of a batch are walked a
// step each in turn, with the next node fetched ahead, so that the batch's
// loads overlap.
class cellFinder {
 public:
  static constexpr size_t kBatch = 16;

  explicit cellFinder(const std::vector<std::string>& columns) : columns_(columns), byName_(columns.size()) {
    for (size_t i = 0; i < byName_.size(); i++) byName_[i] = i;
    std::sort(byName_.begin(), byName_.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
    // A column named twice takes the same node: the walk stays on it.
    stay_.resize(byName_.size());
    for (size_t k = 0; k + 1 < byName_.size(); k++) stay_[k] = columns[byName_[k]] == columns[byName_[k + 1]];
    cells_.resize(kBatch * columns.size());
  }

  // Fills the cells of rows [first, first+n), n at most kBatch.
  void find(const std::vector<Row>& rows, size_t first, size_t n) {
    const size_t width = columns_.size();
    std::fill(cells_.begin(), cells_.begin() + static_cast<long>(n * width), nullptr);
    struct cursor {
      Row::const_iterator it, end;
      size_t k = 0;  // into byName_
    };
    cursor cur[kBatch];
    size_t live = 0;
    size_t order[kBatch];
    for (size_t j = 0; j < n; j++) {
      const Row& r = rows[first + j];
      cur[j] = {r.begin(), r.end(), 0};
      if (width > 0 && cur[j].it != cur[j].end) {
        fetch(cur[j].it);
        order[live++] = j;
      }
    }
    while (live > 0) {
      size_t kept = 0;
      for (size_t o = 0; o < live; o++) {
        size_t j = order[o];
        cursor& c = cur[j];
        const std::string& col = columns_[byName_[c.k]];
        int cmp = compare(c.it->first, col);
        if (cmp == 0) {
          cells_[j * width + byName_[c.k]] = &c.it->second;
          if (!stay_[c.k] && ++c.it != c.end) fetch(c.it);
          c.k++;
        } else if (cmp < 0) {
          if (++c.it != c.end) fetch(c.it);
        } else {
          c.k++;
        }
        if (c.k < width && c.it != c.end) order[kept++] = j;
      }
      live = kept;
    }
  }

  const json::Value* cell(size_t j, size_t col) const { return cells_[j * columns_.size() + col]; }

 private:
  // Field names are short: a loop beats a call to memcmp.
  static int compare(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }

  static void fetch(Row::const_iterator it) {
    const char* node = reinterpret_cast<const char*>(&*it);
    __builtin_prefetch(node);
    __builtin_prefetch(node + 64);
  }

  const std::vector<std::string>& columns_;
  std::vector<size_t> byName_;
  std::vector<char> stay_;
  std::vector<const json::Value*> cells_;
};

// The cells of answer rows, JSON objects, in column order. Rows of one
// answer mostly have the same members in the same places, so a row's
// members are read in turn and each is checked against the column (or the
// other key) that the row read last had in its place; a row is looked up
// by name only where one differs. A key given twice reads as its last
// member, as the row's map was made.
class answerFinder {
 public:
  explicit answerFinder(const std::vector<std::string>& columns) : columns_(columns), first_(columns.size()) {
    for (size_t i = 0; i < columns.size(); i++) first_[i] = byName_.try_emplace(columns[i], i).first->second;
  }

  // The row's value of each column (null where it has none) in out.
  void row(const json::Value& r, const json::Value** out) {
    const size_t width = columns_.size();
    std::fill(out, out + width, nullptr);
    if (!r.is_object()) return;
    const json::Value::Object& m = r.members();
    bool known = m.size() == keys_.size();
    for (size_t k = 0; known && k < m.size(); k++) {
      if (!same(m[k].first, keys_[k])) {
        known = false;
      } else if (at_[k] != kNone) {
        out[at_[k]] = &m[k].second;
      }
    }
    if (!known) {
      std::fill(out, out + width, nullptr);
      keys_.resize(m.size());
      at_.resize(m.size());
      for (size_t k = 0; k < m.size(); k++) {
        auto it = byName_.find(std::string_view(m[k].first));
        keys_[k] = m[k].first;
        at_[k] = it == byName_.end() ? kNone : it->second;
        if (at_[k] != kNone) out[at_[k]] = &m[k].second;
      }
    }
    for (size_t i = 0; i < width; i++) {
      if (first_[i] != i) out[i] = out[first_[i]];
    }
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Keys are short: up to 16 bytes as two overlapping words (or halves),
  // within both texts.
  static bool same(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char *x = a.data(), *y = b.data();
    if (n >= 8 && n <= 16) return word8(x) == word8(y) && word8(x + n - 8) == word8(y + n - 8);
    if (n >= 4 && n < 8) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
    return n > 16 ? std::memcmp(x, y, n) == 0 : std::equal(x, x + n, y);
  }
  static uint64_t word8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint32_t word4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  }

  const std::vector<std::string>& columns_;
  absl::flat_hash_map<std::string_view, size_t> byName_;  // a column's first place
  std::vector<size_t> first_;
  // The keys of the row last looked up by name (views into the answer,
  // which outlives the finder) and the column each gave.
  std::vector<std::string_view> keys_;
  std::vector<size_t> at_;
};

// Gathers the cells of an answer's rows, a row at a time, while the
// attachment's limits can reach them: past kCSVMaxRows rows, or once the
// cells alone pass kCSVMaxBytes, no row is written, whatever it holds.
class cellsKeeper {
 public:
  cellsKeeper(const std::vector<std::string>& columns, size_t answered)
      : finder_(columns), at_(columns.size()), cells_(std::make_shared<answerCells>()) {
    cells_->columns = columns;
    cells_->width = columns.size();
    cells_->answered = answered;
    cells_->ends.reserve(std::min(answered, kCSVMaxRows) * columns.size());
  }

  void add(const json::Value& row) {
    answerCells& c = *cells_;
    if (full_ || c.kept == kCSVMaxRows || c.bytes.size() > kCSVMaxBytes) {
      full_ = true;
      return;
    }
    finder_.row(row, at_.data());
    const size_t mark = c.bytes.size();
    for (const json::Value* v : at_) {
      if (v && v->is_string()) {
        c.bytes += v->AsString();
      } else if (v && !v->is_null()) {
        appendText(c.bytes, *v);
      }
      if (c.bytes.size() > UINT32_MAX) {  // far past the size limit: no row from here is written
        c.bytes.resize(mark);
        c.ends.resize(c.kept * c.width);
        full_ = true;
        return;
      }
      c.ends.push_back(static_cast<uint32_t>(c.bytes.size()));
    }
    // Room for the rest at a quarter again the first row's size a row,
    // within the size limit, so that the cells are seldom moved.
    if (c.kept++ == 0) {
      const size_t rest = std::min(c.answered, kCSVMaxRows), per = c.bytes.size() + c.bytes.size() / 4;
      c.bytes.reserve(std::min(kCSVMaxBytes + per, per * rest));
    }
  }

  std::shared_ptr<const answerCells> done() { return std::move(cells_); }

 private:
  answerFinder finder_;
  std::vector<const json::Value*> at_;
  std::shared_ptr<answerCells> cells_;
  bool full_ = false;
};

void appendHeader(std::string& t, const std::vector<std::string>& columns) {
  for (size_t i = 0; i < columns.size(); i++) {
    if (i) t += ',';
    base::AppendCSVField(t, columns[i], false);
  }
  t += '\n';
}

// The header and at most kCSVMaxRows records within kCSVMaxBytes, the
// cells of each batch of rows from finder.
template <class Finder, class Rows>
csvResult writeCSV(const std::vector<std::string>& columns, const Rows& rows, Finder& finder) {
  csvResult out;
  std::string& t = out.text;
  appendHeader(t, columns);
  const size_t total = std::min(rows.size(), kCSVMaxRows);
  std::vector<std::string_view> views(columns.size());
  std::vector<std::string> texts(columns.size());  // cells that are not text
  for (size_t first = 0; first < total; first += Finder::kBatch) {
    size_t n = std::min(Finder::kBatch, total - first);
    finder.find(rows, first, n);
    for (size_t j = 0; j < n; j++) {
      size_t mark = t.size();
      for (size_t i = 0; i < columns.size(); i++) {
        const json::Value* v = finder.cell(j, i);
        if (!v || v->is_null()) {
          views[i] = {};
        } else if (v->is_string()) {
          views[i] = v->AsString();
        } else {
          texts[i] = textForm(*v);
          views[i] = texts[i];
        }
      }
      base::AppendCSVRecord(t, views, false);
      if (t.size() > kCSVMaxBytes) {
        t.resize(mark);
        return out;
      }
      out.rows++;
    }
    // Room for the rest at half again the first batch's size per row,
    // within the cap: pages not written are never touched.
    if (first == 0 && n < total) {
      size_t per = t.size() / n + 1;
      t.reserve(std::min(kCSVMaxBytes + per, t.size() + (per + per / 2) * (total - n)));
    }
  }
  return out;
}

}  // namespace

csvResult CSV(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  cellFinder finder(columns);
  return writeCSV(columns, rows, finder);
}

namespace {

// The same from kept cells, of all the rows kept or of the rows picked
// (all kept), in one pass within room made once: every record that can be
// written fits, with the one that passes the size limit.
csvResult writeCells(const answerCells& c, const std::vector<uint32_t>* picked) {
  constexpr size_t kAhead = 1024;
  csvResult out;
  std::string& t = out.text;
  appendHeader(t, c.columns);
  const size_t width = c.width;
  const size_t total = std::min(picked ? picked->size() : c.kept, kCSVMaxRows);
  auto rowAt = [&](size_t j) -> size_t { return picked ? (*picked)[j] : j; };
  auto start = [&](size_t i) -> size_t { return i == 0 || width == 0 ? 0 : c.ends[i * width - 1]; };
  auto bound = [&](size_t i) {
    const size_t end = width == 0 ? 0 : c.ends[i * width + width - 1];
    return base::CSVRecordBound(width, end - start(i));
  };
  size_t all = 0, most = 0;
  for (size_t j = 0; j < total; j++) {
    const size_t b = bound(rowAt(j));
    all += b;
    most = std::max(most, b);
  }
  const size_t at = t.size();
  std::vector<std::string_view> views(width);
  t.resize_and_overwrite(at + std::min(all, kCSVMaxBytes + most), [&](char* p, size_t) {
    char* w = p + at;
    const char* bytes = c.bytes.data();
    for (size_t j = 0; j < total; j++) {
      const size_t i = rowAt(j);
      const uint32_t* ends = c.ends.data() + i * width;
      size_t from = start(i);
      // The cells are read in turn: fetched a few rows ahead.
      for (size_t k = 0; k < 4; k++) __builtin_prefetch(bytes + from + kAhead + 64 * k);
      for (size_t k = 0; k < width; k++) {
        views[k] = std::string_view(bytes + from, ends[k] - from);
        from = ends[k];
      }
      char* next = base::WriteCSVRecord(w, views, false);
      if (static_cast<size_t>(next - p) > kCSVMaxBytes) break;
      w = next;
      out.rows++;
    }
    return w - p;
  });
  return out;
}

std::shared_ptr<const answerCells> keepCells(const std::vector<std::string>& columns, const json::Value& answer) {
  cellsKeeper keeper(columns, answer.size());
  for (const auto& row : answer.items()) keeper.add(row);
  return keeper.done();
}

}  // namespace

csvResult CSV(const std::vector<std::string>& columns, const json::Value& answer) {
  return writeCells(*keepCells(columns, answer), nullptr);
}

csvResult CSV(const Result& r) {
  const answerCells* c = r.Answer.get();
  if (c && c->columns == r.Columns) {
    if (!r.Answer.isPart() && c->answered == r.Rows.size()) return writeCells(*c, nullptr);
    const std::vector<uint32_t>& picked = r.Answer.picked();
    if (r.Answer.isPart() && picked.size() == r.Rows.size() &&
        std::all_of(picked.begin(), picked.begin() + static_cast<long>(std::min(picked.size(), kCSVMaxRows)),
                    [&](uint32_t i) { return i < c->kept; })) {
      return writeCells(*c, &picked);
    }
  }
  return CSV(r.Columns, r.Rows);
}

Result answerResult(std::vector<std::string> columns, std::shared_ptr<const json::Value> rows, bool keep) {
  Result out;
  out.Columns = std::move(columns);
  std::optional<cellsKeeper> keeper;
  if (keep) keeper.emplace(out.Columns, rows->size());
  out.Rows.reserve(rows->size());
  for (const auto& row : rows->items()) {
    Row r;
    if (row.is_object()) {
      // Members mostly come in name order: each goes in at the end at once.
      for (const auto& [k, v] : row.members()) r.insert_or_assign(r.end(), k, v);
    }
    out.Rows.push_back(std::move(r));
    // The cells are taken while the row's members are at hand.
    if (keeper) keeper->add(row);
  }
  out.Count = static_cast<int64_t>(out.Rows.size());
  if (keeper) out.Answer = answerRows(keeper->done());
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
  e.Time = base::FormatMillis(p.FiredAt, ' ');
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
