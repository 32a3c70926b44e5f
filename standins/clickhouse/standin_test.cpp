// The stand-in as its clients see it: real processes on free 127.0.0.1 ports,
// data under a temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/clickhouse/compression.h"
#include "standins/clickhouse/query_log.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"
#include "internal/testutil/deadline.h"

namespace orvanel::chstandin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Query signs in as the first.
const std::vector<std::string> kUsers = {"admin:secret", "default:", "viewer:look:readonly"};

// One stand-in for the tests that do not restart it.
class StandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(LibraryPath())) return;
    server_ = new Standin(TempDir("shared"), kUsers);
    if (!server_->Start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (server_ == nullptr) return;
    fs::path dir = server_->dir();
    delete server_;
    server_ = nullptr;
    fs::remove_all(dir);
  }
  // ASSERT_NE here makes the test that follows fail without its body being run, so the bodies can
  // call s() without a null check.
  void SetUp() override {
    if (!fs::exists(LibraryPath()))
      GTEST_SKIP() << "no " << LibraryPath() << " (run scripts/setup)";
    ASSERT_NE(server_, nullptr) << "the stand-in did not start";
  }
  const Standin& s() const { return *server_; }

  static Standin* server_;
};

Standin* StandinTest::server_ = nullptr;

// Makes n lines of JSON, one event each, with values that follow from i. For i = 7 the day is 1 +
// 7 % 3 = 2, so _time falls on 2026-03-02, the host is h2, the user name is u7 and n is 7. The day
// stays within 1 to 3, which is what lets the format string write it after a fixed 0.
std::string EventRows(int n, std::string_view word) {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    // The doubled braces come out of fmt as single ones, so "fields" is a nested JSON object with
    // "user" as an object inside it.
    rows += fmt::format(
        R"({{"_time":"2026-03-0{} 10:00:00.123","_indextime":"2026-03-01 10:00:01.000","index":"main","host":"h{}","source":"/var/log/x","sourcetype":"syslog","_raw":"Event {} {} here","fields":{{"user":{{"name":"u{}"}},"n":{}}}}})",
        1 + i % 3, i % 5, i, word, i, i);
    rows += '\n';
  }
  return rows;
}

// These settings shape the answer the test below compares to the byte: a row of names and a row of
// types come first, 64-bit integers are written without quotes, and times are ISO with a T and a
// Z.
constexpr std::string_view kQueryParams =
    "default_format=JSONCompactEachRowWithNamesAndTypes&output_format_json_quote_64bit_integers=0&"
    "output_format_json_quote_denormals=1&date_time_output_format=iso&wait_end_of_query=1";

// Takes the path of an ingest followed by a search: database, events table, gzip-compressed rows
// over basic auth, then a read with a token search. The statements build on each other, so those
// before the final comparison are asserted and a failure stops the test there.
TEST_F(StandinTest, EventsTableCreatedFilledAndRead) {
  ASSERT_EQ(s().Query("CREATE DATABASE IF NOT EXISTS `orvanel`").status, 200);
  Reply created = s().Query(EventsTableStatement("orvanel"));
  ASSERT_EQ(created.status, 200) << created.body;
  // As the ingest path sends it: statement in the URL, gzip-compressed rows.
  Reply inserted = s().Send({.path = "/?database=orvanel&input_format_import_nested_json=1&query=" +
                                     Escape("INSERT INTO `orvanel`.`events` FORMAT JSONEachRow"),
                             .body = EventRows(30, "Needle"),
                             .user = "admin",
                             .password = "secret",
                             .basic = true,
                             .gzip = true});
  ASSERT_EQ(inserted.status, 200) << inserted.body;

  // The expected values follow from EventRows(30, "Needle"). All 30 raw texts hold the word once
  // lowered, i = 7 alone gives u7, and the earliest time is that of the rows with i % 3 = 0, on
  // 2026-03-01. The literal 18446744073709551615 is the largest UInt64 and must come back digit
  // for digit, which a trip through a double would not manage.
  Reply r = s().Query(
      "SELECT count(), toUInt64(18446744073709551615), min(_time), "
      "countIf(toString(fields.user.name) = 'u7') AS u7 "
      "FROM events WHERE hasToken(lower(_raw), 'needle')",
      fmt::format("database=orvanel&{}", kQueryParams));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "[\"count()\", \"toUInt64(18446744073709551615)\", \"min(_time)\", \"u7\"]\n"
            "[\"UInt64\", \"UInt64\", \"DateTime64(3, 'UTC')\", \"UInt64\"]\n"
            "[30, 18446744073709551615, \"2026-03-01T10:00:00.123Z\", 1]\n");
}

// Clients tell failures apart by the HTTP status, by the number at the start of the body and by
// the name in brackets, so the table states all three for a case. The cases are independent calls,
// and the three sign-in routes (headers, basic auth and URL) must end in the same error.
TEST_F(StandinTest, FailuresCarryClickHouseCodeAndName) {
  struct Case {
    std::string name;
    Call call;
    // 0 means that the case does not pin the status down; it must then just differ from 200.
    long status;
    std::string code;
    std::string exception;
  };
  const std::vector<Case> cases = {
      {"unknown table",
       {.body = "SELECT * FROM no_such_table", .user = "admin", .password = "secret"},
       404,
       "Code: 60.",
       "(UNKNOWN_TABLE)"},
      {"syntax",
       {.body = "SELEC 1", .user = "admin", .password = "secret"},
       400,
       "Code: 62.",
       "(SYNTAX_ERROR)"},
      {"two statements",
       {.body = "SELECT 1; SELECT 2", .user = "admin", .password = "secret"},
       400,
       "Code: 62.",
       "(SYNTAX_ERROR)"},
      {"wrong password",
       {.body = "SELECT 1", .user = "admin", .password = "nope"},
       403,
       "Code: 516.",
       "(AUTHENTICATION_FAILED)"},
      {"unknown user over basic auth",
       {.body = "SELECT 1", .user = "nobody", .password = "x", .basic = true},
       403,
       "Code: 516.",
       "(AUTHENTICATION_FAILED)"},
      {"wrong password in the URL",
       {.path = "/?user=admin&password=bad", .body = "SELECT 1"},
       403,
       "Code: 516.",
       "(AUTHENTICATION_FAILED)"},
      {"readonly user inserts",
       {.body = "CREATE TABLE IF NOT EXISTS ro_t (a UInt8) ENGINE = MergeTree ORDER BY a",
        .user = "viewer",
        .password = "look"},
       403,
       "Code: 164.",
       "(READONLY)"},
      {"readonly user changes a setting",
       {.path = "/?max_threads=3", .body = "SELECT 1", .user = "viewer", .password = "look"},
       403,
       "Code: 164.",
       "(READONLY)"},
      {"GET of a write",
       {.path = "/?query=" + Escape("CREATE TABLE g (a UInt8) ENGINE = Memory"),
        .user = "admin",
        .password = "secret",
        .get = true},
       403,
       "Code: 164.",
       "(READONLY)"},
      {"failure during the query",
       {.path = "/?wait_end_of_query=1",
        .body = "SELECT throwIf(number = 3) FROM numbers(10) SETTINGS max_block_size = 1",
        .user = "admin",
        .password = "secret"},
       0,
       "Code: 395.",
       "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)"},
      {"unknown format",
       {.path = "/?default_format=Nope", .body = "SELECT 1", .user = "admin", .password = "secret"},
       404,
       "Code: 73.",
       "(UNKNOWN_FORMAT)"},
      {"body that is not gzip",
       {.path = "/?query=" + Escape("INSERT INTO t FORMAT JSONEachRow"),
        .body = "{\"a\":1}",
        .user = "admin",
        .password = "secret",
        .encoding = "gzip"},
       400,
       "Code: 271.",
       "(CANNOT_DECOMPRESS)"},
  };
  // r.error is checked first because it tells of a request that got no answer at all, for which
  // status and body would say nothing. Failed expectations do not stop the loop, so one run
  // reports several wrong cases, named by the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s().Send(c.call);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_NE(r.status, 200);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_THAT(r.body, StartsWith(c.code));
    EXPECT_THAT(r.body, HasSubstr(c.exception));
  }
  EXPECT_EQ(s().Query("SELECT 1").body, "1\n") << "still serving";
}

// Shows the bargain behind wait_end_of_query. Without it rows go out as they are made, so an error
// can come after a 200 has been sent; with it the answer is held back until the outcome is known.
TEST_F(StandinTest, ReadsStreamUnlessTheClientWaitsForTheEnd) {
  // An empty answer with a header ends after the header.
  Reply empty = s().Query("SELECT 1 AS a WHERE 0 FORMAT TabSeparatedWithNames");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "a\n");
  // A large answer arrives whole.
  Reply big = s().Query("SELECT number FROM numbers(3000000)", "wait_end_of_query=0");
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(std::count(big.body.begin(), big.body.end(), '\n'), 3000000);
  EXPECT_TRUE(big.body.ends_with("\n2999999\n"));
  // A failure after the first rows ends a streamed answer with the error;
  // waiting for the end turns it into an error status.
  const std::string failing =
      "SELECT throwIf(number = 5000) FROM numbers(100000) SETTINGS max_block_size = 100";
  // With 100 rows to a block, number 5000 falls in the 51st block, so 50 blocks of zeros come
  // before the failure. By then the status line is out as 200, and the error text in the body is
  // the client's one sign of the failure. The same statement sent with the wait starts with the
  // error and holds no rows before it.
  Reply streamed = s().Query(failing);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_THAT(streamed.body, StartsWith("0\n0\n"));
  EXPECT_THAT(streamed.body, HasSubstr("(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)"));
  Reply waited = s().Query(failing, "wait_end_of_query=1");
  EXPECT_NE(waited.status, 200);
  EXPECT_THAT(waited.body, StartsWith("Code: 395."));
}

// Where two long answers part, for a failure message that fits on a screen.
std::string Difference(std::string_view got, std::string_view want) {
  // The search stops at the shorter length because this form of std::mismatch reads as many
  // characters from want as it is given from got. When one text is the beginning of the other, at
  // is therefore the shorter length. "abcX" against "abcY" gives 3.
  size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
              got.begin();
  // Shows up to 120 characters, starting 40 before the difference. Below 40 the start is held at
  // 0, as the unsigned subtraction would wrap round. at is never beyond the end of either text, so
  // substr does not throw.
  auto around = [&](std::string_view s) { return std::string(s.substr(at > 40 ? at - 40 : 0, 120)); };
  return fmt::format("\n{} bytes against {}, first difference at {}:\n got: {}\nwant: {}", got.size(), want.size(),
                     at, around(got), around(want));
}

