/*
 * Checks settings validation, the document store behind it and the views built for output.
 * Validate is called on settings it rewrites in place, so the tests read the same object
 * afterwards. The Store tests work on real files in a temporary directory and pass document
 * versions from one call to the next, as a writer that must not overwrite another's change does.
 * Several of them compare whole messages or raw file bytes, so a change of wording, key order or
 * indentation in the code under test shows up here.
 */
#include "internal/egress/settings.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <fstream>
#include <sstream>

#include "internal/egress/certs_testing.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::egress {
namespace {

// Fills the whole key with one byte value, so KeyOf(1) and KeyOf(2) are different keys and the
// same call gives the same key again.
secrets::Key KeyOf(uint8_t fill) {
  std::array<uint8_t, secrets::kKeySize> b;
  b.fill(fill);
  return secrets::Key::FromBytes(b);
}

// Members are destroyed in reverse order, so docs goes before the directory it works in; keep dir
// declared first. Doc reads the file straight from disk, past Store, which lets a test see what
// was really written; a file that cannot be opened reads as an empty string.
struct Fixture {
  testutil::TempDir dir{"egress"};
  std::unique_ptr<state::Files> docs = std::move(*state::OpenFiles(dir.path()));
  std::string Doc(std::string_view name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Returns the settings as given, not validated, so a test can pass broken or untidy values.
// Without a second argument the user name is empty.
Settings Manual(std::string url, std::string user = "") {
  Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = std::move(url);
  s.Proxy.Username = std::move(user);
  return s;
}

TEST(Validate, Messages) {
  // Made before the table because the "bundle" row's lambda captures it by reference. It is a
  // server's certificate, not a CA's, which is what that row is refused for.
  std::string leaf = testing::MakeCert({.cn = "leaf.test", .kind = testing::CertSpec::kLeaf});
  // The row "off with a bad URL" shows that the URL is parsed even in a mode that does not use it.
  // In "no_proxy" the first entry is good, and the message quotes only the second.
  struct Case {
    std::string name;
    Settings s;
    std::string err;
  } cases[] = {
      {"mode", [] { Settings s; s.Proxy.Mode = "auto"; return s; }(), "the mode is environment, manual, off"},
      {"manual without URL", Manual(""), "the manual mode needs the proxy's URL"},
      {"ftp", Manual("ftp://p.test"), "the proxy URL's scheme is \"ftp\": http, https or socks5"},
      {"credentials", Manual("http://u:p@p.test:3128"),
       "the proxy URL holds credentials: put the user name and password in their own fields"},
      {"path", Manual("http://p.test:3128/x"), "the proxy URL is a scheme, a host and a port, nothing more"},
      {"query", Manual("http://p.test:3128/?a=1"), "the proxy URL is a scheme, a host and a port, nothing more"},
      {"no host", Manual("http://:3128"), "the proxy URL names no host"},
      {"does not parse", Manual("http://p.test:port"), "the proxy URL does not parse"},
      {"off with a bad URL", [] { Settings s = Manual("http://[::1"); s.Proxy.Mode = "off"; return s; }(),
       "the proxy URL does not parse"},
      {"password without user", [] { Settings s = Manual("http://p.test"); s.Proxy.Password = "pw"; return s; }(),
       "a proxy password needs a user name"},
      {"user with colon", Manual("http://p.test", "a:b"), "the proxy user name holds a colon or a line break"},
      {"user with line feed", Manual("http://p.test", "a\nb"), "the proxy user name holds a colon or a line break"},
      {"no_proxy", [] { Settings s; s.Proxy.NoProxy = {"ok.test", "x y"}; return s; }(),
       "no_proxy \"x y\": a host name, .suffix, address or CIDR, with an optional :port"},
      {"bundle", [&] { Settings s; s.CABundle = leaf; return s; }(),
       "leaf.test is not a CA certificate; add the root (or intermediate) CA that issues the certificates, not a "
       "server's own"},
  };
  for (auto& c : cases) {
    auto st = c.s.Validate(absl::Now());
    // Asserted rather than expected, because the next line reads error(), which exists only when
    // validation failed.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
  }
}

TEST(Validate, Normalises) {
  Settings s = Manual(" 10.0.0.5:3128/ ", " bob ");
  s.Proxy.Mode = " Manual ";
  s.Proxy.NoProxy = {"A.test, .B.test", "", "10.1.2.3/8"};
  // A bundle of nothing but white space counts as no bundle, not as one that fails to parse.
  s.CABundle = " \n ";
  ASSERT_TRUE(s.Validate(absl::Now()));
  EXPECT_EQ(s.Proxy.Mode, "manual");
  EXPECT_EQ(s.Proxy.URL, "http://10.0.0.5:3128");
  EXPECT_EQ(s.Proxy.Username, "bob");
  EXPECT_EQ(s.Proxy.NoProxy, (std::vector<std::string>{"a.test", ".b.test", "10.1.2.3/8"}));
  EXPECT_EQ(s.CABundle, "");
  Settings socks = Manual("socks5://PROXY.Example:1080");
  ASSERT_TRUE(socks.Validate(absl::Now()));
  EXPECT_EQ(socks.Proxy.URL, "socks5://proxy.example:1080");
  Settings empty;
  ASSERT_TRUE(empty.Validate(absl::Now()));
  EXPECT_EQ(empty.Proxy.Mode, "environment");
}

TEST(Store, EmptyStoreGivesDefaults) {
  Fixture f;
  Store store(*f.docs, KeyOf(1));
  Loaded l = store.Load();
  EXPECT_FALSE(l.err);
  // The empty version stands for "no document yet"; the tests below pass the same empty string to
  // Set for the first write.
  EXPECT_EQ(l.version, "");
  EXPECT_EQ(l.settings.Proxy.Mode, "environment");
  EXPECT_EQ(store.Version(), "");
}

TEST(Store, SetSealsAndKeepsThePassword) {
  Fixture f;
  Store store(*f.docs, KeyOf(1));
  // A fixed clock makes the time stamp checkable: 1700000000 seconds is 2023-11-14T22:13:20Z, and
  // the 123456789 nanoseconds are cut to .123.
  store.Now = [] { return absl::FromUnixNanos(1700000000123456789); };
  const std::string pw = "p@ss:word";
  auto saved = store.Set("alice", Manual("http://proxy.test:3128", "Bob"), pw, std::nullopt, std::nullopt, "");
  ASSERT_TRUE(saved) << saved.error().message();
  std::string doc = f.Doc(kSettingsDoc);
  EXPECT_EQ(doc.find(pw), std::string::npos);
  EXPECT_NE(doc.find("\"password\": \"enc:v1:"), std::string::npos);
  // Compared byte for byte up to the sealed value's prefix, which pins the order of the keys and
  // the two-space indentation.
  EXPECT_TRUE(doc.starts_with("{\n  \"proxy\": {\n    \"mode\": \"manual\",\n    \"url\": \"http://proxy.test:3128\",\n"
                              "    \"username\": \"Bob\",\n    \"password\": \"enc:v1:"))
      << doc;
  EXPECT_NE(doc.find("  \"updated\": \"2023-11-14T22:13:20.123Z\",\n  \"updated_by\": \"alice\"\n}\n"),
            std::string::npos)
      << doc;
  Loaded l = store.Load();
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.settings.Proxy.Password, pw);
  // The version Set returns is the one a later Load reports, so a caller can go on writing without
  // loading again.
  EXPECT_EQ(l.version, saved->version);

  // Only the no_proxy list changes: the password stays; so does a user name
  // changed in case and spaces; another name clears it.
  Settings s = l.settings;
  s.Proxy.NoProxy = {"intra.test"};
  // A password of nullopt means "keep the stored one". Each successful Set gives a new version,
  // which the next call has to pass.
  auto kept = store.Set("alice", s, std::nullopt, std::nullopt, std::nullopt, l.version);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->settings.Proxy.Password, pw);
  s.Proxy.Username = "  bOB ";
  auto cased = store.Set("alice", s, std::nullopt, std::nullopt, std::nullopt, kept->version);
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->settings.Proxy.Password, pw);
  // s still carries the old password in its own field, yet the result is empty: Set goes by its
  // password argument and the user name, not by that field.
  s.Proxy.Username = "carol";
  auto other = store.Set("alice", s, std::nullopt, std::nullopt, std::nullopt, cased->version);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->settings.Proxy.Password, "");

  // A stale version fails and writes nothing.
  std::string before = f.Doc(kSettingsDoc);
  // kept->version is two writes old by now, since cased and other were saved after it.
  auto stale = store.Set("alice", s, std::nullopt, std::nullopt, std::nullopt, kept->version);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "egress.json: the document changed since it was read");
  EXPECT_EQ(f.Doc(kSettingsDoc), before);
}

