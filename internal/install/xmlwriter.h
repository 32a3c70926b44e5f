// The one text form of the XML files written for ClickHouse: four blanks a
// level, leaves on one line, every content escaped with xmlText.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanel::install {

// Text escaped for XML character data: the five markup characters, tab and
// line ends as references, and invalid UTF-8 or a character XML does not
// allow as U+FFFD.
std::string xmlText(std::string_view s);

class XMLWriter {
 public:
  explicit XMLWriter(std::string_view comment, int depth = 0) : depth_(depth) {
    if (!comment.empty()) out_ = std::string(comment) + "\n";
  }
  XMLWriter& open(std::string_view name) {
    out_ += fmt::format("{:{}}<{}>\n", "", 4 * depth_++, name);
    return *this;
  }
  XMLWriter& close(std::string_view name) {
    out_ += fmt::format("{:{}}</{}>\n", "", 4 * --depth_, name);
    return *this;
  }
  template <typename V>
  XMLWriter& leaf(std::string_view name, const V& value) {
    out_ += fmt::format("{:{}}<{}>{}</{}>\n", "", 4 * depth_, name, xmlText(fmt::format("{}", value)), name);
    return *this;
  }
  XMLWriter& empty(std::string_view name) {
    out_ += fmt::format("{:{}}<{}/>\n", "", 4 * depth_, name);
    return *this;
  }
  XMLWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  std::string text() const { return out_; }

 private:
  std::string out_;
  int depth_ = 0;
};

}  // namespace orvanel::install
