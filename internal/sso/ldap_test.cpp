/*
 * Drives directory sign-ins end to end against a live slapd and compares the returned status, the
 * identity and the recorded steps with exact expected texts. The fixture supplies one directory
 * for the whole suite; a test takes a working provider from it, by search or by DN template, and
 * changes its own copy. A refused user must give auth::kErrInvalidLogin, while a directory that
 * cannot be used must give some other error, and separate tests hold each side of that line. The
 * step names and details are part of the contract, so rewording one in the sign-in code breaks
 * tests here.
 */
#include "internal/sso/ldap.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/sso/ldap_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// Needs no directory, so it still runs on hosts where the suite below is skipped.
TEST(LDAPText, ExpandEscapesEachValueOnce) {
  struct Case {
    std::string tmpl, user, dn;
    bool filter;
    std::string want;
  };
  // Filter cases turn each special byte into a backslash and two hex digits, so a two-byte UTF-8
  // letter becomes two escapes. In DN cases position matters: in " #a+b..." the blank is escaped
  // because it comes first, which leaves the # in second place and unescaped, and the last blank
  // is escaped because it ends the value. Strings with a NUL carry an explicit length, since a
  // plain literal would end at that byte.
  std::vector<Case> cases = {
      {"(uid={username})", "*)(uid=*", "", true, "(uid=\\2a\\29\\28uid=\\2a)"},
      {"(uid={username})", "a\\", "", true, "(uid=a\\5c)"},
      {"(uid={username})", std::string("a\0b", 3), "", true, "(uid=a\\00b)"},
      {"(uid={username})", "j\xc3\xbcrgen", "", true, "(uid=j\\c3\\bcrgen)"},
      // A value holding a placeholder is not expanded again.
      {"(|(uid={username})(member={dn}))", "{dn}", "cn=a(1)", true, "(|(uid={dn})(member=cn=a\\281\\29))"},
      {"uid={username},ou=people", "x,ou=admins", "", false, "uid=x\\,ou=admins,ou=people"},
      {"uid={username},ou=people", " #a+b;\"<>\\ ", "", false, "uid=\\ #a\\+b\\;\\\"\\<\\>\\\\\\ ,ou=people"},
      {"uid={username},ou=people", "a#b", "", false, "uid=a#b,ou=people"},
      {"uid={username}", std::string("a\0", 2), "", false, "uid=a\\00"},
      {"cn={dn}", "u", "o=x,c=y", false, "cn=o=x,c=y"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.tmpl, c.user, c.dn, c.filter), c.want) << c.tmpl << " " << c.user;
  EXPECT_EQ(firstRDN("cn=Admins,ou=groups,dc=x"), "Admins");
  // The escaped comma does not end the RDN and comes back unescaped, while the plus sign ends the
  // first attribute, so "uid=jd" is left out.
  EXPECT_EQ(firstRDN("CN=Doe\\, Jane+uid=jd,dc=x"), "Doe, Jane");
  EXPECT_EQ(firstRDN("not a dn"), "");
  EXPECT_EQ(firstRDN(""), "");
}

class LDAPDirectory : public testing::DirectorySuite {
 protected:
  base::Context ctx_ = base::Context::Background();
};

const std::string people = "ou=people,dc=orvanel,dc=test";