// A streamed answer (what ch::Client::QueryTo and outside clients get) is byte
// for byte the answer the same read gives whole, in every format the engine
// and its clients read, for results of many blocks and for empty ones.
TEST_F(StandinTest, StreamedReadsAreTheWholeAnswer) {
  // The list mixes formats that write rows one after another with formats that open and close
  // around the whole result, such as JSON with its brackets and row count. The latter come out
  // right on the streamed path just when the writer's state carries over from block to block.
  const std::string formats[] = {"TabSeparated",
                                 "TabSeparatedWithNames",
                                 "TSVWithNamesAndTypes",
                                 "CSV",
                                 "CSVWithNames",
                                 "JSONEachRow",
                                 "JSONCompactEachRow",
                                 "JSONCompactEachRowWithNames",
                                 "JSONCompactEachRowWithNamesAndTypes",
                                 "JSON",
                                 "JSONCompact",
                                 "JSONStrings",
                                 "RowBinary",
                                 "Values",
                                 "PrettyCompact"};
  // The first read gives 5000 rows in blocks of at most 700, so eight or more blocks. The second
  // has four groups (January 1, 4, 7 and 10) and fills the gaps from December 25 up to but not
  // including January 20. The third gives no rows, which leaves just what a format writes before
  // and after them.
  const std::string reads[] = {
      // Many blocks.
      "SELECT number, toString(number) AS s FROM numbers(5000) SETTINGS max_block_size = 700",
      // The filled rows come in a block of their own.
      "SELECT toDate('2026-01-01') + number * 3 AS d, count() AS c FROM numbers(4) GROUP BY d "
      "ORDER BY d WITH FILL FROM toDate('2025-12-25') TO toDate('2026-01-20')",
      // Nothing.
      "SELECT number FROM numbers(10) WHERE number > 100",
  };
  for (const auto& format : formats) {
    for (const auto& read : reads) {
      // Pretty formats squash blocks that come within a time of each other,
      // so on a loaded machine two runs can draw their tables apart: squash
      // whatever comes, for an answer that is the same every time.
      const std::string squash =
          format.starts_with("Pretty")
              ? "&output_format_pretty_squash_consecutive_ms=600000&output_format_pretty_squash_max_wait_ms=600000"
              : "";
      // Statistics are turned off because the JSON formats would write the elapsed time into the
      // answer, and two runs of the same read would then differ.
      const std::string params = "default_format=" + format + "&output_format_write_statistics=0" + squash;
      Reply whole = s().Query(read, params + "&wait_end_of_query=1");
      ASSERT_EQ(whole.status, 200) << format << ": " << whole.body;
      Reply streamed = s().Query(read, params + "&wait_end_of_query=0");
      EXPECT_EQ(streamed.status, 200) << format;
      // The bodies are compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both answers
      // in full on a failure, while Difference prints the place where they part.
      EXPECT_TRUE(streamed.body == whole.body) << format << " of " << read << Difference(streamed.body, whole.body);
      // Rows asked for as one JSON array.
      if (format == "JSONEachRow") {
        // This setting changes what stands around and between the rows: brackets and commas that
        // make them one array. The empty read matters here too, since its array has to be opened
        // and closed without a row.
        const std::string array = params + "&output_format_json_array_of_rows=1";
        Reply whole_array = s().Query(read, array + "&wait_end_of_query=1");
        Reply streamed_array = s().Query(read, array);
        EXPECT_TRUE(streamed_array.body == whole_array.body)
            << "an array of " << read << Difference(streamed_array.body, whole_array.body);
      }
      // The same format named in the statement.
      Reply named = s().Query(read + " FORMAT " + format, "output_format_write_statistics=0" + squash);
      EXPECT_TRUE(named.body == whole.body) << format << " named in " << read << Difference(named.body, whole.body);
    }
  }
}

// Clients send values apart from the statement, as {name:Type} and param_name.
TEST_F(StandinTest, QueryParametersAreServed) {
  // Parameter values travel in tab-separated escaping inside the URL escaping. param_s holds a
  // backslash and a t, which the server reads as one tab character, and param_none holds \N, which
  // it reads as NULL. Escape takes care of the URL layer alone.
  const std::string params = "param_n=41&param_s=" + Escape("it's a\\tb") + "&param_tbl=params" +
                             "&param_list=" + Escape("['x','y']") + "&param_none=" + Escape("\\N");
  Reply r = s().Query(
      "SELECT {n:UInt8} + 1, {s:String}, length({list:Array(String)}), isNull({none:Nullable(Int32)}), '{n:UInt8}'",
      params);
  EXPECT_EQ(r.status, 200) << r.body;
  // Traced column by column: 41 + 1 is 42; the string's quote and tab are escaped again on the way
  // out; the list has 2 elements; the null test gives 1; and a placeholder inside a quoted string
  // is plain text that must stay as it is.
  EXPECT_EQ(r.body, "42\tit\\'s a\\tb\t2\t1\t{n:UInt8}\n");
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS params (a UInt32, s String) ENGINE = MergeTree ORDER BY a").status,
            200);
  // The same set of parameters goes with several statements although none of them uses all, so
  // parameters a statement does not mention must be accepted.
  EXPECT_EQ(s().Query("INSERT INTO params VALUES ({n:UInt32}, {s:String})", params).status, 200);
  EXPECT_EQ(s().Query("SELECT a, s FROM params").body, "41\tit\\'s a\\tb\n");
  // An Identifier parameter stands for the table's name itself, not for a string value, and so
  // works in the FROM clause.
  EXPECT_EQ(s().Query("SELECT count() FROM {tbl:Identifier}", params).body, "1\n");
  // A placeholder without a value is an error of its own, with status 500. The text is compared in
  // full, including the name between backquotes.
  Reply unset = s().Query("SELECT {missing:UInt8}", params);
  EXPECT_EQ(unset.status, 500);
  EXPECT_EQ(unset.body, "Code: 456. DB::Exception: Substitution `missing` is not set. (UNKNOWN_QUERY_PARAMETER)\n");
}

// A dictionary with a CLICKHOUSE source and no host reads from the server it lives on, signing in
// with the USER and PASSWORD it names. The test covers the right pair, a wrong password and a USER
// inside the query text, and looks at what SHOW CREATE gives away.
TEST_F(StandinTest, LocalDictionarySourcesSignInAsOurAccounts) {
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS dict_rows (k UInt64, v String) ENGINE = MergeTree ORDER BY k").status,
            200);
  ASSERT_EQ(s().Query("INSERT INTO dict_rows VALUES (1, 'one')").status, 200);
  // Builds the three dictionaries from the same statement, so that they differ in name and SOURCE
  // arguments alone. LIFETIME(0) turns periodic updates off.
  auto make = [&](const std::string& name, const std::string& source) {
    return s().Query("CREATE DICTIONARY " + name + " (k UInt64, v String) PRIMARY KEY k SOURCE(CLICKHOUSE(" + source +
                     ")) LAYOUT(HASHED()) LIFETIME(0)");
  };
  // The right pair loads and answers.
  Reply made = make("dict_ok", "QUERY 'SELECT k, v FROM default.dict_rows' USER 'admin' PASSWORD 'secret'");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(s().Query("SELECT dictGet('default.dict_ok', 'v', toUInt64(1))").body, "one\n");
  Reply shown = s().Query("SHOW CREATE DICTIONARY dict_ok");
  EXPECT_NE(shown.body.find("default"), std::string::npos) << shown.body;
  // The statement shown back must not hold the password that the dictionary was created with.
  EXPECT_EQ(shown.body.find("secret"), std::string::npos) << shown.body;
  // A wrong password: 516 naming the user at the first dictGet, status FAILED.
  ASSERT_EQ(make("dict_bad", "QUERY 'SELECT k, v FROM default.dict_rows' USER 'admin' PASSWORD 'wrong'").status, 200);
  // Creating dict_bad succeeded above because the source is not read at creation. The first
  // dictGet makes it load, and so it is this query that carries the sign-in failure, after which
  // system.dictionaries shows the status.
  Reply bad = s().Query("SELECT dictGet('default.dict_bad', 'v', toUInt64(1))");
  EXPECT_NE(bad.status, 200);
  EXPECT_NE(bad.body.find("Code: 516"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("admin"), std::string::npos) << bad.body;
  EXPECT_EQ(s().Query("SELECT status FROM system.dictionaries WHERE name = 'dict_bad'").body, "FAILED\n");
  // A quoted USER inside the query text is not touched.
  Reply quoted = make("dict_quoted",
                      R"(QUERY 'SELECT k, v FROM default.dict_rows WHERE v != \'USER\'' USER 'admin' PASSWORD 'secret')");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(s().Query("SELECT dictGet('default.dict_quoted', 'v', toUInt64(1))").body, "one\n");
}

// The gzip stream itself is whole; it is the JSON inside that breaks off. Row 5001 ends in the
// middle of an object, after 5000 good rows that could have been stored by then. A count of 0
// shows that they were not kept.
TEST_F(StandinTest, CutOffBatchLeavesNothingAndServingGoesOn) {
  ASSERT_EQ(
      s().Query("CREATE TABLE IF NOT EXISTS cut (a UInt64, s String) ENGINE = MergeTree ORDER BY a")
          .status,
      200);
  std::string rows;
  for (int i = 0; i < 5000; ++i) rows += fmt::format("{{\"a\":{},\"s\":\"x\"}}\n", i);
  rows += "{\"a\":1,\"s\":";
  Reply r = s().Send({.path = "/?query=" + Escape("INSERT INTO cut FORMAT JSONEachRow"),
                      .body = rows,
                      .user = "admin",
                      .password = "secret",
                      .gzip = true});
  EXPECT_NE(r.status, 200);
  EXPECT_THAT(r.body, StartsWith("Code: "));
  EXPECT_EQ(s().Query("SELECT count() FROM cut").body, "0\n");
}

