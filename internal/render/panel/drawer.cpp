/*
 * Draws a panel's frame and header, then picks the body by the panel's type and turns anything it
 * throws into a note inside the box. The bodies share one drawer, which borrows the canvas,
 * result, options and zone for the length of the call. Option readers fall back to a default when
 * an option is missing or of the wrong type, and column helpers turn cells into numbers, times or
 * text. The column helpers dereference the result without a check, so DrawPanel returns early when
 * there is none. Axis and legend helpers divide the box between labels and plot.
 */
#include "internal/render/panel/drawer.h"

#include <absl/time/time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::render::panel {

namespace {

constexpr std::string_view kPanel = "#ffffff";
constexpr std::string_view kBorder = "#d9dde3";
constexpr std::string_view kText = "#1b1f24";
constexpr std::string_view kMuted = "#5f6873";
constexpr std::string_view kGrid = "#eceef2";
constexpr std::string_view kBad = "#dc2626";

// Does no bounds check: the caller must make sure that at + n is within the text. plainTime does
// so by testing the length first.
bool digits(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "YYYY-MM-DD hh:mm:ss" and the same with ".mmm", read as UTC.
std::optional<absl::Time> plainTime(std::string_view s) {
  // Only these two lengths are accepted, which also makes the fixed positions indexed below valid.
  if (s.size() != 19 && s.size() != 23) return std::nullopt;
  if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      s[10] != ' ' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' ||
      !digits(s, 17, 2))
    return std::nullopt;
  int ms = 0;
  if (s.size() == 23) {
    if (s[19] != '.' || !digits(s, 20, 3)) return std::nullopt;
    // The three digits are whole milliseconds, so ".045" gives 0 + 40 + 5 = 45.
    ms = (s[20] - '0') * 100 + (s[21] - '0') * 10 + (s[22] - '0');
  }
  auto n = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  int mo = n(5, 2), d = n(8, 2), hh = n(11, 2), mi = n(14, 2), ss = n(17, 2);
  absl::CivilSecond cs(n(0, 4), mo, d, hh, mi, ss);
  // Refuse fields the civil type would normalise (2024-02-30, 25:00).
  if (cs.month() != mo || cs.day() != d || cs.hour() != hh || cs.minute() != mi || cs.second() != ss)
    return std::nullopt;
  return absl::FromCivil(cs, absl::UTCTimeZone()) + absl::Milliseconds(ms);
}

// The encoder adds the quotes and escapes; strings, object keys and formatted times all go through
// here.
void appendJSONText(std::string& out, const std::string& s) { out += json::Encode(json::Value(s)); }

// The JSON text of a cell, walked with an explicit stack so that deep
// nesting cannot overflow the call stack.
std::string jsonText(const Cell& root, const drawer& d) {
  // A container that is being written and the index of its next element; exactly one of list and
  // obj is set. The pointers are borrowed, and stay valid because the root cell owns the whole
  // tree through its shared pointers.
  struct Frame {
    const CellList* list = nullptr;
    const CellObject* obj = nullptr;
    size_t i = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  // Writes a leaf in full, but for a list or object writes just the opening bracket and pushes a
  // frame; the loop below writes the elements and the closing bracket.
  auto scalar = [&](const Cell& c) -> bool {
    if (auto l = std::get_if<std::shared_ptr<const CellList>>(&c.v)) {
      out += '[';
      stack.push_back({l->get(), nullptr, 0});
      return false;
    }
    if (auto o = std::get_if<std::shared_ptr<const CellObject>>(&c.v)) {
      out += '{';
      stack.push_back({nullptr, o->get(), 0});
      return false;
    }
    if (c.is_null()) {
      out += "null";
    } else if (auto b = std::get_if<bool>(&c.v)) {
      out += *b ? "true" : "false";
    } else if (auto t = std::get_if<std::string>(&c.v)) {
      appendJSONText(out, *t);
    } else if (auto tm = std::get_if<absl::Time>(&c.v)) {
      appendJSONText(out, base::FormatRFC3339Nano(*tm));
    } else if (auto nt = std::get_if<NumberText>(&c.v)) {
      // Written as it stands, without quotes, so no digits are lost by a trip through double.
      out += nt->text;
    } else if (auto f = toFloat(c); f && std::isfinite(*f)) {
      out += json::Encode(json::Value(*f));
    } else {
      // JSON has no form for NaN or infinity, so those numbers become null.
      out += "null";
    }
    (void)d;
    return true;
  };
  scalar(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    size_t n = f.list ? f.list->size() : f.obj->size();
    // Tested before anything is written for the element, so an empty list goes straight from '['
    // to ']'.
    if (f.i == n) {
      out += f.list ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (f.i > 0) out += ',';
    const Cell* c;
    if (f.list) {
      c = &(*f.list)[f.i];
    } else {
      appendJSONText(out, (*f.obj)[f.i].first);
      out += ':';
      c = &(*f.obj)[f.i].second;
    }
    // The index must move on before the call below: once a push reallocates the stack, f refers to
    // freed memory.
    f.i++;
    scalar(*c);  // may push, invalidating f
  }
  return out;
}

}  // namespace

// Clamps before the cast because converting an out-of-range double to an integer is undefined. The
// fraction is cut towards zero: 2.9 gives 2, -2.9 gives -2, 1e12 gives 2147483647, and NaN gives
// 0.
int64_t whole(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 2147483647.0;
  v = std::clamp(v, -kMax, kMax);
  return static_cast<int64_t>(std::trunc(v));
}

// Booleans, times, strings, lists and null give no number. 64-bit integers beyond 2^53 can lose
// their last digits in the conversion.
std::optional<double> toFloat(const Cell& c) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, NumberText>) {
          auto r = base::ParseFloat(x.text);
          if (!r.has_value()) return std::nullopt;
          return *r;
        } else {
          return std::nullopt;
        }
      },
      c.v);
}

