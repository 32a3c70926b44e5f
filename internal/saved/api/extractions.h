// Every store that keeps searches, as the field extractions ask who names a
// field: the saved searches (alerts and detections among them), the
// summaries and the Unusual activity baselines.
#pragma once

#include <memory>

#include "internal/extract/api/api.h"

namespace orvanel::baseline {
class Manager;
}
namespace orvanel::saved {
class Store;
}
namespace orvanel::summary {
class Manager;
}

namespace orvanel::saved::api {

// Stores that are absent or cannot be read add nothing.
std::shared_ptr<extract::api::SavedSearches> extractionSearches(std::shared_ptr<saved::Store> saved,
                                                                std::shared_ptr<summary::Manager> summaries,
                                                                std::shared_ptr<baseline::Manager> baselines);

}  // namespace orvanel::saved::api
