// The shared byte streams under the names the GeoIP readers use, with the
// cap that says what a GeoIP database is not.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/fsutil/stream.h"

namespace orvanel::geoip::stream {

using fsutil::stream::CSV;
using fsutil::stream::File;
using fsutil::stream::Gzip;
using fsutil::stream::kMaxRecord;
using fsutil::stream::Lines;
using fsutil::stream::Stream;
using fsutil::stream::Zip;

// The 4 GiB cap's error.
base::Error CapError();

class Capped : public fsutil::stream::Capped {
 public:
  Capped(std::unique_ptr<Stream> in, uint64_t cap, base::Error over = CapError())
      : fsutil::stream::Capped(std::move(in), cap, std::move(over)) {}
};

}  // namespace orvanel::geoip::stream