// For drawing a non-finite number counts as no number.
static std::optional<double> finite(const Cell& c) {
  auto f = toFloat(c);
  if (f && !std::isfinite(*f)) return std::nullopt;
  return f;
}

// RFC 3339 is tried first, since such a text carries its own offset; the plain form has none.
std::optional<absl::Time> toTime(const Cell& c) {
  if (auto t = std::get_if<absl::Time>(&c.v)) return *t;
  auto s = std::get_if<std::string>(&c.v);
  if (!s) return std::nullopt;
  if (auto r = base::ParseRFC3339(*s); r.has_value()) return *r;
  return plainTime(*s);
}

void note(Canvas& c, std::string_view text, std::string_view colour, double x, double y, double w,
          double h) {
  // The text is fitted to 8 less than the width, which leaves a margin of 4 on either side of the
  // centre line.
  c.Text(x + w / 2, y + h / 2, fit(text, Font::Regular, w - 8, 8), 8, colour, Anchor::Middle,
         Font::Regular);
}

// ---- option readers ----

const json::Value* drawer::opt(std::string_view key) const {
  if (!opts || !opts->is_object()) return nullptr;
  return opts->Find(key);
}

// An empty string stands for a missing option, one that is not text, and one that is blank, so
// callers need a single test.
std::string drawer::str(std::string_view key) const {
  auto v = opt(key);
  if (!v || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->AsString()));
}

bool drawer::flag(std::string_view key, bool def) const {
  auto v = opt(key);
  if (!v || !v->is_bool()) return def;
  return v->AsBool();
}

// Takes a JSON number or a text holding one, so 5 and " 5 " read the same. NaN is refused, which
// lets callers compare the result without a further check.
std::optional<double> drawer::number(std::string_view key) const {
  auto v = opt(key);
  if (!v) return std::nullopt;
  std::string_view text;
  if (v->is_number()) {
    text = v->number_text();
  } else if (v->is_string()) {
    text = base::TrimSpace(v->AsString());
  } else {
    return std::nullopt;
  }
  auto r = base::ParseFloat(text);
  if (!r.has_value() || std::isnan(*r)) return std::nullopt;
  return *r;
}

