// The desktop runtime: the script the window injects at document start into the app's own page, before
// any script of the page runs. It installs window.talvin (bound operations over the "talvin" script
// message handler, which answers every call with {ok, text}: the result's JSON text or the rejection
// text; backend events through the dispatch function the shell calls with evaluate_javascript) and then
// dispatches the window event "talvin:ready". Answers and event payloads are read with
// window.talvin.parseJSON, JSON.parse until the page installs its own lossless parser. Stateless; any
// thread.
#pragma once

#include <string>
#include <vector>

namespace talvin::shell::desktop {

// The name of the script message handler the runtime posts to.
inline constexpr char kMessageHandler[] = "talvin";

// The runtime with `operations` (the bridge's catalogue) as the names of window.talvin.backend.App.
std::string DesktopRuntimeScript(const std::vector<std::string>& operations);

}  // namespace talvin::shell::desktop
