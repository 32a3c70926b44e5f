// The rule corpus against the golden JSON that scripts/sigma-golden writes
// from PyYAML and pysigma: every file PyYAML reads reads here with the same
// fields, unless it is one of the refusals listed below; every file PyYAML
// refuses is refused here too, unless listed as read.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/rule.h"
#include "internal/spl/parse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sigma {
namespace {

namespace fs = std::filesystem;

// Files PyYAML reads that this reader refuses, for a construct it does not
// take, with the message of the refused document.
const std::map<std::string, std::string> kRefused = {
    {"hostile/anchor.yml", "the YAML does not read: line 10: anchors and tags are not supported"},
    {"hostile/tag.yml", "the YAML does not read: line 22: anchors and tags are not supported"},
    {"hostile/complex_key.yml", "the YAML does not read: line 22: complex keys (?) are not supported"},
    {"hostile/duplicate_key.yml", "the YAML does not read: line 22: the key \"title\" appears twice"},
    {"hostile/large_document.yml", "the YAML does not read: the document is larger than 256 KiB"},
    {"hostile/nested_41.yml", "the YAML does not read: line 45: nested deeper than 40 levels"},
    {"hostile/lone_cr.yml", "level \"medium\\rstatus: x\": one of informational, low, medium, high, critical"},
    {"hostile/rule_collection.yml",
     "part of a rule collection (action: global); write each rule out in full as its own document"},
    {"hostile/filter_rule.yml", "a filter rule (it changes other rules); filter rules are not supported"},
    {"hostile/bad_level.yml", "level \"severe\": one of informational, low, medium, high, critical"},
    {"hostile/no_title.yml", "the rule has no title"},
    {"hostile/not_a_mapping.yml", "a rule is a mapping of keys (title, logsource, detection, ...)"},
};
// Files PyYAML refuses that this reader reads.
const std::map<std::string, std::string> kReadHere = {
    {"hostile/nul_byte.yml", "PyYAML refuses the NUL byte; the reader keeps it as text"},
    {"hostile/invalid_utf8.yml", "PyYAML refuses bytes that are not UTF-8; the reader keeps them"},
    {"hostile/unicode_escape.yml", "PyYAML refuses \\U past U+10FFFF; the reader writes U+FFFD"},
};

// Binary mode keeps carriage returns and NUL bytes as they are on disk, which the hostile files
// depend on. A file that cannot be opened comes back as an empty string, not an error, so the
// golden files are checked for existence before they are read.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The separator follows each element, so lists that differ only in where they split stay
// different: {"ab","c"} and {"a","bc"} do not join to the same text. An empty list gives "", while
// a list of one empty string gives a lone separator.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\x1f";
  return out;
}

// Must build the same form as Join, separator after each element included, because the two results
// are compared directly.
std::string GoldenList(const json::Value& v) {
  std::string out;
  for (const auto& s : v.items()) out += s.AsString() + "\x1f";
  return out;
}

