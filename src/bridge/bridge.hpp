// Bridge: the catalogue of bound operations. Each entry knows its name, its argument count, how to decode
// its positional JSON arguments into the App operation's parameters, and how to encode the result as JSON.
// It knows nothing about windows or HTTP: a shell hands it a name and the JSON array of arguments and gets
// back the result JSON or the rejection text.
//
// Threads: Call may be used from any number of threads at once; each call runs the operation on the
// caller's thread (shells run every call on a thread of their own). CallAsync starts a thread for the call
// and reports on it; the Bridge waits for such calls to finish before it is destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvin::app {
class App;
}

namespace talvin::bridge {

struct CallResult {
  enum class Status {
    kOk,          // body: the result JSON ("null" when the operation has none)
    kRejected,    // body: the error text (the operation's error, a decoding error, a wrong argument count)
    kUnknown,     // no such operation; body: a short text saying so
  };
  Status status;
  std::string body;
};

class Bridge {
 public:
  explicit Bridge(app::App& app);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  bool Has(std::string_view operation) const;
  // The operation names, sorted.
  std::vector<std::string> Operations() const;

  // Decodes `args_json` (a JSON array), runs the operation and encodes its answer.
  CallResult Call(std::string_view operation, std::string_view args_json);
  // The same on a thread of its own; `done` runs on that thread.
  void CallAsync(std::string operation, std::string args_json, std::function<void(CallResult)> done);

  using Handler = std::function<CallResult(const std::string& args_json)>;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::mutex async_mu_;
  std::condition_variable async_cv_;
  int async_running_ = 0;
};

}  // namespace talvin::bridge
