/*
 * Builds a time-stamped line, writes it to standard error and hands the bare message to the newest
 * live capture, if there is one. One mutex covers both the write and g_capture; each capture
 * guards its own lines with a second mutex, which LogLine takes while holding the first. Captures
 * form a stack through previous_, so they must be destroyed in the reverse order of their
 * creation.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace talvin::base {
namespace {

// Built on first use, so a log call from another file's static initialiser still finds a
// constructed mutex.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

LogCapture* g_capture = nullptr;  // guarded by LogMutex()

}  // namespace

std::string LogPrefix(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  // The line is already complete here, so the lock spans only the single write and the capture.
  std::lock_guard lock(LogMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (g_capture != nullptr) g_capture->Record(message);
}

LogCapture::LogCapture() {
  std::lock_guard lock(LogMutex());
  previous_ = g_capture;
  g_capture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(LogMutex());
  g_capture = previous_;
}

void LogCapture::Record(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(std::string_view line) const {
  std::lock_guard lock(mu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool LogCapture::Contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace talvin::base
