#include "internal/connector/template.h"

#include <absl/time/time.h>

#include <cctype>

#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The placeholder that starts at text[i] ("{{" there), its end in *end:
// \{\{\s*([a-z][a-z0-9_.]*)\s*(?:\|\s*([a-z0-9_]+)\s*)?\}\}
bool placeholderAt(std::string_view t, size_t i, placeholder* p) {
  size_t j = i + 2;
  while (j < t.size() && space(t[j])) j++;
  if (j >= t.size() || t[j] < 'a' || t[j] > 'z') return false;
  size_t n = j;
  while (j < t.size() && (lowerDigit(t[j]) || t[j] == '_' || t[j] == '.')) j++;
  std::string_view name = t.substr(n, j - n), filter;
  while (j < t.size() && space(t[j])) j++;
  if (j < t.size() && t[j] == '|') {
    j++;
    while (j < t.size() && space(t[j])) j++;
    size_t f = j;
    while (j < t.size() && (lowerDigit(t[j]) || t[j] == '_')) j++;
    if (j == f) return false;
    filter = t.substr(f, j - f);
    while (j < t.size() && space(t[j])) j++;
  }
  if (j + 1 >= t.size() || t[j] != '}' || t[j + 1] != '}') return false;
  p->begin = i;
  p->end = j + 2;
  p->name = name;
  p->filter = filter;
  return true;
}

// Calls f with each placeholder of text, left to right.
template <class F>
void eachPlaceholder(std::string_view text, F&& f) {
  size_t i = 0;
  placeholder p;
  while ((i = text.find("{{", i)) != std::string_view::npos) {
    if (placeholderAt(text, i, &p)) {
      i = p.end;
      f(p);
    } else {
      i++;
    }
  }
}

// The placeholder that is all of text, if it is one.
bool whole(std::string_view text, placeholder* p) {
  return text.size() >= 4 && text[0] == '{' && text[1] == '{' && placeholderAt(text, 0, p) && p->end == text.size();
}

void putDigits(char* at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; i--, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

// Year-month-day and the time, in UTC, appended to out; the date from the
// day count by hand (days_from_civil's inverse), as a time zone conversion
// or a formatting call costs more than the rest of a render.
void appendCivil(std::string& out, base::Time t, bool date, bool zone) {
  const int64_t secs = absl::ToUnixSeconds(t);
  if (secs < 0 || secs >= 253402300800) {  // before 1970 or after 9999
    out += absl::FormatTime(date ? "%Y-%m-%d" : zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", t,
                            absl::UTCTimeZone());
    return;
  }
  const int64_t days = secs / 86400, rem = secs % 86400;
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[20];
  putDigits(buf, year, 4);
  buf[4] = '-';
  putDigits(buf + 5, month, 2);
  buf[7] = '-';
  putDigits(buf + 8, day, 2);
  if (date) {
    out.append(buf, 10);
    return;
  }
  buf[10] = 'T';
  putDigits(buf + 11, rem / 3600, 2);
  buf[13] = ':';
  putDigits(buf + 14, rem / 60 % 60, 2);
  buf[16] = ':';
  putDigits(buf + 17, rem % 60, 2);
  buf[19] = 'Z';
  out.append(buf, zone ? 20 : 19);
}

}  // namespace

std::vector<placeholder> placeholders(std::string_view text) {
  std::vector<placeholder> out;
  eachPlaceholder(text, [&](const placeholder& p) { out.push_back(p); });
  return out;
}

namespace {

constexpr std::string_view kFilters[] = {"rfc3339", "unix", "unix_ms", "date", "datetime"};

}  // namespace

base::Status checkTemplate(std::string_view text) {
  auto ps = placeholders(text);
  for (const auto& p : ps) {
    if (p.filter.empty()) continue;
    bool known = false;
    for (auto f : kFilters) known = known || f == p.filter;
    if (!known) {
      return base::Failf("{}: the filter {} is not one of rfc3339, unix, unix_ms, date, datetime", base::Quote(text),
                         p.filter);
    }
  }
  std::string rest;
  size_t at = 0;
  for (const auto& p : ps) {
    rest.append(text.substr(at, p.begin - at));
    rest += '\0';  // so braces either side of a placeholder do not meet
    at = p.end;
  }
  rest.append(text.substr(at));
  if (rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos) {
    return base::Failf("{}: a placeholder that does not read", base::Quote(text));
  }
  return base::kOk;
}

