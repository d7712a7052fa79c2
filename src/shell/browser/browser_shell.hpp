// BrowserShell: the app::Shell of browser mode. Events go out on the server's event streams; there is no
// file dialog (the page asks for a typed path instead) and no clipboard (the browser pastes by itself);
// addresses open in the user's browser from the page's runtime, not from here; Quit stops the server,
// after which `talvin serve` shuts the application down. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "shell/browser/server.hpp"

namespace talvin::shell::browser {

inline constexpr char kNoFileDialog[] = "no file dialog in browser mode: type the file's path instead";

class BrowserShell : public app::Shell {
 public:
  explicit BrowserShell(Server& server) : server_(server) {}

  void EmitEvent(std::string_view name, std::string payload_json) override;
  base::Result<std::string> OpenFileDialog(const app::FileDialogOptions& options) override;
  void Quit() override;
  void ReadClipboardText(std::function<void(base::Result<std::string>)> done) override;
  base::Status OpenURL(const std::string& url) override;

 private:
  Server& server_;
};

}  // namespace talvin::shell::browser
