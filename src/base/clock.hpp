// Wall-clock time as the store and the bridge carry it: whole milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvin::base {

inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talvin::base
