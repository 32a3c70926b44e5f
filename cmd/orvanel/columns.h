// Tables of the command line: cells separated by tabs, printed left-aligned
// with at least two spaces between columns, the last cell of a line as it
// is. Columns are aligned over runs of consecutive lines that have them, so
// a closing line without tabs does not widen the table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanel::cmd {

class Columns {
 public:
  // One line: its cells joined by tabs.
  void Line(std::string_view text);
  // The aligned text, every line ending in a newline.
  std::string Text() const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace orvanel::cmd
