/*
 * Exercises the settings checks and the store against file-backed state in temporary directories.
 * The store tests compare two views: what MailStore reports from memory, and the raw document read
 * around it. Time-dependent cases replace the store's Now, so no test has to sleep.
 */
#include "internal/notify/mail_settings.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/state/files.h"
#include "internal/state/store.h"
#include "internal/testutil/testutil.h"

namespace orvanel::notify {
namespace {

TEST(MailSettings, Validate) {
  // An empty err marks a case that must pass, and only then are security and port compared.
  // Refused cases leave those two at their defaults.
  struct Case {
    MailSettings in;
    std::string err;
    std::string security;
    int64_t port = 0;
  } cases[] = {
      {{.Host = "smtp.example.com:587", .From = "a@x"},
       "the SMTP host is a host name or address, without a port or a scheme"},
      {{.Host = "smtp://smtp.example.com", .From = "a@x"},
       "the SMTP host is a host name or address, without a port or a scheme"},
      {{.Host = "mail host", .From = "a@x"}, "the SMTP host is a host name or address, without a port or a scheme"},
      {{.Host = " smtp.example.com ", .Security = "  STARTTLS ", .From = "a@x"}, "", "starttls", 587},
      {{.Host = "smtp.example.com", .From = "a@x"}, "", "starttls", 587},
      {{.Host = "smtp.example.com", .Security = "tls", .From = "a@x"}, "", "tls", 465},
      {{.Host = "smtp.example.com", .Security = "none", .From = "a@x"}, "", "none", 25},
      {{.Host = "smtp.example.com", .Port = 2525, .Security = "none", .From = "a@x"}, "", "none", 2525},
      {{.Host = "smtp.example.com", .Security = "ssl", .From = "a@x"}, "security must be starttls, tls, none"},
      {{.Host = "smtp.example.com", .Port = 70000, .From = "a@x"}, "the port must be 1 to 65535"},
      {{.Host = "smtp.example.com", .Port = -1, .From = "a@x"}, "the port must be 1 to 65535"},
      {{.Host = "smtp.example.com"}, "the sender address (from) is required"},
      {{.Host = "smtp.example.com", .Password = "p", .From = "Ann <a@x>"}, "a password needs a username"},
      {{.From = "a@x"}, "the SMTP host is required"},
      {{.Password = "p"}, "the SMTP host is required"},
      {{.Port = 25, .Security = "tls"}, "", "", 0},
  };
  // The reference is not const because Validate writes the trimmed and defaulted values back into
  // c.in, which the expectations then read.
  for (auto& c : cases) {
    auto st = Validate(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.in.Host << ": " << st.error().message();
      EXPECT_EQ(c.in.Security, c.security) << c.in.Host;
      EXPECT_EQ(c.in.Port, c.port) << c.in.Host;
    } else {
      ASSERT_FALSE(st) << c.in.Host;
      EXPECT_EQ(st.error().message(), c.err) << c.in.Host;
    }
  }
  // An IPv6 literal is an address the client reaches, bracketed as in a URL
  // or not; it is kept bare, and a port after it is still refused.
  struct Host {
    // kept is the host expected after validation. The bracketed IPv4 and host name rows show that
    // brackets are removed for IPv6 alone.
    std::string in, kept, err;
  } hosts[] = {
      {"::1", "::1", ""},
      {"[::1]", "::1", ""},
      {" [2001:db8::25] ", "2001:db8::25", ""},
      {"[::1]:25", "", "the SMTP host is a host name or address, without a port or a scheme"},
      {"[smtp.example.com]", "", "the SMTP host is a host name or address, without a port or a scheme"},
      {"[127.0.0.1]", "", "the SMTP host is a host name or address, without a port or a scheme"},
  };
  for (const Host& h : hosts) {
    MailSettings m{.Host = h.in, .From = "a@x"};
    auto st = Validate(m);
    if (h.err.empty()) {
      ASSERT_TRUE(st) << h.in << ": " << st.error().message();
      EXPECT_EQ(m.Host, h.kept);
    } else {
      ASSERT_FALSE(st) << h.in;
      EXPECT_EQ(st.error().message(), h.err) << h.in;
    }
  }
  // Only the prefix is compared, since the rest of the message comes from the address parser.
  MailSettings bad{.Host = "smtp.example.com", .From = "not an address"};
  auto st = Validate(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("from: ")) << st.error().message();
}

// The member order matters: st opens the path of dir, so dir must be built first, and it is then
// destroyed after st. raw() bypasses MailStore and shows what is really stored.
struct Fixture {
  testutil::TempDir dir{"mail"};
  std::shared_ptr<state::Store> st = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir.path())));
  secrets::Key key = secrets::Generate();
  std::string raw() { return st->Read(kMailDoc)->data; }
};

