#include "internal/history/history.h"

#include <sys/random.h>

#include <cstdlib>
#include <optional>

#include <absl/time/clock.h>

#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::history {

namespace {

using List = std::vector<Entry>;

// A change of the account's list, written on the version it read: two
// engines on one state store keep each other's entries. An emptied list
// removes the document.
base::Status change(state::Store& st, const std::string& name, const std::function<base::Status(List&)>& fn) {
  return state::Update(st, name, [&](const std::optional<std::string>& cur)
                                     -> base::Result<std::optional<std::string>> {
    List list;
    if (cur && !cur->empty()) ORV_CHECK(state::detail::DecodeDocument(name, *cur, &list));
    ORV_CHECK(fn(list));
    if (list.empty()) return std::optional<std::string>();
    auto data = state::Marshal(list);
    if (!data) return std::unexpected(data.error());
    return std::optional<std::string>(std::move(*data));
  });
}

}  // namespace

base::Result<std::string> path(std::string_view account) {
  if (account.empty() || account == "." || account == ".." || account.find('/') != std::string_view::npos ||
      account.find('\\') != std::string_view::npos) {
    return base::Failf("bad account name {}", base::Quote(account));
  }
  return "history/" + std::string(account) + ".json";
}

std::string newID() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) std::abort();  // no random source: nothing safe to go on with
    got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

base::Result<std::vector<Entry>> Store::List(std::string_view account) {
  std::lock_guard lock(mu_);
  auto name = ORV_TRY(path(account));
  std::vector<Entry> list;
  ORV_CHECK(state::Get(*st_, name, &list));
  return list;
}

base::Status Store::Record(std::string_view account, Entry e) {
  std::lock_guard lock(mu_);
  auto name = ORV_TRY(path(account));
  e.Query = std::string(base::TrimSpace(e.Query));
  e.RanAt = Now ? Now() : absl::Now();
  return change(*st_, name, [&](history::List& list) -> base::Status {
    Entry x = e;
    x.Runs = 1;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->Query == x.Query && it->Earliest == x.Earliest && it->Latest == x.Latest) {
        x.ID = it->ID;
        x.Runs = it->Runs + 1;
        list.erase(it);
        break;
      }
    }
    if (x.ID.empty()) x.ID = newID();
    list.insert(list.begin(), std::move(x));
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
    return base::kOk;
  });
}

base::Status Store::Delete(std::string_view account, std::string_view id) {
  std::lock_guard lock(mu_);
  auto name = ORV_TRY(path(account));
  return change(*st_, name, [&](history::List& list) -> base::Status {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->ID == id) {
        list.erase(it);
        return base::kOk;
      }
    }
    return base::Fail(ErrNoSuchEntry);
  });
}

base::Status Store::Clear(std::string_view account) {
  std::lock_guard lock(mu_);
  auto name = ORV_TRY(path(account));
  return st_->Remove(name);
}

}  // namespace orvanel::history
