#include "internal/confgit/export.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/confgit/scan.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OpenFiles(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void Put(std::string_view name, std::string_view data) {
    ASSERT_TRUE(store_->Write(name, data, "*")) << name;
  }
  Tree MustExport() {
    auto t = Export(*store_);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tree{};
  }
  std::string ExportError() {
    auto t = Export(*store_);
    EXPECT_FALSE(t) << "exported";
    return t ? "" : t.error().message();
  }

  testutil::TempDir dir_{"confgit"};
  std::unique_ptr<state::Files> store_;
};

// Each fixture data directory under testdata/<group>/data exports to exactly
// the files under testdata/<group>/tree (README.md aside, the same in every
// tree); ORVANEL_UPDATE_GOLDEN=1 rewrites the trees.
class GoldenTree : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTree, ExportsByteForByte) {
  const fs::path root = testutil::SourcePath("internal/confgit/testdata/" + GetParam());
  testutil::TempDir dir("confgit");
  fs::copy(root / "data", dir.path(), fs::copy_options::recursive);
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store);
  auto tree = Export(**store);
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->files.at("README.md"), Readme());
  tree->files.erase("README.md");
  EXPECT_FALSE(Scan(*tree)) << Scan(*tree)->Error();

  const fs::path golden = root / "tree";
  if (std::getenv("ORVANEL_UPDATE_GOLDEN")) {
    fs::remove_all(golden);
    for (const auto& [path, data] : tree->files) {
      fs::create_directories((golden / path).parent_path());
      std::ofstream(golden / path, std::ios::binary) << data;
    }
    return;
  }
  std::map<std::string, std::string> want;
  for (const auto& e : fs::recursive_directory_iterator(golden)) {
    if (e.is_regular_file()) want[fs::relative(e.path(), golden).string()] = Slurp(e.path());
  }
  EXPECT_EQ(tree->Paths().size(), want.size());
  for (const auto& [path, data] : want) {
    auto it = tree->files.find(path);
    if (it == tree->files.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second, data) << path;
  }
  for (const auto& path : tree->Paths()) EXPECT_TRUE(want.contains(path)) << "extra " << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, GoldenTree,
                         ::testing::Values("inputs", "accounts", "agents", "searches", "cluster",
                                           "lookups", "outbound", "records"));

TEST_F(ExportTest, EmptyStoreGivesTheReadmeAlone) {
  Tree t = MustExport();
  EXPECT_EQ(t.Paths(), std::vector<std::string>{"README.md"});
}

TEST_F(ExportTest, NumbersKeepTheirText) {
  Put("dashboards.json",
      R"([{"id": "d", "ratio": 1.50, "big": 12345678901234567890, "e": 1e400}])");
  Tree t = MustExport();
  EXPECT_EQ(t.files["dashboards/d.json"],
            "{\n  \"big\": 12345678901234567890,\n  \"e\": 1e400,\n  \"id\": \"d\",\n  \"ratio\": "
            "1.50\n}\n");
}

