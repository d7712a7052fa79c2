// OnMainLoop: hands a task to the GTK main loop from any thread. The desktop shell's GTK and WebKit calls all
// happen there.
#pragma once

#include <functional>

namespace talvin::shell::desktop {

// Runs `fn` once on the default main context, at default priority, in the order of the calls.
void OnMainLoop(std::function<void()> fn);

}  // namespace talvin::shell::desktop
