// Pieces shared by the server adapters' safety tests: the process's peak memory, and a loopback listener that
// accepts connections and never answers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace talvin::db::testing {

// How much the peak resident set may grow while a capped statement drops millions of rows: 100 MB, plus,
// under AddressSanitizer, its quarantine of freed blocks (256 MB by default), which keeps every dropped
// row's memory resident for a while, and the quarantine's own redzones and shadow (once a drain of small
// rows has filled it, the growth settles near 375 MB). Holding the whole result would take well over a
// gigabyte.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int64_t kPeakGrowthLimitKb = (100 + 256 + 128) * 1024;
#else
inline constexpr int64_t kPeakGrowthLimitKb = 100 * 1024;
#endif

// The process's peak resident set (VmHWM), in kB.
inline int64_t PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A loopback listener that accepts connections and never writes a byte.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) accepted_.push_back(c);
        }
      }
    });
  }
  ~SilentListener() {
    stop_.store(true);
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;  // touched only by the thread until it is joined
  std::thread thread_;
};

}  // namespace talvin::db::testing
