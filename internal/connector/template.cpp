/*
 * Turns connector texts holding "{{name|filter}}" placeholders into the final strings, URLs and
 * JSON bodies. A scanner finds placeholders, slot::of resolves each to a setting, the cursor or a
 * window bound, and vars::appendValue writes its value. parsedText, parsedURL and parsedBody keep
 * the result of one scan so that rendering only appends; the render methods of vars build one of
 * them and use it once. checkTemplate is the strict side: rendering itself reports no bad filter
 * or stray brace and copies unreadable placeholders through as literal text.
 */
#include "internal/connector/template.h"

#include <absl/time/time.h>

#include <array>
#include <cctype>
#include <charconv>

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
  // The name must open with a lowercase letter, so "{{9x}}" and "{{}}" are left as literal text.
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
    // A bar with no filter name after it voids the whole placeholder rather than counting as no
    // filter.
    if (j == f) return false;
    filter = t.substr(f, j - f);
    while (j < t.size() && space(t[j])) j++;
  }
  if (j + 1 >= t.size() || t[j] != '}' || t[j + 1] != '}') return false;
  p->begin = i;
  p->end = j + 2;
  // Both views point into the scanned text, so a placeholder is valid only as long as that text
  // is. Nothing is written to p on the failing paths above.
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
      // Moving one byte, not two, lets a later brace open the placeholder: in "{{{org}}" the try
      // at 0 fails on the third brace and the try at 1 succeeds, leaving one literal "{".
      i++;
    }
  }
}

// The placeholder that is all of text, if it is one.
bool whole(std::string_view text, placeholder* p) {
  return text.size() >= 4 && text[0] == '{' && text[1] == '{' && placeholderAt(text, 0, p) && p->end == text.size();
}