// An insert's data is data of its format to the last byte: blank lines,
// 0x0A0A in binary values, a ';' or SQL text after a blank line never end it,
// and an insert is stored whole or not at all.
TEST_F(StandinTest, InsertBodiesAreDataOnlyAndStoredWholeOrNotAtAll) {
  for (const char* sql : {"CREATE DATABASE IF NOT EXISTS ins",
                          "CREATE TABLE IF NOT EXISTS ins.s (s String) ENGINE = MergeTree ORDER BY tuple()",
                          "CREATE TABLE IF NOT EXISTS ins.u (id UInt64) ENGINE = MergeTree ORDER BY id",
                          "CREATE TABLE IF NOT EXISTS ins.victim (x UInt8) ENGINE = Memory"}) {
    ASSERT_EQ(s().Query(sql).status, 200) << sql;
  }
  // Fetches ten rows of 2570 in the given format, to be sent back later as an insert body. As a
  // little-endian UInt64 the number 2570 is the bytes 0A 0A and six zeros, so the body holds two
  // newline characters in a row. The EXPECT_NE makes sure that it does, as the binary cases would
  // prove nothing otherwise.
  auto binary = [&](std::string_view format) {
    Reply r = s().Query(fmt::format("SELECT toUInt64(2570) AS id FROM numbers(10) FORMAT {}", format));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\n\n"), std::string::npos) << "2570 is 0x0A0A";
    return r.body;
  };
  const std::string native = binary("Native"), row_binary = binary("RowBinary");
  // If this text were ever run as a statement it would leave a table ins.injected behind, which
  // the list of tables at the end of the test would show.
  const std::string inject = "CREATE TABLE ins.injected (x UInt8) ENGINE = Memory";
  // A body of some megabytes, every other line blank.
  std::string many, many_rows;
  // Each round adds seven digits and two newlines, 9 bytes, so the body is 1800000 bytes. In TSV a
  // blank line is a row with an empty string, which makes 400000 rows in all.
  for (int i = 0; i < 200000; ++i) many += fmt::format("{:07}\n\n", i);
  // The expected answer in sorted order: the 200000 empty strings come first, then the numbers.
  // Padding them to seven digits makes string order the same as number order.
  many_rows = std::string(200000, '\n');
  for (int i = 0; i < 200000; ++i) many_rows += fmt::format("{:07}\n", i);
  struct Case {
    std::string name;
    std::string table;       // s or u
    std::string statement;   // sent as the query parameter; "" when body holds it
    std::string body;
    bool ok;
    std::string rows;        // what the table holds afterwards, as TSV
  };
  // The expected rows are in the byte order of ORDER BY s, not in the order sent. In the first
  // case the empty row comes first, then the one starting with a capital C, then "a". A lone ';'
  // is a row of its own in CSV, but JSONEachRow and VALUES accept it as an ending and store
  // nothing for it.
  const std::vector<Case> cases = {
      {"TSV with a blank line and SQL after it", "s", "INSERT INTO ins.s FORMAT TSV",
       "a\n\n" + inject + "\n", true, "\n" + inject + "\na\n"},
      {"megabytes of TSV with blank lines", "s", "INSERT INTO ins.s FORMAT TSV", many, true, many_rows},
      {"JSONEachRow with a blank line", "s", "INSERT INTO ins.s FORMAT JSONEachRow",
       "{\"s\":\"a\"}\n\n{\"s\":\"b\"}\n", true, "a\nb\n"},
      {"JSONEachRow with SQL after a blank line", "s", "INSERT INTO ins.s FORMAT JSONEachRow",
       "{\"s\":\"a\"}\n\nDROP TABLE ins.victim\n", false, ""},
      {"JSONEachRow with a trailing ;", "s", "INSERT INTO ins.s FORMAT JSONEachRow",
       "{\"s\":\"a\"}\n;\n", true, "a\n"},
      {"CSV with a blank line and a trailing ;", "s", "INSERT INTO ins.s FORMAT CSV",
       "\"x\"\n\n\"y;\"\n;\n", true, "\n;\nx\ny;\n"},
      {"statement and data in the body", "s", "",
       "INSERT INTO ins.s FORMAT TabSeparated\nq\n\nDROP TABLE ins.victim;\n", true,
       "\nDROP TABLE ins.victim;\nq\n"},
      {"VALUES with a trailing ;", "s", "", "INSERT INTO ins.s VALUES ('v1'),\n\n('v2');", true,
       "v1\nv2\n"},
      {"Native holding 0x0A0A", "u", "INSERT INTO ins.u FORMAT Native", native, true,
       std::string(10 * 5, ' ')},
      {"RowBinary holding 0x0A0A", "u", "INSERT INTO ins.u FORMAT RowBinary", row_binary, true,
       std::string(10 * 5, ' ')},
      {"Native cut off", "u", "INSERT INTO ins.u FORMAT Native", native.substr(0, native.size() - 3),
       false, ""},
      {"RowBinary cut off mid-value", "u", "INSERT INTO ins.u FORMAT RowBinary",
       row_binary.substr(0, row_binary.size() - 3), false, ""},
      {"TSV whose last row is bad", "u", "INSERT INTO ins.u FORMAT TSV", "1\n2\n\n3\nx\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table first keeps the cases apart, so the rows read afterwards stem from this
    // case's insert alone.
    ASSERT_EQ(s().Query("TRUNCATE TABLE ins." + c.table).status, 200);
    Call call{.body = c.body, .user = "admin", .password = "secret"};
    // With a statement, the URL carries it and the body is nothing but data. Without one the call
    // keeps its default path and the body holds the statement followed by the data, so the server
    // has to find where the statement ends.
    if (!c.statement.empty()) call.path = "/?query=" + Escape(c.statement);
    Reply r = s().Send(call);
    EXPECT_EQ(r.status == 200, c.ok) << r.body;
    Reply rows = s().Query(c.table == "s" ? "SELECT s FROM ins.s ORDER BY s"
                                          : "SELECT '2570 ' FROM ins.u WHERE id = 2570");
    std::string want = c.rows;
    // For a successful insert into ins.u the expectation is built here instead of taken from the
    // case: the ten rows that binary() selected, each read back as the literal '2570 ' with its
    // trailing space.
    if (c.table == "u" && c.ok) {
      want.clear();
      for (int i = 0; i < 10; ++i) want += "2570 \n";
    }
    EXPECT_EQ(rows.body, want);
  }
  // Three names and no more: ins.victim still exists, so neither DROP TABLE in the data ran, and
  // there is no table injected.
  Reply tables = s().Query("SELECT name FROM system.tables WHERE database = 'ins' ORDER BY name");
  EXPECT_EQ(tables.body, "s\nu\nvictim\n") << "no statement in the data ran";
}

// A header of an answer, case-insensitive; "" when absent.
std::string HeaderValue(const Reply& r, std::string_view name) {
  // Both names are lowered before they are compared, since HTTP header names do not depend on
  // case.
  std::string lower_name(name);
  std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(), ::tolower);
  std::string value;
  size_t at = 0;
  // Walks through the header text line by line. at moves past the newline before the line is
  // looked at, so the continues below cannot loop forever, and a last line without a newline ends
  // the walk. A line without a colon, such as the status line "HTTP/1.1 200 OK", is passed over.
  while (at < r.headers.size()) {
    size_t nl = r.headers.find('\n', at);
    std::string line = r.headers.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.headers.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key != lower_name) continue;
    // Takes what follows the first colon and trims it, so "Content-Encoding: gzip\r" gives "gzip".
    // The walk goes on after a match, so with a header that is repeated the last one wins.
    value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  }
  return value;
}

// Compresses the text in one piece. Finish has to come after Write, as it appends what the encoder
// still holds and the end of the stream to the same output.
std::string Encode(Encoding e, std::string_view text) {
  std::string out;
  auto enc = Encoder::For(e);
  enc->Write(text, out);
  enc->Finish(out);
  return out;
}

// The reverse of Encode. Finished is checked besides Feed, because data that is cut short can
// decode without an error up to the point where it stops. Failures are recorded in the running
// test, and whatever was decoded is still returned.
std::string Decode(Encoding e, std::string_view data) {
  std::string out, error;
  auto dec = Decoder::For(e);
  EXPECT_TRUE(dec->Feed(data, out, error)) << error;
  EXPECT_TRUE(dec->Finished());
  return out;
}

