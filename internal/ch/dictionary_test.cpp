#include "internal/ch/dictionary.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::ch {
namespace {

// The search account when there is one, else the engine's own: a source
// that names none signs in as `default`, which a real install refuses.
TEST(Dictionary, TheSourceSignsInAsTheSearchAccountElseTheEngines) {
  auto engine = Client::Open("http://orvanel:w@127.0.0.1:1", "db");
  ASSERT_TRUE(engine);
  Client search = engine->As("search", "it's\\");
  Client unnamed = engine->As("", "");
  EXPECT_EQ(DictionarySource("SELECT 'a'\n", &search, &*engine),
            "SOURCE(CLICKHOUSE(QUERY 'SELECT \\'a\\'\\n' USER 'search' PASSWORD 'it\\'s\\\\'))");
  const struct {
    const Client* search;
    const Client* engine;
    std::string want;
  } cases[] = {
      {&search, &*engine, " USER 'search' PASSWORD 'it\\'s\\\\'"},
      {&search, nullptr, " USER 'search' PASSWORD 'it\\'s\\\\'"},
      {nullptr, &*engine, " USER 'orvanel' PASSWORD 'w'"},
      {&unnamed, &*engine, " USER 'orvanel' PASSWORD 'w'"},
      {nullptr, &unnamed, ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DictionarySignIn(c.search, c.engine), c.want);
  EXPECT_EQ(DictionarySource("SELECT 1", nullptr, nullptr), "SOURCE(CLICKHOUSE(QUERY 'SELECT 1'))");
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
