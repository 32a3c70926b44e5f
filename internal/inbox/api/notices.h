// Delivery of inbox notices: the bell entry of each recipient is kept before
// the change that raised it answers; mail goes out from a small bounded
// queue with one worker, and a notice that finds the queue full is dropped
// with a warning rather than holding up the change.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/inbox/api/api.h"
#include "internal/inbox/change.h"
#include "internal/logx/logx.h"

namespace orvanel::auth {
class Store;
}

namespace orvanel::inbox::api {

class NoticeQueue {
 public:
  NoticeQueue(std::shared_ptr<NoticeMailer> mailer, std::shared_ptr<logx::Logger> log, size_t size = 256);
  ~NoticeQueue();
  struct mail {
    std::string To, Subject, Body;
  };
  // False, with a warning logged, when the queue is full.
  bool Push(mail m);
  // Waits until the worker has sent what was queued; for tests.
  void Drain();

 private:
  void run(std::stop_token stop);

  std::shared_ptr<NoticeMailer> mailer_;
  std::shared_ptr<logx::Logger> log_;
  const size_t size_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<mail> queue_;  // guarded by mu_
  bool busy_ = false;       // guarded by mu_
  std::jthread worker_;
};

// "to" of a notice for every enabled account whose access holds the
// capability that follows.
inline constexpr std::string_view kCapabilityRecipients = "capability:";

// Delivers one notice: to the settings' chat destination, then to its
// recipients, the account named by "to", every enabled account holding the
// role of "role:<name>" or the capability of "capability:<name>".
class Deliverer {
 public:
  using ToDestination = std::function<void(const Notice&, const Settings&)>;
  // The store owns the deliverer through its hook, so it is held by pointer.
  Deliverer(inbox::Store* store, std::shared_ptr<auth::Store> auth, std::shared_ptr<NoticeMailer> mail,
            std::shared_ptr<logx::Logger> log, std::string publicURL = {}, ToDestination chat = {});
  void Deliver(const Notice& n);
  NoticeQueue& queue() { return queue_; }

 private:
  inbox::Store* store_;
  std::shared_ptr<auth::Store> auth_;
  std::shared_ptr<NoticeMailer> mail_;
  std::shared_ptr<logx::Logger> log_;
  std::string publicURL_;
  ToDestination chat_;
  NoticeQueue queue_;
};

}  // namespace orvanel::inbox::api
