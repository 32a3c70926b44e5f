// The placeholder language of connector texts: "{{name}}" or
// "{{name|filter}}", replaced per request by a setting's value, a bound of
// the window being polled or the page's cursor, with the escaping each kind
// of text needs.
//
//   connector::vars v{.settings = {{"org", "acme"}}, .start = s, .end = e};
//   auto url = v.renderURL("https://{{org}}.okta.com/api/v1/logs?since={{window.start}}");
#pragma once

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
  rendered single(std::string_view text) const;
  std::string render(std::string_view text, const std::function<std::string(std::string_view)>& escape = {}) const;
  // A query value or header value: none when it is one placeholder whose
  // value is empty, so it is not sent at all.
  std::optional<std::string> renderField(std::string_view text) const;
  base::Result<std::string> renderURL(std::string_view text) const;
  // None stands for a value left out.
  std::optional<json::Value> renderBody(const json::Value& body) const;

 private:
  void appendRendered(std::string& out, std::string_view text,
                      const std::function<std::string(std::string_view)>& escape) const;
};

// One URL path segment: all but letters, digits and -_.~$&+:=@ as %XX.
std::string escapeSegment(std::string_view s);

}  // namespace orvanel::connector
