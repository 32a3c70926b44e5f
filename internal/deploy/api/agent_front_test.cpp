// The agent API's front, enrollment and event intake against a whole engine
// on loopback, with a recording upstream standing in for Vector's source.
#include <zlib.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <absl/strings/str_split.h>
#include <re2/re2.h>

#include "internal/deploy/api/testing_test.h"
#include "internal/deploy/registry.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/store.h"
#include "internal/ingest/vrl.h"
#include "internal/routes/testengine_test.h"
#include "internal/secrets/secrets.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;

// Walks authAgent's refusals through the events route, checking status, kind and text for each.
TEST(AgentFront, Credentials) {
  Engine e;
  std::string cred = e.Enroll();
  // A credential is the agent id, a dot, then the secret; the id alone serves below as a
  // credential without a secret.
  std::string id = cred.substr(0, cred.find('.'));
  std::string revoked = e.Enroll("r"), both = e.Enroll("b");
  e.Change(revoked, [](Agent& a) { a.revoked = true; });
  // Both marks are set to pin the order of the checks: the decommissioned text must win.
  e.Change(both, [](Agent& a) {
    a.revoked = true;
    a.decommissioned = json::Stamp(absl::Now());
  });
  struct Case {
    std::string header;
    int status;
    std::string kind, error;
  };
  const Case cases[] = {
      {"", 401, "revoked", "no agent credential"},
      {"Authorization: bearer " + cred, 401, "revoked", "no agent credential"},
      {"Authorization: Basic YTpi", 401, "revoked", "no agent credential"},
      {"Authorization: Bearer " + id, 401, "revoked", "unknown agent: it was removed, or its secret is wrong"},
      {"Authorization: Bearer 00000000000000ff.x", 401, "revoked",
       "unknown agent: it was removed, or its secret is wrong"},
      {"Authorization: Bearer " + revoked, 401, "revoked", "this agent was revoked on the Agents page"},
      {"Authorization: Bearer " + both, 401, "revoked", "this agent was decommissioned"},
      // Authenticated: the blank batch passes without collectors.
      {"Authorization: Bearer  " + cred + " ", 200, "", ""},
  };
  for (const auto& c : cases) {
    // An empty header string stands for sending no Authorization header at all.
    std::vector<std::string> h;
    if (!c.header.empty()) h.push_back(c.header);
    auto r = e.Post("/api/agent/v1/events", "\n\n", h);
    EXPECT_EQ(r.status, c.status) << c.header << " " << r.body;
    if (c.status == 200) {
      // Two blank lines hold no event, so the count is 0 and the batch succeeds though no
      // collectors are set up.
      EXPECT_EQ(r.body, "{\"accepted\":0}\n");
      continue;
    }
    EXPECT_EQ(Str(Body(r), "kind"), c.kind) << c.header;
    EXPECT_EQ(Str(Body(r), "error"), c.error) << c.header;
    EXPECT_EQ(Body(r).Find("request_id"), nullptr);
  }
}

