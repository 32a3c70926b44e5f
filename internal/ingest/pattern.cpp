#include "internal/ingest/pattern.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace orvanel::ingest {

namespace {
// How deep the groups of a pattern nest (escapes, quoted spans and classes
// skipped).
int NestingDepth(std::string_view p) {
  int depth = 0, deepest = 0;
  base::ForEachPatternPart(p, [&](base::PatternPart kind, std::string_view part) {
    if (kind != base::PatternPart::kByte) return;
    if (part[0] == '(') deepest = std::max(deepest, ++depth);
    if (part[0] == ')') --depth;
  });
  return deepest;
}

// RE2 parses any depth, but matching keeps every group's bounds per state:
// thousands of nested or listed groups take gigabytes on one line.
constexpr int kMaxNesting = 1000;
constexpr int kMaxGroups = 1000;

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern) {
  if (NestingDepth(pattern) > kMaxNesting) return base::Fail("expression nests too deeply");
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(base::RewriteNamedGroups(pattern), opts);
  if (!re->ok()) return base::Fail(re->error());
  if (re->NumberOfCapturingGroups() > kMaxGroups) {
    return base::Failf("the pattern has {} groups, more than {}", re->NumberOfCapturingGroups(),
                       kMaxGroups);
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

base::Result<std::string> VectorPattern(std::string_view p) {
  auto refuse = [&](std::string_view why) {
    return base::Failf("regex {} cannot run in Vector: {}", base::Quote(p), why);
  };
  std::string out;
  out.reserve(p.size() + 8);
  // An escape as Rust's regex spells it, or why it has no spelling there.
  auto escape = [&](std::string_view e) -> std::string_view {
    if (e.size() == 1) return "it ends in a lone backslash";
    const char d = e[1];
    if (d == 'C') return "\\C (any byte) has no form there";
    if (d >= '0' && d <= '7') return "octal escapes have no form there";
    if (d == '<' || d == '>') {
      out.push_back(d);
    } else {
      out.append(e);
    }
    return {};
  };
  std::string_view why;
  base::ForEachPatternPart(p, [&](base::PatternPart kind, std::string_view part) {
    if (!why.empty()) return;
    switch (kind) {
      case base::PatternPart::kByte:
        out.append(part);
        return;
      case base::PatternPart::kEscape:
        why = escape(part);
        return;
      case base::PatternPart::kQuoted: {
        // Everything up to the first \E (or the end) is literal text in RE2.
        std::string_view lit = part.substr(2);
        if (lit.ends_with("\\E")) lit.remove_suffix(2);
        for (char l : lit) {
          if (std::string_view("\\.+*?()|[]{}^$#&-~").find(l) != std::string_view::npos) out.push_back('\\');
          out.push_back(l);
        }
        return;
      }
      case base::PatternPart::kClass:
        // The escapes of a class read as they do outside one.
        for (size_t i = 0; i < part.size() && why.empty(); ++i) {
          if (part[i] != '\\') {
            out.push_back(part[i]);
            continue;
          }
          const size_t n = i + 1 < part.size() ? 2 : 1;
          why = escape(part.substr(i, n));
          i += n - 1;
        }
        return;
    }
  });
  if (!why.empty()) return refuse(why);
  return out;
}

namespace {
std::string CheckOnce(std::string_view pattern) {
  auto re = CompilePattern(pattern);
  if (!re) return "bad regex: " + re.error().message();
  if ((*re)->NamedCapturingGroups().empty()) {
    return "regex " + base::Quote(pattern) + " has no named groups";
  }
  return "";
}
}  // namespace

base::Status checkRegex(std::string_view pattern) {
  // Every rendering checks every sourcetype's patterns again; the verdict is
  // a function of the text alone, so it is kept (a bounded table).
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> verdicts;
  constexpr size_t kMaxVerdicts = 4096;
  {
    std::lock_guard lock(mu);
    if (auto it = verdicts.find(std::string(pattern)); it != verdicts.end()) {
      if (it->second.empty()) return base::kOk;
      return base::Fail(it->second);
    }
  }
  std::string verdict = CheckOnce(pattern);
  {
    std::lock_guard lock(mu);
    if (verdicts.size() >= kMaxVerdicts) verdicts.clear();
    verdicts.emplace(std::string(pattern), verdict);
  }
  if (verdict.empty()) return base::kOk;
  return base::Fail(std::move(verdict));
}

}  // namespace orvanel::ingest
