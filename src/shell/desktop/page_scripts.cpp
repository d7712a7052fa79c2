#include "shell/desktop/page_scripts.hpp"

#include "base/json_writer.hpp"

namespace talvin::shell::desktop {

using base::JsonWriter;

std::optional<std::string> PasteScript(std::string_view clipboard_text) {
  if (clipboard_text.empty()) return std::nullopt;
  return "document.execCommand('insertText', false, " + JsonWriter::QuoteString(clipboard_text) + ")";
}

std::string EventScript(std::string_view name, std::string_view payload_json) {
  // A page that has not installed the runtime (still loading, or never ours) simply misses the event.
  std::string script = "typeof window.";
  script += kDispatchFunction;
  script += " === 'function' && window.";
  script += kDispatchFunction;
  script += '(';
  script += JsonWriter::QuoteString(name);
  script += ", ";
  script += JsonWriter::QuoteString(payload_json);
  script += ");";
  return script;
}

}  // namespace talvin::shell::desktop