TEST_F(ExportTest, SsoFromEitherDocument) {
  struct Case {
    std::string roles, sso, want;  // want "" for no sso.json
  };
  const Case cases[] = {
      {"", "", ""},
      {R"({"roles": []})", "", "{}\n"},
      {R"({"sso": {"default_role": "viewer", "updated_by": "ann"}})", "",
       "{\n  \"mapping\": {\n    \"default_role\": \"viewer\"\n  }\n}\n"},
      {"", R"({"public_url": "https://x"})",
       "{\n  \"providers\": [],\n  \"public_url\": \"https://x\"\n}\n"},
      {"", R"({"providers": {"not": "an array"}})", "{\n  \"providers\": []\n}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Remove("roles.json"));
    ASSERT_TRUE(store_->Remove("sso.json"));
    if (!c.roles.empty()) Put("roles.json", c.roles);
    if (!c.sso.empty()) Put("sso.json", c.sso);
    Tree t = MustExport();
    if (c.want.empty()) {
      EXPECT_FALSE(t.files.contains("sso.json")) << c.roles << c.sso;
    } else {
      EXPECT_EQ(t.files["sso.json"], c.want) << c.roles << c.sso;
    }
  }
}

TEST_F(ExportTest, BadDocumentsFailTheWholeExport) {
  struct Case {
    std::string name, data, want;
  };
  const std::string long_id(200, 'x');
  const Case cases[] = {
      {"inputs.json", R"([{"id": "a"}, {"id": "a"}])", R"(inputs: "a" twice)"},
      {"inputs.json", R"([{"id": "a"}, {"kind": "hec"}])", R"(inputs: an object without a "id")"},
      {"inputs.json", R"([{"id": 7}])", R"(inputs: an object without a "id")"},
      {"dashboards.json", R"([{"id": "a"}, 3])",
       "dashboards.json: json: cannot unmarshal number into Go value of type map[string]interface "
       "{}"},
      {"users.json", R"({"name": "a"})",
       "users.json: json: cannot unmarshal object into Go value of type []map[string]interface {}"},
      {"searches.json", R"([{"id": )", "searches.json: "},
      {"apps.json", "", "apps.json: unexpected end of JSON input"},
      {"apps.json", "  \n", "apps.json: unexpected end of JSON input"},
      {"cluster/membership.json", "{", "cluster/membership.json: "},
      {"firewall.json", "nope", "firewall.json: "},
      {"detections/x.json", "[1", "detections/x.json: "},
      {"retention.json", "{", "retention.json is not valid JSON: "},
      {"retention.json", R"({"default_days": "x"})",
       "retention.json is not valid JSON: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    Put("sourcetypes.json", R"([{"name": "fine"}])");
    Put(c.name, c.data);
    std::string err = ExportError();
    EXPECT_TRUE(err.starts_with(c.want)) << c.name << " " << c.data << ": " << err;
    ASSERT_TRUE(store_->Remove(c.name));
  }
}

// The kept export through a run of changes: after each, its tree is what a
// fresh export gives (or both fail alike) and it notes exactly the paths
// that differ from the tree before.
TEST_F(ExportTest, AKeptExportFollowsEveryChange) {
  struct Step {
    std::string name, data;  // data "-" removes the document
  };
  const Step steps[] = {
      {"dashboards.json", R"([{"id": "a", "title": "A"}, {"id": "b", "title": "B"}])"},
      {"searches.json", R"([{"id": "s", "alert": {"actions": [{"kind": "webhook", "url": "enc:v1:x"}]}}])"},
      {"dashboards.json", R"([{"id": "a", "title": "A2"}, {"id": "b", "title": "B"}])"},          // one edited
      {"dashboards.json", R"([{"id": "b", "title": "B"}, {"id": "a", "title": "A2"}, {"id": "c"}])"},  // moved, added
      {"dashboards.json", R"( [ {"id": "b", "title": "B"} ,{"id": "c"}] )"},                     // removed, spaced
      {"dashboards.json", R"([{"id": "b", "title": "B", "updated_by": "ann"}, {"id": "c"}])"},   // same file
      {"dashboards.json", R"([{"title": "B", "id": "c"}, {"id": "b"}])"},                         // paths swapped
      {"dashboards.json", R"([{"id": "c"}, {"id": "c", "title": "again"}])"},                      // fails
      {"dashboards.json", R"([{"id": "c"}, null])"},                                               // fails
      {"dashboards.json", R"([{"id": "c"}, {"id": "d"}])"},
      {"dashboards.json", R"([{"id": "c"}, {"id": "d"}] trailing words)"},
      {"dashboards.json", R"([{"id": "c"},, {"id": "d"}])"},                                       // fails
      {"dashboards.json", R"([{"id": "c"}, {"id": "d"})"},                                         // fails
      {"dashboards.json", R"([{"id": "c"}, {"id": "d", "t": "]}"}] [1])"},
      {"dashboards.json", "null"},
      {"dashboards.json", R"([{"id": "x/y"}, {"id": "x%2Fy"}])"},
      {"dashboards.json", "  "},
      {"dashboards.json", R"([{"id": "c"}, {"id": "b", "n": 1.50}])"},
      {"inputs.json", R"([{"id": "in", "token": "t", "tokens": [{"id": "k", "secret": "s"}]}])"},
      {"sourcetypes.json", R"([{"name": "st"}])"},
      {"macros.json", R"([{"name": "m", "definition": "x"}])"},
      {"detections/d1.json", R"({"id": "d1", "title": "D"})"},
      {"sourcetypes.json", "-"},
      {"dashboards.json", "-"},
      {"macros.json", "-"},
      {"dashboards.json", R"([{"id": "c"}])"},
  };
  ExportCache kept;
  Tree before;
  bool ok_before = true;
  for (const auto& step : steps) {
    if (step.data == "-") {
      ASSERT_TRUE(store_->Remove(step.name));
    } else {
      Put(step.name, step.data);
    }
    std::string what = step.name + " " + step.data;
    auto fresh = Export(*store_);
    auto st = ExportInto(*store_, &kept);
    ASSERT_EQ(bool(st), bool(fresh)) << what;
    if (!fresh) {
      EXPECT_EQ(st.error().message(), fresh.error().message()) << what;
      ok_before = false;
      continue;
    }
    EXPECT_EQ(kept.tree().files, fresh->files) << what;
    std::set<std::string> differ;
    for (const auto& [path, data] : fresh->files) {
      if (auto it = before.files.find(path); it == before.files.end() || it->second != data) differ.insert(path);
    }
    for (const auto& [path, _] : before.files) {
      if (!fresh->files.contains(path)) differ.insert(path);
    }
    // After a failed export the notes may hold more: what it changed and changed back.
    if (ok_before) {
      EXPECT_EQ(kept.changed(), differ) << what;
    } else {
      for (const auto& path : differ) EXPECT_TRUE(kept.changed().contains(path)) << what << ": " << path;
    }
    kept.forget();
    before = std::move(*fresh);
    ok_before = true;
  }
}

