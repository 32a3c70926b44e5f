// The route table: HTTP patterns matched as Go's ServeMux does ("GET
// /api/saved/{id}", "/static/", "GET /{$}"), the most specific pattern
// winning, and the list of every route with its access rule or the reason it
// is public.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"

namespace orvanel::server {

// A pattern the multiplexer refuses: malformed, or in conflict with one
// already registered.
inline constexpr base::Kind kErrPattern{"pattern", "bad route pattern"};

// The pattern multiplexer. Registration happens before serving; matching is
// read-only and runs concurrently.
class PatternMux {
 public:
  PatternMux();
  ~PatternMux();
  PatternMux(const PatternMux&) = delete;
  PatternMux& operator=(const PatternMux&) = delete;

  base::Status Handle(std::string_view pattern, Handler h);
  // The handler for the request, with r.pattern and r.path_values set; null
  // when nothing matches.
  const Handler* Match(Request& r) const;
  // Matches and serves; answers the plain 404 when nothing matches.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A guarded handler: its rule, the handler with the guard's check in front,
// and the route's own handler.
struct guarded {
  guard g;
  Handler h;
  Handler inner;
};

struct route {
  std::string Pattern;
  std::shared_ptr<const guard> Guard;  // null for a public route
  std::string Public;                  // the reason of a public route
  Handler handler;                     // the route's own handler
};

class routeMux {
 public:
  routeMux() = default;

  // A guarded route. Refused patterns fail the start.
  base::Status HandleFunc(std::string_view pattern, guarded g);
  // A public route; the reason says why it needs no sign-in.
  base::Status Public(std::string_view pattern, std::string_view reason, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const { mux_.Serve(w, r); }
  const PatternMux& mux() const { return mux_; }
  std::vector<route> Routes() const;

 private:
  base::Status Add(std::string_view pattern, std::shared_ptr<const guard> g, std::string reason, Handler handler,
                   Handler serving);

  PatternMux mux_;
  mutable std::mutex mu_;
  std::vector<route> routes_;  // guarded by mu_
};

// The plain 404 ("404 page not found").
void NotFound(ResponseWriter& w, Request& r);

}  // namespace orvanel::server