// One good enrollment, one with an unknown key and one oversized body, then the audit records the
// three leave behind.
TEST(AgentEnroll, EnrollsAndAudits) {
  Engine e;
  auto key = e.reg->CreateKey("linux", {}, absl::Hours(1), 0, "alice");
  auto r = e.Post("/api/agent/v1/enroll",
                  "{\"key\":\"" + key->text + "\",\"facts\":{\"hostname\":\"Web 01\",\"os\":\"linux\",\"version\":\"1.4.0\"}}");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value out = Body(r);
  EXPECT_TRUE(RE2::FullMatch(Str(out, "secret"), "[0-9a-f]{64}")) << r.body;
  // Compared with the registry rather than with "Web 01", because the stored name may differ from
  // the reported hostname.
  EXPECT_EQ(Str(out, "name"), e.reg->Agent(Str(out, "id"))->name);
  EXPECT_EQ(out.Find("certificate"), nullptr);  // no public key sent
  // The credential works at once.
  EXPECT_EQ(e.Events(Str(out, "id") + "." + Str(out, "secret"), "").status, 200);

  auto bad = e.Post("/api/agent/v1/enroll", R"({"key":"nope","name":"x"})");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(Str(Body(bad), "kind"), "invalid");
  EXPECT_EQ(Str(Body(bad), "error"), "the enrollment key is not valid: unknown, expired, revoked or used up");
  // The JSON around the key takes 10 bytes, so the body is 65,537 bytes, one over kEnrollBody. It
  // is answered with 400, not the 413 that the events route gives.
  auto big = e.Post("/api/agent/v1/enroll", "{\"key\":\"" + std::string((64 << 10) + 1 - 10, 'k') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Str(Body(big), "kind"), "invalid");
  EXPECT_TRUE(Str(Body(big), "error").starts_with("bad request body: ")) << big.body;

  std::vector<std::string> audited;
  for (const auto& ev : e.AuditEvents()) {
    if (Str(ev, "event") != "agent.enroll") continue;
    audited.push_back(Str(ev, "target") + "|" + Str(ev, "actor") + "|" + Str(ev, "via"));
  }
  // Three requests but two records: the oversized body is refused while decoding, before the audit
  // step.
  ASSERT_EQ(audited.size(), 2u) << e.Audit();
  // A success names the stored agent as target and actor. The refused key has no agent, so its
  // target is empty and its actor comes from the name in the request.
  EXPECT_EQ(audited[0], Str(out, "id") + "|agent:" + Str(out, "name") + "|agent");
  EXPECT_EQ(audited[1], "|agent:x|agent");
}

// Moves the engine's clock to check both ends of the 60 second window.
TEST(AgentEnroll, RateLimitCountsRefusedTries) {
  Engine e;
  std::vector<int> statuses;
  // Ten tries reach the key check and get 403; the 11th finds ten earlier ones and gets 429.
  for (int i = 0; i < 11; ++i) statuses.push_back(e.Post("/api/agent/v1/enroll", R"({"key":"nope"})").status);
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 403, 403, 403, 403, 429}));
  // At 30 seconds all eleven earlier tries are still inside the window, so the twelfth is refused
  // and recorded as well.
  e.Advance(absl::Seconds(30));
  auto twelfth = e.Post("/api/agent/v1/enroll", R"({"key":"nope"})");
  EXPECT_EQ(twelfth.status, 429);
  EXPECT_EQ(twelfth.headers["retry-after"], "5");
  EXPECT_EQ(Str(Body(twelfth), "error"), "too many enrollments from this address; wait a minute");
  EXPECT_EQ(Str(Body(twelfth), "kind"), "busy");
  // Now at 91 seconds, even the twelfth try is 61 seconds old. The window is empty and the key
  // check answers again.
  e.Advance(absl::Seconds(61));
  EXPECT_EQ(e.Post("/api/agent/v1/enroll", R"({"key":"nope"})").status, 403);
}

