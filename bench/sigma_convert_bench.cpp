// Convert of every convertible rule of the corpus, repeated to 3,000 rules,
// against spl::Parse of the queries it produced, in the same run. The first
// pass meets a cold field-name cache; the figure after it is warm.
//
//   build/bench/sigma_convert_bench      # from the checkout (or ORVANEL_SOURCE_DIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/sigma/convert.h"
#include "internal/sigma/mapping.h"
#include "internal/sigma/rule.h"
#include "internal/spl/parse.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

template <typename F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  fs::path root = fs::path(src ? src : ".") / "internal/sigma/testdata/rules";
  sigma::Options o;
  o.Table = sigma::NewTable({});
  std::vector<sigma::Rule> rules;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".yml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (auto& d : sigma::ReadFile(ss.str())) {
      if (d.Rule) rules.push_back(std::move(*d.Rule));
    }
  }
  // Cold: the first conversion of each rule meets field names no search has
  // asked for yet.
  std::vector<sigma::Rule> convertible;
  double cold = Seconds([&] {
    for (auto& r : rules) {
      if (!sigma::Convert(r, o).Query.empty()) convertible.push_back(r);
    }
  });
  const size_t read = rules.size();
  rules = std::move(convertible);
  if (rules.empty()) {
    std::fprintf(stderr, "no convertible rule under %s\n", root.c_str());
    return 1;
  }
  std::vector<const sigma::Rule*> all;
  while (all.size() < 3000) {
    for (const auto& r : rules) all.push_back(&r);
  }
  all.resize(3000);
  std::vector<std::string> queries(all.size());
  double best = 1e9, parse = 1e9;
  for (int run = 0; run < 5; ++run) {
    best = std::min(best, Seconds([&] {
      for (size_t i = 0; i < all.size(); ++i) queries[i] = sigma::Convert(*all[i], o).Query;
    }));
    parse = std::min(parse, Seconds([&] {
      for (const auto& q : queries) {
        if (!spl::Parse(q)) std::abort();
      }
    }));
  }
  std::printf("cold: %zu rules read, each converted once with an empty field cache: %.2f ms (%.1f us a rule)\n", read,
              cold * 1e3, cold * 1e6 / static_cast<double>(read));
  std::printf("%zu distinct convertible rules, 3000 conversions: Convert %.1f ms warm, spl::Parse of the queries "
              "%.1f ms; ratio %.2fx (goal <= 3x)\n",
              rules.size(), best * 1e3, parse * 1e3, best / parse);
  return 0;
}
