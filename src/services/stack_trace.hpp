// The calling thread's stack: raw return addresses (safe inside a signal handler once WarmUpStackCapture
// has run), and their names (module, function) for a crash report.
//
// Function names come from the dynamic symbol table: the program is linked with its symbols exported, so
// its own functions are named too. An address without a name keeps its module and module base, from which
// the crash-report service can symbolicate it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvin::services {

struct StackFrame {
  uintptr_t address = 0;
  uintptr_t module_base = 0;
  std::string module;    // path of the executable or library, empty when unknown
  std::string function;  // demangled, empty when unknown
};

// Loads what the unwinder needs, so that later captures allocate nothing.
void WarmUpStackCapture();

// Up to `max` return addresses of the calling thread, innermost first; how many.
int CaptureAddresses(void** out, int max);

// The frames for `addresses` (innermost first), skipping the first `skip`.
std::vector<StackFrame> Symbolize(void* const* addresses, int count, int skip = 0);

// The calling thread's stack, innermost first, without this function's own frame and `skip` more.
std::vector<StackFrame> CurrentStack(int skip = 0);

// A mangled C++ name in readable form; the name itself when it cannot be demangled.
std::string Demangle(const char* name);

}  // namespace talvin::services
