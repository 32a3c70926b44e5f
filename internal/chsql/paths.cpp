// ReadNamedPaths: the events' SELECT narrowed to the paths of `fields` a
// statement names.
#include <set>
#include <string>
#include <string_view>

#include "internal/chsql/builder.h"
#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

std::string ReadNamedPaths(std::string sql) {
  static constexpr std::string_view kHead = kEventsHead;
  static constexpr std::string_view kFields = "`fields`";
  std::set<std::string> paths;  // each as written between its backticks
  size_t heads = 0;
  for (size_t at = sql.find(kFields); at != std::string::npos; at = sql.find(kFields, at + kFields.size())) {
    const size_t end = at + kFields.size();
    if (end >= kHead.size() && sql.compare(end - kHead.size(), kHead.size(), kHead) == 0) {
      // The head's own, followed by its end or the items of its level.
      if (end < sql.size() && sql[end] != '\n' && sql[end] != ',') return sql;
      ++heads;
      continue;
    }
    // Else only a path of it, `fields`.`p`, and nothing past the path (a
    // further part or a type would read inside the path's value).
    if (sql.compare(end, 2, ".`") != 0) return sql;
    size_t i = end + 2;
    while (i < sql.size() && sql[i] != '`') i += sql[i] == '\\' ? 2 : 1;
    if (i >= sql.size()) return sql;
    if (i + 1 < sql.size() && sql[i + 1] == '.') return sql;
    paths.insert(sql.substr(end + 2, i - end - 2));
  }
  if (heads == 0) return sql;
  std::string list(kHead.substr(0, kHead.size() - kFields.size()));
  if (paths.empty()) {
    list.resize(list.size() - 2);  // the ", " before `fields`
  } else {
    bool first = true;
    for (const auto& p : paths) {
      if (!first) list += ", ";
      first = false;
      list += "`fields`.`" + p + "` AS `fields." + p + "`";
    }
  }
  std::string out;
  out.reserve(sql.size() + list.size() * heads);
  for (size_t from = 0;;) {
    const size_t at = sql.find(kHead, from);
    if (at == std::string::npos) {
      out.append(sql, from, std::string::npos);
      break;
    }
    out.append(sql, from, at - from);
    out += list;
    from = at + kHead.size();
  }
  return out;
}

}  // namespace orvanel::chsql