// Sends and asks for data in each encoding that is served, then in ClickHouse's own block format,
// then in encodings that are refused or broken. Rows carry the encoding's name in e, so that one
// table serves for all and the counts can still be taken apart.
TEST_F(StandinTest, CompressedBodiesAndAnswersInEveryServedEncoding) {
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS enc_rows (e String, n UInt32) ENGINE = MergeTree ORDER BY (e, n)").status, 200);
  const std::string select = "SELECT number, toString(number) FROM numbers(200000)";
  // Fetched once without compression, this is the reference that each decoded answer below is
  // compared to.
  const std::string plain = s().Query(select, "wait_end_of_query=1").body;
  ASSERT_EQ(std::count(plain.begin(), plain.end(), '\n'), 200000);
  for (Encoding e : {Encoding::kGzip, Encoding::kDeflate, Encoding::kZstd, Encoding::kLz4}) {
    const std::string name(NameOf(e));
    SCOPED_TRACE(name);
    // The statement in the compressed body, the data after it with a blank line.
    std::string rows;
    // Row 10 is followed by a second newline, which puts one blank line into the data. For a table
    // with two columns that line is a broken row, and not the end of the data, so the insert has
    // to fail.
    for (int i = 0; i < 50000; ++i) rows += fmt::format("{}\t{}\n{}", name, i, i == 10 ? "\n" : "");
    Reply inserted = s().Send({.body = Encode(e, "INSERT INTO enc_rows FORMAT TSV\n" + rows),
                               .user = "admin", .password = "secret", .encoding = name});
    EXPECT_EQ(inserted.status, 400) << "the blank line is a row the format refuses: " << inserted.body;
    // Takes one of the two newlines away, which makes the very same rows acceptable.
    rows.erase(rows.find("\n\n"), 1);
    inserted = s().Send({.body = Encode(e, "INSERT INTO enc_rows FORMAT TSV\n" + rows),
                         .user = "admin", .password = "secret", .encoding = name});
    EXPECT_EQ(inserted.status, 200) << inserted.body;
    // The numbers 0 to 49999 add up to 49999 * 50000 / 2 = 1249975000. The count also covers the
    // refused attempt: had it stored any of its rows, there would be more than 50000 under this
    // name.
    EXPECT_EQ(s().Query(fmt::format("SELECT count(), sum(n) FROM enc_rows WHERE e = '{}'", name)).body,
              "50000\t1249975000\n");
    for (std::string wait : {"0", "1"}) {
      // The client lists br first, an encoding that is not served, so the server must go on to the
      // next one in the list and say in Content-Encoding which it used. Both values of wait are
      // tried, since a streamed and a held-back answer reach the encoder in different ways.
      Reply answer = s().Send({.path = "/?enable_http_compression=1&wait_end_of_query=" + wait,
                               .body = select, .user = "admin", .password = "secret",
                               .headers = {"Accept-Encoding: br, " + name}});
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(HeaderValue(answer, "Content-Encoding"), name);
      EXPECT_TRUE(Decode(e, answer.body) == plain) << "wait_end_of_query=" << wait;
    }
  }
  // ClickHouse's own blocks: decompress=1 bodies, compress=1 answers.
  Reply blocks_in = s().Send({.path = "/?decompress=1&query=" + Escape("INSERT INTO enc_rows FORMAT TSV"),
                              .body = Encode(Encoding::kBlocks, "blocks\t1\nblocks\t2\n"),
                              .user = "admin", .password = "secret"});
  EXPECT_EQ(blocks_in.status, 200) << blocks_in.body;
  EXPECT_EQ(s().Query("SELECT sum(n) FROM enc_rows WHERE e = 'blocks'").body, "3\n");
  std::string corrupt = Encode(Encoding::kBlocks, "blocks\t5\n");
  // Flipping one bit of the last byte leaves the length as it was, so what gives the damage away
  // is the checksum that a block carries.
  corrupt.back() ^= 1;
  Reply refused = s().Send({.path = "/?decompress=1&query=" + Escape("INSERT INTO enc_rows FORMAT TSV"),
                            .body = corrupt, .user = "admin", .password = "secret"});
  EXPECT_THAT(refused.body, StartsWith("Code: 40. DB::Exception: Checksum doesn't match"));
  for (std::string wait : {"0", "1"}) {
    Reply answer = s().Send({.path = "/?compress=1&wait_end_of_query=" + wait, .body = select,
                             .user = "admin", .password = "secret"});
    EXPECT_EQ(answer.status, 200);
    // With compress=1 the client has asked for blocks by a parameter and knows what to expect, so
    // no Content-Encoding header may claim an HTTP encoding for them.
    EXPECT_EQ(HeaderValue(answer, "Content-Encoding"), "");
    EXPECT_TRUE(Decode(Encoding::kBlocks, answer.body) == plain) << "wait_end_of_query=" << wait;
  }
  // Without enable_http_compression the answer is plain.
  Reply plain_answer = s().Send({.body = "SELECT 1", .user = "admin", .password = "secret",
                                 .headers = {"Accept-Encoding: gzip"}});
  EXPECT_EQ(plain_answer.body, "1\n");
  EXPECT_EQ(HeaderValue(plain_answer, "Content-Encoding"), "");
  // Encodings not served, and data that does not decode.
  for (std::string name : {"br", "snappy", "nope"}) {
    Reply r = s().Send({.path = "/?query=" + Escape("INSERT INTO enc_rows FORMAT TSV"), .body = "x\t1\n",
                        .user = "admin", .password = "secret", .encoding = name});
    EXPECT_EQ(r.status, 501) << name;
    EXPECT_EQ(r.body, fmt::format("Code: 48. DB::Exception: Unknown compression method '{}'. Only 'auto', "
                                  "'none', 'gzip', 'deflate', 'br', 'xz', 'zstd', 'lz4', 'bz2', 'snappy' are "
                                  "supported as compression methods. (NOT_IMPLEMENTED)\n",
                                  name));
  }
  // Half of the compressed bytes are dropped, so the stream starts correctly and then stops. That
  // has to be reported as data that cannot be decompressed, and not taken for a shorter body.
  for (std::string name : {"zstd", "lz4", "deflate"}) {
    std::string cut = Encode(*EncodingOf(name), "x\t1\n" + std::string(100000, 'a'));
    cut.resize(cut.size() / 2);
    Reply r = s().Send({.path = "/?query=" + Escape("INSERT INTO enc_rows FORMAT TSV"), .body = cut,
                        .user = "admin", .password = "secret", .encoding = name});
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_THAT(r.body, HasSubstr("(CANNOT_DECOMPRESS)"));
  }
  // The bodies refused above had first fields other than the five names listed here, so a row
  // found by this query would be left over from one of them.
  EXPECT_EQ(s().Query("SELECT count() FROM enc_rows WHERE e NOT IN ('gzip', 'deflate', 'zstd', 'lz4', 'blocks')").body,
            "0\n");
}

// The summary header is checked for an insert and for a read, the progress header for a read that
// asks for it. The reads run with and without the wait, as the headers have to be there on both
// paths.
TEST_F(StandinTest, SummaryAndProgressHeadersCountTheStatement) {
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS sum_rows (n UInt64) ENGINE = MergeTree ORDER BY n").status, 200);
  Reply inserted = s().Send({.path = "/?query=" + Escape("INSERT INTO sum_rows FORMAT TSV"), .body = "1\n2\n3\n",
                             .user = "admin", .password = "secret"});
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  // Three UInt64 values of 8 bytes each make 24 written bytes. The counts are strings inside the
  // JSON, hence the quotes around the numbers.
  EXPECT_THAT(HeaderValue(inserted, "X-ClickHouse-Summary"), HasSubstr("\"written_rows\":\"3\",\"written_bytes\":\"24\""));
  EXPECT_EQ(HeaderValue(inserted, "X-ClickHouse-Progress"), "");
  for (std::string wait : {"0", "1"}) {
    // The two counts differ on purpose: three rows are read from the table and the condition n > 1
    // lets two through, so mixing up read_rows and result_rows would be noticed.
    Reply read = s().Send({.path = "/?send_progress_in_http_headers=1&wait_end_of_query=" + wait,
                           .body = "SELECT n FROM sum_rows WHERE n > 1 ORDER BY n", .user = "admin", .password = "secret"});
    EXPECT_EQ(read.body, "2\n3\n");
    const std::string summary = HeaderValue(read, "X-ClickHouse-Summary");
    EXPECT_THAT(summary, HasSubstr("\"read_rows\":\"3\""));
    EXPECT_THAT(summary, HasSubstr("\"result_rows\":\"2\""));
    EXPECT_THAT(summary, HasSubstr("\"elapsed_ns\":\""));
    EXPECT_THAT(HeaderValue(read, "X-ClickHouse-Progress"), HasSubstr("\"read_rows\":\"3\""));
  }
  // Statements the engine does not stream answer on the streamed path too.
  EXPECT_EQ(s().Query("EXISTS TABLE sum_rows").body, "1\n");
  EXPECT_THAT(s().Query("SHOW TABLES").body, HasSubstr("sum_rows\n"));
  // DESCRIBE has seven columns; name and type are filled and the other five are empty, which
  // leaves five tabs after the type.
  EXPECT_EQ(s().Query("DESCRIBE TABLE sum_rows FORMAT TSVRaw").body, "n\tUInt64\t\t\t\t\t\n");
}

