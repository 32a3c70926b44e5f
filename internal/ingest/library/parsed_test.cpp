/*
 * Runs WhyNotParsed over a table of definitions and inputs and compares the full message, so any
 * change of wording there must be made here as well. The cases cover both ways an input can give a
 * sourcetype, both ways that can fail, and the two answers for an undefined one.
 */
#include "internal/ingest/library/parsed.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>

namespace orvanel::ingest::library {
namespace {

TEST(WhyNotParsed, DefinedAndGivenByAnInput) {
  // One instant serves both the expiry below and the calls, so the result does not depend on when
  // a case runs.
  const base::Time now = absl::Now();
  const std::vector<ingest::Sourcetype> defined = {{.Name = "windows:event:json"}, {.Name = "mine"}};
  auto input = [](std::string id, bool on, std::string st, std::vector<ingest::HECToken> tokens = {}) {
    ingest::Input in;
    in.ID = std::move(id), in.Enabled = on, in.Sourcetype = std::move(st), in.Tokens = std::move(tokens);
    return in;
  };
  ingest::HECToken live{.Name = "win", .Enabled = true, .Sourcetype = "windows:event:json"};
  // Both spent tokens start as copies of the live one and differ in a single field, so that field
  // alone decides the outcome.
  ingest::HECToken off = live;
  off.Enabled = false;
  ingest::HECToken expired = live;
  expired.Expires = now - absl::Hours(1);
  const std::string head = "no events of sourcetype windows:event:json are parsed yet";
  struct Case {
    const char* what;
    std::vector<ingest::Sourcetype> defined;
    std::vector<ingest::Input> inputs;
    std::string sourcetype, want;
  } cases[] = {
      {"an enabled input gives it", defined, {input("a", true, "windows:event:json")}, "windows:event:json", ""},
      {"a live token gives it", defined, {input("hec", true, "", {live})}, "windows:event:json", ""},
      {"only a disabled input", defined, {input("a", false, "windows:event:json")}, "windows:event:json",
       head + ": no input gives it; set it on the input its events come in by"},
      {"only a disabled or expired token", defined, {input("hec", true, "", {off, expired})}, "windows:event:json",
       head + ": no input gives it; set it on the input its events come in by"},
      {"not imported, in the library", {}, {input("a", true, "windows:event:json")}, "windows:event:json",
       head + ": import it from the library"},
      {"defined nowhere", defined, {input("a", true, "acme:fw")}, "acme:fw",
       "no events of sourcetype acme:fw are parsed yet: no sourcetype of that name is defined; add it under "
       "Settings, Sourcetypes"},
  };
  for (const auto& c : cases) EXPECT_EQ(WhyNotParsed(c.defined, c.inputs, c.sourcetype, now), c.want) << c.what;
}

}  // namespace
}  // namespace orvanel::ingest::library
