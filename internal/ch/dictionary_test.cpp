#include "internal/ch/dictionary.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::ch {
namespace {

TEST(Dictionary, TheSourceSignsInAsTheSearchAccount) {
  auto main = Client::Open("http://orvanel:w@127.0.0.1:1", "db");
  ASSERT_TRUE(main);
  Client search = main->As("search", "it's\\");
  EXPECT_EQ(DictionarySource("SELECT 'a'\n", &search),
            "SOURCE(CLICKHOUSE(QUERY 'SELECT \\'a\\'\\n' USER 'search' PASSWORD 'it\\'s\\\\'))");
  EXPECT_EQ(DictionarySource("SELECT 1", nullptr), "SOURCE(CLICKHOUSE(QUERY 'SELECT 1'))");
}

// Every road that makes a dictionary (searches, builds, commands, the
// start-up tidy) signs it in through DictionarySource, so no source clause
// is written anywhere else.
TEST(Dictionary, NoOtherSourceClause) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(testutil::SourcePath(top))) {
      const std::string path = e.path().string();
      if (!e.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
      if (path.ends_with("_test.cpp") || path.ends_with("_test.h") || path.ends_with("internal/ch/dictionary.cpp") ||
          path.ends_with("internal/ch/dictionary.h")) {
        continue;
      }
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("SOURCE(CLICKHOUSE") != std::string::npos) found.push_back(path);
    }
  }
  EXPECT_TRUE(found.empty()) << "a dictionary source written by hand in " << ::testing::PrintToString(found)
                             << "; use ch::DictionarySource";
}

}  // namespace
}  // namespace orvanel::ch
