/*
 * Serves the application's shell requests through the HTTP server where it can, by publishing
 * events and stopping, and answers the others with an error.
 */
#include "shell/browser/browser_shell.hpp"

#include "base/log.hpp"

namespace talvin::shell::browser {

void BrowserShell::EmitEvent(std::string_view name, std::string payload_json) {
  server_.Publish(name, payload_json);
}

base::Result<std::string> BrowserShell::OpenFileDialog(const app::FileDialogOptions&) {
  return base::Error(kNoFileDialog);
}

void BrowserShell::Quit() {
  base::Logf("[Serve] quit requested by the application");
  server_.Stop();
}

void BrowserShell::ReadClipboardText(std::function<void(base::Result<std::string>)> done) {
  // done runs on the caller's thread before this function returns, so the caller must not hold a
  // lock that done takes.
  done(base::Error("no clipboard in browser mode: the browser pastes by itself"));
}

base::Status BrowserShell::OpenURL(const std::string&) {
  return base::Error("in browser mode the page opens addresses in a new tab itself");
}

}  // namespace talvin::shell::browser
