// The review and the import through the routes, over a real engine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/detections/api/api.h"
#include "internal/detections/correlate.h"
#include "internal/detections/zips_testing.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/sigma/rule.h"

namespace orvanel::detections::api {
namespace {

using server::testing::Response;
using testing::Entry;
using testing::MakeZip;

std::string jsonText(const std::string& s) { return json::Marshal(s).value(); }

json::Value body(const Response& r) {
  auto v = json::Parse(r.body);
  return v ? std::move(*v) : json::Value();
}

// Gives "" both for an empty string and for a missing key, so a check that error equals "" also
// passes when the answer has no error key.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->AsString() : "";
}

// The two rules' names are what the correlation in pair() refers to, so they have to change
// together.
const std::string kWhoami = R"(title: Recon Whoami
name: recon_whoami
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
level: low
)";
const std::string kNet = R"(title: Recon Net
name: recon_net
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\net.exe'
  condition: selection
level: low
)";
// fmt prints the bool as true or false, which is also how YAML writes it.
std::string pair(bool generate) {
  return fmt::format(R"(title: Recon Pair
correlation:
  type: temporal
  rules: [recon_whoami, recon_net]
  group-by: [host]
  timespan: 5m
  generate: {}
level: high
)",
                     generate);
}

struct Engine : routes::testing::Engine {
  std::shared_ptr<saved::Store> searches;
  std::shared_ptr<detections::Store> store;

  Engine() : routes::testing::Engine("orvanel-detections-import") {
    (void)st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion);
    searches = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Generate())));
    store = std::make_shared<detections::Store>(st.get(), searches.get(), nullptr);
    auto made = accounts->CreateRole("alice", auth::RoleDef{.Name = "reader", .Capabilities = {"search"}});
    if (!made) throw std::runtime_error(made.error().message());
    SignIn("rita", "Rita", "reader");
    routes::Areas areas;
    areas.Saved->Saved = searches;
    areas.Detections->Detections = store;
    Serve(std::move(areas));
  }
  // Stops serving before the stores below this class are released.
  ~Engine() override { Stop(); }

  // Returns the rows by value, since the parsed body they come from ends with this call. An answer
  // without rules gives an empty list.
  std::vector<json::Value> rows(const Response& r) {
    json::Value v = body(r);
    const json::Value* rules = v.Find("rules");
    return rules ? rules->items() : std::vector<json::Value>{};
  }
  int audits(std::string_view event) {
    int n = 0;
    for (const json::Value& e : AuditEvents()) n += str(e, "event") == event;
    return n;
  }
};

std::string zipField(const std::string& bytes) { return jsonText(base::Base64Encode(bytes)); }

