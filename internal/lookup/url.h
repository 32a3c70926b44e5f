// URL lookups: a lookup whose rows are fetched from an http or https address,
// on creation, on demand and on its schedule, through the egress manager with
// the addresses of this host and its link refused.
//
//   auto src = ORV_TRY(store.PrepareSource("feeds", false, {.URL = url, .Every = 3600}));
//   lookup::Fetcher f(store);
//   auto got = f.Create(ctx, "feeds", "blocked hosts", src, "alice");
//   if (got.Err) return got.Err->message();   // nothing stored
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/fetch.h"
#include "internal/egress/manager.h"
#include "internal/egress/urls/urls.h"
#include "internal/lookup/store.h"

namespace orvanel::lookup {

inline constexpr size_t kMaxFetchBytes = 50u << 20;
inline constexpr std::chrono::seconds kFetchTimeout{60};
inline constexpr int kMaxFetchRedirects = 5;
inline constexpr int64_t kMinEvery = 300;
inline constexpr int64_t kMaxEvery = 604800;
inline constexpr size_t kMaxHeaderName = 100;
// The context string header values are sealed and opened under.
inline constexpr std::string_view kHeaderValueLabel = "lookup.url.header";

// Whether a request header name may be a source's: 1 to 100 ASCII letters,
// digits and "-", never Host.
bool headerRe(std::string_view name);
// Checks and normalises s in place; kErrInvalid sentences.
base::Status checkSource(Source& s);
// The form users see: the sealed value replaced by value_set.
Meta Public(Meta m);

using AddrTest = egress::AddrTest;

// What a fetch gave: the stored table and record, and the error of a fetch
// that failed (M then has a name when the failure was recorded on the lookup).
struct Fetched {
  std::optional<Table> T;
  Meta M;
  std::optional<base::Error> Err;
};

// Fetches URL lookups into a store; holds no state of its own.
class Fetcher {
 public:
  explicit Fetcher(Store& s) : store_(s) {}

  std::shared_ptr<egress::HttpClient> HTTP;  // absent: egress::FetchClient("lookups", ...)
  AddrTest Allow;                            // absent: egress::Fetchable

  // A new URL lookup from a prepared source; a failed fetch stores nothing.
  Fetched Create(const base::Context& ctx, std::string_view name, std::string_view description, Source src,
                 std::string_view actor);
  // A changed source of a URL lookup; stored even when its fetch fails.
  Fetched Update(const base::Context& ctx, std::string_view name, std::string_view description, Source src,
                 std::string_view actor);
  // The stored source fetched again.
  Fetched Fetch(const base::Context& ctx, std::string_view name, std::string_view actor);

  // The HTTP fetch and parse: the table and the body's size.
  base::Result<std::pair<Table, int64_t>> get(const base::Context& ctx, std::string_view name, const Source& src);

 private:
  Fetched fetchInto(const base::Context& ctx, std::string_view name, std::string description, Source src,
                    std::string_view actor);
  std::shared_ptr<egress::HttpClient> client();

  Store& store_;
};

}  // namespace orvanel::lookup
