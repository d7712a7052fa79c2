// The window's menu bar: "Talvin" (Settings, Quit) and "Edit" (Undo, Redo, Cut, Copy, Paste, Select All),
// with accelerators on Control, the counterpart of the Command key: Ctrl+Z, Ctrl+Shift+Z, Ctrl+X, Ctrl+C,
// Ctrl+V, Ctrl+A, and Ctrl+Q for Quit. The Edit items run their document commands in the page; Paste reads
// the clipboard first. Main thread.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace talvin::shell::desktop {

struct MenuActions {
  std::function<void()> settings;
  std::function<void()> quit;
  std::function<void()> paste;
  std::function<void(const char* script)> run_script;  // the Edit items but Paste
};

// The menu bar, its accelerators added to `accel_group`.
GtkWidget* BuildMenuBar(GtkAccelGroup* accel_group, MenuActions actions);

// The item labelled `item` in the submenu labelled `submenu`; nullptr when there is none.
GtkWidget* FindMenuItem(GtkWidget* menu_bar, const std::string& submenu, const std::string& item);

}  // namespace talvin::shell::desktop
