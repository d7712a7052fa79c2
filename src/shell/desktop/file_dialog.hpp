// The native open-file dialog (GtkFileChooserNative: the desktop portal where there is one, else GTK's own
// dialog), modal on the window, for one file. Main thread.
#pragma once

#include <functional>
#include <string>

#include "app/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace talvin::shell::desktop {

// Shows the dialog with the title and the filters in their order (patterns separated by ";"; "*.*" means
// every file, as it does for the people who write it) and returns at once. `done` gets the chosen file's
// full path, or empty text when the dialog was cancelled or closed.
void ShowOpenFileDialog(GtkWindow* parent, const app::FileDialogOptions& options,
                        std::function<void(std::string path)> done);

}  // namespace talvin::shell::desktop