// Random edits of one array document, each step against a fresh export:
// objects changed, added, removed and moved, the space between them, ids
// given twice and damage that fails the export.
TEST_F(ExportTest, AKeptExportFollowsRandomEdits) {
  std::mt19937 rng(20260101);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> objects;
  ExportCache kept;
  const char* spaces[] = {"", " ", "\n  ", ","};
  for (int step = 0; step < 400; ++step) {
    int what = pick(10);
    std::string obj = R"({"id": "d)" + std::to_string(pick(300)) + R"(", "rev": )" + std::to_string(pick(3)) + "}";
    if (what < 3 || objects.empty()) {
      objects.insert(objects.begin() + pick(static_cast<int>(objects.size()) + 1), obj);
    } else if (what < 5) {
      objects.erase(objects.begin() + pick(static_cast<int>(objects.size())));
    } else if (what < 8) {
      objects[pick(static_cast<int>(objects.size()))] = obj;
    } else if (what < 9) {
      std::swap(objects[pick(static_cast<int>(objects.size()))], objects[pick(static_cast<int>(objects.size()))]);
    }
    std::string doc = "[";
    for (size_t i = 0; i < objects.size(); ++i) {
      doc += (i ? std::string(",") + spaces[pick(3)] : "") + objects[i];
    }
    doc += "]";
    if (pick(20) == 0) doc.insert(pick(static_cast<int>(doc.size())), spaces[pick(4)]);  // damage, or space
    Put("dashboards.json", doc);
    auto fresh = Export(*store_);
    auto st = ExportInto(*store_, &kept);
    ASSERT_EQ(bool(st), bool(fresh)) << step << ": " << doc;
    if (!fresh) {
      EXPECT_EQ(st.error().message(), fresh.error().message()) << step << ": " << doc;
      continue;
    }
    ASSERT_EQ(kept.tree().files, fresh->files) << step << ": " << doc;
  }
}