TEST(DetectionsImport, ReviewRequestsAndAnswers) {
  Engine e;
  // Of the four entries only r/Net.YML may give a row: the __MACOSX folder, the dot file and the
  // README are passed over, and the extension is matched without regard to case.
  std::string mixed = MakeZip("[" + Entry("__MACOSX/r/a.yml", kWhoami) + "," + Entry("r/.dot.yml", kWhoami) + "," +
                              Entry("r/README.md", "# x") + "," + Entry("r/Net.YML", kNet) + "]");
  // 2097152 zeros are 2 MiB, over the limit for one entry but small once compressed. The normal
  // rule beside it shows that an oversized entry does not spoil the rest of the archive.
  std::string big = MakeZip(R"([{"name": "big.yml", "zeros": 2097152},)" + Entry("net.yml", kNet) + "]");
  // One entry more than the 5000 allowed. Unlike an oversized entry, this refuses the whole
  // archive.
  std::string many = MakeZip(R"([{"name": "r{}.yml", "text": "title: t", "count": 5001}])");
  // MakeZip gives an empty string when it fails, so the test stops here instead of reviewing
  // nothing.
  ASSERT_FALSE(mixed.empty() || big.empty() || many.empty());
  // For a 200 the sources are compared in order, which fixes how the parts of a request are
  // arranged: the pasted text holds two documents and gives two rows ahead of the file, although
  // the files come first in the JSON.
  struct Case {
    std::string what, body;
    int status;
    std::string error;                 // for a refusal, or
    std::vector<std::string> sources;  // the rows' sources
  } cases[] = {
      {"white space only", R"({"text": " \n\t "})", 400,
       "nothing to review: drop or pick rule files, paste a rule, or give a URL", {}},
      {"nothing at all", "{}", 400, "nothing to review: drop or pick rule files, paste a rule, or give a URL", {}},
      {"pasted first, then the files",
       R"({"files": [{"name": "f.yml", "text": )" + jsonText(kNet) + R"(}], "text": )" +
           jsonText(kWhoami + "---\n" + kNet) + "}",
       200, "", {"pasted", "pasted", "f.yml"}},
      {"files, then the zip",
       R"({"files": [{"name": "f.yml", "text": )" + jsonText(kNet) + R"(}], "zip": )" + zipField(mixed) + "}", 200, "",
       {"f.yml", "zip: r/Net.YML"}},
      {"an entry over 1 MiB", R"({"zip_name": "big.zip", "zip": )" + zipField(big) + "}", 200, "",
       {"big.zip: big.yml", "big.zip: net.yml"}},
      {"5001 entries", R"({"zip_name": "many.zip", "zip": )" + zipField(many) + "}", 400,
       "many.zip: more than 5000 files", {}},
      {"not base64", R"({"zip": "a*b="})", 400, "zip: not base64: illegal base64 data at input byte 1", {}},
      {"not a zip", R"({"zip_name": "x.zip", "zip": )" + zipField("plain text") + "}", 400,
       "x.zip: not a zip file: ", {}},
      {"an ftp URL", R"({"url": " ftp://rules.example/a.yml "})", 502, "the URL must start with https:// (or http://)",
       {}},
      {"a loopback URL", R"({"url": "http://ann:pw@127.0.0.1:1/a.yml?k=secret"})", 502,
       "fetching http://127.0.0.1:1/a.yml: dial tcp 127.0.0.1:1: rules are not fetched from 127.0.0.1 (loopback, "
       "link-local or multicast)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = e.Do("POST", "/api/detections/preview", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // Compared by its start, because the text after "not a zip file: " is the reader's own and
      // is not pinned down here.
      EXPECT_TRUE(str(body(r), "error").starts_with(c.error)) << r.body;
      if (c.status == 502) {
        EXPECT_EQ(str(body(r), "kind"), "fetch");
      }
      continue;
    }
    std::vector<std::string> sources;
    for (const json::Value& row : e.rows(r)) sources.push_back(str(row, "source"));
    EXPECT_EQ(sources, c.sources);
  }
  // The entry over 1 MiB is a row that names it and the limit, with no rule.
  auto rows = e.rows(e.Do("POST", "/api/detections/preview", R"({"zip_name": "big.zip", "zip": )" + zipField(big) + "}"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[0], "error"), "big.yml is larger than 1 MiB, the limit for one file in a zip");
  EXPECT_EQ(rows[0].Find("yaml"), nullptr);
  EXPECT_EQ(str(rows[1], "title"), "Recon Net");
  EXPECT_EQ(str(rows[1], "action"), "new");
  // One audit event per URL, its address without user, password or query.
  EXPECT_EQ(e.audits("detection.preview"), 2);
  EXPECT_EQ(e.Audit().find("secret"), std::string::npos);
  EXPECT_EQ(e.Audit().find("ann"), std::string::npos);
  EXPECT_NE(e.Audit().find("http://127.0.0.1:1/a.yml"), std::string::npos);
  // Nothing was stored by any review.
  EXPECT_TRUE(e.store->List()->empty());
  EXPECT_EQ(e.Do("POST", "/api/detections/preview", R"({"text": "title: x"})", "rita").status, 403);
}

