/*
 * Captures return addresses with backtrace and names them with dladdr and the C++ ABI demangler.
 * The two steps are separate: CaptureAddresses only fills the caller's array, while Symbolize
 * allocates memory and so belongs outside a signal handler.
 */
#include "services/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace talvin::services {

void WarmUpStackCapture() {
  void* addresses[4];
  (void)backtrace(addresses, 4);  // the first call loads libgcc's unwinder
}

int CaptureAddresses(void** out, int max) { return backtrace(out, max); }

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A plain C name such as "main" is not a mangled one, so it comes back unchanged.
  if (status != 0 || readable == nullptr) return name;
  std::string out(readable);
  std::free(readable);
  return out;
}

std::vector<StackFrame> Symbolize(void* const* addresses, int count, int skip) {
  std::vector<StackFrame> frames;
  for (int i = skip; i < count; ++i) {
    StackFrame f;
    f.address = reinterpret_cast<uintptr_t>(addresses[i]);
    Dl_info info{};
    // A return address points after the call; the call itself is one byte earlier.
    if (dladdr(reinterpret_cast<void*>(f.address > 0 ? f.address - 1 : 0), &info) != 0) {
      if (info.dli_fname != nullptr) f.module = info.dli_fname;
      f.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname != nullptr) f.function = Demangle(info.dli_sname);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<StackFrame> CurrentStack(int skip) {
  void* addresses[64];
  const int n = backtrace(addresses, 64);
  // The captured list begins with CurrentStack itself, so a skip of 0 becomes 1 and the result
  // begins at its caller.
  return Symbolize(addresses, n, skip + 1);
}

}  // namespace talvin::services