TEST(Store, NoKeyNeverStoresAPassword) {
  Fixture f;
  // A default-constructed key cannot seal, so Set refuses the password as a whole call: the
  // version stays empty, and the same settings without a password are then stored as a first
  // write.
  Store store(*f.docs, secrets::Key());
  auto saved = store.Set("a", Manual("http://proxy.test", "bob"), "secret", std::nullopt, std::nullopt, "");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("the proxy password cannot be stored"), std::string::npos);
  EXPECT_EQ(store.Version(), "");
  EXPECT_TRUE(store.Set("a", Manual("http://proxy.test", "bob"), std::nullopt, std::nullopt, std::nullopt, ""));
}

TEST(Store, PasswordOfAnotherKey) {
  Fixture f;
  Store one(*f.docs, KeyOf(1));
  ASSERT_TRUE(one.Set("a", Manual("http://proxy.test", "bob"), "secret", std::nullopt, std::nullopt, ""));
  // Both stores share the documents but not the key, so what the first sealed the second cannot
  // open.
  Store two(*f.docs, KeyOf(2));
  Loaded l = two.Load();
  // Load gives an error and usable settings together: only the password is blank, while the user
  // name and version are there for the next Set.
  ASSERT_TRUE(l.err);
  EXPECT_TRUE(l.err->Is(kErrPasswordUndecryptable));
  EXPECT_TRUE(l.err->message().starts_with("the proxy password could not be decrypted: ")) << l.err->message();
  EXPECT_EQ(l.settings.Proxy.Password, "");
  EXPECT_EQ(l.settings.Proxy.Username, "bob");
  EXPECT_NE(l.version, "");
  // Keeping a password that cannot be read would lose it silently, so Set fails until a new one is
  // given. The failed call writes nothing, which is why l.version still works below.
  auto none = two.Set("a", l.settings, std::nullopt, std::nullopt, std::nullopt, l.version);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrPasswordUndecryptable));
  EXPECT_TRUE(none.error().message().ends_with("; give the password again")) << none.error().message();
  auto given = two.Set("a", l.settings, "new", std::nullopt, std::nullopt, l.version);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(two.Load().settings.Proxy.Password, "new");
}