// Each file goes through ReadFile and is held against its golden: first whether the YAML reads at
// all, then the number of documents, then each document's fields. Only the expectations can fail
// the test; the tables printed at the end are for reading.
TEST(Corpus, ReadsAsPyYAMLAndPysigmaDo) {
  fs::path root = testutil::SourcePath("internal/sigma/testdata/rules");
  // Stops here if the corpus is not where it is expected, before the directory walk, which throws
  // on a missing root.
  ASSERT_TRUE(fs::exists(root / "LICENSE"));
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".yml") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps failures and printed lists in the same order
  // from run to run.
  std::sort(files.begin(), files.end());
  // Without a lower bound, an empty or half-copied corpus would pass with nothing compared.
  ASSERT_GE(files.size(), 150u);
  std::map<std::string, std::pair<int, int>> by_folder;  // read, refused
  std::vector<std::string> pysigma_refused;
  for (const auto& f : files) {
    std::string rel = fs::relative(f, root).string();
    SCOPED_TRACE(rel);
    fs::path gp = f;
    gp.replace_extension(".json");
    ASSERT_TRUE(fs::exists(gp)) << "no golden JSON; run scripts/sigma-golden";
    auto golden = json::Parse(Slurp(gp));
    ASSERT_TRUE(golden);
    auto docs = ReadFile(Slurp(f));
    std::string folder = rel.substr(0, rel.find('/'));
    // Counts documents, not files, and runs before the YAML check, so documents of files PyYAML
    // refuses are in the table too.
    for (const auto& d : docs) (d.Rule ? by_folder[folder].first : by_folder[folder].second)++;

    // The golden's "yaml" entry is either "ok" or the text of PyYAML's refusal, which is printed
    // below on a mismatch.
    const bool yaml_ok = golden->Find("yaml")->AsString() == "ok";
    if (!yaml_ok) {
      if (kReadHere.count(rel)) {
        EXPECT_TRUE(docs[0].Rule) << docs[0].Err;
      } else {
        // One refused document is enough: the other documents of the same file may still read.
        EXPECT_TRUE(std::any_of(docs.begin(), docs.end(), [](const Document& d) { return !d.Rule; }))
            << "PyYAML refuses it: " << golden->Find("yaml")->AsString();
      }
      continue;
    }
    const auto& gdocs = golden->Find("documents")->items();
    // The loop pairs documents with golden entries by index, so a difference in count has to end
    // the test first.
    ASSERT_EQ(docs.size(), gdocs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      const auto& g = gdocs[i];
      const Document& d = docs[i];
      // A golden document without a "pysigma" entry counts as "not a mapping", and so also lands
      // in the printed list of refusals.
      std::string ps = g.Find("pysigma") ? g.Find("pysigma")->AsString() : "not a mapping";
      // Collected for the printout only; a disagreement with pysigma does not fail the test.
      if (ps != "ok") pysigma_refused.push_back(rel + ": pysigma " + ps + "; here: " + (d.Rule ? "read" : d.Err));
      if (!d.Rule) {
        // Each refused document must belong to a listed file and carry exactly the listed message,
        // so a changed wording has to be changed in kRefused as well.
        auto it = kRefused.find(rel);
        ASSERT_NE(it, kRefused.end()) << "refused: " << d.Err;
        EXPECT_EQ(d.Err, it->second);
        continue;
      }
      // Limited to single-document files: in a listed file with several documents, some may
      // rightly read while another is refused.
      EXPECT_FALSE(kRefused.count(rel) && docs.size() == 1) << "listed as refused but read";
      const Rule& r = *d.Rule;
      // Compares only where the golden holds a string; a key that is absent or of another type is
      // left unchecked.
      auto str = [&](const char* k, const std::string& ours) {
        const json::Value* v = g.Find(k);
        if (v && v->is_string()) {
          EXPECT_EQ(ours, v->AsString()) << k;
        }
      };
      str("title", r.Title);
      str("id", r.ID);
      str("level", r.Level);
      if (const auto* t = g.Find("tags"); t && t->is_array()) {
        EXPECT_EQ(Join(r.Tags), GoldenList(*t));
      }
      if (const auto* c = g.Find("conditions"); c && c->is_array()) {
        EXPECT_EQ(Join(r.Conditions), GoldenList(*c));
      }
      const json::Value* ls = g.Find("logsource");
      // An absent part reads as "", so the rule's own field must then be empty too.
      auto part = [&](const char* k) { return ls->Find(k) ? ls->Find(k)->AsString() : ""; };
      EXPECT_EQ(r.Logsource.Product, part("product"));
      EXPECT_EQ(r.Logsource.Category, part("category"));
      EXPECT_EQ(r.Logsource.Service, part("service"));
    }
  }
  std::cout << "folder            read  refused\n";
  for (const auto& [folder, n] : by_folder) std::printf("%-16s %5d %8d\n", folder.c_str(), n.first, n.second);
  std::cout << "refused by pysigma:\n";
  for (const auto& s : pysigma_refused) std::cout << "  " << s << "\n";
}

TEST(Corpus, CorrelationsReadWithTheirProblems) {
  fs::path dir = testutil::SourcePath("internal/sigma/testdata/rules/correlation");
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. When the
  // correlation is missing, the empty one returned lets the later comparisons fail instead of
  // dereferencing null.
  auto corr = [&](const char* name) {
    auto docs = ReadFile(Slurp(dir / name));
    EXPECT_EQ(docs.size(), 1u) << name;
    EXPECT_TRUE(docs[0].Rule && docs[0].Rule->Correlation) << name << ": " << docs[0].Err;
    return docs[0].Rule && docs[0].Rule->Correlation ? *docs[0].Rule->Correlation : Correlation{};
  };
  auto ec = corr("corr_event_count.yml");
  EXPECT_EQ(ec.Describe(), "event_count >= 10 within 5m by TargetUserName, TargetDomainName over failed_logon");
  EXPECT_TRUE(ec.Problems.empty());
  auto vc = corr("corr_value_count.yml");
  EXPECT_EQ(vc.Describe(), "value_count of TargetUserName >= 20 within 1h by IpAddress over failed_logon");
  EXPECT_TRUE(vc.Problems.empty());
  auto t = corr("corr_temporal.yml");
  EXPECT_EQ(t.Describe(), "temporal within 10m by Computer over recon_whoami, recon_ipconfig");
  EXPECT_TRUE(t.Generate);
  EXPECT_TRUE(t.Problems.empty());
  // An unsupported type still reads as a rule and carries its refusal in Problems;
  // ConvertCorrelation starts its own problem list from these and refuses if there are any.
  for (const char* f : {"corr_value_sum.yml", "corr_value_avg.yml", "corr_value_percentile.yml"}) {
    auto c = corr(f);
    ASSERT_FALSE(c.Problems.empty()) << f;
    EXPECT_EQ(c.Problems[0], "type " + c.Type + ": not supported; event_count, value_count and temporal are");
  }
  auto to = corr("corr_temporal_ordered.yml");
  ASSERT_FALSE(to.Problems.empty());
  EXPECT_EQ(to.Problems[0],
            "type temporal_ordered: rules that must match in a set order are not supported; temporal, the rules in any "
            "order, is");
  // These types get the message for an unknown type, with the type in quotes, unlike the known but
  // unsupported ones above.
  for (const char* f : {"corr_value_min.yml", "corr_value_max.yml"}) {
    auto c = corr(f);
    ASSERT_FALSE(c.Problems.empty()) << f;
    EXPECT_EQ(c.Problems[0], "type \"" + c.Type +
                                 "\": not a correlation type this engine knows (event_count, value_count, temporal)");
  }
  auto al = corr("corr_aliases.yml");
  // Keyed by alias first and rule name second, the same order in which ConvertCorrelation looks
  // them up.
  EXPECT_EQ(al.Aliases["user"]["recon_whoami"], "User");
}