// Writes exactly width digits, zero-padded from the right: 7 in width 2 gives "07". The value must
// not be negative, and digits beyond width are lost, which is why appendCivil checks its range
// first.
void putDigits(char* at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; i--, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

// Year-month-day and the time, in UTC, appended to out; the date from the
// day count by hand (days_from_civil's inverse), as a time zone conversion
// or a formatting call costs more than the rest of a render.
void appendCivil(std::string& out, base::Time t, bool date, bool zone) {
  const int64_t secs = absl::ToUnixSeconds(t);
  // The hand arithmetic below needs a non-negative count and a four-digit year; other times take
  // the slower library formatting.
  if (secs < 0 || secs >= 253402300800) {  // before 1970 or after 9999
    out += absl::FormatTime(date ? "%Y-%m-%d" : zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", t,
                            absl::UTCTimeZone());
    return;
  }
  const int64_t days = secs / 86400, rem = secs % 86400;
  // Days are counted from 1 March of year 0 and split into 400-year eras of 146097 days. Starting
  // years in March puts the leap day last, so month lengths follow one formula. For 2000-02-29,
  // days is 11016, z 730484, era 4 and doe 146096; then yoe is 399, doy 365 and mp 11, which gives
  // day 29 and month 2.
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1: 399 + 1600 + 1
  // is 2000 in the example above.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Exactly the 20 bytes of "YYYY-MM-DDTHH:MM:SSZ", with no terminator, so every append from it
  // passes a length.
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

// Names are not checked here, only filters and braces; a name that is no known setting passes and
// renders as nothing.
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
  // What is left is literal text, so any doubled brace in it is refused, including one that was
  // meant literally, such as the end of nested JSON written as "}}".
  if (rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos) {
    return base::Failf("{}: a placeholder that does not read", base::Quote(text));
  }
  return base::kOk;
}

// Every name other than the cursor and the two window bounds is taken as a setting, even
// "window.other". A filter matters only for the bounds and is dropped for the rest.
slot slot::of(std::string_view name, std::string_view filter) {
  slot s;
  if (name == "cursor") {
    s.from = kCursor;
  } else if (name == "window.start" || name == "window.end") {
    s.from = name == "window.start" ? kStart : kEnd;
    // An unknown filter (checkTemplate refuses it) writes the default form.
    s.as = filter == "unix"       ? kUnix
           : filter == "unix_ms"  ? kUnixMs
           : filter == "date"     ? kDate
           : filter == "datetime" ? kDateTime
                                  : kRFC3339;
  } else {
    s.setting = std::string(name);
  }
  return s;
}

namespace {

void appendInt(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// Returns true only for the unix and unix_ms forms, which parsedBody uses to send a JSON number
// instead of a string. It appends and never clears out, so callers can build a text in place.
bool vars::appendValue(std::string& out, const slot& s) const {
  switch (s.from) {
    case slot::kCursor:
      out += cursor;
      return false;
    case slot::kStart:
    case slot::kEnd: {
      base::Time t = s.from == slot::kStart ? start : end;
      if (s.as == slot::kUnix) {
        appendInt(out, absl::ToUnixSeconds(t));
        return true;
      }
      if (s.as == slot::kUnixMs) {
        appendInt(out, absl::ToUnixMillis(t));
        return true;
      }
      appendCivil(out, t, s.as == slot::kDate, s.as == slot::kRFC3339);
      return false;
    }
    case slot::kSetting:
      // An unknown setting appends nothing, just like an empty one, so a field or body value made
      // of it alone is left out.
      if (auto it = settings.find(s.setting); it != settings.end()) out += it->second;
      return false;
  }
  return false;
}

bool vars::appendValue(std::string& out, std::string_view name, std::string_view filter) const {
  return appendValue(out, slot::of(name, filter));
}

vars::rendered vars::value(std::string_view name, std::string_view filter) const {
  rendered r;
  r.numeric = appendValue(r.text, name, filter);
  return r;
}

vars::rendered vars::single(std::string_view text) const { return parsedText(text).single(*this); }

std::string vars::render(std::string_view text, const std::function<std::string(std::string_view)>& escape) const {
  return parsedText(text).render(*this, escape);
}

std::optional<std::string> vars::renderField(std::string_view text) const { return parsedText(text).field(*this); }

base::Result<std::string> vars::renderURL(std::string_view text) const { return parsedURL(text).render(*this); }

std::optional<json::Value> vars::renderBody(const json::Value& body) const { return parsedBody(body).render(*this); }

// Pieces hold offsets into text_ and slots that own their names, not views, so a parsedText stays
// valid when copied or moved.
parsedText::parsedText(std::string_view text) : text_(text) {
  size_t at = 0;
  eachPlaceholder(text_, [&](const placeholder& p) {
    pieces_.push_back({at, p.begin, slot::of(p.name, p.filter)});
    at = p.end;
  });
  tail_ = at;
  placeholder p;
  // Blanks around the placeholder still count as lone. When this is true pieces_ has exactly one
  // entry, which field and single rely on when they call front().
  lone_ = whole(base::TrimSpace(text_), &p);
}

// Only the values are escaped when segments is set; the literal runs are copied as written, so
// slashes in the template keep their meaning.
void parsedText::append(std::string& out, const vars& v, bool segments) const {
  const char* t = text_.data();
  if (!segments) {
    for (const auto& p : pieces_) {
      out.append(t + p.from, p.to - p.from);
      v.appendValue(out, p.at);
    }
  } else {
    std::string value;
    for (const auto& p : pieces_) {
      out.append(t + p.from, p.to - p.from);
      value.clear();
      v.appendValue(value, p.at);
      appendSegment(out, value);
    }
  }
  out.append(t + tail_, text_.size() - tail_);
}

std::string parsedText::render(const vars& v, const std::function<std::string(std::string_view)>& escape) const {
  std::string out;
  out.reserve(text_.size() + 32);
  if (!escape) {
    append(out, v);
    return out;
  }
  std::string value;
  for (const auto& p : pieces_) {
    out.append(text_, p.from, p.to - p.from);
    value.clear();
    v.appendValue(value, p.at);
    out += escape(value);
  }
  out.append(text_, tail_);
  return out;
}

// Leaves the field out only when a lone placeholder has an empty value, seen by the output not
// growing. With an empty cursor "{{cursor}}" gives none, while "after={{cursor}}" still gives
// "after=".
std::optional<std::string> parsedText::field(const vars& v) const {
  if (!lone_) return render(v);
  // Only blanks either side of the one placeholder.
  const piece& p = pieces_.front();
  std::string out(text_, 0, p.to);
  const size_t before = out.size();
  v.appendValue(out, p.at);
  if (out.size() == before) return std::nullopt;
  out.append(text_, tail_);
  return out;
}

// A text that is not lone gives an empty result with lone false, so an empty text alone does not
// tell the two cases apart.
vars::rendered parsedText::single(const vars& v) const {
  if (!lone_) return {};
  vars::rendered r;
  r.numeric = v.appendValue(r.text, pieces_.front().at);
  r.lone = true;
  return r;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool segmentByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes. "a/b" becomes "a%2Fb" and
// stays one segment; "%" is escaped too, so an already escaped "%2F" becomes "%252F".
void appendSegment(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (segmentByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendSegment(out, s);
  return out;
}

namespace {

// Whether the URL parser reads url as https with a host and prints it back
// byte for byte: no control byte, no user information, IPv6 brackets or
// empty port, no character a host may not hold, and no "?" or "#" with
// nothing after it (printing drops those). One pass, as it runs per request.
bool printsAsIs(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  static const auto kNotInAuthority = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("@[] <>\"{}|\\^`")) t[c] = true;
    return t;
  }();
  // False from this function is not a refusal; it only sends finishURL to the full parser.
  if (!url.starts_with(kScheme)) return false;
  const size_t n = url.size();
  size_t i = kScheme.size(), colon = std::string_view::npos;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '/' || c == '?' || c == '#') break;
    if (c < 0x20 || c == 0x7f || kNotInAuthority[c]) return false;
    if (c == ':') {
      // One colon is allowed, and only digits may follow it, so "host:443" passes and "a:b:1" does
      // not.
      if (colon != std::string_view::npos) return false;
      colon = i;
    } else if (colon != std::string_view::npos && (c < '0' || c > '9')) {
      return false;
    }
  }
  const size_t end = i;
  // Without a colon the host must not be empty; with one, there must be something on both sides of
  // it.
  if (colon == std::string_view::npos ? end == kScheme.size() : colon == kScheme.size() || colon + 1 == end) {
    return false;
  }
  bool query = false;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '#') {
      if (i + 1 == n) return false;
      break;
    }
    if (c == '?' && !query) {
      // Only the first "?" opens the query; later ones are ordinary query bytes and may end the
      // URL.
      if (i + 1 == n || url[i + 1] == '#') return false;
      query = true;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> finishURL(std::string url) {
  if (printsAsIs(url)) return url;
  auto u = ORV_TRY(egress::ParseURL(url));
  if (u.scheme != "https" || u.host.empty()) return base::Failf("{} is not an https URL", base::Quote(url));
  return u.String();
}

// The template is split before any value is filled in, so a value containing "/" cannot move the
// border between host and path. Without a "/" after the host, everything that follows the scheme
// is authority and its values are written unescaped.
parsedURL::parsedURL(std::string_view text) {
  size_t sep = text.find("://");
  scheme_ = sep == std::string_view::npos ? text : text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 3);
  size_t slash = rest.find('/');
  authority_ = parsedText(rest.substr(0, slash));
  slash_ = slash != std::string_view::npos;
  if (slash_) rest_ = parsedText(rest.substr(slash + 1));
}

base::Result<std::string> parsedURL::render(const vars& v) const {
  std::string out;
  out.reserve(128);
  out += scheme_;
  out += "://";
  authority_.append(out, v);
  if (slash_) {
    out += '/';
    rest_.append(out, v, true);
  }
  // The check has to run on the rendered text, as settings can form part of the host. A template
  // without "://" also ends here, with its whole text as the scheme.
  return finishURL(std::move(out));
}

parsedBody::parsedBody(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      kind_ = kind::kOmitted;
      return;
    case json::Type::kArray:
      kind_ = kind::kArray;
      for (const auto& e : v.items()) children_.emplace_back(std::string(), parsedBody(e));
      return;
    case json::Type::kString:
      kind_ = kind::kString;
      text_ = parsedText(v.AsString());
      return;
    case json::Type::kObject:
      kind_ = kind::kObject;
      // Keys are kept as they are; a placeholder in a key is not replaced.
      for (const auto& [k, m] : v.members()) children_.emplace_back(k, parsedBody(m));
      return;
    case json::Type::kNumber:
      kind_ = kind::kConstant;
      if (auto d = v.AsDouble()) {
        constant_ = json::Value(*d);
      } else {
        constant_ = v;
      }
      return;
    default:
      kind_ = kind::kConstant;
      constant_ = v;
      return;
  }
}

std::optional<json::Value> parsedBody::render(const vars& v) const {
  switch (kind_) {
    case kind::kOmitted:
      return std::nullopt;
    case kind::kArray: {
      json::Value out = json::Value::NewArray();
      for (const auto& [k, e] : children_) {
        auto r = e.render(v);
        // An omitted element becomes null so that later elements keep their positions, whereas an
        // object drops the member altogether.
        out.Push(r ? std::move(*r) : json::Value());
      }
      return out;
    }
    case kind::kString: {
      if (text_.lone()) {
        vars::rendered s = text_.single(v);
        // Blanks around a lone placeholder are not sent in a body, unlike in field. For
        // "{{window.start|unix}}" the value goes out as a number such as 1700000000, without
        // quotes.
        if (s.text.empty()) return std::nullopt;
        if (s.numeric) return json::Value::Number(std::move(s.text));
        return json::Value(std::move(s.text));
      }
      return json::Value(text_.render(v));
    }
    case kind::kObject: {
      json::Value out = json::Value::NewObject();
      out.members().reserve(children_.size());
      for (const auto& [k, m] : children_) {
        if (auto r = m.render(v)) out.members().emplace_back(k, std::move(*r));
      }
      return out;
    }
    case kind::kConstant:
      return constant_;
  }
  return std::nullopt;
}

}  // namespace orvanel::connector
