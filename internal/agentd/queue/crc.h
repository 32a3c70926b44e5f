// CRC-32 as zlib's crc32 gives it (the gzip and queue record checksum), by
// carry-less multiplication where the processor has it: every byte the agent
// sends is summed three times (written to the queue, read back, gzip), and
// zlib's table walk was the largest part of its CPU.
//
//   uint32_t c = queue::Crc32(0, data, n);   // == crc32(0, data, n)
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanel::agentd::queue {

uint32_t Crc32(uint32_t crc, const void* data, size_t n);

}  // namespace orvanel::agentd::queue