// The corpus as one zip: a row per document, then imported and turned on
// where it converts.
TEST(DetectionsImport, TheCorpusReviewedAndImported) {
  Engine e;
  std::string root = testutil::SourcePath("internal/sigma/testdata/rules").string();
  std::string zip = MakeZip(R"([{"corpus": )" + jsonText(root) + "}]");
  ASSERT_FALSE(zip.empty());
  // Counts the documents independently of the review, with the same choice of files as the zip
  // reader: .yml and .yaml, no dot files. A file can hold several documents, so files alone would
  // be too few.
  size_t documents = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    std::string p = f.path().string();
    if (!f.is_regular_file() || !(p.ends_with(".yml") || p.ends_with(".yaml"))) continue;
    if (f.path().filename().string().starts_with(".")) continue;
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    documents += sigma::ReadFile(s.str()).size();
  }
  Response r = e.Do("POST", "/api/detections/preview", R"({"zip_name": "corpus.zip", "zip": )" + zipField(zip) + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  std::vector<json::Value> rows = e.rows(r);
  EXPECT_EQ(rows.size(), documents);
  json::Value rules = json::Value::NewArray();
  std::vector<bool> runs;
  for (const json::Value& row : rows) {
    // A row without rule text could not be read and has nothing to import. Skipping it for both
    // lists keeps runs[i] in step with the i-th rule of the request.
    if (str(row, "yaml").empty()) continue;
    json::Value rule = json::Value::NewObject();
    rule.Set("yaml", str(row, "yaml"));
    rule.Set("source", str(row, "source"));
    rules.Push(std::move(rule));
    // A row without problems is one whose rule converts, so it is expected to be turned on.
    runs.push_back(row.Find("problems") == nullptr);
  }
  json::Value req = json::Value::NewObject();
  req.Set("rules", std::move(rules));
  req.Set("enable", true);
  Response imported = e.Do("POST", "/api/detections", json::Marshal(req).value());
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 500);
  json::Value answer = body(imported);
  std::vector<json::Value> results = answer.Find("results")->items();
  // There may be more results than rules sent, so only the first runs.size() are matched with the
  // request.
  ASSERT_GE(results.size(), runs.size());
  int on = 0, off = 0, held = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(str(results[i], "title"));
    // Rules that did not create a new detection are left out of the counts.
    if (str(results[i], "action") != "created") continue;
    bool enabled = results[i].Find("enabled")->AsBool();
    std::string error = str(results[i], "error");
    if (!runs[i]) {
      EXPECT_FALSE(enabled);
      // A rule that does not convert is still stored, just not turned on, and the error says so.
      EXPECT_TRUE(error.starts_with("imported, not enabled: ")) << error;
    } else if (!enabled) {
      // Held off by a correlation of the corpus that generates nothing.
      EXPECT_EQ(error, "");
      ++held;
    }
    (enabled ? on : off)++;
  }
  EXPECT_GT(on, 100);
  // More are off than were held off, so some are off because they do not convert.
  EXPECT_GT(off, held);
  EXPECT_LT(held, 20);
  // Reviewed again, every stored rule is unchanged.
  std::vector<json::Value> again =
      e.rows(e.Do("POST", "/api/detections/preview", R"({"zip_name": "corpus.zip", "zip": )" + zipField(zip) + "}"));
  ASSERT_EQ(again.size(), rows.size());
  int unchanged = 0;
  for (const json::Value& row : again) unchanged += str(row, "action") == "unchanged";
  // Greater than on, because rules that were stored but not enabled count as unchanged too.
  EXPECT_GT(unchanged, on);
}

TEST(DetectionsImport, ACorrelationThatGeneratesNothingHoldsItsRulesOff) {
  // Each round has an engine of its own, so the first import cannot affect the second.
  for (bool generate : {false, true}) {
    SCOPED_TRACE(generate ? "generate" : "no generate");
    Engine e;
    // The correlation is sent ahead of the rules it names, so the outcome must not depend on their
    // order in the request.
    std::string req = R"({"enable": true, "rules": [{"yaml": )" + jsonText(pair(generate)) + R"(}, {"yaml": )" +
                      jsonText(kWhoami) + R"(}, {"yaml": )" + jsonText(kNet) + "}]}";
    Response r = e.Do("POST", "/api/detections", req);
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value answer = body(r);
    std::vector<json::Value> results = answer.Find("results")->items();
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      // With generate true the two rules also run by themselves; with false they are stored but
      // stay off. That is not a failure, so error stays empty, and the correlation itself is on in
      // both rounds.
      EXPECT_EQ(results[i].Find("enabled")->AsBool(), generate) << r.body;
      EXPECT_EQ(str(results[i], "error"), "") << r.body;
    }
    EXPECT_TRUE(results[0].Find("enabled")->AsBool()) << r.body;
    // Three rules in one request make one event, not three.
    int import_audits = e.audits("detection.import");
    EXPECT_EQ(import_audits, 1);
  }
}

TEST(DetectionsImport, ImportLimits) {
  Engine e;
  std::string many = R"({"rules": [)";
  // 3001 entries, one over the limit. The comma is put before each entry but the first, which
  // keeps the list valid JSON, so the refusal is about the count.
  for (int i = 0; i < 3001; ++i) many += std::string(i ? "," : "") + R"({"yaml": "title: x"})";
  many += "]}";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {{R"({"rules": []})", "no rules to import"}, {many, "at most 3000 rules in one import"}};
  for (const Case& c : cases) {
    Response r = e.Do("POST", "/api/detections", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(str(body(r), "error"), c.error);
  }
}

}  // namespace
}  // namespace orvanel::detections::api
