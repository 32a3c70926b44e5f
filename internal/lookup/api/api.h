// The lookups routes under /api/lookups: list (with each lookup's uses), read
// a page or download, create and replace from CSV or JSON rows, edits against
// a hash, description and definition, key-value lookups and their rows, URL
// lookups and a fetch now, tries of the matcher, and delete. Changes of whole
// contents are pushed to this node's ClickHouse afterwards.
//
//   lookup::api::Register(srv.router(), {.Lookups = engine, .Audit = srv.auditor()});
#pragma once

#include <memory>

#include "internal/lookup/engine.h"
#include "internal/lookup/search/search.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::lookup::api {

struct Deps {
  Engine Lookups;  // without its store every route answers 404
  std::shared_ptr<const server::Auditor> Audit;
  search::UseSources Uses;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::lookup::api
