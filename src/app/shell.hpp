// Shell: what the application object needs of the program that hosts the page (the desktop window or the
// browser-mode server): delivering events to the page and naming the platform. `startup` receives it as
// the shell's context.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talvin::app {

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers one event with its payload (JSON text) to every listener in the page, in emission order.
  virtual void EmitEvent(std::string_view name, std::string payload_json) = 0;
  // The running system's name as the shell reports it ("linux", "darwin").
  virtual std::string Platform() const = 0;
};

// A shell without a page: events go nowhere. For start-up without a window and for tests.
class HeadlessShell : public Shell {
 public:
  void EmitEvent(std::string_view, std::string) override {}
  std::string Platform() const override;
};

}  // namespace talvin::app
