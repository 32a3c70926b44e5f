// Serving a listener: the I/O threads, the accept loop (which waits out a
// lack of descriptors), and the accept hook (the firewall's) that decides
// each connection before a byte of it is read.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/server/listener_conn.h"

namespace orvanel::server {

namespace {

std::string HostOf(const tcp::endpoint& ep) { return ep.address().to_string(); }

std::string AddrOf(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// Keeps one accept pending at a time: each completion starts the next or ends the serving. The I/O
// thread is picked before a client arrives, because the new socket is created on that thread's
// context; with three threads the turns go 0, 1, 2, 0, and a failed accept uses up a turn too.
void HTTPServer::Impl::Accept() {
  IoThread* target = ios[next_ioc++ % ios.size()].get();
  acceptor->async_accept(target->Context(), [self = shared_from_this(), target](beast::error_code ec,
                                                                               IoSocket socket) {
    if (ec) {
      // An accept ended by shutdown is a normal end, so Serve gets an empty status here and not a
      // failure.
      if (self->shutting_down.load() || ec == asio::error::operation_aborted) {
        self->FinishServe({});
        return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for now: wait a little, as Go does.
        self->Log(fmt::format("http: Accept error: {}; retrying in 50ms", ec.message()));
        // The timer is kept in a member because destroying it would cancel the wait as soon as
        // this handler returned.
        self->accept_retry = std::make_unique<asio::steady_timer>(self->ios[0]->Context(),
                                                                   std::chrono::milliseconds(50));
        self->accept_retry->async_wait([self](beast::error_code) { self->Accept(); });
        return;
      }
      self->FinishServe(base::Fail("accept: " + ec.message()));
      return;
    }
    // Runs on the acceptor's thread before the next accept is armed, so a slow hook holds up every
    // later connection.
    self->OnAccept(target, std::move(socket));
    self->Accept();
  });
}

void HTTPServer::Impl::OnAccept(IoThread* io, IoSocket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  // The peer has already gone: the socket closes as it leaves scope, and the hook is never asked.
  if (ec) return;
  Accepted a;
  if (opts.accept) a = opts.accept(HostOf(ep));
  // A refusal does not run a.release, so the hook must not count a connection it refuses.
  if (a.refuse) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    auto c = std::make_shared<TLSConn>(this, io, beast::ssl_stream<PlainStream>(PlainStream(CountedReads(&reads), std::move(socket)), *ssl),
                                       AddrOf(ep));
    // Admit comes before Start is posted, so the busy mark is in place before the first request is
    // read.
    c->Admit(a.busy, std::move(a.release));
    Add(c.get());
    // The posted lambda shares ownership, which keeps the connection alive until Start runs on its
    // own thread.
    asio::post(io->Executor(), [c] { c->Start(); });
  } else {
    auto c = std::make_shared<PlainConn>(this, io, std::move(socket), AddrOf(ep));
    c->Admit(a.busy, std::move(a.release));
    Add(c.get());
    // Each connection runs on its own I/O thread from the start.
    asio::post(io->Executor(), [c] { c->Start(); });
  }
}

HTTPServer::HTTPServer(HTTPServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// Blocks its caller until FinishServe reports the end; a failed assign returns before any thread
// has started.
base::Status HTTPServer::Serve(Listener listener) {
  auto& im = *impl_;
  im.SetupTLS();
  // Without a setting, the processor count is held between 1 and 4: an unknown count (0) gives 1,
  // and 16 gives 4.
  size_t n = im.opts.io_threads ? im.opts.io_threads : std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < n; ++i) {
    im.ios.push_back(
        std::make_unique<IoThread>(im.opts.read_header_timeout, im.opts.idle_timeout, im.requests.first, &im.reads));
    // Without a work guard, run() would return at once on a thread that has no connection yet.
    im.work.push_back(asio::make_work_guard(im.ios.back()->Context()));
  }
  im.acceptor = std::make_unique<tcp::acceptor>(im.ios[0]->Context());
  bool v6 = listener.Addr().starts_with("[");
  beast::error_code ec;
  im.acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::Fail("serve: " + ec.message());
  // Armed before the threads start, so this first call cannot race with an accept handler.
  im.Accept();
  for (auto& io : im.ios) im.io_threads.emplace_back([ioc = &io->Context()] { ioc->run(); });
  std::unique_lock lock(im.mu);
  im.cv.wait(lock, [&] { return im.serve_done; });
  return im.serve_result;
}

size_t HTTPServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn_count;
}

size_t HTTPServer::Active() const { return impl_->active.load(); }

// Relaxed is enough for a bare count that orders no other memory.
uint64_t HTTPServer::Reads() const { return impl_->reads.load(std::memory_order_relaxed); }

}  // namespace orvanel::server
