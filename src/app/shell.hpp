// Shell: the one interface of the programs that host the page (the desktop window, the browser-mode
// server): delivering events to the page, reading the clipboard, the open-file dialog, quitting, opening a
// web address in the system's browser, and naming the platform. `startup` receives it as the shell's
// context; a shell for another platform implements these and nothing else.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace talvin::app {

struct FileFilter {
  std::string display_name;  // "SQLite Databases (*.db, *.sqlite, *.sqlite3)"
  std::string pattern;       // "*.db;*.sqlite;*.sqlite3"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers one event with its payload (JSON text) to every listener in the page, in emission order.
  virtual void EmitEvent(std::string_view name, std::string payload_json) = 0;
  // The running system's name as the shell reports it ("linux", "darwin").
  virtual std::string Platform() const;
  // Shows an open-file dialog; the chosen path, or empty text when the user cancels.
  virtual base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) = 0;
  // Asks the shell to quit the application (which then calls `shutdown`).
  virtual void Quit() = 0;
  // Reads the clipboard as text and hands it to `done` exactly once, on any thread (the desktop shell's
  // main loop); an empty clipboard gives empty text.
  virtual void ReadClipboardText(std::function<void(base::Result<std::string>)> done) = 0;
  // Opens an http or https address in the system's browser; any other address is refused with an error.
  virtual base::Status OpenURL(const std::string& url) = 0;
};

// A shell without a page: events go nowhere and there is no dialog. For start-up without a window and
// for tests.
class HeadlessShell : public Shell {
 public:
  void EmitEvent(std::string_view, std::string) override {}
  base::Result<std::string> OpenFileDialog(const FileDialogOptions&) override {
    return base::Error("no file dialog without a window");
  }
  void Quit() override {}
  void ReadClipboardText(std::function<void(base::Result<std::string>)> done) override {
    done(base::Error("no clipboard without a window"));
  }
  base::Status OpenURL(const std::string&) override { return base::Error("no browser without a window"); }
};

}  // namespace talvin::app