TEST(MailStore, SealsThePasswordAndKeepsItAcrossSaves) {
  Fixture f;
  auto m = OpenMailStore(f.st, f.key);
  ASSERT_TRUE(m) << m.error().message();
  // A new directory holds no document, and opening still succeeds with email off.
  EXPECT_FALSE((*m)->Configured());
  (*m)->Now = [] { return absl::FromUnixNanos(1798801994123456789); };
  // No port or security is given, so the document checks below also cover the defaults written by
  // Validate.
  ASSERT_TRUE((*m)->Set("admin", {.Host = "smtp.example.com", .Username = "u", .Password = "hunter2",
                                  .From = "Alerts <a@example.com>"}));
  std::string doc = f.raw();
  EXPECT_EQ(doc.find("hunter2"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"password\": \"enc:v1:"), std::string::npos) << doc;
  // The pinned clock ends in .123456789 s and the stamp in .123Z, because apply drops everything
  // below a millisecond.
  EXPECT_NE(doc.find("\"updated_at\": \"2027-01-01T11:13:14.123Z\""), std::string::npos) << doc;
  EXPECT_TRUE(doc.starts_with("{\n  \"host\": \"smtp.example.com\",\n  \"port\": 587,\n  \"security\": \"starttls\""))
      << doc;

  // An empty password with the same username keeps it, also on a new host.
  ASSERT_TRUE((*m)->Set("admin", {.Host = "smtp2.example.com", .Username = "u", .From = "a@example.com"}));
  EXPECT_TRUE((*m)->View().PasswordSet);
  // The document holds the sealed form while settings() returns the clear one, which shows that
  // save seals a copy.
  EXPECT_EQ((*m)->settings().Password, "hunter2");
  // With another username the empty password is taken literally, so the stored one is not carried
  // over to "v".
  ASSERT_TRUE((*m)->Set("admin", {.Host = "smtp2.example.com", .Username = "v", .From = "a@example.com"}));
  EXPECT_FALSE((*m)->View().PasswordSet);

  // A refused change leaves everything as it was.
  auto bad = (*m)->Set("admin", {.Host = "smtp3.example.com", .Port = 70000, .From = "a@example.com"});
  // Port 70000 fails in Validate, before the store is locked or set_ is touched.
  ASSERT_FALSE(bad);
  EXPECT_EQ((*m)->View().Host, "smtp2.example.com");

  // Everything empty turns email off.
  ASSERT_TRUE((*m)->Set("admin", {}));
  auto v = (*m)->View();
  EXPECT_FALSE(v.Configured);
  EXPECT_EQ(v.Port, 0);
  EXPECT_EQ(v.Security, "");
  // Turning email off is a saved change like the others, so it is stamped with the user too.
  EXPECT_EQ(v.UpdatedBy, "admin");
}

