// The API and metrics addresses a rendered vector.yaml names, read back so a
// start can tell whether Vector's ports moved since the file was written.
//
//   auto was = ingest::RenderedAddresses(yaml);   // was.API, was.Metrics
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/input.h"

namespace orvanel::ingest {

class Store;

struct VectorAddresses {
  std::string API;      // "" where the file names none
  std::string Metrics;  // "" likewise
};
VectorAddresses RenderedAddresses(std::string_view yaml);

// The inputs with their secrets as stored, sealed ones left sealed: what a
// listing shows, which needs no master key.
base::Result<std::vector<Input>> InputsSealed(Store& store);

}  // namespace orvanel::ingest
