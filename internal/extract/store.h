// Every field extraction of the installation, in the state document
// "field-extractions.json" (sorted by sourcetype, then id). Nothing is kept in
// memory: each operation reads the document afresh, and each change is one
// versioned read-modify-write, so engines sharing the state store agree.
//
//   extract::Store xs(state);
//   auto made = xs.Create("alice", x);     // id, name and stamps filled in
//   auto all = xs.List();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/extract/model.h"
#include "internal/state/store.h"

namespace orvanel::extract {

inline constexpr base::Kind kErrNotFound{"extraction_not_found", "no such field extraction",
                                         base::Category::kNotFound};
inline constexpr base::Kind kErrStale{"extraction_stale",
                                      "the extraction changed since it was loaded; reload and try again",
                                      base::Category::kConflict};
inline constexpr base::Kind kErrIDTaken{"extraction_id_taken", "an extraction with that id exists",
                                        base::Category::kConflict};

inline constexpr std::string_view kDocument = "field-extractions.json";
inline constexpr size_t kMaxExtractions = 2000;

class Store {
 public:
  // st outlives the store.
  explicit Store(state::Store* st);

  // The clock; replace before the store is shared.
  std::function<base::Time()> Now;

  base::Result<std::vector<Extraction>> List();
  base::Result<Extraction> Get(std::string_view id);
  base::Result<Extraction> Create(std::string_view actor, Extraction x);
  // loaded: the updated_at the caller read; kZeroTime skips the check.
  base::Result<Extraction> Update(std::string_view actor, base::Time loaded, Extraction x);
  base::Result<Extraction> SetDisabled(std::string_view id, bool disabled, std::string_view actor);
  base::Result<Extraction> Delete(std::string_view id);
  // The whole set, as a restored configuration has it; no limit on its size.
  base::Status Replace(std::vector<Extraction> list, std::string_view actor);

 private:
  base::Status mutate(const std::function<base::Status(std::vector<Extraction>&)>& f);
  base::Time now() const;

  state::Store* st_;
};

// The name of an extraction saved without one: "nginx:access: status, bytes".
std::string DefaultName(const Extraction& x);
// The stem of an id made from a name: "Nginx: status codes" gives nginx-status-codes.
std::string Slug(std::string_view name);

}  // namespace orvanel::extract
