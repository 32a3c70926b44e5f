/*
 * Runs the library loader over small fixture folders and over the carried library, and pins down
 * the error sentences, the order and the contents they must give. Faulty fixtures go through
 * ReadEntry, which reports on one folder, and through Load, which puts the folder's path before
 * the error and compares entries with each other. Further tests take a good fixture entry and
 * change it to exercise CheckEntry, SampleList and the JSON form. The carried library is compared
 * with tables written out here, so a change to an entry's version, samples or field list has to be
 * made in both places.
 */
#include "internal/ingest/library/entry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/ingest/builtins.h"

namespace orvanel::ingest::library {
namespace {

// Without ORVANEL_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to run from the root of the source tree.
std::string Testdata(std::string_view c) {
  const char* root = std::getenv("ORVANEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/internal/ingest/library/testdata/" + std::string(c);
}

// The messages are compared whole, since they are what the writer of an entry gets to read.
// ReadEntry leaves out the folder's name; Load adds it.
TEST(LibraryLoad, EveryFaultHasItsSentence) {
  struct Case {
    const char* dir;
    // The cases about a real built-in need the folder syslog, because the checks ask whether the
    // name is that of a built-in sourcetype; the others use demo.
    const char* folder;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown_key", "demo", "entry.json: json: unknown field \"colour\""},
      {"vrl_twice", "demo", "the VRL is in both entry.json and parse.vrl"},
      {"builtin_not_one", "demo", "demo is marked built in but is not one"},
      {"builtin_own_definition", "syslog",
       "a built-in entry takes its definition from the built-in sourcetype; leave it out"},
      {"builtin_unmarked", "syslog", "syslog is a built-in sourcetype; mark the entry builtin"},
      {"version_zero", "demo", "version must be 1 or more"},
      {"no_title", "demo", "title, category and description are required"},
      {"no_docs", "demo",
       "docs must link the public format documentation the entry was written from"},
      {"old_change", "demo", "changes must start with a note for the current version"},
      {"no_samples", "demo", "samples.log has no samples"},
      {"multiline_first", "demo",
       "samples.log: line 1 does not match the multiline pattern \"^\\\\d{4}-\\\\d{2}-\\\\d{2} \", "
       "and no line before it did"},
      {"count", "demo", "3 samples but 2 expectations"},
      {"program_other", "demo",
       "sample 2 comes from \"sshd\", which the program pattern does not match"},
  };
  for (const auto& c : cases) {
    auto e = ReadEntry(DirSource(Testdata(c.dir)), c.folder);
    // ASSERT ends the test here, before error() is asked of a result that holds an entry.
    ASSERT_FALSE(e) << c.dir;
    EXPECT_EQ(e.error().message(), c.want) << c.dir;
  }
  // From here on just a part of the message is compared: what follows the prefix is the text of
  // the underlying JSON, definition, pattern or read error.
  auto bad = ReadEntry(DirSource(Testdata("bad_expect")), "demo");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("expect.json: json: cannot unmarshal object"))
      << bad.error().message();
  auto invalid = ReadEntry(DirSource(Testdata("invalid_definition")), "demo");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("sourcetype demo: ")) << invalid.error().message();
  auto program = ReadEntry(DirSource(Testdata("program_bad")), "demo");
  ASSERT_FALSE(program);
  EXPECT_TRUE(program.error().message().starts_with("program: ")) << program.error().message();
  auto missing = ReadEntry(DirSource(Testdata("no_samples_file")), "demo");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("samples.log"), std::string::npos);
}

// Two folders clash by the sourcetype name they define, not by folder name: a-demo and b-demo
// differ, yet both define demo. The second half shows the folder path that Load puts before an
// error of ReadEntry.
TEST(LibraryLoad, TwoEntriesOfOneName) {
  auto lib = Load(DirSource(Testdata("twice")));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().message(), "entries/a-demo and entries/b-demo both define demo");
  auto one = Load(DirSource(Testdata("count")));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "entries/demo: 3 samples but 2 expectations");
}

