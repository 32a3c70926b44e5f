// Building a connector's request against only copying its strings.
//
//   build/bench/connector_render_bench
//
// Render/Okta and Render/GCPAudit: URL, query, headers and (for the audit
// log) body of a request rendered from its templates, read once as a
// connector reads them, the lone-empty rule applied. Sign/CloudTrail: a CloudTrail LookupEvents request signed with
// SigV4. Copy: the same finished strings only copied into a curl header
// list, the floor any request pays. Goal: each at least 0.25x Copy's rate.
#include <curl/curl.h>

#include <string>

#include <benchmark/benchmark.h>

#include "internal/connector/auth.h"
#include "internal/connector/template.h"

namespace {

using namespace orvanel;

connector::vars window() {
  connector::vars v;
  v.settings = {{"domain", "acme.okta.com"}, {"limit", "1000"}, {"project", "acme-prod"}, {"filter", "severity>=WARNING"}};
  v.start = absl::FromUnixSeconds(1766044800);
  v.end = absl::FromUnixSeconds(1766048400);
  v.cursor = "bmV4dCBwYWdlIHRva2Vu";
  return v;
}

void RenderOkta(benchmark::State& state) {
  auto v = window();
  const connector::parsedURL u("https://{{domain}}/api/v1/logs");
  const connector::parsedText fields[] = {
      connector::parsedText("{{window.start}}"), connector::parsedText("{{window.end}}"),
      connector::parsedText("{{limit}}"), connector::parsedText("{{cursor}}"),
      connector::parsedText("application/json")};
  for (auto _ : state) {
    auto url = u.render(v);
    auto since = fields[0].field(v);
    auto until = fields[1].field(v);
    auto limit = fields[2].field(v);
    auto after = fields[3].field(v);
    auto accept = fields[4].field(v);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(since);
    benchmark::DoNotOptimize(until);
    benchmark::DoNotOptimize(limit);
    benchmark::DoNotOptimize(after);
    benchmark::DoNotOptimize(accept);
  }
}

void RenderGCPAudit(benchmark::State& state) {
  auto v = window();
  json::Value body = json::Parse(R"({"resourceNames": ["projects/{{project}}"],
    "filter": "logName:\"cloudaudit.googleapis.com\" AND timestamp>=\"{{window.start}}\" AND timestamp<\"{{window.end}}\" AND {{filter}}",
    "orderBy": "timestamp asc", "pageSize": 1000, "pageToken": "{{cursor}}"})")
                         .value();
  const connector::parsedURL u("https://logging.googleapis.com/v2/entries:list");
  const connector::parsedText type("application/json");
  const connector::parsedBody parsed(body);
  for (auto _ : state) {
    auto url = u.render(v);
    auto ct = type.field(v);
    auto b = parsed.render(v);
    std::string text = json::Encode(*b);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(ct);
    benchmark::DoNotOptimize(text);
  }
}

void SignCloudTrail(benchmark::State& state) {
  auto signer = connector::newAWSSigner("eu-west-1", "cloudtrail", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                        "", [] { return absl::FromUnixSeconds(1766044862); });
  std::string body = R"({"StartTime":1766044800,"EndTime":1766048400,"MaxResults":50,"NextToken":"bmV4dA=="})";
  for (auto _ : state) {
    egress::Request r{.method = "POST", .url = "https://cloudtrail.eu-west-1.amazonaws.com/",
                      .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                  {"X-Amz-Target", "com.amazonaws.cloudtrail.v20131101.CloudTrail_20131101.LookupEvents"}},
                      .body = body};
    auto ok = signer->authorize(base::Context::Background(), r, r.body);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
  }
}

// The finished strings into a curl header list and a URL copy.
void Copy(benchmark::State& state) {
  const std::string url = "https://acme.okta.com/api/v1/logs?since=2026-12-18T08%3A00%3A00Z&until=2026-12-18T09%3A00%3A00Z&limit=1000&after=bmV4dCBwYWdlIHRva2Vu";
  const std::string headers[] = {"Accept: application/json", "Authorization: SSWS 00aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789",
                                 "Content-Type: application/json"};
  for (auto _ : state) {
    std::string u = url;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(list);
    curl_slist_free_all(list);
  }
}

BENCHMARK(RenderOkta);
BENCHMARK(RenderGCPAudit);
BENCHMARK(SignCloudTrail);
BENCHMARK(Copy);

}  // namespace

BENCHMARK_MAIN();
