/*
 * Builds the menu bar from short tables of items and later finds an item in it by its labels. Each
 * item's action is a heap object owned by its signal connection, so a click and the accelerator
 * end in the same "activate" handler, and the action lives as long as that connection. The Edit
 * commands except Paste share the one run_script callback, each with a fixed script.
 */
#include "shell/desktop/native_menu.hpp"

#include <gtk/gtk.h>

#include <vector>

#include "shell/desktop/page_scripts.hpp"

namespace talvin::shell::desktop {

GtkWidget* BuildMenuBar(GtkAccelGroup* accel_group, MenuActions actions) {
  GtkWidget* menu_bar = gtk_menu_bar_new();
  struct Item {
    const char* label;  // nullptr: a separator
    guint key;
    GdkModifierType mods;
    std::function<void()> action;
  };
  auto submenu = [&](const char* label, std::vector<Item> items) {
    GtkWidget* top = gtk_menu_item_new_with_label(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
    for (auto& item : items) {
      if (item.label == nullptr) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
      // Key 0 means no accelerator, as for Settings.
      if (item.key != 0) gtk_widget_add_accelerator(widget, "activate", accel_group, item.key, item.mods, GTK_ACCEL_VISIBLE);
      auto* action = new std::function<void()>(std::move(item.action));
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          action, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          static_cast<GConnectFlags>(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
  };
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const auto none = static_cast<GdkModifierType>(0);
  // The inner lambda copies run_script and the script pointer: actions is a parameter and is gone
  // once BuildMenuBar returns, while the scripts are constants that last as long as the program.
  auto run = [&actions](const char* script) { return [fn = actions.run_script, script] { fn(script); }; };
  submenu("Talvin", {
                        {"Settings", 0, none, actions.settings},
                        {nullptr, 0, none, nullptr},
                        {"Quit", GDK_KEY_q, ctrl, actions.quit},
                    });
  submenu("Edit", {
                      {"Undo", GDK_KEY_z, ctrl, run(kUndoScript)},
                      {"Redo", GDK_KEY_z, ctrl_shift, run(kRedoScript)},
                      {nullptr, 0, none, nullptr},
                      {"Cut", GDK_KEY_x, ctrl, run(kCutScript)},
                      {"Copy", GDK_KEY_c, ctrl, run(kCopyScript)},
                      {"Paste", GDK_KEY_v, ctrl, actions.paste},
                      {"Select All", GDK_KEY_a, ctrl, run(kSelectAllScript)},
                  });

  return menu_bar;
}

GtkWidget* FindMenuItem(GtkWidget* menu_bar, const std::string& submenu, const std::string& item) {
  // GTK hands over the list but not the widgets in it, so g_list_free is enough and the result is
  // a borrowed pointer, valid while the menu bar keeps the item.
  GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
  GtkWidget* found = nullptr;
  for (GList* t = tops; t != nullptr && found == nullptr; t = t->next) {
    GtkMenuItem* top = GTK_MENU_ITEM(t->data);
    // Relies on BuildMenuBar giving each top item both a label and a submenu.
    if (submenu != gtk_menu_item_get_label(top)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(top)));
    for (GList* i = items; i != nullptr; i = i->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      // A null label is ruled out first, since comparing it with a std::string is undefined.
      if (label != nullptr && item == label) {
        found = GTK_WIDGET(i->data);
        break;
      }
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

}  // namespace talvin::shell::desktop
