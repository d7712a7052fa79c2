/*
 * Builds a one-shot native file chooser and reports its outcome through a callback, so the caller
 * is not blocked. The option filters become GTK filters first, then the response handler is
 * connected, and only then is the dialog shown. The handler reads the path, calls back and lets
 * the chooser go.
 */
#include "shell/desktop/file_dialog.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

namespace talvin::shell::desktop {

void ShowOpenFileDialog(GtkWindow* parent, const app::FileDialogOptions& options,
                        std::function<void(std::string path)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.display_name.c_str());
    std::string_view patterns = f.pattern;
    // With "*.csv;*.txt" the first pass takes "*.csv" and leaves "*.txt"; the second finds no
    // semicolon, takes the rest and ends the loop. Empty pieces, as from ";;", add nothing.
    while (!patterns.empty()) {
      const size_t semi = patterns.find(';');
      std::string pattern(patterns.substr(0, semi));
      // GTK would read "*.*" as the names that hold a dot.
      if (pattern == "*.*") pattern = "*";
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  using Done = std::function<void(std::string)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
          char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          if (name != nullptr) path = name;
          g_free(name);
        }
        (*static_cast<Done*>(data))(std::move(path));
        // Drops the reference from gtk_file_chooser_native_new; the signal's closure, and the Done
        // it owns, goes with the chooser.
        g_object_unref(dialog);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace talvin::shell::desktop
