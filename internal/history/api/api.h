// The search history routes: the caller's own list, one entry's deletion and
// the whole list's; and the recorder the search endpoint hands each
// successful search to.
#pragma once

#include <memory>

#include "internal/history/history.h"
#include "internal/search/api/api.h"
#include "internal/server/handler.h"

namespace orvanel::logx {
class Logger;
}

namespace orvanel::history::api {

struct Deps {
  std::shared_ptr<history::Store> History;  // absent: every route answers 404
  std::shared_ptr<logx::Logger> Log;
};

void Register(server::Router& router, std::shared_ptr<const Deps> d);

// Records a search when its request asked for it and the caller has a name;
// a failure is logged, never answered.
class Recorder final : public search::api::HistoryRecorder {
 public:
  explicit Recorder(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}
  void Record(const server::Request& r, const search::api::SearchRequest& req,
              const search::api::SearchResponse& resp) override;
  void recordFor(const std::string& account, const std::string& request_id, const search::api::SearchRequest& req,
                 const search::api::SearchResponse& resp);

 private:
  std::shared_ptr<const Deps> d_;
};

}  // namespace orvanel::history::api