TEST(LibraryLoad, GoodEntries) {
  auto lib = Load(DirSource(Testdata("good")));
  ASSERT_TRUE(lib) << lib.error().message();
  ASSERT_EQ(lib->size(), 4u);
  // By category, then name: application (crlf, demo), os (syslog), web (multi).
  EXPECT_EQ((*lib)[0].Sourcetype.Name, "crlf");
  EXPECT_EQ((*lib)[1].Sourcetype.Name, "demo");
  EXPECT_EQ((*lib)[2].Sourcetype.Name, "syslog");
  EXPECT_EQ((*lib)[3].Sourcetype.Name, "multi");

  EXPECT_EQ((*lib)[1].Sourcetype.VRL, ".fields.x = 1");
  // The recorded path starts with entries/ although the files were read from testdata/good; it
  // does not depend on the source's directory.
  EXPECT_EQ((*lib)[1].Dir, "entries/demo");
  // Neither sample ends in a carriage return, and the two leading spaces of the second one are
  // kept.
  EXPECT_EQ((*lib)[0].Samples, (std::vector<std::string>{"a=1 b=2", "  c=3 d=4"}));
  // Three lines become two events: the indented line does not match the start pattern and is added
  // to the first event with its indentation.
  EXPECT_EQ((*lib)[3].Samples,
            (std::vector<std::string>{"2026-11-05 first\n  at continued", "2026-11-05 second"}));

  const Entry& sys = (*lib)[2];
  ingest::Sourcetype want;
  for (auto& b : Builtins()) {
    if (b.Name == "syslog") want = b;
  }
  // In an entry the built-in mark is Shipped, while the definition it holds has Builtin off; the
  // comparison below needs the same.
  want.Builtin = false;
  EXPECT_EQ(sys.Sourcetype, want);
  EXPECT_TRUE(sys.Shipped);
  EXPECT_EQ(sys.Input, "file");
}

TEST(LibraryLoad, LongSampleLine) {
  auto src = DirSource(Testdata("good"));
  // The original reader is copied before src.Read is replaced, so the new one can hand on the
  // paths it does not answer itself.
  auto read = src.Read;
  src.Read = [read](const std::string& path) -> base::Result<std::string> {
    // The line is 1,048,577 bytes long, one more than 1 MiB, so the test sits right at the limit.
    if (path == "demo/samples.log") return std::string((1 << 20) + 1, 'a') + "\n";
    return read(path);
  };
  auto e = ReadEntry(src, "demo");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "samples.log: line 1 is longer than 1 MiB");
}

TEST(LibrarySplitEvents, StartPattern) {
  auto ev = SplitEvents(R"(^\d{4}-)", {"2026-11-05 a", "  b", "2026-11-05 c"});
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (std::vector<std::string>{"2026-11-05 a\n  b", "2026-11-05 c"}));
  // A first line that does not match has no event to be added to, which is an error and not an
  // event of its own.
  auto bad = SplitEvents(R"(^\d{4}-)", {"  b", "2026-11-05 c"});
  ASSERT_FALSE(bad);
  // The pattern is quoted with its backslashes escaped: one backslash in the pattern is two in the
  // message and four in this literal.
  EXPECT_EQ(bad.error().message(),
            "line 1 does not match the multiline pattern \"^\\\\d{4}-\", and no line before it did");
  // No lines at all is a success with no events; it is left to the caller to refuse an empty list.
  auto none = SplitEvents("x", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Reading the entry succeeds although its second sample is not JSON; the error comes from
// SampleList, which counts samples from 1.
TEST(LibrarySampleList, EventsThatAreNoJSON) {
  auto e = ReadEntry(DirSource(Testdata("events")), "demo");
  ASSERT_TRUE(e) << e.error().message();
  auto s = e->SampleList();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("demo sample 2: ")) << s.error().message();
}

TEST(LibraryCheckEntry, AppEntries) {
  auto e = *ReadEntry(DirSource(Testdata("good")), "demo");
  // Both marks are set first, so that the checks below see CheckEntry clear them and not merely
  // find them unset.
  e.Sourcetype.Library = ingest::LibraryRef{.Name = "x", .Version = 1};
  e.Sourcetype.Builtin = true;
  ASSERT_TRUE(CheckEntry(e));
  EXPECT_FALSE(e.Sourcetype.Library);
  EXPECT_FALSE(e.Sourcetype.Builtin);

  // The three refusals each start from a fresh copy of the accepted entry with one thing changed,
  // so the message can have no other cause.
  auto empty = e;
  empty.Samples.clear();
  EXPECT_EQ(CheckEntry(empty).error().message(), "samples: at least one");
  auto shipped = e;
  shipped.Shipped = true;
  EXPECT_EQ(CheckEntry(shipped).error().message(), "an entry written out cannot be a built-in's");
  auto named = e;
  named.Sourcetype.Name = "syslog";
  EXPECT_EQ(CheckEntry(named).error().message(), "syslog is a built-in sourcetype");
}

