// libFuzzer target over the SQL builder: Parse, Base, Push until a refusal,
// FinishWith; then, with a ClickHouse stand-in named by
// ORVANEL_TEST_CLICKHOUSE, the statement runs over a small events table.
// An input passes when the parse or the builder refuses it, when the SQL
// runs, or when the only failure is one a literal of the search caused (a
// bad regular expression, 427; a format or JSON path, 36 and 48), or the
// nesting ClickHouse allows (306). Never a syntax error or another failure.
// EXPLAIN AST of every statement may name only the events table, the table
// functions cluster and view, and no dictionary.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/spl/spl.h"

namespace {

using namespace orvanel;

constexpr std::string_view kDatabase = "chsql_fuzz";

[[noreturn]] void Die(std::string_view what, std::string_view query, std::string_view detail) {
  std::fprintf(stderr, "%.*s\n--- search:\n%.*s\n--- detail:\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(query.size()), query.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::optional<ch::Client>& Client() {
  static std::optional<ch::Client> client;
  return client;
}

void Setup() {
  const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  if (!url || !*url) return;
  auto c = ch::Client::Open(url, "");
  if (!c) Die("no client", url, c.error().message());
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  ch::Client client = c->As(user ? user : "default", pw ? pw : "");
  auto ctx = base::Context::Background();
  std::vector<std::string> setup{fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(kDatabase))};
  for (auto& s : schema::Statements(kDatabase)) setup.push_back(s);
  for (const auto& sql : setup) {
    if (auto st = client.Exec(ctx, sql); !st) Die("setup failed", sql, st.error().message());
  }
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/internal/chsql/testdata/events.ndjson");
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) rows.push_back(line);
  }
  auto st = client.Insert(ctx, chsql::Quote(kDatabase) + ".`events`", rows);
  if (!st) Die("insert failed", "", st.error().message());
  Client() = client;
}

// The statement nests deeper than ClickHouse's parser goes.
bool TooDeep(const std::string& sql) {
  size_t n = 0;
  for (size_t at = 0; (at = sql.find("SELECT ", at)) != std::string::npos; at += 7) n++;
  return n > 90;
}

void CheckShape(const ch::Client& client, std::string_view query, const std::string& sql) {
  std::string ast;
  auto r = client.QueryTo(base::Context::Background(),
                          "SELECT * FROM (EXPLAIN AST " + sql + ")\nFORMAT TabSeparatedRaw",
                          [&](std::string_view chunk) -> base::Status {
                            ast += chunk;
                            return base::kOk;
                          });
  if (!r) return;  // the statement's own failure was judged already
  // Latin-1: the AST quotes the input's bytes, which need not be UTF-8. RE2's
  // \s leaves out \v.
  static const RE2 table(R"(^[\s\v]*TableIdentifier ([^\s\v]+))", RE2::Latin1);
  static const RE2 function(R"(^[\s\v]*Function (\w+))", RE2::Latin1);
  std::istringstream in(ast);
  std::string prev;
  for (std::string line; std::getline(in, line); prev = line) {
    std::string name;
    if (RE2::PartialMatch(line, table, &name) && name != fmt::format("{}.events", kDatabase)) {
      Die("a table other than the events", query, line);
    }
    if (std::string f; RE2::PartialMatch(line, function, &f)) {
      if (f.starts_with("dictGet") || f.starts_with("dictHas")) Die("a dictionary", query, line);
      // A table function stands right under its TableExpression.
      if (prev.find("TableExpression") != std::string::npos && f != "cluster" && f != "view") {
        Die("a table function other than cluster and view", query, line);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = spl::Parse(text);
  if (!p || p->Commands.empty()) return 0;
  auto* first = dynamic_cast<const spl::SearchCmd*>(p->Commands[0].get());
  if (first == nullptr) return 0;
  chsql::Options o;
  o.Database = std::string(kDatabase);
  o.Earliest = absl::FromUnixSeconds(1704067200);
  o.Latest = absl::FromUnixSeconds(1704153600);
  o.Now = o.Latest;
  o.Indexes = {"*", "_*"};
  chsql::Builder b = chsql::New(o);
  if (!b.Base(*first)) return 0;
  for (size_t i = 1; i < p->Commands.size(); i++) {
    if (!b.Push(*p->Commands[i])) break;
  }
  const std::string sql = b.FinishWith(100, 100);
  const auto& client = Client();
  if (!client) return 0;
  auto r = client->QueryWith(base::Context::Background(), sql, "", 1 << 20,
                             {{"max_query_size", "67108864"},
                              {"max_execution_time", "10"},
                              {"max_result_rows", "1000"}});
  if (!r) {
    auto* e = base::As<ch::Error>(r.error());
    const int64_t code = e ? e->code : -1;
    const bool allowed = code == 427 || code == 36 || code == 48 || (code == 306 && TooDeep(sql)) ||
                         code == 159 || code == 396;  // time and result limits of the run
    // Texts the typed decoder does not take (invalid UTF-8) are no fault of
    // the statement.
    const bool decoding = e == nullptr && r.error().message().find("decoding") != std::string::npos;
    if (!allowed && !decoding) Die("the statement failed", text, r.error().message() + "\n" + sql);
  }
  CheckShape(*client, text, sql);
  return 0;
}