// Goes through the life of a session: settings, temporary tables and the current database last
// from request to request, other sessions and users do not see them, one request runs at a time,
// and an idle session ends. The parts build on session a, so their order matters.
TEST_F(StandinTest, SessionsKeepSettingsAndTemporaryTablesAndLock) {
  // Sends a statement within a session. Further parameters are joined with '&' just when there are
  // any.
  auto in = [&](std::string_view id, std::string sql, std::string params = "") {
    return s().Query(sql, fmt::format("session_id={}{}", id, params.empty() ? "" : "&" + params));
  };
  ASSERT_EQ(in("a", "SET max_result_rows = 5").status, 200);
  EXPECT_EQ(in("a", "SELECT getSetting('max_result_rows')").body, "5\n");
  EXPECT_EQ(s().Query("SELECT getSetting('max_result_rows')").body, "0\n") << "only the session has it";
  EXPECT_EQ(in("b", "SELECT getSetting('max_result_rows')").body, "0\n");
  // A request's own settings are taken back to the session's.
  EXPECT_EQ(in("a", "SELECT getSetting('max_result_rows')", "max_result_rows=7").body, "7\n");
  EXPECT_EQ(in("a", "SELECT getSetting('max_result_rows')").body, "5\n");
  ASSERT_EQ(in("a", "CREATE TEMPORARY TABLE tmp_s (x UInt8)").status, 200);
  ASSERT_EQ(in("a", "INSERT INTO tmp_s VALUES (1), (2)").status, 200);
  // session_check=1 demands that the session exists already. It does, so the request goes through
  // and finds the temporary table with 1 + 2 = 3. Session b has no such table and gets the
  // unknown-table code 60.
  EXPECT_EQ(in("a", "SELECT sum(x) FROM tmp_s", "session_check=1").body, "3\n");
  EXPECT_THAT(in("b", "SELECT sum(x) FROM tmp_s").body, StartsWith("Code: 60."));
  ASSERT_EQ(in("a", "USE system").status, 200);
  EXPECT_EQ(in("a", "SELECT currentDatabase()").body, "system\n");

  // Without session_check an unknown id would start a new session; with it the request is refused.
  // The next line asks for one second more than the hour that ClickHouse allows by default as a
  // session timeout.
  Reply missing = in("nope", "SELECT 1", "session_check=1");
  EXPECT_THAT(missing.body, StartsWith("Code: 372. DB::Exception: Session nope not found"));
  EXPECT_THAT(in("c", "SELECT 1", "session_timeout=3601").body, StartsWith("Code: 374."));

  // One request at a time in a session.
  // The second request goes once the first is seen running, not after a
  // pause a loaded machine may outlast before the first is even read.
  auto slow = std::async(std::launch::async, [&] { return in("a", "SELECT sleep(3)", "query_id=session-a-slow"); });
  bool running = false;
  // The polling runs outside session a, as a request inside it would itself meet the lock or take
  // it before the slow one.
  for (testutil::Deadline d; !running && d.Before(); std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    running = s().Query("SELECT count() FROM system.processes WHERE query_id = 'session-a-slow'").body == "1\n";
  ASSERT_TRUE(running) << "the session's first statement was not seen running within the one wait";
  Reply locked = in("a", "SELECT 1");
  EXPECT_THAT(locked.body, StartsWith("Code: 373. DB::Exception: Session a is locked by a concurrent client"));
  // get() waits for the slow request to end. Only then is the session free again, which the next
  // line relies on.
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(in("a", "SELECT 1").body, "1\n");

  // A session ends after its timeout.
  ASSERT_EQ(in("short", "SET max_threads = 1", "session_timeout=1").status, 200);
  // The pause is more than twice the timeout of one second, which leaves room for a server that
  // clears sessions away at intervals. session_check then turns the missing session into an error
  // instead of a new session.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_THAT(in("short", "SELECT 1", "session_check=1").body, StartsWith("Code: 372."));
  // Sessions belong to their user.
  EXPECT_THAT(s().Send({.path = "/?session_id=a&session_check=1", .body = "SELECT 1", .user = "default"}).body,
              StartsWith("Code: 372."));
}

// Two statements of about ten seconds run side by side, one answered at its end and one streamed.
// The test shows that a short statement gets through meanwhile and that KILL QUERY ends both, each
// in the way that suits how far its answer has got.
TEST_F(StandinTest, ShortStatementIsNotHeldBehindLongOneAndKillEndsIt) {
  auto long_query = std::async(std::launch::async, [&] {
    return s().Send({.path = "/?query_id=long-one&wait_end_of_query=1",
                     .body = "SELECT sleepEachRow(1) FROM numbers(10) SETTINGS max_block_size = 1",
                     .user = "admin",
                     .password = "secret"});
  });
  // The same, its answer streamed while it runs.
  auto streamed = std::async(std::launch::async, [&] {
    return s().Send({.path = "/?query_id=long-two",
                     .body = "SELECT sleepEachRow(1) FROM numbers(10) SETTINGS max_block_size = 1",
                     .user = "admin",
                     .password = "secret"});
  });
  // Wait until the engine runs them, as a client watching system.processes would.
  const std::string both = "long-one\tadmin\nlong-two\tadmin\n";
  std::string seen;
  for (testutil::Deadline d; seen != both && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = s().Query(
                  "SELECT query_id, user FROM system.processes WHERE query_id LIKE 'long-%' "
                  "ORDER BY query_id")
               .body;
  }
  ASSERT_EQ(seen, both);

  Reply quick = s().Query("SELECT 1");
  EXPECT_EQ(quick.body, "1\n");
  // A wait of zero seconds merely asks about the state: timeout means that the long statement is
  // still running, so SELECT 1 did not have to wait for it.
  EXPECT_EQ(long_query.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "SELECT 1 answered only after the long statement";

  Reply killed =
      s().Query("KILL QUERY WHERE query_id IN ('long-one', 'long-two', 'not-running') SYNC",
                "default_format=JSONCompactEachRowWithNamesAndTypes");
  ASSERT_EQ(killed.status, 200) << killed.body;
  EXPECT_THAT(killed.body, HasSubstr("[\"finished\", \"long-one\", \"admin\""));
  EXPECT_THAT(killed.body, HasSubstr("[\"finished\", \"long-two\", \"admin\""));
  // Four lines: the names, the types and one row for each of the two statements. The id that is
  // not running adds no row and causes no error.
  EXPECT_EQ(std::count(killed.body.begin(), killed.body.end(), '\n'), 4) << killed.body;

  ASSERT_EQ(long_query.wait_for(testutil::kWait), std::future_status::ready);
  Reply ended = long_query.get();
  // This one was waiting for its end and had sent nothing, so the cancellation can still show in
  // the status.
  EXPECT_NE(ended.status, 200);
  EXPECT_THAT(ended.body, HasSubstr("(QUERY_WAS_CANCELLED)"));
  // The streamed one had begun its answer: it ends with the error text.
  ASSERT_EQ(streamed.wait_for(testutil::kWait), std::future_status::ready);
  EXPECT_THAT(streamed.get().body, HasSubstr("(QUERY_WAS_CANCELLED)"));
  EXPECT_EQ(s().Query("SELECT count() FROM system.processes WHERE query_id LIKE 'long-%'").body,
            "0\n");
}

// The server writes the running statements' texts into the statements that
// read them: five of 60 KB each are more than a client's max_query_size.
TEST_F(StandinTest, LongRunningTextsDoNotStopKillOrProcesses) {
  // Five texts of 60000 characters come to 300000 bytes, above ClickHouse's default max_query_size
  // of 262144. A KILL or a read of system.processes that carries these texts inside would be
  // refused if it were held to that limit.
  const std::string pad(60000, 'x');
  std::vector<std::future<Reply>> running;
  for (int i = 0; i < 5; i++) {
    // i is captured by value, because the loop moves on while the thread is still starting; pad is
    // captured by reference and outlives the futures.
    running.push_back(std::async(std::launch::async, [&, i] {
      return s().Send({.path = fmt::format("/?query_id=wide-{}&wait_end_of_query=1", i),
                       .body = "SELECT sleepEachRow(1), '" + pad + "' FROM numbers(30) SETTINGS max_block_size = 1",
                       .user = "admin",
                       .password = "secret"});
    }));
  }
  Reply seen;
  for (testutil::Deadline d; seen.body != "5\n" && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = s().Query("SELECT count() FROM system.processes WHERE query_id LIKE 'wide-%'");
  }
  ASSERT_EQ(seen.body, "5\n");
  // Matches nothing, yet it has to go through the list of running statements and so meets the long
  // texts too.
  Reply none = s().Query("KILL QUERY WHERE query_id IN ('not-running') ASYNC");
  EXPECT_EQ(none.status, 200) << none.body.substr(0, 300);
  Reply killed = s().Query("KILL QUERY WHERE query_id LIKE 'wide-%' SYNC");
  EXPECT_EQ(killed.status, 200) << killed.body.substr(0, 300);
  for (auto& r : running) {
    ASSERT_EQ(r.wait_for(testutil::kWait), std::future_status::ready);
    EXPECT_THAT(r.get().body, HasSubstr("(QUERY_WAS_CANCELLED)"));
  }
}

TEST_F(StandinTest, ConcurrentStatementsKeepTheirOwnSettingsAndAnswers) {
  ASSERT_EQ(
      s().Query(
             "CREATE TABLE IF NOT EXISTS many (t UInt64, i UInt64) ENGINE = MergeTree ORDER BY t")
          .status,
      200);
  // What threads without settings of their own should see. The answer ends in a newline, which is
  // cut off where the value is put into the expected line.
  const std::string default_threads = s().Query("SELECT getSetting('max_threads')").body;
  constexpr int kThreads = 8, kRounds = 15;
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      // Even threads send settings of their own, odd ones none: a session
      // handed on with another's settings, or a mixed-up answer, shows here.
      const bool own = t % 2 == 0;
      const std::string params =
          own ? fmt::format("max_threads={}&log_comment=w{}", 100 + t, t) : "";
      // Each worker writes and counts rows with its own t, so the count after round i is i + 1
      // whatever the others do. Thread 2 in round 0 expects 102, w2 and 1; an odd thread expects
      // the default thread count, an empty comment and 1.
      for (int i = 0; i < kRounds; ++i) {
        Reply in = s().Send({.path = "/?query=" + Escape("INSERT INTO many FORMAT JSONEachRow"),
                             .body = fmt::format("{{\"t\":{},\"i\":{}}}\n", t, i),
                             .user = "admin",
                             .password = "secret"});
        if (in.status != 200) return "insert: " + in.body;
        Reply r =
            s().Query(fmt::format("SELECT getSetting('max_threads'), getSetting('log_comment'), "
                                  "count() FROM many WHERE t = {}",
                                  t),
                      params);
        std::string threads =
            own ? std::to_string(100 + t) : default_threads.substr(0, default_threads.size() - 1);
        std::string want =
            fmt::format("{}\t{}\t{}\n", threads, own ? fmt::format("w{}", t) : "", i + 1);
        // A worker gives back its first mismatch as text, and an empty string when all went well.
        // The check itself happens in the main thread below. {:?} prints the tabs and newlines in
        // escaped form.
        if (r.body != want)
          return fmt::format("thread {} round {}: {:?}, want {:?}", t, i, r.body, want);
      }
      return "";
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
}

// The stand-in's own defaults for the engine hold on every session, and a
// request that changes one has it taken back to them, not to the engine's.
TEST_F(StandinTest, EngineDefaultsHoldAndAreWhatARequestsSettingGoesBackTo) {
  // Both settings must read false although nothing in the request says so. After a request that
  // turned one on, the question is put four more times, as a value that stuck to a session would
  // show when that session is used again.
  const std::string ask = "SELECT getSetting('output_format_parallel_formatting'), "
                          "getSetting('input_format_parallel_parsing')";
  EXPECT_EQ(s().Query(ask).body, "false\tfalse\n");
  EXPECT_EQ(s().Query(ask, "output_format_parallel_formatting=1").body, "true\tfalse\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s().Query(ask).body, "false\tfalse\n") << i;
}

TEST_F(StandinTest, ClientThatGoesAwayHasItsStatementCancelled) {
  // The wait of 800 ms runs out long before the 20 seconds the statement needs. The error confirms
  // that the client gave up without an answer; no KILL is sent, so what ends the statement is the
  // closed connection.
  Reply gone =
      s().Send({.path = "/?query_id=walked-away",
                .body = "SELECT sleepEachRow(1) FROM numbers(20) SETTINGS max_block_size = 1",
                .user = "admin",
                .password = "secret",
                // short wait: the client goes away while the statement runs (20 s)
                .timeout_ms = 800});
  EXPECT_FALSE(gone.error.empty());
  // Starts as "1\n" so that the loop asks at least once. It stops as soon as the statement has
  // left the list.
  std::string left = "1\n";
  for (testutil::Deadline d; left != "0\n" && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left = s().Query("SELECT count() FROM system.processes WHERE query_id = 'walked-away'").body;
  }
  EXPECT_EQ(left, "0\n");
}

TEST_F(StandinTest, ProfileLimitsAndConstantsApplyOnlyToTheirUser) {
  // readonly = 2 forbids writes but lets a user change settings, and CONST takes the two limits
  // out of that freedom. The lines below try both sides: a harmless setting goes through, and
  // max_rows_to_read is refused in the URL as well as in a SETTINGS clause.
  ASSERT_EQ(s().Query("CREATE SETTINGS PROFILE IF NOT EXISTS search SETTINGS readonly = 2, "
                      "max_rows_to_read = 1000 CONST, read_overflow_mode = 'throw' CONST")
                .status,
            200);
  ASSERT_EQ(
      s().Query("CREATE USER IF NOT EXISTS searcher IDENTIFIED BY 'pw' SETTINGS PROFILE 'search'")
          .status,
      200);
  ASSERT_EQ(s().Query("GRANT SELECT ON *.* TO searcher").status, 200);
  auto as = [&](std::string path, std::string sql) {
    return s().Send(
        {.path = std::move(path), .body = std::move(sql), .user = "searcher", .password = "pw"});
  };
  EXPECT_EQ(
      as("/?output_format_json_quote_64bit_integers=0", "SELECT count() FROM numbers(10)").body,
      "10\n");
  // 100000 rows are over the limit of 1000, and read_overflow_mode = 'throw' makes that an error
  // instead of a shortened result.
  Reply big = as("/", "SELECT count() FROM numbers(100000)");
  EXPECT_THAT(big.body, StartsWith("Code: 158."));
  EXPECT_THAT(big.body, HasSubstr("(TOO_MANY_ROWS)"));
  Reply changed = as("/?max_rows_to_read=0", "SELECT 1");
  EXPECT_THAT(changed.body, StartsWith("Code: 452."));
  EXPECT_THAT(changed.body, HasSubstr("(SETTING_CONSTRAINT_VIOLATION)"));
  Reply in_clause = as("/", "SELECT 1 SETTINGS max_rows_to_read = 5");
  EXPECT_THAT(in_clause.body, HasSubstr("(SETTING_CONSTRAINT_VIOLATION)"));
  Reply write = as("/", "CREATE TABLE w (a UInt8) ENGINE = Memory");
  EXPECT_THAT(write.body, HasSubstr("(READONLY)"));
  EXPECT_EQ(s().Query("SELECT count() FROM numbers(100000)").body, "100000\n")
      << "the profile leaked into another user's statement";

  // An account with a valid password but no grant at all is turned away even for a SELECT that
  // reads no table.
  ASSERT_EQ(s().Query("CREATE USER IF NOT EXISTS nogrant IDENTIFIED BY 'pw'").status, 200);
  Reply denied = s().Send({.body = "SELECT 1", .user = "nogrant", .password = "pw"});
  EXPECT_THAT(denied.body, StartsWith("Code: 497."));
  EXPECT_THAT(denied.body, HasSubstr("(ACCESS_DENIED)"));
}

// A plain request sent from a chosen loopback source address: the answer.
std::string statusFrom(const char* source, uint16_t port, std::string_view user, std::string_view password) {
  // Speaks HTTP over a socket of its own, because the source address has to be set before
  // connecting. It gives back the whole response, or the name of the step that failed, which then
  // shows up in the failure message of the caller.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket";
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // Binding before connecting is what fixes the source address. src keeps port 0 from its zero
  // initialisation, so the kernel picks a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return "connect";
  }
  // The length of 8 is that of "SELECT 1". Connection: close is needed because the loop below
  // reads until the server closes; on a kept connection it would go on waiting.
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-ClickHouse-User: " + std::string(user) +
                    "\r\nX-ClickHouse-Key: " + std::string(password) + "\r\nContent-Length: 8\r\n\r\nSELECT 1";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// Linux takes the whole loopback range as local, so two source addresses can be used without
// setting anything up. The same name and password succeed from the one and fail from the other.
// The user is dropped at the end because CREATE USER is used without IF NOT EXISTS.
TEST_F(StandinTest, HostIPBindsAnAccountToItsAddress) {
  ASSERT_EQ(s().Query("CREATE USER bound IDENTIFIED WITH sha256_password BY 'pw' HOST IP '127.0.0.2' "
                      "SETTINGS readonly = 1").status,
            200);
  ASSERT_EQ(s().Query("GRANT SELECT ON default.* TO bound").status, 200);
  std::string allowed = statusFrom("127.0.0.2", s().port(), "bound", "pw");
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 200 OK")) << allowed;
  std::string refused = statusFrom("127.0.0.3", s().port(), "bound", "pw");
  EXPECT_THAT(refused, HasSubstr("bound: Authentication failed")) << refused;
  ASSERT_EQ(s().Query("DROP USER bound").status, 200);
}

TEST_F(StandinTest, DropSyncAnswersAndBackupsDiskRestores) {
  ASSERT_EQ(s().Query("CREATE TABLE kept_safe (a UInt64) ENGINE = MergeTree ORDER BY a").status,
            200);
  ASSERT_EQ(s().Query("INSERT INTO kept_safe SELECT number FROM numbers(10)").status, 200);
  // Polls the status of one backup or restore until it is the one wanted or the time is up. It
  // gives back the last status seen, so a failure shows where the work got stuck.
  auto wait_for = [&](std::string_view id, std::string_view status) {
    std::string seen;
    for (testutil::Deadline d; seen != std::string(status) + "\n" && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = s().Query(fmt::format("SELECT status FROM system.backups WHERE id = '{}'", id)).body;
    }
    return seen;
  };
  Reply backup = s().Query("BACKUP TABLE kept_safe TO Disk('backups', 'kept_safe') ASYNC");
  ASSERT_EQ(backup.status, 200) << backup.body;
  // An ASYNC backup answers at once with its id and status, split by a tab; the id in front is
  // what system.backups is asked for. RESTORE is handled the same way below.
  std::string id = backup.body.substr(0, backup.body.find('\t'));
  EXPECT_EQ(wait_for(id, "BACKUP_CREATED"), "BACKUP_CREATED\n");

  // The table has to be gone before the restore, so that the rows found afterwards come from the
  // backup. 0 to 9 add up to 45.
  Reply dropped = s().Send({.body = "DROP TABLE IF EXISTS `default`.`kept_safe` SYNC", .user = "admin", .password = "secret"});
  ASSERT_EQ(dropped.status, 200) << dropped.error << dropped.body;
  Reply restore = s().Query("RESTORE TABLE kept_safe FROM Disk('backups', 'kept_safe') ASYNC");
  ASSERT_EQ(restore.status, 200) << restore.body;
  EXPECT_EQ(wait_for(restore.body.substr(0, restore.body.find('\t')), "RESTORED"), "RESTORED\n");
  EXPECT_EQ(s().Query("SELECT sum(a) FROM kept_safe").body, "45\n");
}

TEST_F(StandinTest, QueryLogKeepsLogComment) {
  ASSERT_EQ(s().Query("SELECT 42", "log_comment=carol").status, 200);
  ASSERT_EQ(s().Query("SELECT * FROM nowhere", "log_comment=carol").status, 404);
  ASSERT_EQ(s().Query("CREATE USER IF NOT EXISTS logged IDENTIFIED BY 'top-secret'").status, 200);
  ASSERT_EQ(s().Query("SYSTEM FLUSH LOGS").status, 200);
  // Finds the CREATE USER statement and also any logged text with the password in it. The single
  // expected row shows that the password is hidden and appears nowhere else. This query holds the
  // word itself, but it runs after the flush and so is not in the log it reads.
  EXPECT_EQ(s().Query("SELECT query FROM system.query_log WHERE query LIKE 'CREATE USER%logged%' "
                      "OR position(query, 'top-secret') > 0")
                .body,
            "CREATE USER IF NOT EXISTS logged IDENTIFIED BY \\'[HIDDEN]\\'\n");
  // Dropping QueryStart leaves one row per statement, finished or failed. The first column is 0
  // for the good one and 1 for the one that failed with an unknown table, which is logged with its
  // comment all the same.
  Reply r = s().Query(
      "SELECT type LIKE 'Exception%', user, query FROM system.query_log WHERE event_date >= "
      "toDate(now() - INTERVAL 1 HOUR) "
      "AND event_time > now() - INTERVAL 1 HOUR AND type != 'QueryStart' AND is_initial_query AND "
      "log_comment = 'carol' ORDER BY event_time_microseconds");
  EXPECT_EQ(r.body,
            "0\tadmin\tSELECT 42\n"
            "1\tadmin\tSELECT * FROM nowhere\n");
}

// The one asynchronous metric the stand-in works out: the most parts of
// one partition.
TEST_F(StandinTest, AsynchronousMetricsCountPartsOfAPartition) {
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS async_parts (p UInt8, a UInt64) ENGINE = MergeTree "
                      "PARTITION BY p ORDER BY a")
                .status,
            200);
  ASSERT_EQ(s().Query("SYSTEM STOP MERGES async_parts").status, 200);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s().Query("INSERT INTO async_parts VALUES (1, 1)").status, 200);
  Reply r = s().Query(
      "SELECT count(), min(value) >= 4, any(toTypeName(value)) FROM system.asynchronous_metrics WHERE metric = "
      "'MaxPartCountForPartition'");
  EXPECT_EQ(r.body, "1\t1\tFloat64\n");
  EXPECT_EQ(s().Query("SELECT metric FROM system.asynchronous_metrics WHERE metric != 'MaxPartCountForPartition'").body,
            "");
}

