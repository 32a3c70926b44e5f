// The firewall as the ingest store reads it for Vector's configuration: the
// scopes Vector enforces now (a trial keeps the previous "all") and, per
// input, the networks and limit it enforces, refused in the firewall's words
// when the input's scope holds what Vector cannot.
//
//   ingest_store->Firewall = firewall::api::IngestFirewall();
#pragma once

#include <memory>

#include "internal/ingest/render.h"

namespace orvanel::firewall::api {

std::shared_ptr<const ingest::FirewallReader> IngestFirewall();

}  // namespace orvanel::firewall::api
