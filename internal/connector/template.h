// The placeholder language of connector texts: "{{name}}" or
// "{{name|filter}}", replaced per request by a setting's value, a bound of
// the window being polled or the page's cursor, with the escaping each kind
// of text needs.
//
//   connector::vars v{.settings = {{"org", "acme"}}, .start = s, .end = e};
//   auto url = v.renderURL("https://{{org}}.okta.com/api/v1/logs?since={{window.start}}");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::connector {

struct placeholder {
  size_t begin = 0, end = 0;       // the bytes of text it spans
  std::string_view name, filter;   // inside text; filter empty when none
};
// Every placeholder of text, left to right.
std::vector<placeholder> placeholders(std::string_view text);

// The filters and the stray braces of one template.
base::Status checkTemplate(std::string_view text);

// A placeholder resolved once: where its value comes from and how a time is
// written.
struct slot {
  enum source : uint8_t { kSetting, kCursor, kStart, kEnd };
  enum form : uint8_t { kRFC3339, kDateTime, kDate, kUnix, kUnixMs };
  source from = kSetting;
  form as = kRFC3339;
  std::string setting;  // the name, for kSetting
  static slot of(std::string_view name, std::string_view filter);
};

struct vars {
  std::map<std::string, std::string> settings;  // cleaned values
  base::Time start = base::kZeroTime, end = base::kZeroTime;
  std::string cursor;

  struct rendered {
    std::string text;
    bool numeric = false;  // a window bound as a number
    bool lone = false;     // the text was one placeholder alone
  };

  rendered value(std::string_view name, std::string_view filter) const;
  // value's text appended to out; whether it is a window bound as a number.
  bool appendValue(std::string& out, std::string_view name, std::string_view filter) const;
  bool appendValue(std::string& out, const slot& s) const;
  // The forms below read the text each time, for a text rendered once; a
  // text rendered per request is parsed once (parsedText and the others).
  rendered single(std::string_view text) const;
  std::string render(std::string_view text, const std::function<std::string(std::string_view)>& escape = {}) const;
  // A query value or header value: none when it is one placeholder whose
  // value is empty, so it is not sent at all.
  std::optional<std::string> renderField(std::string_view text) const;
  base::Result<std::string> renderURL(std::string_view text) const;
  // None stands for a value left out.
  std::optional<json::Value> renderBody(const json::Value& body) const;
};

// A text read once into its literal runs and resolved placeholders, so that
// each render only appends; it renders as vars' forms of the same text do.
class parsedText {
 public:
  parsedText() = default;
  explicit parsedText(std::string_view text);

  std::string render(const vars& v, const std::function<std::string(std::string_view)>& escape = {}) const;
  // Appends the render, each value as a path segment when segments is set.
  void append(std::string& out, const vars& v, bool segments = false) const;
  std::optional<std::string> field(const vars& v) const;  // renderField's
  vars::rendered single(const vars& v) const;             // single's
  bool lone() const { return lone_; }

 private:
  struct piece {
    size_t from = 0, to = 0;  // the literal before the placeholder, in text_
    slot at;
  };
  std::string text_;
  std::vector<piece> pieces_;
  size_t tail_ = 0;    // the literal after the last placeholder starts here
  bool lone_ = false;  // the trimmed text is one placeholder (the only piece)
};

// A URL template read once: the scheme as written, the authority rendered
// as it is, the rest with each value as a path segment.
class parsedURL {
 public:
  parsedURL() = default;
  explicit parsedURL(std::string_view text);
  base::Result<std::string> render(const vars& v) const;  // renderURL's

 private:
  std::string scheme_;
  parsedText authority_, rest_;
  bool slash_ = false;
};

// A request body template read once: its strings parsed, its numbers in the
// form they are sent.
class parsedBody {
 public:
  parsedBody() = default;
  explicit parsedBody(const json::Value& body);
  std::optional<json::Value> render(const vars& v) const;  // renderBody's

 private:
  enum class kind : uint8_t { kOmitted, kArray, kString, kObject, kConstant };
  kind kind_ = kind::kOmitted;
  parsedText text_;
  json::Value constant_;
  std::vector<std::pair<std::string, parsedBody>> children_;  // keys empty in an array
};

// One URL path segment: all but letters, digits and -_.~$&+:=@ as %XX.
std::string escapeSegment(std::string_view s);
void appendSegment(std::string& out, std::string_view s);
// A rendered URL checked and printed as the URL parser reads it: an error
// unless https with a host.
base::Result<std::string> finishURL(std::string url);

}  // namespace orvanel::connector
