/*
 * Wraps a weak pointer to the scheduler in callables that lock it on each call, so they don't keep
 * it alive and answer empty or false once it is gone.
 */
#include <utility>

#include "internal/saved/api/api.h"

namespace orvanel::saved::api {

std::function<std::map<std::string, State>()> scheduleStates(std::weak_ptr<Scheduler> sched) {
  return [sched = std::move(sched)] {
    auto s = sched.lock();
    return s ? s->States() : std::map<std::string, State>{};
  };
}

std::function<bool(std::string_view id)> scheduleRunning(std::weak_ptr<Scheduler> sched) {
  return [sched = std::move(sched)](std::string_view id) {
    auto s = sched.lock();
    return s && s->Running(id);
  };
}

}  // namespace orvanel::saved::api
