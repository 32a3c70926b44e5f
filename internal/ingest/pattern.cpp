#include "internal/ingest/pattern.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace orvanel::ingest {

namespace {
// How deep the groups of a pattern nest (escapes and classes skipped).
int NestingDepth(std::string_view p) {
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')') {
      --depth;
    }
  }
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
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == p.size()) return refuse("it ends in a lone backslash");
    char d = p[++i];
    if (d == 'Q') {
      // Everything up to the first \E (or the end) is literal text in RE2.
      size_t end = p.find("\\E", i + 1);
      std::string_view lit = p.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      for (char l : lit) {
        if (std::string_view("\\.+*?()|[]{}^$#&-~").find(l) != std::string_view::npos) out.push_back('\\');
        out.push_back(l);
      }
      i = end == std::string_view::npos ? p.size() : end + 1;
    } else if (d == 'C') {
      return refuse("\\C (any byte) has no form there");
    } else if (d >= '0' && d <= '7') {
      return refuse("octal escapes have no form there");
    } else if (d == '<' || d == '>') {
      out.push_back(d);
    } else {
      out.push_back(c);
      out.push_back(d);
    }
  }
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
