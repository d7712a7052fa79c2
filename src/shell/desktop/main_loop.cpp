/*
 * Moves a callable to the heap and queues it as a one-shot idle source, whose destroy notify frees
 * it whether it ran or not.
 */
#include "shell/desktop/main_loop.hpp"

#include <glib.h>

namespace talvin::shell::desktop {

void OnMainLoop(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace talvin::shell::desktop
