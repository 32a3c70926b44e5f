// Shutdown: accepting stops, idle connections close, long waits are
// cancelled, and the requests in progress get the budget, then one more once
// cancelled; Stop ends the threads and frees the connections left.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/server/listener_internal.h"

namespace orvanel::server {

void HTTPServer::Impl::Stop() {
  if (stopped.exchange(true)) return;
  shutting_down = true;
  requests.second();
  work.clear();
  for (auto& io : ios) io->Context().stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  workers.Stop();
  accept_retry.reset();
  acceptor.reset();
  // Destroys the handlers still queued, and with them the connections.
  ios.clear();
}

HTTPServer::~HTTPServer() { impl_->Stop(); }

base::Status HTTPServer::Shutdown(std::chrono::nanoseconds budget) {
  auto& im = *impl_;
  auto until = SteadyClock::now() + budget;
  im.shutting_down = true;
  if (im.acceptor) {
    asio::post(im.acceptor->get_executor(), [self = impl_] {
      beast::error_code ec;
      if (self->acceptor) self->acceptor->close(ec);
      self->FinishServe({});
    });
  } else {
    im.FinishServe({});
  }
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lock(im.mu);
    for (ConnBase* p = im.conns; p; p = p->open_next) {
      if (auto c = p->Share()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();
  im.draining = true;
  im.workers.CancelWaits(base::Error(base::kCanceled, "the engine is stopping"));
  std::unique_lock lock(im.mu);
  if (!im.cv.wait_until(lock, until, [&] { return im.active.load() == 0; })) {
    lock.unlock();
    // Requests still running are told that the server no longer waits, and
    // get one more budget to notice: what they use is freed after us.
    im.requests.second();
    lock.lock();
    im.cv.wait_for(lock, budget, [&] { return im.active.load() == 0; });
    return base::Fail(base::kDeadlineExceeded);
  }
  return {};
}

}  // namespace orvanel::server