TEST_F(ExportTest, IdentifiersBecomeSafeFileNames) {
  const std::string utf8_200 = [] {
    std::string s;
    while (s.size() < 200) s += "\xc3\xa9";  // é, 2 bytes
    return s;
  }();
  Put("inputs.json",
      R"([{"id": "nginx:access"}, {"id": "Web:Logs"}, {"id": ".."}, {"id": "."}, {"id": "/"}, {"id": "%"}, {"id": ")" +
          utf8_200 + R"("}])");
  Tree t = MustExport();
  std::string encoded_utf8;
  for (size_t i = 0; i < 100; ++i) encoded_utf8 += "%C3%A9";
  for (const std::string& f :
       {std::string("nginx%3Aaccess"), std::string("%57eb%3A%4Cogs"), std::string("%2E."),
        std::string("%2E"), std::string("%2F"), std::string("%25"), encoded_utf8}) {
    EXPECT_TRUE(t.files.contains("inputs/" + f + ".json")) << f;
  }
  EXPECT_EQ(t.files.size(), 8u);
}

TEST(Names, EncodeAndDecode) {
  const std::pair<std::string, std::string> cases[] = {{"nginx:access", "nginx%3Aaccess"},
                                                       {"Web:Logs", "%57eb%3A%4Cogs"},
                                                       {"..", "%2E."},
                                                       {".", "%2E"},
                                                       {"/", "%2F"},
                                                       {"%", "%25"},
                                                       {"a b+c", "a%20b%2Bc"},
                                                       {"ok-1.x_y", "ok-1.x_y"},
                                                       {"\xc3\xa9", "%C3%A9"},
                                                       {"...", "..."},
                                                       {"", ""}};
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(EncodeName(name), file) << name;
    auto back = DecodeName(file);
    ASSERT_TRUE(back) << file;
    EXPECT_EQ(*back, name);
  }
  EXPECT_EQ(*DecodeName("%3a+"), ":+");
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(DecodeName(bad)) << bad;
}

TEST(Decode, FirstValueOnly) {
  json::Value v;
  ASSERT_TRUE(decode(R"( {"a": [1, "]"]} trailing garbage)", &v));
  EXPECT_EQ(json::Encode(v), R"({"a":[1,"]"]})");
  ASSERT_TRUE(decode("[1] [2]", &v));
  EXPECT_EQ(json::Encode(v), "[1]");
  ASSERT_TRUE(decode("\"x\\\"y\"z", &v));
  EXPECT_EQ(v.AsString(), "x\"y");
  EXPECT_FALSE(decode("", &v));
  EXPECT_FALSE(decode("{\"a\":", &v));
}

TEST_F(ExportTest, ReadArrayAndObject) {
  auto missing = readArray(*store_, "nothing.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  Put("blank.json", " \n\t");
  EXPECT_TRUE(readArray(*store_, "blank.json")->empty());
  EXPECT_FALSE(*readObject(*store_, "blank.json"));
  Put("list.json", R"([{"a": 1}, {"b": 2}])");
  EXPECT_EQ(readArray(*store_, "list.json")->size(), 2u);
  EXPECT_FALSE(readObject(*store_, "list.json"));
}

TEST_F(ExportTest, LookupCsvByRecordedSize) {
  Put("lookups.json",
      R"([{"name": "a", "bytes": 1048576}, {"name": "b", "bytes": 1048577}, {"name": "c", "bytes": "many"},
                          {"name": "d", "kind": "url"}, {"name": "e", "bytes": 1.5}])");
  for (std::string_view n : {"a", "b", "c", "d", "e"})
    Put("lookups/" + std::string(n) + ".csv", "x,y\n1,2\n");
  Tree t = MustExport();
  for (std::string_view n : {"a", "c", "e"})
    EXPECT_EQ(t.files["lookups/" + std::string(n) + ".csv"], "x,y\n1,2\n") << n;
  EXPECT_FALSE(t.files.contains("lookups/b.csv"));
  EXPECT_FALSE(t.files.contains("lookups/d.csv"));
  for (std::string_view n : {"a", "b", "c", "d", "e"})
    EXPECT_TRUE(t.files.contains("lookups/" + std::string(n) + ".json"));
}

