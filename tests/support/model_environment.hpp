// ModelEnvironment: for its lifetime, the environment variables that choose the assistant's model and relay
// hold only what a test names (all others unset), so a developer's own OPENAI_API_KEY never reaches a test.
// Restores the old values when destroyed. Not thread-safe (the environment is process-wide).
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace talvin::testing {

// Sets the model variables a test names and clears all the others for its lifetime.
class ModelEnvironment {
 public:
  explicit ModelEnvironment(const std::map<std::string, std::string>& values = {}) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ModelEnvironment() {
    for (const char* name : kNames) {
      ::unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }

 private:
  static constexpr const char* kNames[] = {"TALVIN_PROXY_URL", "TALVIN_PROXY_TOKEN", "TALVIN_MODEL_PROVIDER",
                                           "TALVIN_MODEL_BASE_URL", "TALVIN_MODEL", "TALVIN_MODEL_API_KEY",
                                           "OPENAI_BASE_URL", "OPENAI_API_KEY", "ANTHROPIC_BASE_URL",
                                           "ANTHROPIC_API_KEY"};
  std::map<std::string, std::string> saved_;
};

}  // namespace talvin::testing