// Each refusal here must happen before anything is forwarded, so the fake Vector has to end with
// no requests.
TEST(AgentEvents, RefusalsBeforeVector) {
  Engine e;
  std::string cred = e.Enroll();
  hec::FakeVector vector;
  // Sent before Collectors is called, so the upstream lookup finds nothing to forward to.
  auto none = e.Events(cred, "{\"r\":\"x\"}\n");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.headers["retry-after"], "5");
  EXPECT_EQ(Str(Body(none), "error"), std::string(ErrNoCollectors.message));
  EXPECT_EQ(Str(Body(none), "kind"), "busy");

  e.Collectors(vector.addr);
  struct Case {
    std::string name, body;
    bool gz;
    int status;
    std::string kind, error;  // error: a prefix
  };
  const Case cases[] = {
      {"not gzip under the header", "{\"r\":\"x\"}", false, 400, "invalid", "the body is not gzip: "},
      {"a line not JSON", "{\"r\":\"x\"}\n{oops\n", true, 400, "invalid", "event 2 is not JSON: "},
      {"8 MiB + 1 on the wire", std::string((8 << 20) + 1, '\n'), false, 413, "too_large",
       "the batch is over the size limit"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    std::vector<std::string> h = {"Authorization: Bearer " + cred};
    // The first case says gzip over a plain body.
    if (c.gz || &c == &cases[0]) h.push_back("Content-Encoding: gzip");
    auto r = e.Post("/api/agent/v1/events", c.gz ? Gzip(body) : body, h);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(Str(Body(r), "kind"), c.kind) << c.name;
    EXPECT_TRUE(Str(Body(r), "error").starts_with(c.error)) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(vector.Requests().empty());

  // The halt is tested with a valid credential and collectors in place, so nothing else can cause
  // the 503. Its Retry-After is 30, against 5 for the missing collectors above.
  e.halted = true;
  auto halted = e.Events(cred, "{\"r\":\"x\"}\n");
  EXPECT_EQ(halted.status, 503);
  EXPECT_EQ(halted.headers["retry-after"], "30");
  EXPECT_EQ(Str(Body(halted), "error"),
            "ingestion is halted on this engine: the disk is full; the agent keeps its events and sends them when "
            "it resumes");
  EXPECT_TRUE(vector.Requests().empty());
}

// Follows a batch through rewriting to the fake Vector, then checks how Vector's own refusals are
// passed back to the agent.
TEST(AgentEvents, ForwardedAndVectorsAnswers) {
  Engine e;
  std::string cred = e.Enroll("my-host");
  std::string id = cred.substr(0, cred.find('.'));
  hec::FakeVector vector;
  vector.Answer(200, R"({"text":"Success","code":0})");
  e.Collectors(vector.addr);
  // The first event sets every short field; the second leaves out "i" and "x" to show the
  // defaults. The blank line between them is not counted, hence 2 accepted.
  auto ok = e.Events(cred, "{\"t\":1,\"r\":\"one\",\"i\":\"syslog\",\"x\":\"web\"}\n\n{\"r\":\"two\",\"f\":{\"k\":\"v\"}}\n");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"accepted\":2}\n");
  auto seen = vector.Requests();
  // Both events travel in a single request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/services/collector/event");
  // Upstream gets the collector input's token, not the agent's credential.
  EXPECT_EQ(seen[0].headers["authorization"], "Splunk agents-secret");
  EXPECT_EQ(seen[0].headers["content-encoding"], "gzip");
  EXPECT_FALSE(seen[0].headers["x-splunk-request-channel"].empty());
  // The forwarded body is gzip holding one JSON object per line, though the agent sent plain text.
  std::string lines = Gunzip(seen[0].body);
  std::vector<std::string> got;
  for (auto line : absl::StrSplit(lines, '\n', absl::SkipEmpty())) {
    json::Value v = *json::Parse(std::string_view(line.data(), line.size()));
    got.push_back(Str(v, "host") + " " + Str(v, "index") + " " + Str(v, "source") + " " + Str(v, "event") + " " +
                  Str(*v.Find("fields"), "agent_id") + " " + Str(*v.Find("fields"), "agent_input"));
  }
  // "x" becomes the index and "i" the source suffix and agent_input. Without them the second event
  // gets index "main", source "agent:" and an empty agent_input. The host is the agent's name in
  // both.
  EXPECT_EQ(got, (std::vector<std::string>{"my-host web agent:syslog one " + id + " syslog",
                                           "my-host main agent: two " + id + " "}));

  struct Case {
    int status;
    std::string body;
    int want;
    std::string kind, error;
  };
  // A busy Vector stays a 503 of kind "busy", which invites a retry. Its 400 turns into a 502 with
  // an empty kind, as the refusal came from upstream and not from this API's own checks.
  const Case cases[] = {
      {503, "Server is busy", 503, "busy", "the engine is busy; try again shortly (Vector answered 503: Server is busy)"},
      {400, "Invalid data format", 502, "", "Vector refused the events: 400 Invalid data format"},
  };
  for (const auto& c : cases) {
    vector.Answer(c.status, c.body);
    auto r = e.Events(cred, "{\"r\":\"x\"}\n");
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(Str(Body(r), "kind"), c.kind);
    EXPECT_EQ(Str(Body(r), "error"), c.error);
  }
}

}  // namespace
}  // namespace orvanel::deploy::api
