/*
 * Turns rule files into preview rows that tell what importing each rule would do, the search it
 * converts to and why it could not run. A first pass reads the documents, matches them to stored
 * detections and places them in a working copy of the stored list. A second pass converts them
 * against that finished copy, so a correlation may name a rule from a later file. The rows and
 * pending lists grow together, one entry each per document or unread file, because the second pass
 * pairs them by index.
 */
#include "internal/detections/review.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/detections/convert.h"

namespace orvanel::detections {

// The match is case-sensitive: "High" or an empty level gives medium.
std::string severityOf(std::string_view level) {
  if (level == "informational") return "info";
  if (level == "low" || level == "medium" || level == "high" || level == "critical") return std::string(level);
  return "medium";
}

// One wildcard discards the names already found: "sourcetype=a OR sourcetype=b*" gives an empty
// list, the same answer as for a search that names no sourcetype.
std::vector<std::string> sourcetypesOf(std::string_view search) {
  static const re2::RE2 term(R"re((?i)(?:^|[\s(])sourcetype\s*=\s*(?:"([^"]*)"|([^\s()"]+)))re");
  std::vector<std::string> out;
  re2::StringPiece in(search.data(), search.size());
  std::string quoted, bare;
  while (re2::RE2::FindAndConsume(&in, term, &quoted, &bare)) {
    // RE2 empties the group that took no part in the match, so a quoted name from an earlier round
    // cannot linger here.
    std::string name = quoted.empty() ? bare : quoted;
    // A pattern names no one sourcetype to check.
    if (name.empty() || name.find('*') != std::string::npos) return {};
    out.push_back(std::move(name));
  }
  return out;
}

base::Result<std::vector<previewRule>> previewRules(Store& store, const std::vector<previewFile>& files,
                                                    const UnparsedFunc& unparsed) {
  auto stored = store.List();
  if (!stored) return base::Fail(std::move(stored).error());
  auto table = store.Table();
  if (!table) return base::Fail(std::move(table).error());
  return previewRules(*stored, *table, files, unparsed);
}

std::vector<previewRule> previewRules(const std::vector<Detection>& stored, const sigma::Table& table,
                                      const std::vector<previewFile>& files, const UnparsedFunc& unparsed) {
  // The stored detections with the reviewed rules in place, so that a
  // correlation finds the rules it names anywhere in the review.
  std::vector<Detection> working = stored;
  // Holds positions rather than pointers, since working may reallocate as rules are added.
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < working.size(); ++i) at.emplace(working[i].ID, i);
  std::vector<previewRule> rows;
  std::vector<std::optional<Detection>> pending;  // one per row
  std::unordered_set<std::string> titles_taken;  // as the import takes them
  int documents = 0;
  bool full = false;
  for (const previewFile& file : files) {
    if (!file.Error.empty()) {
      // A file not read is one row with the reason, within the same bound.
      ++documents;
      bool over = rows.size() >= kMaxReviewRules;
      std::string err = over ? fmt::format("more than {} rules in one review; import these first, then the rest",
                                           kMaxReviewRules)
                             : file.Error;
      rows.push_back(previewRule{.Source = file.Name, .Line = 1, .Error = std::move(err)});
      pending.emplace_back();
      if (over) break;
      continue;
    }
    for (sigma::Document& doc : sigma::ReadFile(file.Text)) {
      ++documents;
      if (rows.size() >= kMaxReviewRules) {
        rows.push_back(previewRule{
            .Source = file.Name,
            .Line = doc.Line,
            .Error = fmt::format("more than {} rules in one review; import these first, then the rest", kMaxReviewRules)});
        pending.emplace_back();
        // The break below leaves only this file's documents; the flag ends the loop over files
        // too. The row just added is the one allowed beyond kMaxReviewRules.
        full = true;
        break;
      }
      previewRule row{.Source = file.Name, .Line = doc.Line, .Error = std::move(doc.Err)};
      std::optional<Detection> det;
      if (doc.Rule && doc.Text.size() > kMaxRuleBytes) {
        row.Error = fmt::format("the rule is larger than {} KiB", kMaxRuleBytes / 1024);
      } else if (doc.Rule) {
        const sigma::Rule& rule = *doc.Rule;
        // Copied, not moved: the text is still needed for the comparison with the stored rule and
        // for d.
        row.YAML = doc.Text;
        row.Title = rule.Title;
        row.RuleID = rule.ID;
        row.Level = rule.Level;
        row.Severity = severityOf(rule.Level);
        row.Status = rule.Status;
        row.Description = rule.Description;
        row.Logsource = rule.Logsource;
        row.Attack = rule.Attack();
        row.FalsePositives = rule.FalsePositives;
        row.Action = "new";
        Detection d{.ID = fmt::format(" review {}", documents)};
        // Only rules without an id claim a title. If "Whoami" and "WHOAMI" both come without one,
        // the first may match a stored detection and the second is shown as new.
        bool title_taken = rule.ID.empty() && !titles_taken.insert(base::CaseFold(rule.Title)).second;
        if (const Detection* found = title_taken ? nullptr : Find(stored, rule)) {
          row.Existing = found->ID;
          row.Action = found->YAML == doc.Text ? "unchanged" : "replace";
          // Takes over the stored id and settings, so the rule is converted under the settings
          // already in place; the rule's own parts are overwritten below.
          d = *found;
        }
        d.Name = rule.Name;
        d.RuleID = rule.ID;
        d.Title = rule.Title;
        d.Level = rule.Level;
        d.YAML = std::move(doc.Text);
        // Assigned even when null, or a plain rule replacing a stored correlation would still
        // carry the old one.
        d.Correlation = rule.Correlation;
        if (rule.Correlation) row.Correlation = rule.Correlation->Describe();
        if (auto it = at.find(d.ID); it != at.end()) {
          working[it->second] = d;
        } else {
          // The size is the new element's position only until push_back runs, so this order
          // matters.
          at.emplace(d.ID, working.size());
          working.push_back(d);
        }
        det = std::move(d);
      }
      rows.push_back(std::move(row));
      pending.push_back(std::move(det));
    }
    if (full) break;
  }
  // Converted only now, when every reviewed rule is in the working list.
  Converter convert(table, working);
  std::unordered_map<std::string, std::string> why;  // by sourcetype, asked once per review
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!pending[i] || pending[i]->YAML.empty()) continue;
    sigma::Result r = convert(*pending[i]);
    rows[i].Query = std::move(r.Query);
    rows[i].Mapping = std::move(r.Mapping);
    rows[i].Problems = std::move(r.Problems);
    rows[i].Events = std::move(r.Events);
    // A rule that converts may still match nothing: its events' sourcetype
    // is not parsed here. A correlation's rules are reviewed on their own.
    if (!unparsed || !rows[i].Problems.empty() || pending[i]->Correlation) continue;
    auto [row, found] = table.Find(rows[i].Logsource);
    if (!found) continue;
    // One parsed sourcetype is enough for the rule to pass. If a is unparsed and b is parsed,
    // nothing is added; if neither is, only the reason for a is shown. An empty list adds nothing.
    std::string first;
    bool any_parsed = false;
    for (const std::string& st : sourcetypesOf(row.Search)) {
      auto it = why.find(st);
      if (it == why.end()) it = why.emplace(st, unparsed(st)).first;
      if (it->second.empty()) any_parsed = true;
      if (first.empty()) first = it->second;
    }
    if (!any_parsed && !first.empty()) rows[i].Problems.push_back(first);
  }
  return rows;
}

}  // namespace orvanel::detections
