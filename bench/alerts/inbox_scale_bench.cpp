// The inbox list at scale, on the ClickHouse state store (one row per item,
// so a large inbox stays small on disk where the files backend needs a file
// each).
//
//   build/bench/inbox_scale_bench [--items=N,...] [--rounds=R] [--poll-margin=S]
//   (defaults 2000,8000; 3; the store's own margin)
//
// For each size N, items 1..N (one in ten open) are written straight into the
// documents table in one INSERT ... SELECT, then:
// - List/First: a fresh inbox store lists the items and takes its first page
//   of 50 (what the inbox page reads after a start or a new leader);
// - List/Warm: the same store lists again, every record cached;
// - Page/Warm: the inbox page's first 50 as the route answers them (open
//   items by priority, with the facets and totals, from the state store's
//   view of its last poll), on the warm store;
// - Page/AfterChange: the same page asked of the table right after another
//   engine changed one open item (its poll, the relisting and the page);
// - SQL/OrderByLimit: the first page by hand, SELECT ... ORDER BY id DESC
//   LIMIT 50 over the same rows (the reference; goal for a warm list: 2x);
// - Change/Alone and Change/WhileListing: the p50 and p99 of 100 changes of
//   open items (a comment each), alone and while another thread asks for the
//   page's listing in a loop (goal: while listing at most 2x alone).
// Warm figures are the best of R rounds (more rounds for a profile of them).
// The two goals' pairs run in turns, R rounds each: the warm list and the SQL
// one after the other each round, and each round's 100 changes alone and then
// 100 while listing; each prints its ratio line (bench/ratio_line.h), the
// figure to quote (the medians of the rounds' times, and of their p99s).
// The items are all written just before, so within the store's poll margin
// (5 minutes) every poll reads the whole table; --poll-margin=1 puts them
// behind it, as an inbox's rows mostly are, so a poll reads what changed.
// The growth from the first size to the last is printed for each.
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE when set, else starts one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/percentile.h"
#include "bench/ratio_line.h"
#include "internal/chsql/builder.h"
#include "internal/inbox/change.h"
#include "internal/inbox/item.h"
#include "internal/inbox/query.h"
#include "internal/inbox/store.h"
#include "internal/state/clickhouse.h"

