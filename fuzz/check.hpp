// What every fuzz target shares: FUZZ_CHECK, which stops the run with a message when a property that must
// hold for every input does not, so the fuzzer keeps the input as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                                     \
  do {                                                                                             \
    if (!(cond)) ::talvin::fuzz::Fail(__FILE__, __LINE__, #cond, ::talvin::fuzz::Describe(__VA_ARGS__)); \
  } while (0)

namespace talvin::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, cond, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string Describe() { return {}; }
template <typename... Parts>
std::string Describe(const Parts&... parts) {
  std::string out;
  ((out += std::string_view(parts), out += ' '), ...);
  return out;
}

// Reads the fuzzer's bytes as a sequence of small decisions followed by text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // A length-prefixed piece of text (the length byte taken modulo `max` + 1).
  std::string Text(size_t max = 255) {
    size_t len = Byte() % (max + 1);
    if (len > n_) len = n_;
    std::string out(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return out;
  }
  std::string_view Rest() const { return {reinterpret_cast<const char*>(p_), n_}; }
  bool empty() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace talvin::fuzz