// The provider binds with the service account to find the entry, then binds again as that entry to
// check the password.
TEST_F(LDAPDirectory, SearchThenBindOverStartTLS) {
  Provider p = dir_->service();
  LDAPResult r;
  // The blanks around the name are deliberate: the sign-in must still find alice and report the
  // name without them.
  auto st = Authenticate(ctx_, "  alice ", "pw", p, &r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.DN, "uid=alice," + people);
  EXPECT_EQ(r.Identity.Provider, "dir");
  EXPECT_EQ(r.Identity.Subject, "uid=alice," + people);
  EXPECT_EQ(r.Identity.Username, "alice");
  EXPECT_EQ(r.Identity.DisplayName, "Alice Doe");
  EXPECT_EQ(r.Identity.Email, "alice@example.test");
  // Three groups give six names, the full DN and the first RDN value of each. The list is in byte
  // order, which puts the capital A of "Admins" before "cn=".
  EXPECT_EQ(r.Identity.Groups,
            (std::vector<std::string>{"Admins", "cn=Admins,ou=groups,dc=orvanel,dc=test",
                                      "cn=devs,ou=groups,dc=orvanel,dc=test", "cn=staff,ou=groups,dc=orvanel,dc=test",
                                      "devs", "staff"}));
  EXPECT_TRUE(r.Attributes.contains("memberOf"));
  std::vector<std::string> steps;
  for (const auto& s : r.Steps) {
    EXPECT_TRUE(s.OK) << s.Step << ": " << s.Detail;
    steps.push_back(s.Step);
  }
  // The order carries a guarantee: start_tls comes before service_bind, so no password is sent
  // until the connection is encrypted. The user is searched before user_bind because the search
  // yields the DN to bind with.
  EXPECT_EQ(steps, (std::vector<std::string>{"connect", "start_tls", "service_bind", "user_search", "user_bind",
                                             "group_search", "identity"}));
  EXPECT_EQ(r.Steps.back().Detail, "username alice, 6 group name(s)");

  // Attribute names compare without regard to case; the entry keeps its own.
  Provider upper = p;
  // The entry spells these attributes in lower case, so a lookup by exact spelling would find
  // neither the username nor the display name.
  upper.UsernameAttr = "UID";
  upper.DisplayAttr = "CN";
  ASSERT_TRUE(Authenticate(ctx_, "ALICE", "pw", upper, &r));
  // "ALICE" was typed and "alice" comes back, which shows that the username is read from the entry
  // and not copied from the input. Otherwise one person could appear under several spellings.
  EXPECT_EQ(r.Identity.Username, "alice");
  EXPECT_EQ(r.Identity.DisplayName, "Alice Doe");
}

// Ten refusals share one error code, so a caller cannot tell an unknown user from a wrong
// password; the difference is visible in the steps alone.
TEST_F(LDAPDirectory, RefusedUsersAndTheirSteps) {
  Provider p = dir_->service();
  struct Case {
    std::string user, password;
    std::string step, detail;  // the last step; "" for none at all
  };
  // Left open on purpose: a case appends the escaped name and "))" to complete the filter quoted
  // in the detail.
  const std::string f = "(&(objectClass=inetOrgPerson)(uid=";
  // The name "*" is the telling case. Unescaped it would make (uid=*), which matches every entry
  // with a uid, and the detail would speak of more than one entry instead of none. The last five
  // cases, a blank name, an empty password and names with a line break or a NUL, expect no step at
  // all.
  std::vector<Case> cases = {
      {"alice", "wrong", "user_bind", "the directory refused the password"},
      {"nobody", "pw", "user_search", "no entry matches " + f + "nobody)) under dc=orvanel,dc=test"},
      {"twin", "pw", "user_search", "more than one entry matches " + f + "twin))"},
      {"*)(uid=*", "pw", "user_search", "no entry matches " + f + "\\2a\\29\\28uid=\\2a)) under dc=orvanel,dc=test"},
      {"*", "pw", "user_search", "no entry matches " + f + "\\2a)) under dc=orvanel,dc=test"},
      {"   ", "pw", "", ""},
      {"alice", "", "", ""},
      {"ali\nce", "pw", "", ""},
      {"ali\rce", "pw", "", ""},
      {std::string("al\0ice", 6), "pw", "", ""},
  };
  for (const auto& c : cases) {
    LDAPResult r;
    auto st = Authenticate(ctx_, c.user, c.password, p, &r);
    ASSERT_FALSE(st) << c.user;
    EXPECT_TRUE(base::Is(st.error(), auth::kErrInvalidLogin)) << c.user << ": " << st.error().message();
    // No steps means that the input was turned down before a connection was tried. The continue
    // also keeps back() from being called on an empty vector.
    if (c.step.empty()) {
      EXPECT_TRUE(r.Steps.empty()) << c.user;
      continue;
    }
    ASSERT_FALSE(r.Steps.empty()) << c.user;
    EXPECT_EQ(r.Steps.back().Step, c.step) << c.user;
    EXPECT_FALSE(r.Steps.back().OK) << c.user;
    EXPECT_EQ(r.Steps.back().Detail, c.detail) << c.user;
  }
  // The directory saw the escaped filter, never a wider one.
  // (slapd writes the escapes in upper case)
  EXPECT_TRUE(dir_->logged("filter=\"(&(objectClass=inetOrgPerson)(uid=\\2A\\29\\28uid=\\2A))\""));

  // Names that need escaping find exactly their own entries.
  for (std::string name : {"star*(1)", "j\xc3\xbcrgen"}) {
    LDAPResult r;
    auto st = Authenticate(ctx_, name, "pw", p, &r);
    ASSERT_TRUE(st) << name << ": " << st.error().message();
    // The escapes exist in the filter alone; the identity carries the plain name, with its star
    // and parentheses or its UTF-8 letter.
    EXPECT_EQ(r.Identity.Username, name);
  }
}

