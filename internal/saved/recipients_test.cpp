/*
 * Pins down how an entry such as "$user$@example.com" becomes mail addresses, and which warnings
 * an alert's tokens draw. Most tests walk a table of inputs and compare exact texts, so a reworded
 * message fails here as surely as a changed rule. Row values reach the code through a tokenEnv
 * that points at a Payload and a Row local to each test. One test differs in kind: it compares two
 * ways of reading an address with each other over a large set of generated texts.
 */
#include "internal/saved/recipients.h"

#include <gtest/gtest.h>

namespace orvanel::saved {
namespace {

// Flattens a list so that a table can hold it as one string; an empty list gives "". The order is
// kept, so the comparisons check order too.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Builds a JSON array of strings, the form in which a row carries a multivalue field. A single
// string with commas in it, as in "two" below, is a different case and is refused.
json::Value list(std::initializer_list<const char*> xs) {
  json::Value v = json::Value::NewArray();
  for (const char* x : xs) v.Push(json::Value(x));
  return v;
}

// One entry at a time, with no domain check. A token that is the whole entry may give several
// addresses from an array or a "Name <address>" form; a token that is part of an entry must give
// one value that fits inside an address.
TEST(Recipients, OneEntry) {
  Payload p;
  p.Owner = "ann@example.com";
  // The 78 letters and the first two-byte "é" make exactly 80 bytes, so the quoted value in the
  // message is cut right after that "é" and the "…" follows it.
  std::string long_(78, 'a');
  Row row{{"pair", list({"a@b.test", "c@d.test"})},
          {"user", json::Value("bob")},
          {"named", json::Value("Bob Lee <bob@example.com>")},
          {"two", json::Value("a@b.test, c@d.test")},
          {"crlf", json::Value("x@y\r\nBcc: z@w")},
          {"long", json::Value(long_ + "éé, x")},
          {"sp", json::Value("b ob")},
          {"num", json::Value::Number("7")}};
  // The environment holds pointers, so p and row must outlive it.
  tokenEnv env{&p, &row};
  // A refusal and a missing value both leave addrs empty; the empty flag and the problem text tell
  // them apart. "$none$@example.com" is empty, not a problem and not "@example.com", while an
  // entry without tokens comes back unchanged, even " not parsed " with its spaces.
  struct Case {
    std::string entry;
    std::string addrs;
    bool empty;
    std::string problem;
  } cases[] = {
      {"fixed@example.com", "fixed@example.com", false, ""},
      {" not parsed ", " not parsed ", false, ""},
      {"$pair$", "a@b.test|c@d.test", false, ""},
      {"x-$pair$@example.com", "", false,
       "$pair$ has 2 values; a multivalue field is a whole recipient, not part of one"},
      {"$named$", "bob@example.com", false, ""},
      {"$user$@example.com", "bob@example.com", false, ""},
      {"$num$@example.com", "7@example.com", false, ""},
      {"$alert.owner$", "ann@example.com", false, ""},
      {"$two$", "", false,
       "$two$: \"a@b.test, c@d.test\" is a list, not one address; a list is sent to only as a multivalue field"},
      {"$crlf$", "", false, "$crlf$: the address holds a line break or a control character"},
      {"$long$", "", false,
       "$long$: \"" + long_ + "é…\" is a list, not one address; a list is sent to only as a multivalue field"},
      {"$sp$@example.com", "", false, "$sp$ is \"b ob\", which cannot be part of an address"},
      {"$crlf$.x", "", false, "$crlf$ is \"x@y\\r\\nBcc: z@w\", which cannot be part of an address"},
      {"$user$", "", false, "$user$: \"bob\" is not an email address"},
      {"$none$", "", true, ""},
      {"$none|   $", "", true, ""},
      {"$none|dflt@example.com$", "dflt@example.com", false, ""},
      {"$none$@example.com", "", true, ""},
      {"$none|x$@example.com", "x@example.com", false, ""},
  };
  // The entry is printed with each failure, since the rows carry no names of their own.
  for (const auto& c : cases) {
    entryAddresses r = recipients(parseTemplate(c.entry), env);
    EXPECT_EQ(joined(r.addrs), c.addrs) << c.entry;
    EXPECT_EQ(r.empty, c.empty) << c.entry;
    EXPECT_EQ(r.problem, c.problem) << c.entry;
  }
}

// The shortcut for plain addresses answers as the full parse does, over
// every short text of address bytes and the bytes around them.
TEST(Recipients, PlainAddressesAsTheParseReadsThem) {
  // Sixteen pieces, so that one hex digit picks one. "é" is two bytes, which makes some texts hold
  // bytes outside ASCII. Adding or removing a piece breaks the x % 16 below.
  const std::string alphabet[] = {"a", "Z", "0", "-", "_", "+", ".", "@", " ", ",", "!", "\"", "<", "é", "\t", "\x01"};
  // Forms that random pieces are unlikely to hit: dots at the edges of either side, doubled or
  // missing "@", a display name, a quoted local part and an address literal.
  std::vector<std::string> texts{"ann@example.com", "a.b-c_d+e@x-y.example.org", " ann@example.com\n",
                                 "a..b@x", ".a@x", "a.@x", "a@x.", "a@.x", "a@@x", "a@x@y", "@x", "a@", "",
                                 "Ann <ann@example.com>", "\"a b\"@x", "a@[1.2.3.4]", "ann@exämple.com"};
  // A fixed seed makes each run try the same texts, so a failure repeats.
  uint64_t seed = 7;
  for (int i = 0; i < 200000; i++) {
    // Unsigned arithmetic wraps at 64 bits by definition, which this generator relies on.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string t;
    // The top four bits give the length, 0 to 15 pieces, and the bits above the lowest eight give
    // the pieces, one hex digit each. A length of 0 gives the empty text.
    for (uint64_t k = seed >> 60, x = seed >> 8; k > 0; k--, x /= 16) t += alphabet[x % 16];
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) {
    // Both overloads are tried, the view and the rvalue. The rvalue one gets a copy, because t is
    // still needed for the full parse and for the failure message.
    oneAddressResult got = oneAddress(t), moved = oneAddress(std::string(t)), want = parsedAddress(t);
    // ASSERT stops at the first difference; EXPECT could print one for each of some 200000 texts.
    ASSERT_EQ(got.address, want.address) << t;
    ASSERT_EQ(got.problem, want.problem) << t;
    ASSERT_EQ(moved.address, want.address) << t;
    ASSERT_EQ(moved.problem, want.problem) << t;
  }
}

// A domain on the list also admits its subdomains, in either case of letters and with a trailing
// dot. The match has to begin at a label, so "badexample.com" fails, and a text without "@" fails
// even when it equals the domain.
TEST(Recipients, DomainAllowed) {
  std::vector<std::string> allowed{"example.com"};
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {
      {"a@example.com", true},   {"a@Mail.Example.COM", true}, {"a@example.com.", true},
      {"a@badexample.com", false}, {"a@example.com.evil", false}, {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domainAllowed(c.addr, allowed), c.ok) << c.addr;
}

// Whole sends: several entries together, with the domain list applied and repeats removed.
TEST(Recipients, Addresses) {
  Payload p;
  Row row{{"user", json::Value("bob")},
          {"outside", json::Value("eve@evil.test")},
          {"to", json::Value("ops@example.com")},
          {"two", json::Value("a@b.test, c@d.test")}};
  tokenEnv env{&p, &row};
  Action a;
  a.Type = "email";
  a.Limit = Limits{.AllowedDomains = {"example.com", "example.org"}};
  sendAddresses r = addresses(a, {"$to$", "ops@example.com", "fixed@elsewhere.test", "$outside$", "$nobody$",
                                   "$two$", "$user$@example.org"},
                              env);
  EXPECT_EQ(joined(r.addrs), "ops@example.com|fixed@elsewhere.test|bob@example.org");
  EXPECT_EQ(joined(r.missing), "$nobody$");
  // "$two$" is refused as well, but later, and the note keeps the first refusal.
  EXPECT_EQ(r.note, "refused: eve@evil.test is not in the allowed domains (example.com, example.org)");

  // An empty fallback still counts as missing, and is reported with the token as written. "$x$
  // $y$" reports both of its tokens. In the last entry the row's value wins over the fallback.
  sendAddresses none = addresses(a, {"$gone|$", "$x$ $y$", "$to|x@example.com$"}, env);
  EXPECT_EQ(joined(none.addrs), "ops@example.com");
  EXPECT_EQ(joined(none.missing), "$gone|$|$x$|$y$");
  EXPECT_EQ(none.note, "");
}

// Fields are determined once a command such as stats, top, table or fields fixes the set; eval
// alone adds to an unknown set and leaves it unknown. Wildcards, timechart and a query that does
// not parse also give no answer, with an empty list. "table a b c | fields a, c, z" gives a and c,
// as z was not there to keep.
TEST(Recipients, OutputFields) {
  struct Case {
    std::string q;
    bool det;
    std::string fields;
  } cases[] = {
      {"index=main | stats count by host | rename host as h", true, "count|h"},
      {"index=main | stats count by host | rename host as h | eval x=1", true, "count|h|x"},
      {"index=main | stats count by host | rename host as h | eval x=1 | fields - x", true, "count|h"},
      {"index=main | stats count by host | table h*", false, ""},
      {"index=main | top user showcount=true showperc=true", true, "count|percent|user"},
      {"index=main | top user countfield=n showperc=false", true, "n|user"},
      {"index=main | stats avg(bytes) as b, dc(user) by host | sort -b | head 5", true, "b|dc(user)|host"},
      {"index=main | eval x=1", false, ""},
      {"index=main | fields a, b", true, "a|b"},
      {"index=main | table a b c | fields a, c, z", true, "a|c"},
      {"index=main | table a | fillnull value=0 b | eventstats count", true, "a|b|count"},
      {"index=main | table a | rename * as x_*", false, ""},
      {"index=main | table a | timechart count", false, ""},
      {"index=main | stats count | where (", false, ""},
  };
  for (const auto& c : cases) {
    outputFields f = OutputFields(c.q);
    EXPECT_EQ(f.determined, c.det) << c.q;
    EXPECT_EQ(joined(f.fields), c.fields) << c.q;
  }
}

// A search with the condition "results"; tests change the returned value where they need another
// condition or mode.
Search alerting(std::string query, std::vector<Action> actions) {
  Search s;
  s.ID = "s";
  s.Query = std::move(query);
  s.Alert = Alert{.Condition = "results", .Severity = "high", .Actions = std::move(actions)};
  return s;
}

// The steps share one search and change it in turn, so each expectation depends on the settings
// left by the steps before it.
TEST(Recipients, TokenWarnings) {
  // The query returns count and user, so of these three tokens $host|none$ is the one to warn
  // about.
  Action mail{.Type = "email", .To = {"$user$@example.com"}, .Message = "$host|none$ $count$"};
  Action hook{.Type = "webhook", .URL = "https://h.test/p?x=$count$"};
  // Uses alert tokens alone and a fixed address, so it draws no warning in any step.
  Action plain{.Type = "email", .To = {"ops@example.com"}, .Subject = "$alert.title$"};
  Search s = alerting("index=main | stats count by user", {mail, hook, plain});
  std::vector<std::string> want = {
      "action 1 (email): $host|none$ names a field the search does not return (it returns count, user); it reads as "
      "its fallback \"none\"",
      "action 1 (email) sends once per firing, to the address in the first row, with every row in the message; "
      "choose \"for each result row\" to write to each row's address with its own row",
  };
  EXPECT_EQ(TokenWarnings(s), want);

  // With no rows to read, each action that uses result tokens gets one general warning in place of
  // one per field.
  s.Alert->ThrottleFields = {"user", "src"};
  s.Alert->Actions[0].Mode = "each_row";
  s.Alert->Condition = "no_results";
  s.Query = "index=main | stats count by host | table *";
  want = {
      "action 1 (email): the alert fires when there are no rows, so its result tokens read as empty or their "
      "fallbacks",
      "action 2 (webhook): the alert fires when there are no rows, so its result tokens read as empty or their "
      "fallbacks",
  };
  EXPECT_EQ(TokenWarnings(s), want);

  // ThrottleFields still holds user and src from the step above, which is why the warning now
  // speaks of each combination of them.
  s.Alert->Actions[0].Mode = "";
  s.Alert->Condition = "results";
  // The set of fields is known here and happens to be empty, unlike the undetermined set of "table
  // *", so each token is named as absent.
  s.Query = "index=main | table nothing | fields - nothing";
  want = {
      "action 1 (email): $user$ names a field the search does not return (it returns nothing); it "
      "reads as empty",
      "action 1 (email): $host|none$ names a field the search does not return (it returns nothing); it reads as "
      "its fallback \"none\"",
      "action 1 (email): $count$ names a field the search does not return (it returns nothing); it reads as empty",
      "action 1 (email) sends once per firing, to the address in the first row of each combination of user, src, "
      "with every row in the message; choose \"for each result row\" to write to each row's address with its own "
      "row",
      "action 2 (webhook): $count$ names a field the search does not return (it returns nothing); it reads as "
      "empty",
  };
  EXPECT_EQ(TokenWarnings(s), want);

  // A health alert has no query; its rows carry a fixed set of fields, so $status$ passes and
  // $nope$ does not.
  Search health = alerting("", {Action{.Type = "webhook", .Message = "$status$ $nope$"}});
  health.Health = "disk";
  EXPECT_EQ(TokenWarnings(health),
            std::vector<std::string>{"action 1 (webhook): $nope$ names a field the search does not return (it returns "
                                     "check, fix, message, status); it reads as empty"});
  // This query yields no determined fields, so $host|none$ goes unreported.
  Search bad = alerting("index=main | stats count by", {mail});
  EXPECT_EQ(TokenWarnings(bad).size(), 1u);  // only the once-per-firing warning
  // Without an alert there are no actions to warn about.
  bad.Alert.reset();
  EXPECT_TRUE(TokenWarnings(bad).empty());
}

}  // namespace
}  // namespace orvanel::saved
