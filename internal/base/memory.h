// Giving memory back to the system after a large request. The allocator
// keeps what a burst of requests freed for later use, so an engine that took
// one flood held its peak for good. A request that held much asks for a trim;
// it runs once, a second after the last such ask, on a thread of its own,
// when the burst's buffers have been freed.
//
//   if (batch_bytes >= (1 << 20)) base::ReturnMemorySoon();
#pragma once

#include <chrono>

namespace orvanel::base {

void ReturnMemorySoon(std::chrono::milliseconds after = std::chrono::seconds(1));
// How many trims ran (for tests).
int MemoryReturns();

}  // namespace orvanel::base

namespace orvanel::base {

// The allocator's settings for a long-running engine, set before its threads
// start: the environment's MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ and
// MALLOC_TRIM_THRESHOLD_ when it names them (engine.env may carry them, read
// after the allocator started), else 4 arenas and a fixed 128 KiB mmap
// threshold, so a burst's memory shrinks back instead of staying in many
// per-thread heaps. What GLIBC_TUNABLES names is left to it.
void AllocatorDefaults();

}  // namespace orvanel::base