// The test-only replication: a replicated ATTACH keeps the table writable
// and shows it replicated; the switch fails it and leaves the table detached.
TEST(StandinReplication, AttachAsReplicatedRestoreAndTheFailSwitch) {
  if (!fs::exists(LibraryPath())) GTEST_SKIP() << "no " << LibraryPath() << " (run scripts/setup)";
  fs::path dir = TempDir("replication");
  Standin s(dir, kUsers);
  ASSERT_TRUE(s.Start());
  // AS REPLICATED converts a table while attaching it, so the table has to be detached first. The
  // row put in beforehand is there to be found again after the conversion.
  for (std::string sql : {"CREATE DATABASE r", "CREATE TABLE r.t (a UInt64) ENGINE = MergeTree ORDER BY a",
                          "INSERT INTO r.t VALUES (1)", "DETACH TABLE r.t"}) {
    ASSERT_EQ(s.Query(sql).status, 200) << sql;
  }
  // Without the switch table the engine answers itself: no cluster's macros.
  Reply own = s.Query("ATTACH TABLE r.t AS REPLICATED");
  EXPECT_NE(own.status, 200);
  EXPECT_NE(own.body.find("(NO_ELEMENTS_IN_CONFIG)"), std::string::npos) << own.body;
  ASSERT_EQ(s.Query("ATTACH TABLE r.t AS NOT REPLICATED").status, 200);

  // The mere existence of this table turns the test replication on; while it is empty, attaching
  // succeeds. The row with fail_attach = 1 further down makes it fail.
  for (std::string sql : {"CREATE DATABASE standin_test",
                          "CREATE TABLE standin_test.replication (fail_attach UInt8) ENGINE = Memory",
                          "DETACH TABLE r.t"}) {
    ASSERT_EQ(s.Query(sql).status, 200) << sql;
  }
  Reply attach = s.Query("ATTACH TABLE `r`.`t` AS REPLICATED");
  ASSERT_EQ(attach.status, 200) << attach.body;
  EXPECT_EQ(s.Query("SYSTEM RESTORE REPLICA r.t").status, 200);
  EXPECT_EQ(s.Query("SELECT engine FROM system.tables WHERE database = 'r' AND name = 't'").body,
            "ReplicatedMergeTree\n");
  EXPECT_EQ(s.Query("SELECT is_readonly FROM system.replicas WHERE database = 'r' AND table = 't'").body, "0\n");
  ASSERT_EQ(s.Query("INSERT INTO r.t VALUES (2)").status, 200);
  // Two rows: the one stored while the table was a plain MergeTree and the one written after it
  // became replicated.
  EXPECT_EQ(s.Query("SELECT count() FROM r.t").body, "2\n");

  ASSERT_EQ(s.Query("CREATE TABLE r.u (a UInt64) ENGINE = MergeTree ORDER BY a").status, 200);
  Reply plain = s.Query("SYSTEM RESTORE REPLICA r.u");
  EXPECT_NE(plain.body.find("(BAD_ARGUMENTS)"), std::string::npos) << plain.body;
  ASSERT_EQ(s.Query("INSERT INTO standin_test.replication VALUES (1)").status, 200);
  ASSERT_EQ(s.Query("DETACH TABLE r.u").status, 200);
  Reply failed = s.Query("ATTACH TABLE r.u AS REPLICATED");
  EXPECT_NE(failed.status, 200);
  EXPECT_NE(failed.body.find("(KEEPER_EXCEPTION)"), std::string::npos) << failed.body;
  // The failed ATTACH must leave the table out. A plain ATTACH then brings it back with its old
  // engine, so the attempt did not convert it halfway.
  EXPECT_EQ(s.Query("EXISTS TABLE r.u").body, "0\n");
  ASSERT_EQ(s.Query("ATTACH TABLE r.u").status, 200);
  EXPECT_EQ(s.Query("SELECT engine FROM system.tables WHERE database = 'r' AND name = 'u'").body, "MergeTree\n");
  s.Stop();
  fs::remove_all(dir);
}

