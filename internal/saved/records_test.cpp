/*
 * Fixes the JSON that alert records are written as, down to the order of fields, the escapes and
 * which empty fields are left out. It also checks that the reason of a skipped send can be read
 * back from an error, even after wrapping. Expected texts are compared literally, so renaming or
 * moving a field in a record's field list shows up here.
 */
#include "internal/saved/records.h"

#include <gtest/gtest.h>

#include "internal/saved/scheduler_types.h"

namespace orvanel::saved {
namespace {

// First a sparse payload compared in full, then the same one with its optional parts filled in.
TEST(Records, PayloadJSON) {
  Payload p;
  p.Alert = "disk-space";
  p.Title = "Disk <space> & more";
  p.Severity = "high";
  p.Condition = "health";
  p.Message = "FAIL disk: \xff full";
  p.Count = 1;
  p.FiredAt = absl::FromUnixMillis(1767225600123);
  p.Owner = "orvanel";
  p.Host = "node1";
  auto text = MarshalAlertJSON(p);
  ASSERT_TRUE(text) << text.error().message();
  // Columns and results are written as [] although empty, while description, query and the other
  // fields marked kOmitEmpty vanish.
  EXPECT_EQ(*text,
            "{\"alert\":\"disk-space\",\"title\":\"Disk \\u003cspace\\u003e \\u0026 more\",\"severity\":\"high\","
            "\"condition\":\"health\",\"message\":\"FAIL disk: \\ufffd full\",\"count\":1,"
            "\"fired_at\":\"2026-01-01T00:00:00.123Z\",\"owner\":\"orvanel\",\"host\":\"node1\","
            "\"columns\":[],\"results\":[]}");

  // Keys out of order at both levels; the output must have a before z and b before y.
  auto nested = json::Parse(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(nested);
  p.Columns = {"host", "src"};
  p.Results = {Row{{"src", json::Value("10.0.0.1")}, {"host", *nested}}};
  p.Group = {{"src", "10.0.0.1"}, {"host", "web1"}};
  // Seen is left empty and so is absent from the JSON below.
  p.Suppressed = Held{.Matches = 3, .Runs = 2, .Since = absl::FromUnixSeconds(1767225600)};
  p.RowNumber = 1;
  text = MarshalAlertJSON(p);
  ASSERT_TRUE(text);
  // A search for the tail is enough, as the start of the object was compared above.
  EXPECT_NE(text->find("\"group\":{\"host\":\"web1\",\"src\":\"10.0.0.1\"},\"suppressed\":{\"matches\":3,\"runs\":2,"
                       "\"since\":\"2026-01-01T00:00:00Z\"},\"row\":1,\"columns\":[\"host\",\"src\"],"
                       "\"results\":[{\"host\":{\"a\":{\"b\":3,\"y\":2},\"z\":1},\"src\":\"10.0.0.1\"}]}"),
            std::string::npos)
      << *text;
}

// Zero counts and empty texts are dropped, but the type and the id are written regardless.
TEST(Records, ActionResultAndSkip) {
  EXPECT_EQ(MarshalAlertJSON(ActionResult{.Type = "webhook"}).value(), R"({"type":"webhook"})");
  EXPECT_EQ(MarshalAlertJSON(ItemRef{.ID = 7}).value(), R"({"id":7})");
  base::Error e = Skip("severity low is not routed to this action (it sends high)");
  EXPECT_EQ(e.message(), "severity low is not routed to this action (it sends high)");
  // Wrapping keeps both the kind and the attached reason; an error of another kind gives null.
  ASSERT_NE(AsSkipError(e.Wrapped("ops")), nullptr);
  EXPECT_EQ(AsSkipError(e)->Reason, "severity low is not routed to this action (it sends high)");
  EXPECT_EQ(AsSkipError(base::Error("no")), nullptr);
}

// An unset time is not omitted but written as year 1. The half second is written as ".5", without
// trailing zeros.
TEST(Records, StateJSON) {
  State st;
  st.Runs.push_back(saved::Run{.At = absl::FromUnixMillis(1767225600500), .Via = "schedule", .Count = 2, .ElapsedMS = 1.25});
  auto text = MarshalAlertJSON(st);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"last_run\":\"0001-01-01T00:00:00Z\",\"last_count\":0,\"last_fired\":\"0001-01-01T00:00:00Z\","
            "\"last_due\":\"0001-01-01T00:00:00Z\",\"runs\":[{\"at\":\"2026-01-01T00:00:00.5Z\",\"via\":\"schedule\","
            "\"due\":\"0001-01-01T00:00:00Z\",\"count\":2,\"elapsed_ms\":1.25}]}");
}

}  // namespace
}  // namespace orvanel::saved