TEST(Store, UnreadableDocument) {
  Fixture f;
  ASSERT_TRUE(f.docs->Write(kSettingsDoc, "{not json", ""));
  Store store(*f.docs, KeyOf(1));
  Loaded l = store.Load();
  ASSERT_TRUE(l.err);
  EXPECT_TRUE(l.err->message().starts_with("egress.json: not valid JSON: ")) << l.err->message();
  EXPECT_EQ(l.settings.Proxy.Mode, "environment");
  EXPECT_EQ(l.version, "");
  // Passing "*" as the version does not get past a broken document: Set returns the very error
  // Load gave.
  auto set = store.Set("a", Manual("http://p.test"), std::nullopt, std::nullopt, std::nullopt, "*");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), l.err->message());
}

TEST(Store, Restore) {
  Fixture f;
  Store store(*f.docs, KeyOf(1));
  auto saved = store.Set("a", Manual("http://proxy.test:3128", "bob"), "pw", std::nullopt, std::nullopt, "");
  ASSERT_TRUE(saved);
  Settings same = Manual("http://proxy.test:3128", "bob");
  // Restore does not take a password from the settings it is given. Nothing else differs here, so
  // it returns false and the stored "pw" stays.
  same.Proxy.Password = "ignored";
  auto again = store.Restore("history", same);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(store.Load().settings.Proxy.Password, "pw");
  // A bundle that has expired since is put back as recorded.
  Settings other = Manual("http://other.test:3128", "bob");
  // Offsets in seconds: valid from nine days ago until one day ago. The changed proxy URL also
  // drops the stored password, though the user name is still bob.
  other.CABundle = testing::MakeCert({.cn = "Old", .not_before_s = -86400 * 9, .not_after_s = -86400});
  auto moved = store.Restore("history", other);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  Loaded l = store.Load();
  EXPECT_EQ(l.settings.Proxy.Password, "");
  EXPECT_EQ(l.settings.CABundle, other.CABundle);
  EXPECT_EQ(l.settings.UpdatedBy, "history");
}