// Gives -1 when the option is missing or negative, and text() passes the same -1 when it has no
// fixed count. Otherwise 2.7 gives 2 and 50 gives 20.
int drawer::decimals() const {
  auto n = number("decimals");
  if (!n || *n < 0) return -1;
  // A 64-bit float carries nothing past 20 decimals.
  return static_cast<int>(std::min<int64_t>(whole(*n), 20));
}

std::string drawer::val(double v) const { return fmtNum(v, decimals(), str("unit")); }

bool drawer::has(std::string_view column) const {
  return std::find(res->Columns.begin(), res->Columns.end(), column) != res->Columns.end();
}

// An option that names a column the result doesn't have is ignored. The fallback is returned
// unchecked and may be empty.
std::string drawer::pick(std::string_view key, std::string_view fallback) const {
  std::string s = str(key);
  if (!s.empty() && has(s)) return s;
  return std::string(fallback);
}

// ---- column helpers ----

std::vector<double> drawer::values(std::string_view column) const {
  std::vector<double> out;
  out.reserve(res->Rows.size());
  for (const Row& r : res->Rows) {
    auto it = r.find(column);
    std::optional<double> f;
    if (it != r.end()) f = finite(it->second);
    out.push_back(f ? *f : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

// Skips NaN and infinities. With no finite value it returns 0 to 1, so an axis still has a range:
// {3, NaN, 7} gives 3 to 7, {NaN} gives 0 to 1.
std::pair<double, double> extent(const std::vector<std::vector<double>>& lists) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  for (const auto& l : lists)
    for (double v : l) {
      if (!std::isfinite(v)) continue;
      any = true;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!any) return {0, 1};
  return {lo, hi};
}

// A row that lacks the column doesn't count against it, but a null cell does, since toFloat gives
// nothing for it. With no rows, no column is numeric.
std::set<std::string, std::less<>> drawer::numeric() const {
  std::set<std::string, std::less<>> out;
  if (res->Rows.empty()) return out;
  for (const std::string& col : res->Columns) {
    bool ok = true;
    for (const Row& r : res->Rows) {
      auto it = r.find(col);
      if (it == r.end()) continue;
      if (!toFloat(it->second)) {
        ok = false;
        break;
      }
    }
    if (ok) out.insert(col);
  }
  return out;
}

std::string drawer::timeText(absl::Time t) const {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, loc ? *loc : absl::UTCTimeZone());
}

std::string drawer::text(const Cell& c) const {
  if (c.is_null()) return "null";
  // Elements are joined without brackets at this level and strings stay unquoted, so ["a", ["b"]]
  // prints as a, ["b"].
  if (auto l = std::get_if<std::shared_ptr<const CellList>>(&c.v)) {
    std::string out;
    for (size_t i = 0; i < (*l)->size(); i++) {
      if (i) out += ", ";
      const Cell& e = (**l)[i];
      // Lists within lists print as JSON, which needs no recursion here.
      if (std::holds_alternative<std::shared_ptr<const CellList>>(e.v))
        out += jsonText(e, *this);
      else
        out += text(e);
    }
    return out;
  }
  if (auto s = std::get_if<std::string>(&c.v)) {
    // The shortest plain time has 19 characters, so shorter strings skip the parsing. Longer ones
    // that read as a time are shown in the panel's zone.
    if (s->size() >= 19)
      if (auto t = toTime(c)) return timeText(*t);
    return *s;
  }
  if (auto t = std::get_if<absl::Time>(&c.v)) return timeText(*t);
  if (auto f = toFloat(c)) return fmtNum(*f, -1, "");
  if (auto b = std::get_if<bool>(&c.v)) return *b ? "true" : "false";
  // Left for here are objects and number texts that don't parse; the latter come out as they were
  // written.
  return jsonText(c, *this);
}

std::string drawer::text(const Row& r, std::string_view column) const {
  auto it = r.find(column);
  if (it == r.end()) return "null";
  return text(it->second);
}

// Chooses the x column and the series. With columns host, count and avg, where the last two are
// numeric, x is host and the series are count and avg.
drawer::Shape drawer::shape() const {
  Shape s;
  const auto& cols = res->Columns;
  // The time axis needs _time as the first column and a readable time in every row; one bad row
  // turns the x axis into categories.
  bool timeCand = !cols.empty() && cols[0] == "_time";
  if (timeCand) {
    for (const Row& r : res->Rows) {
      auto it = r.find("_time");
      if (it == r.end() || !toTime(it->second)) {
        timeCand = false;
        break;
      }
    }
  }
  auto num = numeric();
  std::string def;
  if (timeCand) {
    def = "_time";
  } else {
    for (const auto& c : cols)
      if (!num.count(c)) {
        def = c;
        break;
      }
    if (def.empty() && !cols.empty()) {
      // If every column is numeric, the first serves as x, but only when a second remains to be
      // drawn. A lone numeric column leaves x empty and becomes the series itself.
      bool all = std::all_of(cols.begin(), cols.end(), [&](const std::string& c) { return num.count(c) > 0; });
      if (all && cols.size() >= 2) def = cols[0];
    }
  }
  s.x = pick("x", def);
  // Series named in the options keep the order given there and are checked for existence only, not
  // for being numeric.
  if (auto v = opt("series"); v && v->is_array()) {
    for (const auto& e : v->items())
      if (e.is_string() && !e.AsString().empty() && has(e.AsString())) s.series.push_back(e.AsString());
  }
  if (s.series.empty())
    for (const auto& c : cols)
      if (c != s.x && num.count(c)) s.series.push_back(c);
  // Last resort when nothing is numeric: the first column other than x, whose unreadable cells
  // values() gives as NaN.
  if (s.series.empty())
    for (const auto& c : cols)
      if (c != s.x) {
        s.series.push_back(c);
        break;
      }
  // The x option may have chosen another column, so a readable _time alone is not enough.
  s.time = timeCand && s.x == "_time";
  return s;
}

// Works in two passes: the ticks are labelled and measured first, because the widest label decides
// where the plot begins, and only then are the grid lines drawn.
plot drawer::valueAxis(Box a, double lo, double hi) const {
  const int n = 4;
  Scale sc = niceScale(lo, hi, n);
  std::vector<double> ticks;
  std::vector<std::string> labels;
  double L = 0;
  // A sound scale has at most n + 1 ticks; the bound keeps a zero step finite.
  for (int i = 0; i < n + 3; i++) {
    double t = sc.min + i * sc.step;
    // Half a step of slack keeps the last tick despite rounding: 3 * 0.1 is slightly above 0.3 and
    // would otherwise be dropped. Written as a negation, the test also stops on NaN.
    if (!(t <= sc.max + sc.step / 2)) break;
    ticks.push_back(t);
    labels.push_back(compact(t));
    L = std::max(L, textWidth(labels.back(), Font::Regular, 7));
  }
  plot p{a.x + L + 6, a.y + 4, a.w - L - 6, a.h - 4, sc.min, sc.max};
  // plot::Y divides by hi - lo, so an empty range is widened by 1.
  if (!(p.hi > p.lo)) p.hi = p.lo + 1;
  for (size_t i = 0; i < ticks.size(); i++) {
    double yy = p.Y(sc.min + static_cast<double>(i) * sc.step);
    Pt line[2] = {{p.x, yy}, {p.x + p.w, yy}};
    canvas->Path(line, false, "", kGrid, 0.6);
    canvas->Text(p.x - 4, yy + 2.5, labels[i], 7, kMuted, Anchor::End, Font::Regular);
  }
  return p;
}

// Lays the names out from the right edge, last one first, so that when space runs out the earliest
// names are left off. Each keeps the colour of its own index. The box is shortened by 12 for the
// caller, so this must run before the axis is placed; with fewer than two names it stays
// untouched.
void drawer::legend(const std::vector<std::string>& names, Box& a) const {
  if (names.size() < 2 || !flag("legend", true)) return;
  double cur = a.x + a.w;
  for (size_t k = names.size(); k-- > 0;) {
    std::string label = fit(names[k], Font::Regular, 90, 7);
    // Of the 12 added, 9 hold the colour square and its gap, and 3 separate the entry from its
    // neighbour.
    cur -= textWidth(label, Font::Regular, 7) + 12;
    if (cur < a.x) break;
    canvas->Rect(cur, a.y + 1, 6, 6, seriesColor(static_cast<int>(k)), "", 0);
    canvas->Text(cur + 9, a.y + 7, label, 7, kMuted, Anchor::Start, Font::Regular);
  }
  a.y += 12;
  a.h -= 12;
}

void DrawPanel(Canvas& canvas, const absl::TimeZone* loc, const World* world, double x, double y,
               double w, double h, const PanelResult& p) {
  canvas.Rect(x, y, w, h, kPanel, kBorder, 0.8);
  std::string count;
  double cw = 0;
  if (p.Result) {
    size_t n = p.Result->Rows.size();
    std::string word = p.Result->Events ? "events" : "rows";
    // Cuts the plural s, giving "1 event" or "1 row".
    if (n == 1) word.pop_back();
    count = fmtNum(static_cast<double>(n), 0, word);
    if (p.Result->Limited) count += " (capped)";
    cw = textWidth(count, Font::Regular, 7);
  }
  const std::string& title = p.Panel.Title.empty() ? p.Panel.Type : p.Panel.Title;
  // The 24 is a margin of 8 at each side and a gap of 8 between title and count, so the two can't
  // run into each other.
  canvas.Text(x + 8, y + 14, fit(title, Font::Bold, w - 24 - cw, 9), 9, kText, Anchor::Start, Font::Bold);
  if (p.Result) canvas.Text(x + w - 8, y + 14, count, 7, kMuted, Anchor::End, Font::Regular);
  Pt rule[2] = {{x, y + 21}, {x + w, y + 21}};
  canvas.Path(rule, false, "", kBorder, 0.6);
  drawer d{&canvas, p.Result, &p.Panel.Options.Value, loc, world, x + 8, y + 27, w - 16, h - 33};
  // Tested before the result, so a search's own error is shown even when rows came with it.
  if (!p.Err.empty()) {
    note(canvas, p.Err, kBad, d.x, d.y, d.w, d.h);
    return;
  }
  if (!p.Result || p.Result->Rows.empty()) {
    note(canvas, "No results in this time range.", kMuted, d.x, d.y, d.w, d.h);
    return;
  }
  std::string failure;
  // Bodies throw when the columns don't suit them, as scatter and heatmap do. A type not named in
  // the chain is drawn as lines.
  try {
    const std::string& t = p.Panel.Type;
    if (t == "bar") d.bars();
    else if (t == "area") d.lines(true);
    else if (t == "pie") d.pie();
    else if (t == "table") d.table();
    else if (t == "single") d.single();
    else if (t == "gauge") d.gauge();
    else if (t == "events") d.events();
    else if (t == "scatter") d.scatter();
    else if (t == "heatmap") d.heatmap();
    else if (t == "map") d.mapPanel();
    else d.lines(false);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an internal fault";
  }
  // The body may have drawn part of its picture before it threw, so the area is painted over
  // before the note goes on top.
  canvas.Rect(d.x, d.y, d.w, d.h, kPanel, "", 0);
  note(canvas, "cannot draw: " + failure, kBad, d.x, d.y, d.w, d.h);
}

}  // namespace orvanel::render::panel
