// The SMTP dialogue against Debian's aiosmtpd on loopback (testdata/smtp_peer.py),
// its certificates from a throwaway CA that SSL_CERT_FILE makes the system's.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/notify/mail_settings.h"
#include "internal/notify/message.h"
#include "internal/notify/smtp_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::notify {
namespace {

using egress::testing::Slurp;

const base::Time kAt = absl::FromUnixNanos(1798801994123456789);

using testing::SmtpPeer;
using testing::Taken;

#define NEED(peer) \
  if (!(peer).ok()) GTEST_SKIP() << (peer).why()

MailSettings On(const SmtpPeer& p, std::string security, std::string user = "", std::string password = "") {
  return {.Host = p.host(),
          .Port = p.port(),
          .Security = std::move(security),
          .Username = std::move(user),
          .Password = std::move(password),
          .From = "Orvanel Alerts <alerts@example.com>"};
}

base::Status Send(const MailSettings& s, std::vector<std::string> to, std::vector<std::string> cc = {},
                  std::vector<Attachment> files = {}, const logx::Logger* log = nullptr) {
  return sendMessage(base::Context::Background(), to, cc, s, "Disk full on web-1", "Line one\n.dot line\n", files,
                     kAt, log);
}

TEST(Smtp, OneTransactionForToAndCcWithTheGoldenMessage) {
  SmtpPeer peer("plain");
  NEED(peer);
  std::vector<Attachment> files = {{.Name = "results.csv", .ContentType = "text/csv; charset=utf-8",
                                    .Data = "host,count\nweb-1,3\n"}};
  auto st = Send(On(peer, "none"), {"a@x", "b@x"}, {"c@x"}, files);
  ASSERT_TRUE(st) << st.error().message();
  auto got = peer.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "alerts@example.com");
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(got[0].mail_options, (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
  std::string golden = Slurp(testutil::SourcePath("internal/notify/testdata/golden_cc.eml"));
  // The peer gives the data without its closing line, dot-stuffing undone.
  EXPECT_EQ(got[0].content, golden);
  EXPECT_NE(peer.transcript().find("\r\n..dot line\r\n"), std::string::npos);
  EXPECT_EQ(peer.transcript().find("AUTH"), std::string::npos);
}

TEST(Smtp, SecuredAndSignedIn) {
  struct Case {
    std::string mode, security;
  } cases[] = {{"starttls", "starttls"}, {"tls", "tls"}};
  for (const auto& c : cases) {
    SmtpPeer peer(c.mode, "", "mailer:s3cret");
    NEED(peer);
    auto st = Send(On(peer, c.security, "mailer", "s3cret"), {"ann@example.com"});
    ASSERT_TRUE(st) << c.mode << ": " << st.error().message();
    auto got = peer.taken();
    ASSERT_EQ(got.size(), 1u) << c.mode;
    EXPECT_TRUE(got[0].auth) << c.mode;
    // Nothing readable crossed the wire before the handshake but the greeting.
    EXPECT_EQ(peer.transcript().find("s3cret"), std::string::npos);

    auto wrong = Send(On(peer, c.security, "mailer", "nope"), {"ann@example.com"});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("signing in to " + peer.addr() + " as mailer: 535"))
        << wrong.error().message();
  }
}

TEST(Smtp, EachFailingStepSaysWhich) {
  SmtpPeer plain("plain", "", "u:p");
  NEED(plain);
  auto no_tls = Send(On(plain, "starttls", "u", "p"), {"a@x"});
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().message(), plain.addr() + " does not offer STARTTLS; choose tls or none");
  EXPECT_EQ(plain.transcript().find("AUTH"), std::string::npos);
  EXPECT_EQ(plain.transcript().find("MAIL"), std::string::npos);

  SmtpPeer refuse("plain", "refuse2nd");
  NEED(refuse);
  auto second = Send(On(refuse, "none"), {"a@x", "b@x"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), refuse.addr() + " refused the recipient b@x: 550 5.1.1 no such user here");
  EXPECT_EQ(refuse.transcript().find("DATA"), std::string::npos);
  EXPECT_TRUE(refuse.taken().empty());

  // A server that refuses EHLO gets HELO, and so no 8BITMIME.
  SmtpPeer old("plain", "noehlo");
  NEED(old);
  ASSERT_TRUE(Send(On(old, "none"), {"a@x"}));
  EXPECT_NE(old.transcript().find("HELO localhost\r\n"), std::string::npos);
  ASSERT_EQ(old.taken().size(), 1u);
  EXPECT_TRUE(old.taken()[0].mail_options.empty());

  // An implicit-TLS client against a plain server fails at the greeting.
  auto tls = Send(On(plain, "tls"), {"a@x"});
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message().starts_with(plain.addr() + ": ")) << tls.error().message();
}

