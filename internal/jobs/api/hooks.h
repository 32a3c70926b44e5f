// What the job manager hands the other areas: the search area's job counts
// and the inbox's searches run as their caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/inbox/api/api.h"
#include "internal/jobs/api/api.h"
#include "internal/jobs/jobs.h"
#include "internal/search/api/api.h"

namespace orvanel::jobs::api {

// The queued, running and kept jobs of the manager while it lives; zeros after.
std::function<search::api::JobCounts()> jobCounts(std::weak_ptr<jobs::Manager> manager);
// A case's events searched as the request's caller (runAs), each given limit
// and a minute more to end.
inbox::api::RunAsFunc inboxRunAs(std::shared_ptr<Area> area, std::chrono::nanoseconds limit);

}  // namespace orvanel::jobs::api