TEST(LibraryEntryJSON, RoundTrip) {
  auto e = *ReadEntry(DirSource(Testdata("good")), "demo");
  auto v = ToJSON(e);
  Entry back;
  ASSERT_TRUE(FromJSON(v, &back));
  EXPECT_EQ(back.Sourcetype, e.Sourcetype);
  EXPECT_EQ(back.Samples, e.Samples);
  EXPECT_EQ(back.Changes, e.Changes);
  // The entry's keys follow the definition's; Expect and Dir are not written.
  auto text = json::Encode(v);
  EXPECT_TRUE(text.starts_with("{\"name\":\"demo\",\"description\":")) << text;
  // The word is searched for in the whole text, so the demo entry's samples and notes must not
  // contain it either.
  EXPECT_EQ(text.find("expect"), std::string::npos);
}

TEST(LibraryCarried, AllInOrder) {
  auto all = All();
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) {
    const auto& a = all[i - 1];
    const auto& b = all[i];
    // The comparison is strict, so two entries of one category with the same name fail here as
    // well as two in the wrong order.
    EXPECT_TRUE(a.Category < b.Category ||
                (a.Category == b.Category && a.Sourcetype.Name < b.Sourcetype.Name))
        << a.Sourcetype.Name << " before " << b.Sourcetype.Name;
  }
  // Built-in entries carry the built-in definitions.
  auto builtins = Builtins();
  for (const auto& e : all) {
    if (!e.Shipped) continue;
    bool found = false;
    // A copy is taken because Builtin is switched off for the comparison, and the list is used
    // again for the next entry.
    for (auto b : builtins) {
      if (b.Name != e.Sourcetype.Name) continue;
      b.Builtin = false;
      EXPECT_EQ(e.Sourcetype, b) << b.Name;
      found = true;
    }
    // Catches an entry marked as shipped whose name no built-in carries; the inner loop alone
    // would pass it without comparing anything.
    EXPECT_TRUE(found) << e.Sourcetype.Name;
  }
}


