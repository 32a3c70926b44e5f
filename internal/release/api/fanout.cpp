/*
 * Moves each piece round a cycle: Take lends a free buffer, Put queues it once per sink, and the
 * last sink thread to finish with it returns it to the free list. One mutex guards that cycle, and
 * one condition variable wakes the producer and the sink threads alike. Finish comes after the
 * last Put, since it lets the queues drain before it joins.
 */
#include "internal/release/api/fanout.h"

namespace orvanel::release::api {

fanOut::fanOut(std::vector<Sink> sinks, size_t pieces, size_t piece_size)
    : sinks_(std::move(sinks)), pieces_(pieces, std::string(piece_size, '\0')), queues_(sinks_.size()),
      users_(pieces, 0) {
  for (auto& p : pieces_) free_.push_back(&p);
  for (size_t i = 0; i < sinks_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

fanOut::~fanOut() { Finish(); }

std::string* fanOut::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !free_.empty(); });
  if (stopped_) return nullptr;
  std::string* p = free_.back();
  free_.pop_back();
  return p;
}

void fanOut::Put(std::string* piece, size_t n) {
  std::lock_guard lock(mu_);
  users_[static_cast<size_t>(piece - pieces_.data())] = static_cast<int>(sinks_.size());
  for (auto& q : queues_) q.push_back({piece, n});
  cv_.notify_all();
}

bool fanOut::Finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  return !stopped_;
}

void fanOut::run(size_t i) {
  for (;;) {
    queued q;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queues_[i].empty() || done_ || stopped_; });
      // The queue is tested before done_, so pieces queued before Finish still reach the sink;
      // stopped_ instead drops whatever is left.
      if (queues_[i].empty() || stopped_) return;
      q = queues_[i].front();
      queues_[i].pop_front();
    }
    bool ok = sinks_[i](std::string_view(q.piece->data(), q.n));
    std::lock_guard lock(mu_);
    if (!ok) stopped_ = true;
    if (--users_[static_cast<size_t>(q.piece - pieces_.data())] == 0) free_.push_back(q.piece);
    cv_.notify_all();
  }
}

}  // namespace orvanel::release::api
