// One thread, kept for its owner's life, that runs the tasks given to it in
// the order given: the sender's compressing and sending, without a thread
// made and torn down for each batch.
//
//   Worker w;
//   std::future<std::string> gz = w.Run([b] { return Gzip(b->body); });
//   ... gz.get() ...
//
// A task's future may be dropped unread; the task still runs (what it holds
// stays alive until then). The destructor runs the tasks already given,
// then joins, so nothing given is left half done and every future is ready.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace orvanel::agentd {

class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  template <typename F>
  std::future<std::invoke_result_t<F&>> Run(F f) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> out = task->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return out;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopped, and all given ran
      std::function<void()> t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      t();
      t = nullptr;  // what the task held goes before the next waits
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;                       // last: starts once the rest is made
};

}  // namespace orvanel::agentd