// The carried library: every entry in its place, with its category,
// version, decoder, number of sample events and of fields.
TEST(LibraryCarried, TheFiftyFiveEntries) {
  struct Row {
    std::string name, category;
    int64_t version;
    std::string decoder;
    // Counts events after lines are joined, so for a multiline entry it can be smaller than the
    // number of lines in samples.log.
    size_t events;
    size_t fields;  // the length of the entry's field list
  };
  // Rows are compared with All() by position. A new entry needs its row at the sorted place, by
  // category and then name, or the rows after it fail too.
  const std::vector<Row> kCarried = {
      {"java:log4j", "application", 3, "regex", 7, 9},
      {"node:json", "application", 1, "json", 7, 30},
      {"python:logging", "application", 2, "regex", 6, 11},
      {"tomcat:catalina", "application", 2, "regex", 7, 10},
      {"aws:cloudtrail", "cloud", 1, "json", 3, 14},
      {"azure:activity", "cloud", 2, "json", 12, 33},
      {"gcp:audit", "cloud", 3, "json", 3, 13},
      {"docker:json", "containers", 1, "json", 3, 2},
      {"kubernetes:container", "containers", 1, "regex", 3, 6},
      {"elasticsearch:json", "database", 2, "json", 7, 23},
      {"mongodb:json", "database", 2, "json", 8, 26},
      {"mysql:error", "database", 3, "regex", 4, 11},
      {"postgresql", "database", 3, "regex", 5, 13},
      {"redis", "database", 2, "regex", 9, 12},
      {"dovecot", "mail", 2, "syslog", 18, 43},
      {"postfix", "mail", 2, "syslog", 15, 37},
      {"kafka", "messaging", 2, "regex", 8, 12},
      {"rabbitmq", "messaging", 2, "regex", 9, 16},
      {"bind:named", "network", 3, "regex", 14, 32},
      {"cisco:asa", "network", 2, "regex", 16, 43},
      {"cisco:ios", "network", 2, "regex", 20, 45},
      {"dhcpd", "network", 1, "syslog", 14, 21},
      {"fortinet:fortigate", "network", 2, "kv", 17, 86},
      {"paloalto:firewall", "network", 2, "regex", 12, 85},
      {"pfsense:filterlog", "network", 3, "syslog", 14, 56},
      {"unifi", "network", 2, "syslog", 17, 43},
      {"auditd", "os", 1, "regex", 13, 35},
      {"cron", "os", 2, "syslog", 16, 19},
      {"journald", "os", 1, "", 2, 4},
      {"linux_secure", "os", 4, "syslog", 7, 10},
      {"syslog", "os", 2, "syslog", 4, 7},
      {"windows:event:json", "os", 2, "json", 3, 19},
      {"windows:event:winlogbeat", "os", 1, "json", 3, 14},
      {"cloudflare:audit", "security", 2, "json", 10, 36},
      {"duo:admin", "security", 2, "json", 12, 41},
      {"github:audit", "security", 1, "json", 14, 27},
      {"google:workspace", "security", 2, "json", 15, 41},
      {"leef", "security", 1, "regex", 4, 15},
      {"m365:audit", "security", 1, "json", 13, 32},
      {"okta:system", "security", 2, "json", 13, 39},
      {"suricata:eve", "security", 3, "json", 12, 72},
      {"vault:audit", "security", 1, "json", 13, 29},
      {"zeek:json", "security", 1, "json", 11, 53},
      {"proxmox", "virtualization", 2, "syslog", 21, 36},
      {"vmware:esxi", "virtualization", 2, "syslog", 20, 41},
      {"apache:access", "web", 1, "regex", 2, 15},
      {"apache:error", "web", 3, "regex", 3, 9},
      {"caddy:json", "web", 3, "json", 9, 31},
      {"cloudflare:http", "web", 1, "json", 8, 50},
      {"envoy:access", "web", 1, "regex", 6, 25},
      {"haproxy:http", "web", 2, "syslog", 4, 27},
      {"iis:w3c", "web", 1, "regex", 10, 31},
      {"nginx:access", "web", 1, "regex", 3, 15},
      {"nginx:error", "web", 3, "regex", 3, 13},
      {"traefik:json", "web", 2, "json", 8, 44},
  };
  auto all = All();
  // The loop indexes both lists with the same i, so unequal lengths must stop the test before it.
  ASSERT_EQ(all.size(), kCarried.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i];
    const auto& want = kCarried[i];
    EXPECT_EQ(e.Sourcetype.Name, want.name) << i;
    EXPECT_EQ(e.Category, want.category) << want.name;
    EXPECT_EQ(e.Version, want.version) << want.name;
    EXPECT_EQ(e.Sourcetype.Decoder, want.decoder) << want.name;
    EXPECT_EQ(e.Samples.size(), want.events) << want.name;
    EXPECT_EQ(e.Fields.size(), want.fields) << want.name;
    // The set drops repeated names, so it is as large as the list just when no name occurs twice.
    EXPECT_EQ(std::set<std::string>(e.Fields.begin(), e.Fields.end()).size(), e.Fields.size())
        << want.name << " names a field twice";
    // A multiline entry's samples join lines: some event spans several.
    if (!e.Sourcetype.Multiline.empty()) {
      // If no sample spanned lines, nothing in the entry would show that its start pattern joins
      // continuation lines.
      EXPECT_TRUE(std::any_of(e.Samples.begin(), e.Samples.end(),
                              [](const std::string& s) { return s.find('\n') != std::string::npos; }))
          << want.name;
    }
  }
}

// The entries whose field lists are named in full, name by name.
TEST(LibraryCarried, NamedFieldLists) {
  // The lists are compared as vectors, so the order of the names counts as well as the names.
  const std::map<std::string, std::vector<std::string>> named = {
      {"syslog", {"app", "pid", "severity", "facility", "msgid", "message", "structured_data"}},
      {"linux_secure",
       {"action", "app", "dest", "src", "src_port", "user", "authentication_method", "command",
        "src_user", "tty"}},
      {"journald", {"unit", "process", "pid", "priority"}},
      {"apache:error",
       {"module", "level", "pid", "tid", "src", "src_port", "error_code", "message", "severity"}},
      {"java:log4j",
       {"timestamp", "level", "severity", "thread", "logger", "message", "stack_trace", "exception",
        "exception_message"}},
      {"docker:json", {"stream", "container_id"}},
      {"kubernetes:container", {"stream", "partial", "namespace", "pod", "pod_uid", "container"}},
  };
  for (const auto& [name, want] : named) {
    const Entry* e = Find(name);
    // Find gives nullptr for an unknown name, so the test must stop before the pointer is
    // followed.
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->Fields, want) << name;
  }
}

}  // namespace
}  // namespace orvanel::ingest::library
