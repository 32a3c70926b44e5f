// For the correlation tests: the rules of a test file and the references a
// correlation among them names, resolved by name or id as the detection
// store would. Only tests include this.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sigma/correlate.h"
#include "internal/sigma/rule.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sigma {

inline std::vector<Rule> RulesOfText(const std::string& text) {
  std::vector<Rule> out;
  for (const auto& d : ReadFile(text)) {
    EXPECT_TRUE(d.Rule) << "line " << d.Line << ": " << d.Err;
    if (d.Rule) out.push_back(*d.Rule);
  }
  return out;
}

inline std::vector<Rule> RulesOfFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return RulesOfText(ss.str());
}

// Testdata of the correlation tests.
inline std::filesystem::path CorrelateFile(std::string_view name) {
  return testutil::SourcePath("internal/sigma/testdata/correlate/" + std::string(name));
}

// One Ref per name of the correlation's rules, looked up among rules; each
// runs under o.
inline std::vector<Ref> Resolve(const Rule& corr, const std::vector<Rule>& rules,
                                const Options& o) {
  std::vector<Ref> refs;
  for (const auto& name : corr.Correlation->Rules) {
    Ref ref{name, "", std::nullopt, o};
    for (const auto& r : rules) {
      if (r.Name == name || r.ID == name) {
        ref.Rule = r;
        ref.Title = r.Title;
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

inline Options Default() {
  Options o;
  o.Table = NewTable({});
  return o;
}

}  // namespace orvanel::sigma
