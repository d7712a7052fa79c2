// The app's scheme in a WebKit context: talvin://app/ serves the embedded UI tree, and every other request
// goes whole (method, path, query, headers, body) to the fallback handler, on a thread of its own since the
// handler may talk to an outside service; its status, headers and body are the answer. The scheme is
// registered secure (the page gets a secure context: local storage, crypto) and CORS-enabled (module
// scripts). Which request gets what is AnswerSchemeRequest of app_scheme.hpp. Main thread.
#pragma once

#include "shell/fallback.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace talvin::shell::desktop {

// Registers the scheme in `context`; `fallback` lives as long as the context.
void ServeAppScheme(WebKitWebContext* context, FallbackHandler fallback);

}  // namespace talvin::shell::desktop