// There is no service account and no search here: the DN is built from the typed name and the
// user's own bind decides.
TEST_F(LDAPDirectory, DNTemplateOverTLS) {
  Provider p = dir_->tmpl();
  LDAPResult r;
  auto st = Authenticate(ctx_, "alice", "pw", p, &r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.Identity.DisplayName, "Alice Doe");
  // Over ldaps the TLS handshake belongs to the connect step, so no start_tls step is recorded and
  // user_bind has index 1.
  EXPECT_EQ(r.Steps[1].Step, "user_bind");
  EXPECT_EQ(r.Steps[2].Step, "user_read");
  EXPECT_EQ(r.Steps[2].Detail, "read uid=alice," + people);

  // The comma stays inside the one attribute value.
  ASSERT_TRUE(Authenticate(ctx_, "x,ou=admins", "pw", p, &r));
  // (the directory writes the DN in its own escaped form)
  EXPECT_EQ(r.Identity.Subject, "uid=x\\2Cou\\3Dadmins," + people);
  EXPECT_TRUE(dir_->logged("BIND dn=\"uid=x\\2Cou\\3Dadmins," + people));

  // A user who may not read the own entry signs in with the typed name.
  ASSERT_TRUE(Authenticate(ctx_, "ghost", "pw", p, &r));
  EXPECT_EQ(r.Identity.Username, "ghost");
  EXPECT_EQ(r.Identity.Email, "");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(r.Warnings[0].starts_with("the entry could not be read as the user; the typed name is used"));
  // A warning is recorded as a passed step, so the read that failed still shows OK.
  EXPECT_TRUE(r.Steps[2].OK);

  st = Authenticate(ctx_, "alice", "nope", p, &r);
  ASSERT_TRUE(base::Is(st, auth::kErrInvalidLogin));
  // Unlike the refusal after a search, this detail names the DN that the template produced.
  EXPECT_EQ(r.Steps.back().Detail, "the directory refused the password for uid=alice," + people);
}