namespace {

using namespace orvanel;

using benchfix::Die;

constexpr int kPage = 50;
int rounds = 3;
int pollMargin = -1;  // the store's own

template <typename F>
double Millis(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One stored item as the store writes it, for the SQL to copy with other ids.
std::string itemTemplate() {
  inbox::Item it;
  it.ID = 1;
  it.Key = "rule7 {\"user\":\"u1\"}";
  it.Source = "alert";
  it.Rule = "rule7";
  it.RuleTitle = "Failed sign-ins";
  it.Severity = "medium";
  it.Entity = {{"user", "u1"}};
  it.EntityLabel = "user=u1";
  it.Status = "resolved";
  it.FirstSeen = it.LastSeen = it.CreatedAt = it.UpdatedAt = absl::FromUnixMillis(1765000000000);
  it.Count = 1;
  it.Columns = {"user", "src_ip", "action"};
  it.Rows.push_back(inbox::Row{.At = it.FirstSeen,
                               .Fields = {{"user", json::Value("user=u1")},
                                          {"src_ip", json::Value("10.1.2.3")},
                                          {"action", json::Value("failure")}}});
  it.Activity.push_back(inbox::Activity{.At = it.FirstSeen, .Kind = "created", .Text = "1 row"});
  auto text = inbox::EncodeItem(it);
  if (!text) Die(text.error().message());
  return *text;
}

struct Figures {
  int items = 0;
  double first = 0, warm = 0, page = 0, changed = 0, sql = 0;
  double aloneP50 = 0, aloneP99 = 0, listingP50 = 0, listingP99 = 0;
  int64_t lists = 0;
  orvanel::bench::PairSpread warmSQL, listingAlone;  // the goals' pairs in turns
};

Figures measure(const ch::Client& client, int n) {
  const base::Context ctx = base::Context::Background();
  const std::string db = fmt::format("orvanel_inbox_scale_{}", n);
  auto must = [&](const std::string& sql) {
    if (auto st = client.Exec(ctx, sql); !st) Die(sql.substr(0, 200) + ": " + st.error().message());
  };
  must(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
  for (const auto& sql : state::Statements(db)) must(sql);
  const std::string tmpl = itemTemplate();
  if (tmpl.find("\"id\":1,") == std::string::npos || tmpl.find("\"status\":\"resolved\"") == std::string::npos) {
    Die("the item template changed shape: " + tmpl.substr(0, 200));
  }
  // Item i: its own id, every tenth open.
  must(fmt::format(
      "INSERT INTO `{0}`.`documents` (name, version, deleted, data, lineage) SELECT concat('inbox/items/', "
      "toString(number + 1), '.json'), 1, 0, replaceOne(replaceOne({1}, '\"id\":1,', concat('\"id\":', "
      "toString(number + 1), ',')), '\"status\":\"resolved\"', if((number + 1) % 10 = 0, '\"status\":\"new\"', "
      "'\"status\":\"resolved\"')), [] FROM numbers({2})",
      db, chsql::Literal(tmpl), n));

  state::ClickHouseOptions options;
  options.poll_period = std::chrono::milliseconds(2000);
  if (pollMargin >= 0) options.poll_margin = std::chrono::seconds(pollMargin);
  auto opened = state::OpenClickHouse(ctx, client, db, options);
  if (!opened) Die(opened.error().message());
  std::unique_ptr<state::ClickHouse> st = std::move(*opened);
  auto store = inbox::Store::Open(*st);
  Figures f;
  f.items = n;
  auto page = [&] {
    auto items = store->SharedItems();
    if (!items || std::ssize(*items) != n) Die("the listing did not give every item");
    if ((*items)[0]->ID != n) Die("the listing is not newest first");
    std::vector<inbox::Item> first;
    for (int i = 0; i < kPage; ++i) first.push_back(*(*items)[i]);
  };
  const std::string sql = fmt::format(
      "SELECT data FROM `{}`.`documents` FINAL WHERE startsWith(name, 'inbox/items/') AND deleted = 0 ORDER BY "
      "JSONExtractInt(data, 'id') DESC LIMIT {}",
      db, kPage);
  auto reference = [&] {
    auto rows = client.Query(ctx, sql);
    if (!rows || std::ssize(rows->rows) != kPage) Die("the reference query failed");
  };
  f.first = Millis(page);
  f.warm = f.sql = 1e9;
  {
    std::vector<double> warm, ref;
    for (int r = 0; r < rounds; ++r) {
      warm.push_back(Millis(page));
      ref.push_back(Millis(reference));
      f.warm = std::min(f.warm, warm.back());
      f.sql = std::min(f.sql, ref.back());
    }
    f.warmSQL = orvanel::bench::Spread(warm, ref);
  }
  const inbox::Filter open{.Status = {"open"}};
  const base::Time now = absl::Now();
  f.page = 1e9;
  for (int r = 0; r < rounds; ++r) {
    f.page = std::min(f.page, Millis([&] {
      auto index = store->Index(inbox::kListingAge);
      if (!index) Die("the listing failed");
      inbox::Page p = inbox::QueryIndex(**index, open, "priority", 0, kPage, now,
                                        [](const std::vector<std::string>&) { return false; });
      if (std::ssize(p.Items) != kPage || p.Total != n / 10) Die("the page is not the open items' first");
    }));
  }
  // Another engine changes one open item; the page asks the table now.
  {
    auto otherOpened = state::OpenClickHouse(ctx, client, db, options);
    if (!otherOpened) Die(otherOpened.error().message());
    auto otherStore = inbox::Store::Open(**otherOpened);
    f.changed = 1e9;
    for (int r = 0; r < rounds; ++r) {
      auto changed = otherStore->update(10 * (r + 1), [&](inbox::Item& it) {
        it.Assignee = fmt::format("analyst{}", r);
        return base::kOk;
      });
      if (!changed) Die(changed.error().message());
      f.changed = std::min(f.changed, Millis([&] {
        auto index = store->Index();
        if (!index) Die("the listing failed");
        inbox::Page p = inbox::QueryIndex(**index, open, "priority", 0, kPage, now,
                                          [](const std::vector<std::string>&) { return false; });
        if (std::ssize(p.Items) != kPage || p.Total != n / 10 || p.Unassigned != n / 10 - (r + 1)) {
          Die("the page after a change is not the open items' first");
        }
      }));
    }
    (void)(*otherOpened)->Close();
  }
  // Changes of open items, timed one by one, alone and beside a lister.
  {
    int k = 0;
    auto changes = [&](std::vector<double>& ms) {
      for (int i = 0; i < 100; ++i) {
        int64_t id = 10 * (1 + k++ % (n / 10));
        double t = Millis([&] {
          auto r = store->Change(id, "bench", inbox::Change{.Comment = fmt::format("note {}", k)});
          if (!r) Die(r.error().message());
        });
        ms.push_back(t);
      }
    };
    std::vector<double> alone, listing, aloneP99, listingP99;
    std::atomic<int64_t> lists{0};
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> a, l;
      changes(a);
      std::atomic<bool> stop{false};
      const int64_t before = lists;
      {
        std::jthread lister([&] {
          while (!stop) {
            if (!store->Index(inbox::kListingAge)) Die("the listing failed");
            ++lists;
          }
        });
        while (lists == before) std::this_thread::yield();
        changes(l);
        stop = true;
      }
      aloneP99.push_back(benchfix::Percentile(a, 99));
      listingP99.push_back(benchfix::Percentile(l, 99));
      alone.insert(alone.end(), a.begin(), a.end());
      listing.insert(listing.end(), l.begin(), l.end());
    }
    f.listingAlone = orvanel::bench::Spread(listingP99, aloneP99);
    f.aloneP50 = benchfix::Percentile(alone, 50);
    f.aloneP99 = benchfix::Percentile(alone, 99);
    f.listingP50 = benchfix::Percentile(listing, 50);
    f.listingP99 = benchfix::Percentile(listing, 99);
    f.lists = lists;
  }
  store.reset();
  (void)st->Close();
  st.reset();
  must(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A cold listing reads each item with a statement of its own (about 10 ms
  // each here), so the defaults stay small; the warm figures grow on.
  std::vector<int> sizes = {2000, 8000};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      if (!absl::SimpleAtoi(argv[i] + 9, &rounds) || rounds < 1) Die("--rounds takes a number of 1 or more");
      continue;
    }
    if (std::strncmp(argv[i], "--poll-margin=", 14) == 0) {
      if (!absl::SimpleAtoi(argv[i] + 14, &pollMargin) || pollMargin < 0) Die("--poll-margin takes seconds");
      continue;
    }
    if (std::strncmp(argv[i], "--items=", 8) != 0) Die(std::string("unknown flag ") + argv[i]);
    sizes.clear();
    for (auto part : absl::StrSplit(argv[i] + 8, ',')) {
      int n = 0;
      if (!absl::SimpleAtoi(part, &n) || n < kPage) Die("--items takes sizes of 50 or more");
      sizes.push_back(n);
    }
  }
  auto ch = benchfix::OpenClickHouse();
  if (!ch) Die(ch.error().message());
  std::vector<Figures> all;
  for (int n : sizes) {
    Figures f = measure(*ch->client, n);
    std::printf("%d items: List/First %.1f ms, List/Warm %.1f ms, Page/Warm %.1f ms, Page/AfterChange %.1f ms, "
                "SQL/OrderByLimit %.1f ms; warm %.1fx the SQL, page %.1fx, after a change %.1fx, "
                "first %.1fx\n",
                f.items, f.first, f.warm, f.page, f.changed, f.sql, f.warm / f.sql, f.page / f.sql, f.changed / f.sql,
                f.first / f.sql);
    std::printf("%d items: Change/Alone p50 %.2f ms p99 %.2f ms, Change/WhileListing p50 %.2f ms p99 %.2f ms "
                "(%lld listings); p99 while listing %.1fx alone\n",
                f.items, f.aloneP50, f.aloneP99, f.listingP50, f.listingP99, static_cast<long long>(f.lists),
                f.listingP99 / f.aloneP99);
    std::printf("%s\n%s\n",
                orvanel::bench::RatioLine(fmt::format("inbox warm list/SQL items {}", f.items), f.warmSQL).c_str(),
                orvanel::bench::RatioLine(fmt::format("inbox change p99 while listing/alone items {}", f.items),
                                          f.listingAlone)
                    .c_str());
    std::fflush(stdout);
    all.push_back(f);
  }
  if (all.size() > 1) {
    const Figures &a = all.front(), &b = all.back();
    std::printf("growth from %d to %d items (%.1fx): List/First %.1fx, List/Warm %.1fx, Page/Warm %.1fx, "
                "SQL/OrderByLimit %.1fx\n",
                a.items, b.items, double(b.items) / a.items, b.first / a.first, b.warm / a.warm, b.page / a.page,
                b.sql / a.sql);
  }
  return 0;
}