TEST(Smtp, AQuitDroppedAfterTheMessageIsASend) {
  SmtpPeer peer("plain", "dropquit");
  NEED(peer);
  auto sink = std::make_shared<logx::MemorySink>();
  logx::Logger log(sink, false, logx::Level::kInfo);
  auto st = Send(On(peer, "none"), {"a@x"}, {}, {}, &log);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(peer.taken().size(), 1u);
  EXPECT_NE(sink->Text().find("notify: the mail was taken but QUIT failed"), std::string::npos) << sink->Text();
}

TEST(Smtp, CredentialsStayOffAPlainLineToAnotherHost) {
  // 127.0.0.2 is loopback to the kernel but not to the sign-in rule.
  SmtpPeer far("plain", "", "u:p", "127.0.0.2");
  NEED(far);
  auto st = Send(On(far, "none", "u", "p"), {"a@x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signing in to " + far.addr() + " as u: unencrypted connection");
  std::string said = far.transcript();
  EXPECT_EQ(said.find("AUTH"), std::string::npos) << said;
  EXPECT_EQ(said.find("dTpw"), std::string::npos) << said;  // "u:p" in any base64 form
  EXPECT_NE(said.find("QUIT"), std::string::npos) << said;
  EXPECT_TRUE(far.taken().empty());

  SmtpPeer peer("plain", "", "u:p");
  NEED(peer);
  MailSettings s = On(peer, "none", "u", "p");
  s.Host = "localhost";
  ASSERT_TRUE(Send(s, {"a@x"})) << "localhost signs in";
  ASSERT_EQ(peer.taken().size(), 1u);
  EXPECT_TRUE(peer.taken()[0].auth);
}

// A listener that counts connections and greets nobody.
class Silent {
 public:
  Silent() {
    th_ = std::jthread([this](std::stop_token) {
      for (;;) {
        int c = accept(listening_.fd(), nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        held_.push_back(c);
      }
    });
  }
  ~Silent() {
    listening_.Shutdown();
    th_.join();
    for (int c : held_) close(c);
  }
  int port() const { return listening_.port(); }
  int accepted() const { return accepted_; }

 private:
  testutil::Listening listening_;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::jthread th_;
};

TEST(Smtp, RefusedBeforeAnyConnection) {
  Silent srv;
  MailSettings s{.Host = "127.0.0.1", .Port = srv.port(), .Security = "none", .From = "a@x"};
  struct Case {
    std::vector<std::string> to, cc;
    std::string err;
  } cases[] = {
      {{}, {"c@x"}, "no recipient"},
      {{"a@x\r\nBcc: evil@x"}, {}, "a recipient holds a line break"},
      {{"a@x"}, {"c@x\nX-Injected: 1"}, "a recipient holds a line break"},
  };
  for (const auto& c : cases) {
    auto st = SendCc(base::Context::Background(), c.to, c.cc, s, "s", "b", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
  auto off = SendCc(base::Context::Background(), {"a@x"}, {}, MailSettings{}, "s", "b", {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "email is not set up: Settings, Email");
  EXPECT_EQ(srv.accepted(), 0);

  // A server that never greets: the budget runs out at the greeting.
  auto quiet = SendCc(base::Context::Background().WithTimeout(std::chrono::milliseconds(500)), {"a@x"}, {}, s, "s",
                      "b", {});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "127.0.0.1:" + std::to_string(srv.port()) + ": i/o timeout");
  EXPECT_EQ(srv.accepted(), 1);
}

}  // namespace
}  // namespace orvanel::notify

namespace orvanel::notify {
namespace {

// The peer itself is sound: swaks, an independent client, gets its message
// through the same run that takes ours.
TEST(Smtp, ThePeerTakesSwaksToo) {
  if (access("/usr/bin/swaks", X_OK) != 0) GTEST_SKIP() << "swaks is not installed (Debian package swaks)";
  testing::SmtpPeer peer("starttls", "", "u:p");
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  std::string cmd = "/usr/bin/swaks --silent 2 --server 127.0.0.1 --port " + std::to_string(peer.port()) +
                    " --tls --auth PLAIN --auth-user u --auth-password p --from s@example.com --to t@example.com"
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(sendMessage(base::Context::Background(), {"ann@example.com"}, {},
                          {.Host = "127.0.0.1", .Port = peer.port(), .Security = "starttls", .Username = "u",
                           .Password = "p", .From = "a@example.com"},
                          "s", "b", {}, kAt, nullptr));
  auto got = peer.taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"t@example.com"});
  EXPECT_TRUE(got[0].auth);
  EXPECT_EQ(got[1].rcpt_tos, std::vector<std::string>{"ann@example.com"});
}

}  // namespace
}  // namespace orvanel::notify