TEST(Store, Migrate) {
  Fixture f;
  Store store(*f.docs, KeyOf(1));
  std::string note(300, 'n');
  note[0] = '\t';
  // The address comes twice, and the first entry wins: it is added once, with the long note and
  // not "again".
  auto first = store.Migrate("loopback-kept", {{"127.0.0.1:8080", note}, {"127.0.0.1:8080", "again"}}, "startup");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->done);
  EXPECT_EQ(first->added, (std::vector<std::string>{"127.0.0.1:8080"}));
  Loaded l = store.Load();
  ASSERT_EQ(l.settings.Policy.Internal.size(), 1u);
  // Cleaned (the tab became a space, cut to 200 bytes), then trimmed by validation.
  EXPECT_EQ(l.settings.Policy.Internal[0].Note, std::string(199, 'n'));
  EXPECT_EQ(l.settings.Policy.Kept, (std::vector<std::string>{"127.0.0.1:8080"}));
  EXPECT_TRUE(*store.Migrated("loopback-kept"));
  EXPECT_EQ(f.Doc(kMigrationsDoc), "{\n  \"migrations\": [\n    \"loopback-kept\"\n  ]\n}\n");
  // A migration's name runs once. The second call reports done as false and does not add 10.0.0.1.
  auto second = store.Migrate("loopback-kept", {{"10.0.0.1", ""}}, "startup");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->done);
  std::string version = store.Version();
  // A new name whose address is already listed counts as done but adds nothing, and the settings
  // document keeps its version.
  auto known = store.Migrate("other", {{"127.0.0.1:8080", ""}}, "startup");
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->done);
  EXPECT_TRUE(known->added.empty());
  EXPECT_EQ(store.Version(), version);
}

TEST(View, PublicHoldsNoSecret) {
  Settings s = Manual("http://proxy.test:3128", "bob");
  s.Proxy.Password = "hunter2";
  s.UpdatedBy = "alice";
  s.CABundle = testing::MakeCert({});
  json::Value pub = Public(s);
  std::string text = json::Encode(pub);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Even the key "password" must be absent from the public form, as must the name of whoever made
  // the change.
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(pub.Find("ca_sha256")->size(), 1u);
  // The view tells only whether a password is set. Allow.Mode and Policy.Private were not set on
  // s, so the values checked below are the defaults ViewOf reports.
  View v = ViewOf(s, "v9", absl::Now());
  EXPECT_TRUE(v.PasswordSet);
  EXPECT_EQ(v.Allow.Mode, "off");
  EXPECT_EQ(v.Policy.Private, "monitor");
  ASSERT_EQ(v.CAs.size(), 1u);
  auto shown = json::Marshal(v);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("hunter2"), std::string::npos);
  EXPECT_NE(shown->find("\"password_set\":true"), std::string::npos);
  EXPECT_NE(json::Marshal(ViewOf(Settings{}, "", absl::Now()))->find("\"mode\":\"environment\""), std::string::npos);
}

}  // namespace
}  // namespace orvanel::egress
