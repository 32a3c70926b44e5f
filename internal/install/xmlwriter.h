// The one text form of the XML files written for ClickHouse: four blanks a
// level, leaves on one line, every content escaped with xmlText.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace orvanel::install {

// Text escaped for XML character data: the five markup characters, tab and
// line ends as references, and invalid UTF-8 or a character XML does not
// allow as U+FFFD.
std::string xmlText(std::string_view s);
// xmlText(s) appended to out; plain ASCII goes in without a copy.
void xmlTextTo(std::string& out, std::string_view s);

class XMLWriter {
 public:
  explicit XMLWriter(std::string_view comment, int depth = 0, size_t reserve = 0) : depth_(depth) {
    out_.reserve(reserve);
    if (!comment.empty()) out_.append(comment).push_back('\n');
  }
  XMLWriter& open(std::string_view name) {
    indent(depth_++);
    tag("<", name, ">\n");
    return *this;
  }
  XMLWriter& close(std::string_view name) {
    indent(--depth_);
    tag("</", name, ">\n");
    return *this;
  }
  template <typename V>
  XMLWriter& leaf(std::string_view name, const V& value) {
    indent(depth_);
    tag("<", name, ">");
    if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      out_.append(fmt::format_int(value).c_str());
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      xmlTextTo(out_, std::string_view(value));
    } else {
      xmlTextTo(out_, fmt::format("{}", value));
    }
    tag("</", name, ">\n");
    return *this;
  }
  XMLWriter& empty(std::string_view name) {
    indent(depth_);
    tag("<", name, "/>\n");
    return *this;
  }
  XMLWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  std::string text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void indent(int depth) { out_.append(static_cast<size_t>(4 * depth), ' '); }
  void tag(std::string_view before, std::string_view name, std::string_view after) {
    out_.append(before).append(name).append(after);
  }

  std::string out_;
  int depth_ = 0;
};

}  // namespace orvanel::install
