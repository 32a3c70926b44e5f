// Test kit of the summary tests: a manager over a files store that can be
// told to refuse writes, a settable clock, and ready records.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/summary/summary.h"
#include "internal/testutil/testutil.h"

namespace orvanel::summary::testing {

// Runs the summary manager against a real files store in a temporary directory, with time and
// write failures under the test's control. A test seeds records through the store, moves the clock
// or sets a refusal, calls the manager, and can then compare the raw stored document. A malformed
// time fails the test without stopping it.
inline absl::Time At(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) ADD_FAILURE() << rfc3339 << ": " << err;
  return t;
}

// The files backend, with writes that fail while failWrites is set.
class Refusing final : public state::Store {
 public:
  explicit Refusing(std::unique_ptr<state::Files> f) : f_(std::move(f)) {}
  // Atomic, so a test can switch it while another thread writes. Reads and removals keep working.
  std::atomic<bool> failWrites{false};
  // Runs before the refusal checks, so it can set failWrites for the very write that called it. If
  // it writes to this store itself, it is called again and has to guard against endless recursion.
  std::function<void()> beforeWrite;
  // Refuses a write whose document it answers true for.
  std::function<bool(std::string_view)> refuse;
  base::Status Close() override { return f_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return f_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return f_->Read(n); }
  base::Status Remove(std::string_view n) override { return f_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return f_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    if (beforeWrite) beforeWrite();
    if (failWrites || (refuse && refuse(d))) return base::Fail("the store refuses writes");
    return f_->Write(n, d, e);
  }

 private:
  std::unique_ptr<state::Files> f_;
};

inline Summary Record(const std::string& name, const std::string& id) {
  Summary s;
  s.ID = id;
  s.Name = name;
  s.Owner = "alice";
  s.Query = "index=web | stats count by status";
  s.ExpandedQuery = s.Query;
  s.Span = "5m";
  s.Kind = "stats";
  s.Indexes = {"web"};
  s.Mode = "view";
  s.State = "active";
  s.Template = "SELECT 1";
  s.Keys = {"_time", "status"};
  s.Boundary = At("2024-05-10T10:00:00Z");
  // Closed and a day before Boundary, which leaves a gap from May 9 11:00 to May 10 10:00. A new
  // backfill would end at May 9 10:00.
  s.Covered = {{.From = At("2024-05-09T10:00:00Z"), .To = At("2024-05-09T11:00:00Z")}};
  s.Created = s.Updated = At("2024-05-10T09:58:00Z");
  s.CreatedBy = "alice";
  return s;
}

struct Fixture {
  testutil::TempDir dir{"summary"};
  std::shared_ptr<Refusing> store;
  Manager m;
  absl::Time clock = At("2024-05-10T12:00:00Z");
  base::Context ctx = base::Context::Background();

  Fixture() {
    auto f = state::OpenFiles(dir.path());
    // A constructor cannot use the fatal gtest assertions, so it throws.
    if (!f) throw std::runtime_error(f.error().message());
    store = std::make_shared<Refusing>(std::move(*f));
    m.State = store;
    m.Database = "orvanel";
    // Reads clock at each call, so assigning it moves the manager's time. It captures this, so a
    // Fixture must not be copied or moved.
    m.Now = [this] { return clock; };
  }
  // Passes through the refusing store, so seed before setting a refusal.
  base::Status Seed(const std::vector<Summary>& all) {
    summary::Document d;
    d.Summaries = all;
    return state::Put(*store, kDocument, d);
  }
  std::string Document() {
    auto d = store->Read(kDocument);
    // A failed read also gives an empty string.
    return d ? d->data : "";
  }
};

}  // namespace orvanel::summary::testing
