// The firewall as the ingest store reads it for Vector's configuration: the
// scopes Vector enforces now (a trial keeps the previous "all") and, per
// input, the networks and limit it enforces, refused in the firewall's words
// when the input's scope holds what Vector cannot.
//
//   ingest_store->Firewall = firewall::api::IngestFirewall();
#pragma once

#include <memory>

#include "internal/firewall/doc.h"
#include "internal/ingest/render.h"

namespace orvanel::firewall::api {

std::shared_ptr<const ingest::FirewallReader> IngestFirewall();
// The rules of the given scopes as Vector's configuration takes them.
std::shared_ptr<const ingest::FirewallView> VectorView(ScopeMap scopes);

}  // namespace orvanel::firewall::api