// The opposite of the refusal test: the user and password are right in each case and the directory
// or its settings are at fault. Reporting these as an invalid login would send the user after a
// password that is correct.
TEST_F(LDAPDirectory, DirectoryFailuresAreNotRefusals) {
  struct Case {
    std::string name;
    std::function<void(Provider&)> change;
    std::string step, detail;  // detail: a prefix of the failed step's
  };
  std::vector<Case> cases = {
      {"certificate for another name", [](Provider& p) { p.URL = "ldaps://127.0.0.1:" + std::to_string(dir_->tlsPort()); },
       "connect", "the directory's certificate is not for 127.0.0.1: connect by a name it carries"},
      {"StartTLS without the CA", [](Provider& p) { p.CAPEM = ""; }, "start_tls",
       "the directory's certificate is not signed by a CA this host trusts: put the directory's CA in ca_pem"},
      {"ca_pem without a certificate", [](Provider& p) { p.CAPEM = "not a certificate"; }, "tls",
       "ca_pem holds no PEM certificate"},
      {"service password wrong", [](Provider& p) { p.BindPassword = "x"; }, "service_bind",
       "binding as cn=service,dc=orvanel,dc=test: Invalid credentials (LDAP result 49)"},
      {"service password empty", [](Provider& p) { p.BindPassword = ""; }, "service_bind",
       "binding as cn=service,dc=orvanel,dc=test: the password is empty"},
      {"search base missing", [](Provider& p) { p.BaseDN = "ou=none,dc=orvanel,dc=test"; }, "user_search",
       "searching ou=none,dc=orvanel,dc=test with (&(objectClass=inetOrgPerson)(uid=alice)): No such object"},
      {"a name answered with a refused address", [](Provider& p) { p.URL = "ldap://rebind.test:389"; }, "connect",
       "egress: "},
      {"nothing listening", [](Provider& p) { p.URL = "ldap://127.0.0.1:1"; }, "connect", ""},
  };
  for (const auto& c : cases) {
    // A fresh provider for each case, so one change cannot leak into the next.
    Provider p = dir_->service();
    c.change(p);
    LDAPResult r;
    auto st = Authenticate(ctx_, "alice", "pw", p, &r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(base::Is(st.error(), auth::kErrInvalidLogin)) << c.name;
    ASSERT_FALSE(r.Steps.empty()) << c.name;
    EXPECT_EQ(r.Steps.back().Step, c.step) << c.name << ": " << r.Steps.back().Detail;
    EXPECT_FALSE(r.Steps.back().OK) << c.name;
    EXPECT_TRUE(r.Steps.back().Detail.starts_with(c.detail)) << c.name << ": " << r.Steps.back().Detail;
  }
  // Not checking the certificate is the administrator's explicit choice.
  Provider skip = dir_->service();
  // Both the name mismatch and the missing CA that failed above are present here, so the success
  // can come only from InsecureSkipVerify. StartTLS is switched off because an ldaps connection is
  // already encrypted.
  skip.URL = "ldaps://127.0.0.1:" + std::to_string(dir_->tlsPort());
  skip.StartTLS = false;
  skip.CAPEM = "";
  skip.InsecureSkipVerify = true;
  LDAPResult r;
  auto st = Authenticate(ctx_, "alice", "pw", skip, &r);
  EXPECT_TRUE(st) << st.error().message();
}

// A peer that accepts and then says nothing: the sign-in ends after the
// provider's time-out, in the handshake or the StartTLS request.
TEST_F(LDAPDirectory, SilentDirectoryEndsWithTheTimeout) {
  // Each URL stalls at a different point: ldaps waits for the handshake inside connect, and ldap
  // gets a connection and then waits for the answer to StartTLS.
  testutil::Listening silent;
  ASSERT_TRUE(silent.ok()) << silent.error();
  const std::string port = std::to_string(silent.port());
  for (std::string url : {"ldaps://127.0.0.1:" + port, "ldap://127.0.0.1:" + port}) {
    Provider p = dir_->service();
    p.URL = url;
    p.StartTLS = url.starts_with("ldap://");
    p.InsecureSkipVerify = true;
    // One second replaces the five of the shared provider, which keeps the two waits short.
    p.TimeoutSeconds = 1;
    LDAPResult r;
    auto t0 = std::chrono::steady_clock::now();
    auto st = Authenticate(ctx_, "alice", "pw", p, &r);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st) << url;
    EXPECT_FALSE(base::Is(st.error(), auth::kErrInvalidLogin));
    EXPECT_EQ(r.Steps.back().Step, p.StartTLS ? "start_tls" : "connect") << url;
    EXPECT_LT(took, std::chrono::seconds(30)) << url;  // bounded, not a timing target
  }
}

// A probe has no user, so it stops after reading the base DN. The four steps are connect,
// start_tls, service_bind and base_dn.
TEST_F(LDAPDirectory, Probe) {
  LDAPResult r = Probe(ctx_, dir_->service());
  ASSERT_EQ(r.Steps.size(), 4u);
  EXPECT_EQ(r.Steps[2].Detail, "bound as cn=service,dc=orvanel,dc=test");
  EXPECT_EQ(r.Steps[3].Step, "base_dn");
  EXPECT_EQ(r.Steps[3].Detail, "dc=orvanel,dc=test exists (1 entry)");

  r = Probe(ctx_, dir_->tmpl());
  // With a template there is no account to bind with, so the probe ends after connecting and the
  // second step explains why.
  ASSERT_EQ(r.Steps.size(), 2u);
  EXPECT_EQ(r.Steps[1].Detail,
            "no service account: the engine binds as the user with the DN template uid={username},ou=people,"
            "dc=orvanel,dc=test");

  Provider bad = dir_->service();
  bad.BindPassword = "x";
  r = Probe(ctx_, bad);
  EXPECT_FALSE(r.Steps.back().OK);
  EXPECT_EQ(r.Steps.back().Step, "service_bind");
}

}  // namespace
}  // namespace orvanel::sso
