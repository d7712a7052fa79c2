// The browser-mode runtime script (runtime.js beside this file, compiled into the program) and the script
// tag that makes a served index.html load it before the page's own scripts. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvin::shell::browser {

inline constexpr char kRuntimePath[] = "/__talvin/runtime.js";

// runtime.js with `operations` (the bridge's catalogue) as the names of window.talvin.backend.App.
std::string RuntimeScript(const std::vector<std::string>& operations);

// `html` with a classic script tag for the runtime placed first in its <head> (without a head: after
// <html>, else after the doctype, else at the start), so the runtime runs before any script of the page.
std::string InjectRuntimeTag(std::string_view html);

}  // namespace talvin::shell::browser