// What ClickHouse's query log holds for an insert and a read of a table.
TEST_F(StandinTest, QueryLogKindsTablesAndStorageCounts) {
  // The fixed query ids are how the log is asked for just these two statements.
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS logged_counts (a UInt64) ENGINE = MergeTree ORDER BY a").status, 200);
  ASSERT_EQ(s().Query("INSERT INTO logged_counts SELECT number FROM numbers(1000)", "query_id=lc-insert").status, 200);
  ASSERT_EQ(s().Query("SELECT count() FROM logged_counts WHERE a % 7 = 0", "query_id=lc-select").status, 200);
  ASSERT_EQ(s().Query("SYSTEM FLUSH LOGS").status, 200);
  // The insert reads 1000 numbers and writes as many rows. The read has a condition on a % 7 that
  // the key cannot narrow down, so it goes through all 1000 rows and writes none.
  EXPECT_EQ(s().Query("SELECT query_id, query_kind, tables, written_rows, read_rows FROM system.query_log WHERE "
                      "query_id IN ('lc-insert', 'lc-select') AND type = 'QueryFinish' ORDER BY query_id")
                .body,
            "lc-insert\tInsert\t['default.logged_counts']\t1000\t1000\n"
            "lc-select\tSelect\t[]\t0\t1000\n");
  EXPECT_EQ(QueryKind("INSERT"), "Insert");
}

// ProfileEvents['SelectedMarks'] in the log is what the engine itself counted
// for the statement (its process-wide counter, read around each statement and
// the log's estimate of it, which counts as much, while nothing else runs),
// whether the skip index, the primary key or no key at all decides, with the
// request's settings and the statement's FORMAT.
TEST_F(StandinTest, QueryLogSelectedMarksAreTheEngines) {
  // With 1000 rows to a mark, marked has 100 marks and unkeyed has 10. Those are the numbers
  // expected at the end for the reads that no index or key can narrow.
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS marked (t UInt64, s String, INDEX tok s TYPE "
                      "tokenbf_v1(1024, 3, 0) GRANULARITY 1) ENGINE = MergeTree ORDER BY t SETTINGS "
                      "index_granularity = 1000")
                .status,
            200);
  ASSERT_EQ(s().Query("CREATE TABLE IF NOT EXISTS unkeyed (a UInt64) ENGINE = MergeTree ORDER BY tuple() "
                      "SETTINGS index_granularity = 1000")
                .status,
            200);
  ASSERT_EQ(s().Query("INSERT INTO marked SELECT number, concat('w', toString(number)) FROM numbers(100000)").status,
            200);
  ASSERT_EQ(s().Query("INSERT INTO unkeyed SELECT number FROM numbers(10000)").status, 200);
  // Reads the engine's counter for the whole process. sum() gives 0 when the event is not listed,
  // and stoull stops at the newline after the number.
  auto counter = [&] {
    Reply r = s().Query("SELECT sum(value) FROM system.events WHERE event = 'SelectedMarks'");
    return std::stoull(r.body.empty() ? "0" : r.body);
  };
  struct Case {
    std::string id, sql, params;
  } cases[] = {
      {"sm-skip", "SELECT count() FROM marked WHERE hasToken(s, 'w4242')", ""},
      {"sm-off", "SELECT count() FROM marked WHERE hasToken(s, 'w4243')", "use_skip_indexes=0"},
      {"sm-key", "SELECT * FROM marked WHERE t >= 99000 FORMAT JSONEachRow", ""},
      {"sm-unkeyed", "SELECT sum(a) FROM unkeyed WHERE a > 10", ""},
      {"sm-union", "SELECT t FROM marked WHERE hasToken(s, 'w77') UNION ALL SELECT a FROM unkeyed WHERE a < 5", ""},
  };
  // A map, because it hands the ids out in sorted order, the same order in which the log is read
  // below.
  std::map<std::string, uint64_t> counted;
  for (const auto& c : cases) {
    ASSERT_EQ(s().Query("SYSTEM FLUSH LOGS").status, 200);  // estimates of earlier statements done
    const uint64_t before = counter();
    // The query condition cache is off, as it could leave out marks on the strength of an earlier
    // statement and make the run and the estimate differ.
    Reply r = s().Query(c.sql, "use_query_condition_cache=0&query_id=" + c.id + (c.params.empty() ? "" : "&") + c.params);
    ASSERT_EQ(r.status, 200) << r.body;
    // The log's own estimate of the statement counts in the same counter,
    // whenever the log's writer gets to it: count it too, once it is done.
    ASSERT_EQ(s().Query("SYSTEM FLUSH LOGS").status, 200);
    // The difference holds the statement and the log's estimate of it. Both count the same marks,
    // so it must be even and half of it belongs to the statement: a full scan of marked gives 200
    // here and 100 in the map.
    const uint64_t both = counter() - before;
    EXPECT_EQ(both % 2, 0u) << c.id << ": " << both;
    counted[c.id] = both / 2;
  }
  Reply logged = s().Query("SELECT query_id, ProfileEvents['SelectedMarks'] FROM system.query_log WHERE query_id LIKE "
                           "'sm-%' AND type = 'QueryFinish' ORDER BY query_id");
  std::string want;
  for (const auto& [id, n] : counted) want += fmt::format("{}\t{}\n", id, n);
  EXPECT_EQ(logged.body, want);
  EXPECT_GT(counted["sm-skip"], 0u);
  // The token is in one row of 100000, so the skip index should leave fewer than a tenth of the
  // marks that the same kind of search reads with the index turned off.
  EXPECT_LT(counted["sm-skip"] * 10, counted["sm-off"]);
  EXPECT_EQ(counted["sm-off"], 100u);
  EXPECT_EQ(counted["sm-unkeyed"], 10u);
}

// As the installer writes it: the search account's profile with constants,
// its grants, and a user without grants (every privilege).
constexpr std::string_view kUsersXml = R"(<?xml version="1.0"?>
<clickhouse>
  <profiles>
    <default><max_execution_time>600</max_execution_time></default>
    <orvanel_search>
      <readonly>2</readonly>
      <max_rows_to_read>1000</max_rows_to_read>
      <read_overflow_mode>throw</read_overflow_mode>
      <cancel_http_readonly_queries_on_client_close>1</cancel_http_readonly_queries_on_client_close>
      <constraints>
        <max_rows_to_read><const/></max_rows_to_read>
        <read_overflow_mode><const/></read_overflow_mode>
      </constraints>
    </orvanel_search>
  </profiles>
  <users>
    <orvanel>
      <password_sha256_hex>ed9f6f25068608efd412958da4dfc19328ca3511251fa6d5f9c42baf230e32f8</password_sha256_hex>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
      <access_management>1</access_management>
    </orvanel>
    <orvanel_search>
      <password_sha256_hex>E6640DE835AD09FB0A7367EE2E0BA99D0142C139DB0272146E35538BD07479FC</password_sha256_hex>
      <profile>orvanel_search</profile>
      <quota>default</quota>
      <grants><query>GRANT SELECT ON default.*</query><query>GRANT dictGet ON default.*</query></grants>
    </orvanel_search>
  </users>
</clickhouse>
)";

// Between a stop and the next start the port stays the stand-in's: no other
// pick on the machine gets it (its claim is locked) and no program binding
// it plainly takes it, so a restart on it binds, however long the test ran.
TEST(StandinRestartTest, ThePortStaysHeldBetweenAStopAndTheNextStart) {
  if (!fs::exists(LibraryPath())) GTEST_SKIP() << "no " << LibraryPath();
  // flock -n tries for the lock without waiting and runs "true" when it gets it, so exit code 0
  // means that nobody holds the claim. The lock is gone again when the command ends, so asking
  // does not take the port.
  const auto claimFree = [](int port) {
    return std::system(fmt::format("flock -n /tmp/orvanel-port-claims/{} true", port).c_str()) == 0;
  };
  int port = 0;
  {
    Standin s(TempDir("held-port"), {"admin:secret"});
    ASSERT_TRUE(s.Start());
    port = s.port();
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_FALSE(claimFree(port)) << "a stopped stand-in's port " << port << " is free to other picks";
    int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "another program took " << port;
    ::close(plain);
    // The same object is started again and has to come up on the port its clients already know.
    ASSERT_TRUE(s.Start());
    EXPECT_EQ(s.port(), port);
    EXPECT_EQ(s.Query("SELECT 1").body, "1\n");
  }
  EXPECT_TRUE(claimFree(port)) << "the port " << port << " stayed held after the stand-in went";
}