TEST(MailStore, OpeningSealsAClearPasswordAndNeedsTheKeyForASealedOne) {
  Fixture f;
  // Written straight to the state store, since save would seal the password when a key is present.
  ASSERT_TRUE(f.st->Write(kMailDoc,
                          "{\"host\":\"smtp.example.com\",\"port\":587,\"security\":\"starttls\",\"username\":\"u\","
                          "\"password\":\"clear\",\"from\":\"a@x\",\"updated_at\":\"0001-01-01T00:00:00Z\"}",
                          state::kAnyVersion));
  auto m = OpenMailStore(f.st, f.key);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE((*m)->View().PasswordSet);
  EXPECT_NE(f.raw().find("enc:v1:"), std::string::npos);
  // The word "clear" occurs in the planted document only as the password, so its absence proves
  // that the document was rewritten while opening.
  EXPECT_EQ(f.raw().find("clear"), std::string::npos);

  // The document is sealed by now, so opening without a key must fail instead of yielding a store
  // with an unusable password.
  auto without = OpenMailStore(f.st, secrets::Key());
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().message().starts_with("mail.json: the password: ")) << without.error().message();
  // The error kind is still recognised beneath the prefix that load wraps around it.
  EXPECT_TRUE(without.error().Is(secrets::kErrValueEncrypted));
  auto other = OpenMailStore(f.st, secrets::Generate());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("mail.json: the password: ")) << other.error().message();

  // Without a key a clear password stays clear.
  Fixture g;
  // Port and security are missing here and opening still works, because load does not run
  // Validate.
  ASSERT_TRUE(g.st->Write(kMailDoc, "{\"host\":\"h\",\"username\":\"u\",\"password\":\"clear\",\"from\":\"a@x\"}",
                          state::kAnyVersion));
  ASSERT_TRUE(OpenMailStore(g.st, secrets::Key()));
  // The match has no space after the colon, unlike documents written by save, so it also shows
  // that the document was not rewritten.
  EXPECT_NE(g.raw().find("\"password\":\"clear\""), std::string::npos);
}

TEST(MailStore, Restore) {
  Fixture f;
  auto m = *OpenMailStore(f.st, f.key);
  ASSERT_TRUE(m->Set("admin", {.Host = "smtp.example.com", .Username = "u", .Password = "p", .From = "a@x"}));
  // Host and username both match the stored ones, so the password is carried over and the result
  // is false: nothing to enter again.
  auto same = m->Restore("history", {.Host = "smtp.example.com", .Username = "u", .From = "b@x"});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(m->settings().Password, "p");
  EXPECT_EQ(m->View().From, "b@x");
  // Only the host differs, and that is enough to leave the password behind and ask for it again.
  auto moved = m->Restore("history", {.Host = "smtp.other.com", .Username = "u", .From = "b@x"});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(m->View().PasswordSet);
  // This looks at the result itself, not the bool inside it: "x:1" is refused by Validate, so
  // there is no value.
  EXPECT_FALSE(m->Restore("history", {.Host = "x:1", .From = "b@x"}));
}

TEST(MailStore, SeesAChangeMadeByAnotherProcess) {
  Fixture f;
  auto a = *OpenMailStore(f.st, f.key);
  // B opens the same data directory as another engine would.
  auto other = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(f.dir.path())));
  auto b = *OpenMailStore(other, f.key);
  // Taken after b was opened, so it is not behind the time b recorded then, barring a change to
  // the system clock. A time before that would make refresh look at once.
  base::Time now = absl::Now();
  // Captured by reference, so adding to now moves b's clock.
  b->Now = [&now] { return now; };
  EXPECT_FALSE(b->Configured());
  ASSERT_TRUE(a->Set("admin", {.Host = "smtp.example.com", .Username = "u", .Password = "p", .From = "a@x"}));
  // Within the two seconds B answers from what it has...
  now += absl::Seconds(1);
  EXPECT_FALSE(b->Configured());
  // ...and then from the document.
  now += absl::Seconds(2);
  // The clock is now three seconds past the start, so refresh calls Stat, finds a new version and
  // loads it.
  EXPECT_TRUE(b->Configured());
  EXPECT_EQ(b->settings().Password, "p");

  // A document B cannot read keeps B on what it had.
  ASSERT_TRUE(f.st->Write(kMailDoc, "{not json", state::kAnyVersion));
  now += absl::Seconds(3);
  // This call tries to load the broken document and fails. The View below comes at the same
  // instant, so it answers from memory without another attempt.
  EXPECT_TRUE(b->Configured());
  EXPECT_EQ(b->View().Host, "smtp.example.com");
}

}  // namespace
}  // namespace orvanel::notify
