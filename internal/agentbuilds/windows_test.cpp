/*
 * Checks which install records target() accepts, and the exact text of the install lines and the
 * script made from them. The tests start from one valid record and alter it. Whole texts are
 * compared with files under testdata; rules such as no line break in an install line are also
 * checked on their own, so that they still hold when those files are written anew.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/agentbuilds/builds.h"
#include "internal/agentbuilds/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentbuilds {
namespace {

// ScriptPath and PackagePath are left out, so the cases expected to succeed need defaults that
// target() accepts.
WindowsInstall record() {
  return {.EngineURL = "https://engine.example:8443",
          .EnrollmentKey = "qve_" + std::string(48, 'a'),
          .EnginePin = "sha256//" + std::string(43, 'B') + "=",
          .AgentVersion = "1.9.0",
          .AgentSHA256 = std::string(64, 'c')};
}

// A refused case alters one field, so the message shows which check stopped it. 15 and 65 digits
// stand just outside the 16 to 64 a key may have.
TEST(Windows, TargetChecks) {
  struct Case {
    std::string name;
    std::function<void(WindowsInstall&)> change;
    std::string want;  // hostport and pin, or the error
  };
  const Case cases[] = {
      {"as made", [](WindowsInstall&) {}, "engine.example:8443 " + std::string(43, 'B') + "="},
      {"no port, no pin",
       [](WindowsInstall& w) {
         w.EngineURL = "https://engine.example/";
         w.EnginePin = "";
       },
       "engine.example:443 "},
      {"IPv6", [](WindowsInstall& w) { w.EngineURL = "https://[fd00::1]:9"; }, "[fd00::1]:9 " + std::string(43, 'B') + "="},
      {"http", [](WindowsInstall& w) { w.EngineURL = "http://e"; },
       "\"http://e\" is not an engine address (https://host:port)"},
      {"a path", [](WindowsInstall& w) { w.EngineURL = "https://e/x"; },
       "\"https://e/x\" is not an engine address (https://host:port)"},
      {"a quote in the host", [](WindowsInstall& w) { w.EngineURL = "https://e'x"; },
       "the host \"e'x\" is not one the install line takes"},
      {"a bad pin", [](WindowsInstall& w) { w.EnginePin = "sha256//short="; },
       "the pin is not sha256//<base64 of 32 bytes>"},
      {"32 digits", [](WindowsInstall& w) { w.EnrollmentKey = "qve_" + std::string(32, 'f'); },
       "engine.example:8443 " + std::string(43, 'B') + "="},
      {"15 digits", [](WindowsInstall& w) { w.EnrollmentKey = "qve_" + std::string(15, 'f'); },
       "the key is not an enrollment key"},
      {"65 digits", [](WindowsInstall& w) { w.EnrollmentKey = "qve_" + std::string(65, 'f'); },
       "the key is not an enrollment key"},
      {"capitals", [](WindowsInstall& w) { w.EnrollmentKey = "qve_" + std::string(32, 'F'); },
       "the key is not an enrollment key"},
      {"a bad version", [](WindowsInstall& w) { w.AgentVersion = "1.9'"; },
       "the version \"1.9'\" is not one the install line takes"},
      {"a bad digest", [](WindowsInstall& w) { w.AgentSHA256 = "x"; }, "the build's SHA-256 is not 64 hex digits"},
      {"a bad path", [](WindowsInstall& w) { w.ScriptPath = "/a b"; }, "the engine's paths are not plain"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from reaching the next.
    WindowsInstall w = record();
    c.change(w);
    auto t = w.target();
    // Success and failure share one string; without a pin it ends in the space.
    EXPECT_EQ(t ? t->hostport + " " + t->pin : t.error().message(), c.want) << c.name;
  }
  // The host is checked apart, because the cases see only hostport, where an IPv6 address has its
  // brackets again.
  auto t = WindowsInstall{.EngineURL = "https://[fd00::1]:9", .EnrollmentKey = record().EnrollmentKey,
                          .AgentVersion = "1", .AgentSHA256 = record().AgentSHA256}
               .target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "fd00::1");
  EXPECT_EQ(psQuote("it's"), "'it''s'");
}

// ORVANEL_UPDATE_GOLDEN=1 writes the texts instead of comparing them.
void golden(const std::string& name, std::string_view got) {
  std::string path = testutil::SourcePath("internal/agentbuilds/testdata/" + name);
  // An update run returns before the comparison, so it passes whatever the text is.
  if (std::getenv("ORVANEL_UPDATE_GOLDEN")) return testing::WriteFile(path, got);
  // A file that cannot be read counts as empty, so a missing golden fails here.
  EXPECT_EQ(got, fsutil::ReadFile(path).value_or("")) << name;
}

TEST(Windows, Goldens) {
  WindowsInstall w = record();
  std::string line = w.Command().value(), proxy = w.CommandViaProxy().value();
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(proxy.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(proxy.find("$x=__PROXY__;"), std::string::npos);
  golden("windows-line.txt", line + "\n");
  golden("windows-line-proxy.txt", proxy + "\n");
  std::string script = w.Script().value();
  // Carriage returns throughout; no placeholder left.
  EXPECT_EQ(script.find("\n"), script.find("\r\n") + 1);
  // The search starts at 1, so at - 1 never goes below zero.
  for (size_t at = 0; (at = script.find('\n', at + 1)) != std::string::npos;) ASSERT_EQ(script[at - 1], '\r');
  // Any double underscore fails, which catches a placeholder added to the template without a value
  // in Script().
  EXPECT_EQ(script.find("__"), std::string::npos);
  golden("install.ps1", script);
  // A public certificate: no pin to compare, the strict check.
  w.EnginePin = "";
  std::string open = w.Command().value();
  EXPECT_EQ(open.find("GetRawCertData"), std::string::npos);
  EXPECT_NE(open.find("$e -eq 'None'"), std::string::npos);
  // The pin must arrive as '', which the script tests for to choose the strict check.
  EXPECT_NE(w.Script().value().find("$OrvanelPin = ''\r\n"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::agentbuilds