TEST(StandinRestartTest, DataAndUsersSurviveARestart) {
  if (!fs::exists(LibraryPath())) GTEST_SKIP() << "no " << LibraryPath();
  fs::path dir = TempDir("restart");
  std::string users_file = (dir / "users.xml").string();
  {
    // Passwords "engine" and "find"; the second digest in capitals.
    std::string_view xml = kUsersXml;
    FILE* f = std::fopen(users_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
  }
  const std::vector<std::string> extra = {"--users-file", users_file};
  {
    Standin first(dir, {"admin:secret"}, extra);
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(first.Query("CREATE TABLE kept (a UInt64) ENGINE = MergeTree ORDER BY a").status,
              200);
    ASSERT_EQ(first
                  .Send({.path = "/?query=" + Escape("INSERT INTO kept FORMAT JSONEachRow"),
                         .body = "{\"a\":1}\n{\"a\":2}\n",
                         .user = "admin",
                         .password = "secret"})
                  .status,
              200);
    ASSERT_EQ(first.Query("CREATE USER later IDENTIFIED BY 'pw2'").status, 200);
    ASSERT_EQ(first.Query("GRANT SELECT ON default.* TO later").status, 200);
    EXPECT_EQ(first.Stop(), 0);
  }
  Standin second(dir, {"admin:secret"}, extra);
  ASSERT_TRUE(second.Start());
  Reply r = second.Send({.body = "SELECT sum(a) FROM kept", .user = "later", .password = "pw2"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "3\n");
  EXPECT_THAT(second.Send({.body = "SELECT 1", .user = "later", .password = "wrong"}).body,
              StartsWith("Code: 516."));

  // The users file's accounts, the engine's ("orvanel", password "engine")
  // with every privilege and the search account held to its profile.
  EXPECT_EQ(second
                .Send({.body = "CREATE TABLE by_engine (a UInt8) ENGINE = Memory",
                       .user = "orvanel",
                       .password = "engine"})
                .status,
            200);
  // One Call is reused for the checks that follow, with the path or the body changed between them.
  // The path stays as it was last set, so the order of the lines matters.
  Call search{.path = "/?output_format_json_quote_64bit_integers=0",
              .body = "SELECT count() FROM kept",
              .user = "orvanel_search",
              .password = "find"};
  EXPECT_EQ(second.Send(search).body, "2\n");
  search.body = "INSERT INTO kept VALUES (3)";
  EXPECT_THAT(second.Send(search).body, HasSubstr("(READONLY)"));
  // 5000 rows are more than the profile's 1000, while the count over the two rows of kept was well
  // within it.
  search.body = "SELECT count() FROM numbers(5000)";
  EXPECT_THAT(second.Send(search).body, HasSubstr("(TOO_MANY_ROWS)"));
  search.path = "/?max_rows_to_read=0";
  search.body = "SELECT 1";
  EXPECT_THAT(second.Send(search).body, HasSubstr("(SETTING_CONSTRAINT_VIOLATION)"));
  // The account's grants cover the default database alone, so choosing system as the current
  // database is refused although SELECT 1 reads nothing from it.
  search.path = "/?database=system";
  search.body = "SELECT 1";
  EXPECT_THAT(second.Send(search).body, HasSubstr("(ACCESS_DENIED)"));

  // A rewritten users file counts after SYSTEM RELOAD CONFIG: the search
  // account's password becomes "engine".
  {
    std::string xml(kUsersXml);
    const std::string old_digest =
        "E6640DE835AD09FB0A7367EE2E0BA99D0142C139DB0272146E35538BD07479FC";
    // Puts another digest in place of the search account's. The text to find has to match the
    // file's capitals, as find compares exactly.
    xml.replace(xml.find(old_digest), old_digest.size(),
                "ed9f6f25068608efd412958da4dfc19328ca3511251fa6d5f9c42baf230e32f8");
    FILE* f = std::fopen(users_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
  }
  // The new password must work without a restart, and the reload is what makes the server read the
  // file again.
  EXPECT_EQ(second.Query("SYSTEM RELOAD CONFIG").status, 200);
  EXPECT_EQ(second.Send({.body = "SELECT 1", .user = "orvanel_search", .password = "engine"}).body,
            "1\n");
  EXPECT_EQ(second.Stop(), 0);
  fs::remove_all(dir);
}

// system.users lists every account, the users file's with the networks it
// admits them from (a host's own address without its /32), and a rewritten
// file shows at the next read, as the server's reloader takes it up.
// A partition a client's statement took out of a plain table stays out
// when the stand-in is SIGKILLed at once after the answer: the engine kept
// the parts it took out on disk, outdated, and the restart brought them back
// beside what replaced them (three parts active after a REPLACE of two).
TEST(StandinRestartTest, APartitionTakenOutStaysOutAcrossAKill) {
  if (!fs::exists(LibraryPath())) GTEST_SKIP() << "no " << LibraryPath();
  // After a kill, held() gives for a table the number of active parts and the sum of a. REPLACE
  // leaves r.t with a copy of the one part of r.src, so both have 1 and 10. MOVE leaves r.t with 0
  // and 0 and r.src with 1 + 2 = 3 parts and 10 + 1 + 2 = 13.
  struct Case {
    std::string what, statement;
    std::string t_after, src_after;  // each table's active parts and rows
  } cases[] = {
      {"replaced from another table", "ALTER TABLE r.t REPLACE PARTITION '2027-01-01' FROM r.src", "1\t10\n",
       "1\t10\n"},
      {"moved to another table", "ALTER TABLE r.t MOVE PARTITION '2027-01-01' TO TABLE r.src", "0\t0\n",
       "3\t13\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Standin s(TempDir("partition-kill"), {"admin:secret"});
    ASSERT_TRUE(s.Start());
    // The two separate inserts give r.t two parts in the partition, and the statement of the case
    // comes last, so the kill follows right after its answer.
    for (const std::string& sql : std::vector<std::string>{"CREATE DATABASE r",
                            "CREATE TABLE r.t (d Date, a UInt64) ENGINE = MergeTree PARTITION BY d ORDER BY a",
                            "CREATE TABLE r.src AS r.t", "INSERT INTO r.t VALUES ('2027-01-01', 1)",
                            "INSERT INTO r.t VALUES ('2027-01-01', 2)", "INSERT INTO r.src VALUES ('2027-01-01', 10)",
                            c.statement}) {
      Reply r = s.Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
    // SIGKILL gives the process no chance to tidy up, so whatever keeps the old parts away must be
    // on disk by the time the answer is sent. The exit is confirmed before the same object is
    // started again on its folder.
    ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
    ASSERT_TRUE(s.Exited());
    ASSERT_TRUE(s.Start());
    auto held = [&](const std::string& table) {
      return s.Query("SELECT (SELECT count() FROM system.parts WHERE database = 'r' AND table = '" + table +
                     "' AND active), (SELECT sum(a) FROM r." + table + ")")
          .body;
    };
    EXPECT_EQ(held("t"), c.t_after);
    EXPECT_EQ(held("src"), c.src_after);
    s.Stop();
  }
}

TEST(StandinUsersTest, SystemUsersListsEveryAccountAndItsNetworks) {
  if (!fs::exists(LibraryPath())) GTEST_SKIP() << "no " << LibraryPath();
  fs::path dir = TempDir("users");
  const std::string users_file = (dir / "users.xml").string();
  std::ofstream(users_file) << kUsersXml;
  Standin s(dir, {"admin:secret"}, {"--users-file", users_file});
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.Query("SELECT name, host_ip, storage FROM system.users ORDER BY name").body,
            "admin\t['::/0']\tusers_xml\norvanel\t['127.0.0.1','::1']\tusers_xml\n"
            "orvanel_search\t['::/0']\tusers_xml\n");

  std::string xml(kUsersXml);
  // 12 is the length of the text searched for, which is put back with a further network behind it.
  xml.replace(xml.find("<ip>::1</ip>"), 12, "<ip>::1</ip><ip>10.0.0.7/32</ip>");
  // The file's time is set a second past the old one, so that the change can be seen even when the
  // rewrite falls within the same tick of the file system's clock.
  const auto before = fs::last_write_time(users_file);
  std::ofstream(users_file, std::ios::trunc) << xml;
  fs::last_write_time(users_file, before + std::chrono::seconds(1));
  // Looks for the new address in several spellings, with and without its prefix length and as a
  // mapped IPv6 address. The read straight after it then checks the plain form that host_ip should
  // show. No SYSTEM RELOAD CONFIG is sent in between.
  const std::string admitted =
      "SELECT count() FROM system.users WHERE arrayExists(x -> x IN ('10.0.0.7', '10.0.0.7/32', '::ffff:10.0.0.7', "
      "'::ffff:10.0.0.7/128'), host_ip)";
  EXPECT_EQ(s.Query(admitted).body, "1\n");
  EXPECT_EQ(s.Query("SELECT host_ip FROM system.users WHERE name = 'orvanel'").body, "['127.0.0.1','::1','10.0.0.7']\n");
  // The command line's account keeps its password beside the file's.
  EXPECT_EQ(s.Send({.body = "SELECT 1", .user = "admin", .password = "secret"}).body, "1\n");
  EXPECT_EQ(s.Stop(), 0);
  fs::remove_all(dir);
}

// The inner run of the case below: folders of TempDir, one with a stopped
// stand-in's data in it, named in the file it is given. Skips in the
// ordinary run.
TEST(StandinFoldersRun, MakesThem) {
  // The outer test sets this variable to the file that the folder names go into, so in an ordinary
  // run the variable is missing and the case skips.
  const char* tell = std::getenv("CHSTANDIN_FOLDERS_FILE");
  if (tell == nullptr) GTEST_SKIP() << "the inner run of StandinFolders";
  fs::path plain = TempDir("plain"), data = TempDir("data");
  std::ofstream(plain / "a") << "x";
  fs::create_directories(data / "store/1");
  std::ofstream(data / "store/1/part") << "y";
  {
    // A stand-in that ended leaves its data for the next one on it.
    Standin s(data, kUsers);
  }
  ASSERT_TRUE(fs::exists(data / "store/1/part"));
  std::ofstream(tell) << plain.string() << "\n" << data.string() << "\n";
}

// A process that made stand-in folders leaves none of them once it ends
// (developers' runs left them in /tmp by the hundred).
TEST(StandinFolders, GoneWithTheProcessThatMadeThem) {
  testutil::TempDir dir("standin-folders");
  const std::string tell = dir / "made";
  // Runs this same test binary again, filtered down to the one case, because the removal happens
  // when a process ends and cannot be watched from inside it.
  pid_t run = testutil::Spawn({"/proc/self/exe", "--gtest_filter=StandinFoldersRun.MakesThem"},
                              {.env = {{"CHSTANDIN_FOLDERS_FILE", tell}}, .out = dir / "out"});
  ASSERT_GT(run, 0);
  int st = 0;
  // The folders may be looked for only after the inner run has ended. When it failed, its output
  // is shown as the message.
  ASSERT_EQ(::waitpid(run, &st, 0), run);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << fsutil::ReadFile(dir / "out").value_or("");
  std::ifstream in(tell);
  std::vector<std::string> made;
  for (std::string line; std::getline(in, line);) made.push_back(line);
  // A skipped case also exits with 0, so success alone does not show that folders were made.
  // Without two names here the loop below would have nothing to check and would pass.
  ASSERT_EQ(made.size(), 2u) << fsutil::ReadFile(dir / "out").value_or("");
  for (const auto& d : made) {
    EXPECT_TRUE(d.find("/chstandin-") != std::string::npos) << d;
    EXPECT_FALSE(fs::exists(d)) << d << " left behind";
  }
}

}  // namespace
}  // namespace orvanel::chstandin::testing