bool vars::appendValue(std::string& out, std::string_view name, std::string_view filter) const {
  if (name == "cursor") {
    out += cursor;
    return false;
  }
  if (name == "window.start" || name == "window.end") {
    base::Time t = name == "window.start" ? start : end;
    if (filter == "unix") {
      out += std::to_string(absl::ToUnixSeconds(t));
      return true;
    }
    if (filter == "unix_ms") {
      out += std::to_string(absl::ToUnixMillis(t));
      return true;
    }
    appendCivil(out, t, filter == "date", filter != "date" && filter != "datetime");
    return false;
  }
  if (auto it = settings.find(std::string(name)); it != settings.end()) out += it->second;
  return false;
}

vars::rendered vars::value(std::string_view name, std::string_view filter) const {
  rendered r;
  r.numeric = appendValue(r.text, name, filter);
  return r;
}

vars::rendered vars::single(std::string_view text) const {
  placeholder p;
  if (!whole(base::TrimSpace(text), &p)) return {};
  rendered r = value(p.name, p.filter);
  r.lone = true;
  return r;
}

std::string vars::render(std::string_view text, const std::function<std::string(std::string_view)>& escape) const {
  std::string out;
  appendRendered(out, text, escape);
  return out;
}

void vars::appendRendered(std::string& out, std::string_view text,
                          const std::function<std::string(std::string_view)>& escape) const {
  out.reserve(out.size() + text.size() + 32);
  size_t at = 0;
  std::string v;
  eachPlaceholder(text, [&](const placeholder& p) {
    out.append(text.substr(at, p.begin - at));
    if (escape) {
      v.clear();
      appendValue(v, p.name, p.filter);
      out += escape(v);
    } else {
      appendValue(out, p.name, p.filter);
    }
    at = p.end;
  });
  out.append(text.substr(at));
}

std::optional<std::string> vars::renderField(std::string_view text) const {
  std::string_view t = base::TrimSpace(text);
  placeholder p;
  if (whole(t, &p)) {
    const size_t off = static_cast<size_t>(t.data() - text.data());
    std::string out(text.substr(0, off));
    const size_t before = out.size();
    appendValue(out, p.name, p.filter);
    if (out.size() == before) return std::nullopt;
    out.append(text.substr(off + t.size()));
    return out;
  }
  return render(text);
}

std::string escapeSegment(std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> vars::renderURL(std::string_view text) const {
  size_t sep = text.find("://");
  std::string_view scheme = sep == std::string_view::npos ? text : text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string out(scheme);
  out += "://";
  appendRendered(out, rest.substr(0, slash), {});
  if (slash != std::string_view::npos) {
    out += '/';
    appendRendered(out, rest.substr(slash + 1), escapeSegment);
  }
  auto u = ORV_TRY(egress::ParseURL(out));
  if (u.scheme != "https" || u.host.empty()) return base::Failf("{} is not an https URL", base::Quote(out));
  return u.String();
}

std::optional<json::Value> vars::renderBody(const json::Value& v) const {
  switch (v.type()) {
    case json::Type::kNull:
      return std::nullopt;
    case json::Type::kArray: {
      json::Value out = json::Value::NewArray();
      for (const auto& e : v.items()) {
        auto r = renderBody(e);
        out.Push(r ? std::move(*r) : json::Value());
      }
      return out;
    }
    case json::Type::kString: {
      rendered s = single(v.AsString());
      if (s.lone) {
        if (s.text.empty()) return std::nullopt;
        if (s.numeric) return json::Value::Number(s.text);
        return json::Value(s.text);
      }
      return json::Value(render(v.AsString()));
    }
    case json::Type::kObject: {
      json::Value out = json::Value::NewObject();
      out.members().reserve(v.members().size());
      for (const auto& [k, m] : v.members()) {
        if (auto r = renderBody(m)) out.members().emplace_back(k, std::move(*r));
      }
      return out;
    }
    case json::Type::kNumber:
      if (auto d = v.AsDouble()) return json::Value(*d);
      return v;
    default:
      return v;
  }
}

}  // namespace orvanel::connector
