#pragma once

// Lines the agent's standard streams did not take (their reader gone, the stream failed, or
// a queue in front of it full): counted for the metrics, never fatal.

#include <atomic>
#include <cstdint>

namespace vardel {

enum class StdStream { kOut, kErr };

namespace lost_lines_detail {
inline std::atomic<uint64_t> counts[2];
}

inline void CountLostLines(StdStream stream, uint64_t lines = 1) {
  lost_lines_detail::counts[static_cast<int>(stream)].fetch_add(lines, std::memory_order_relaxed);
}

inline uint64_t LostLines(StdStream stream) {
  return lost_lines_detail::counts[static_cast<int>(stream)].load(std::memory_order_relaxed);
}

}  // namespace vardel
