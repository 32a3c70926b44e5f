#include "internal/notify/message.h"

#include <gtest/gtest.h>

#include <absl/time/time.h>

#include "internal/notify/mail_settings.h"

namespace orvanel::notify {
namespace {

const base::Time kAt = absl::FromUnixNanos(1798801994123456789);  // 2027-01-01 (a Friday)

TEST(Message, HeaderHelpers) {
  struct Case {
    std::string in, header;
  } cases[] = {
      {"Disk full on web-1", "Disk full on web-1"},
      {"a=b_c =?x?=", "a=b_c =?x?="},
      {"two\r\nlines", "two  lines"},
      {"Caf\xc3\xa9 up", "=?utf-8?Q?Caf=C3=A9_up?="},
      {"tab\there \x7f", "=?utf-8?Q?tab=09here_=7F?="},
      {"q?=_", "q?=_"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerText(c.in), c.header) << c.in;
  EXPECT_EQ(qEncode("a b=c?d_e~!"), "a_b=3Dc=3Fd=5Fe~!");
  EXPECT_EQ(hostPart("Alerts <alerts@mail.example.com>"), "mail.example.com");
  EXPECT_EQ(hostPart("not an address"), "localhost");
  EXPECT_EQ(mailbox("\"Lee, Ann\" <ann@example.com>"), "ann@example.com");
  EXPECT_EQ(mailbox("<<broken"), "<<broken");
}

TEST(Message, PlainTextHeadersAndBody) {
  std::string m = MessageCc("Orvanel Alerts <alerts@example.com>", {"a@x", "b@x"}, {"c@x"}, "Subject\nhere",
                            "one\ntwo\r\n", kAt, {});
  EXPECT_EQ(m,
            "From: Orvanel Alerts <alerts@example.com>\r\n"
            "To: a@x, b@x\r\n"
            "Cc: c@x\r\n"
            "Subject: Subject here\r\n"
            "Date: Fri, 01 Jan 2027 11:13:14 +0000\r\n"
            "Message-ID: <1798801994123456789.example.com@orvanel>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "one\r\ntwo\r\n");
}

TEST(Message, BodyIsNormalised) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\r\n\r\nb\n", "a\r\n\r\nb\r\n"},
      {"lone\rCR", "lone\rCR\r\n"},
  };
  for (const auto& c : cases) {
    std::string m = MessageCc("a@x", {"b@x"}, {}, "s", c.body, kAt, {});
    EXPECT_TRUE(m.ends_with("8bit\r\n\r\n" + c.want)) << c.body;
  }
}

TEST(Message, Attachments) {
  std::vector<Attachment> files = {
      {.Name = "re\"port\\.csv", .ContentType = "text/csv; charset=utf-8", .Data = std::string(57, 'x')},
      {.Name = "empty.bin", .Data = ""},
      {.Name = "r\xc3\xa9sum\xc3\xa9 1.txt", .ContentType = "text/plain", .Data = std::string(58, 'y')},
  };
  std::string m = MessageCc("a@x", {"b@x"}, {}, "s", "hi", kAt, files);
  std::string b = "orvanel-18f6a0e218fe3115";
  EXPECT_NE(m.find("Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhi\r\n--" + b +
                   "\r\n"),
            std::string::npos)
      << m;
  std::string x76 = "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4";
  EXPECT_NE(m.find("Content-Type: text/csv; charset=utf-8; name=\"report.csv\"\r\n"
                   "Content-Disposition: attachment; filename=\"report.csv\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   x76 + "\r\n--" + b + "\r\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("Content-Type: application/octet-stream; name=\"empty.bin\"\r\n"
                   "Content-Disposition: attachment; filename=\"empty.bin\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n--" +
                   b + "\r\n"),
            std::string::npos)
      << m;
  // A name in UTF-8: an ASCII stand-in, and the exact name beside it.
  EXPECT_NE(m.find("Content-Type: text/plain; name=\"r_sum_ 1.txt\"\r\n"
                   "Content-Disposition: attachment; filename=\"r_sum_ 1.txt\"; "
                   "filename*=utf-8''r%C3%A9sum%C3%A9%201.txt\r\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\r\neQ==\r\n--" + b + "--\r\n"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("--" + b + "--\r\n"));
}

TEST(Message, FromDisplayName) {
  struct Case {
    std::string from, header;
  } cases[] = {
      {"alerts@example.com", "alerts@example.com"},
      {"\"Ops, Team\" <ops@example.com>", "\"Ops, Team\" <ops@example.com>"},
      {"J\xc3\xbcrgen Alerts <j@example.com>", "=?utf-8?Q?J=C3=BCrgen_Alerts?= <j@example.com>"},
  };
  for (const auto& c : cases) {
    std::string m = MessageCc(c.from, {"b@x"}, {}, "s", "", kAt, {});
    EXPECT_TRUE(m.starts_with("From: " + c.header + "\r\n")) << m;
  }
}

}  // namespace
}  // namespace orvanel::notify
