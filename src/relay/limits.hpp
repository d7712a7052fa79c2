// Limits: the relay's bounds on what one installation may ask of it: requests per minute (a token bucket
// that refills steadily and allows a short burst), and answers streaming at once, per installation and in
// all. An installation is told apart by its X-User-ID header (else by its address).
//
// Thread-safe; a StreamSlot gives its place back when destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvin::relay {

struct LimitOptions {
  // A chat turn makes up to ten requests in quick succession (one per step).
  double requests_per_minute = 120;
  double burst = 40;
  size_t streams_per_installation = 8;
  size_t streams_total = 32;
};

class Limits {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Limits(LimitOptions options) : options_(options) {}

  // Takes one request from the installation's allowance. nullopt when allowed, else the seconds to wait.
  std::optional<int> TakeRequest(const std::string& installation, Clock::time_point now = Clock::now());

  class StreamSlot {
   public:
    StreamSlot(Limits* limits, std::string installation) : limits_(limits), installation_(std::move(installation)) {}
    ~StreamSlot();
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

   private:
    Limits* limits_;
    std::string installation_;
  };
  enum class Refusal { kInstallation, kTotal };
  struct Acquired {
    std::unique_ptr<StreamSlot> slot;  // null when refused
    Refusal refusal = Refusal::kTotal;
  };
  Acquired AcquireStream(const std::string& installation);

  const LimitOptions& options() const { return options_; }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  LimitOptions options_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;     // mu_
  std::map<std::string, size_t> streams_;     // mu_
  size_t streams_total_ = 0;                  // mu_
};

}  // namespace talvin::relay