// Every file's conversion against its golden <name>.convert.json (written
// with ORVANEL_SIGMA_WRITE_GOLDEN=1 and read by eye before it is kept).
TEST(Corpus, ConvertsToItsGolden) {
  fs::path root = testutil::SourcePath("internal/sigma/testdata/rules");
  // Only the variable's presence counts, so setting it to 0 also turns writing on.
  const bool write = std::getenv("ORVANEL_SIGMA_WRITE_GOLDEN") != nullptr;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".yml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  Options o;
  o.Table = NewTable({});
  std::map<std::string, std::pair<int, int>> by_logsource;  // converted, refused
  std::vector<std::string> product_only;
  for (const auto& f : files) {
    std::string rel = fs::relative(f, root).string();
    SCOPED_TRACE(rel);
    std::string folder = rel.substr(0, rel.find('/'));
    json::Value::Array docs;
    // Gathered over all documents of the file, so one document with the message satisfies the
    // folder checks below.
    bool expand = false, aggregation = false;
    for (const auto& d : ReadFile(Slurp(f))) {
      json::Value::Object doc;
      doc.emplace_back("line", json::Value(d.Line));
      if (!d.Rule) {
        // Refusals go into the golden with their line and message, so a change in either shows up
        // as a difference.
        doc.emplace_back("error", json::Value(d.Err));
        docs.emplace_back(std::move(doc));
        continue;
      }
      Result r = Convert(*d.Rule, o);
      for (const auto& p : r.Problems) {
        // Other problems are acceptable results for a corpus file; this one would mean the
        // converter wrote a search its own parser rejects.
        EXPECT_EQ(p.find("the converted search does not parse"), std::string::npos) << p;
        expand |= p.find("the expand modifier") != std::string::npos;
        // rfind with position 0 is a prefix test: "timeframe:" must open the message, while the
        // other two texts may stand anywhere in it.
        aggregation |= p.rfind("timeframe:", 0) == 0 || p.find("an aggregation after |") != std::string::npos ||
                       p.find("near is a correlation") != std::string::npos;
      }
      if (!r.Query.empty()) {
        EXPECT_TRUE(spl::Parse(r.Query).has_value()) << r.Query;
      }
      const Logsource& ls = d.Rule->Logsource;
      auto& n = by_logsource[folder + "  " + ls.String()];
      (r.Query.empty() ? n.second : n.first)++;
      auto row = o.Table.Find(ls);
      // Picks rules that name a category or service but matched a row with neither, so the match
      // rests on less than the rule asks for. They are listed, not failed.
      if (row.second && row.first.Category.empty() && row.first.Service.empty() &&
          (!ls.Category.empty() || !ls.Service.empty()))
        product_only.push_back(rel + " (" + ls.String() + ") -> " + row.first.Describe());
      // The round trip through text turns the Result into a json::Value that can be nested in the
      // document.
      doc.emplace_back("result", json::Parse(json::Marshal(r).value()).value());
      docs.emplace_back(std::move(doc));
    }
    if (folder == "placeholders") {
      EXPECT_TRUE(expand) << "no expand message";
    }
    if (folder == "unsupported") {
      EXPECT_TRUE(aggregation) << "no timeframe or aggregation message";
    }
    // The comparison is on exact text, so indentation and the final newline are part of the
    // golden.
    std::string text = json::Indent(json::Marshal(json::Value(std::move(docs))).value(), "", " ").value() + "\n";
    fs::path gp = f;
    // Replaces the whole ".yml", so x.yml gives x.convert.json, beside the x.json that the other
    // test reads.
    gp.replace_extension(".convert.json");
    if (write) {
      std::ofstream(gp, std::ios::binary) << text;
      // A writing run skips the comparison, but the expectations above it have already been
      // checked for this file.
      continue;
    }
    ASSERT_TRUE(fs::exists(gp)) << "no golden conversion; write it with ORVANEL_SIGMA_WRITE_GOLDEN=1";
    EXPECT_EQ(text, Slurp(gp));
  }
  std::cout << "converted refused  folder  logsource\n";
  for (const auto& [k, n] : by_logsource) std::printf("%9d %7d  %s\n", n.first, n.second, k.c_str());
  std::cout << "matched only a product-only row:\n";
  for (const auto& s : product_only) std::cout << "  " << s << "\n";
}

}  // namespace
}  // namespace orvanel::sigma
