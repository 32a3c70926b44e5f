// The user's own logsource rows of the detections: "detections-mapping.json",
// a list that comes before the built-in rows and replaces a built-in row of
// the same product, category and service. SetOwnRows of Store replaces it;
// the declarations live with the store.
#pragma once

#include "internal/detections/store.h"
