// The pieces the detection routes share between their files.
#pragma once

#include <cstdint>

#include "internal/detections/api/api.h"
#include "internal/server/http.h"

namespace orvanel::detections::api {

inline constexpr int64_t kBodyLimit = 1 << 20;
inline constexpr int64_t kImportBodyLimit = 24 << 20;
inline constexpr int kMaxTestIDs = 50;

// The first step of every handler: 404 without a data directory, 403 for a
// write without the write permission (answered here, null given back);
// otherwise the caller (an empty principal when there is none).
const server::principal* detectionsOn(const Deps& d, server::ResponseWriter& w, const server::Request& r,
                                      bool write);
// A store failure as an answer: its status by its kind, the refusal's problems.
void writeDetectionError(server::ResponseWriter& w, const base::Error& err);
// 200 {"detection": the full view}.
void writeDetection(const Deps& d, server::ResponseWriter& w, Detection det);

void handleTestDetections(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePreviewDetections(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::detections::api
