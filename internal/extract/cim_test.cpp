/*
 * Tests the suggestions for field names and values, and the models attached to them. One helper
 * flattens the suggestions to strings so that a table can compare names, reasons and order at
 * once; the other renders a value as JSON to fix its wire form.
 */
#include "internal/extract/cim.h"

#include <gtest/gtest.h>

namespace orvanel::extract {
namespace {

template <class T>
std::string M(const T& v) {
  // A marshalling failure returns its message, so the comparison fails with the cause in view.
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

// "field:why" of each suggestion, in order.
std::vector<std::string> Of(std::string_view name, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& s : SuggestCIM(name, values)) out.push_back(s.Field + ":" + s.Why);
  return out;
}

TEST(SuggestCIM, ByNameAndByValues) {
  const std::string ip = "the values are IP addresses", ports = "the values are port numbers";
  // An empty want list means that no suggestion may appear. The order inside want counts:
  // suggestions from the name stand before those from the values.
  struct Case {
    std::string name;
    std::vector<std::string> values, want;
  } cases[] = {
      {"src", {"10.0.0.1"}, {}},
      {"Src", {}, {"src:the name Src usually means src"}},
      {"Client-IP", {"10.0.0.1", "192.168.1.2"}, {"src:the name Client-IP usually means src", "dest:" + ip}},
      {"dst_addr", {"10.0.0.1"}, {"dest:" + ip, "src:" + ip}},
      {"code", {"200", "404", "503"}, {"status:the name code usually means status"}},
      {"sport", {"443", "8443"}, {"src_port:the name sport usually means src_port", "dest_port:" + ports}},
      {"dport", {"443", "8443"}, {"dest_port:the name dport usually means dest_port", "src_port:" + ports}},
      {"svc", {"443", "8443"}, {}},
      {"agent", {"10.0.0.1"}, {"http_user_agent:the name agent usually means http_user_agent", "src:" + ip, "dest:" + ip}},
      {"thing", {"", ""}, {}},
      {"thing", {"10:30:00", "aa:bb:cc:dd:ee:ff", "10.0.0.1"}, {"src:" + ip, "dest:" + ip}},
      {"thing", {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-01"}, {"mac:the values are MAC addresses"}},
      {"verb2", {"get", "POST", ""}, {"http_method:the values are HTTP methods"}},
      {"res", {"200", "99"}, {}},
      {"x", {"https://a.example/", "http://b"}, {"url:the values are URLs"}},
      {"x", {"/var/log", "/a"}, {"uri_path:the values are paths", "file_path:the values are paths"}},
      {"x", {"Mozilla/5.0 (X11)", "curl/8.5"}, {"http_user_agent:the values are user agents"}},
      {"x", {std::string(32, 'a'), std::string(40, 'F')}, {"file_hash:the values are hashes"}},
      {"x", {"Blocked", "allow"}, {"action:the values say what happened"}},
      {"x", {"WARN", "err"}, {"severity:the values are severity levels"}},
  };
  // Several rows share the name "x" or "thing", so the printed name alone may not identify a
  // failing row; the compared lists do.
  for (const auto& c : cases) EXPECT_EQ(Of(c.name, c.values), c.want) << c.name;
}

TEST(SuggestCIM, ModelsOfTheSuggestion) {
  auto s = SuggestCIM("eventid", {});
  // Stops the test here on a wrong count, since the lines below index the first element.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Field, "signature_id");
  EXPECT_TRUE(s[0].Models.empty());
  // An empty model list must be written as null, not as an empty array.
  EXPECT_EQ(M(s[0]), R"({"field":"signature_id","models":null,"why":"the name eventid usually means signature_id"})");
  auto u = SuggestCIM("username", {});
  ASSERT_EQ(u.size(), 1u);
  // The models must belong to the suggested name "user", not to the name "username" that was asked
  // about.
  EXPECT_EQ(u[0].Models, cimModelsOf("user"));
  EXPECT_FALSE(u[0].Models.empty());
  EXPECT_TRUE(std::is_sorted(u[0].Models.begin(), u[0].Models.end()));
}

}  // namespace
}  // namespace orvanel::extract