TEST_F(ExportTest, IntelListsUpToOneMiBByLength) {
  Put("intel/feeds/small.json", R"({"id": "small"})");
  Put("intel/feeds/big.json", R"({"id": "big"})");
  auto list_of = [](size_t size) {
    std::string s = R"([{"value": ")";
    std::string tail = R"("}])";
    s += std::string(size - s.size() - tail.size(), 'a');
    return s + tail;
  };
  Put("intel/lists/small.json", list_of(1048576));
  Put("intel/lists/big.json", list_of(1048577));
  Tree t = MustExport();
  EXPECT_TRUE(t.files.contains("intel-lists/small.json"));
  EXPECT_FALSE(t.files.contains("intel-lists/big.json"));
}

TEST_F(ExportTest, LaterIdentifierWinsOutsideObjects) {
  Put("macros.json", R"([{"name": "m", "definition": "one"}, {"name": "m", "definition": "two"}])");
  Put("inbox/views.json",
      R"([{"id": "v", "shared": true, "n": 1}, {"id": "v", "shared": true, "n": 2}])");
  Put("vulns/decisions.json", R"([{"key": "k", "n": 1}, {"key": "k", "n": 2}])");
  Put("detections/a.json", R"({"id": "same", "n": 1})");
  Put("detections/b.json", R"({"id": "same", "n": 2})");
  Tree t = MustExport();
  EXPECT_NE(t.files["macros/m.json"].find("two"), std::string::npos);
  EXPECT_NE(t.files["inbox-views/v.json"].find("2"), std::string::npos);
  EXPECT_NE(t.files["vuln-decisions/k.json"].find("2"), std::string::npos);
  EXPECT_NE(t.files["detections/same.json"].find("2"), std::string::npos);
}

TEST_F(ExportTest, ConditionalSingleFiles) {
  struct Case {
    std::string name, data, path;
    bool written;
  };
  const Case cases[] = {
      {"mail.json", R"({"port": 25})", "mail.json", false},
      {"mail.json", R"({"host": "", "port": 25})", "mail.json", false},
      {"mail.json", R"({"host": "smtp", "password": "p"})", "mail.json", true},
      {"egress.json", "{}", "egress.json", false},
      {"egress.json", R"({"mode": "direct"})", "egress.json", true},
      {"firewall.json", R"({"scopes": {}})", "firewall.json", false},
      {"firewall.json", R"({"scopes": []})", "firewall.json", false},
      {"firewall.json", R"({"scopes": {"hec": {"allow": ["10.0.0.0/8"]}}, "version": 2})",
       "firewall.json", true},
      {"detections-mapping.json", "[]", "detections-mapping.json", false},
      {"intel/allowlist.json", "[]", "intel-allowlist.json", false},
      {"retention.json", "  ", "retention.json", true},
  };
  for (const auto& c : cases) {
    Put(c.name, c.data);
    Tree t = MustExport();
    EXPECT_EQ(t.files.contains(c.path), c.written) << c.name << " " << c.data;
    ASSERT_TRUE(store_->Remove(c.name));
  }
  Put("mail.json", R"({"host": "smtp", "password": "p", "updated_at": "x"})");
  EXPECT_EQ(MustExport().files["mail.json"], "{\n  \"host\": \"smtp\"\n}\n");
  Put("firewall.json", R"({"scopes": {"hec": {}}, "version": 2, "trial": true})");
  EXPECT_EQ(MustExport().files["firewall.json"], "{\n  \"scopes\": {\n    \"hec\": {}\n  }\n}\n");
  Put("retention.json", " ");
  EXPECT_EQ(MustExport().files["retention.json"],
            "{\n  \"default_days\": 0,\n  \"indexes\": {}\n}\n");
}

// A connector key kept among the settings is dropped with the input's secrets.
TEST_F(ExportTest, CloudTrailInputExportsWithoutItsKey) {
  Put("inputs.json",
      R"([{"id": "ct", "kind": "aws-cloudtrail", "settings": {"region": "eu-west-1"}, "secrets": {"access_key_id": "AKIAABCDEFGHIJKLMNOP", "secret_access_key": "enc:v1:xyz"}}])");
  Tree t = MustExport();
  EXPECT_EQ(t.files["inputs/ct.json"].find("AKIA"), std::string::npos);
  EXPECT_FALSE(Scan(t));
}

}  // namespace
}  // namespace orvanel::confgit
