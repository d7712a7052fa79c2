// The script texts the desktop shell runs in the page: the Edit menu's commands, Paste, and the delivery
// of one backend event. Every outside text (clipboard, event name, payload) enters a script only as a JSON
// string literal (quotes, backslashes, control characters, "<", ">", "&", U+2028 and U+2029 escaped), so
// it can never end the literal or the script. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvin::shell::desktop {

inline constexpr char kUndoScript[] = "document.execCommand('undo')";
inline constexpr char kRedoScript[] = "document.execCommand('redo')";
inline constexpr char kCutScript[] = "document.execCommand('cut')";
inline constexpr char kCopyScript[] = "document.execCommand('copy')";
inline constexpr char kSelectAllScript[] = "document.execCommand('selectAll')";

// The global function of the desktop runtime that hands one event to the page's listeners.
inline constexpr char kDispatchFunction[] = "__talvinDispatchEvent";

// "document.execCommand('insertText', false, <text as a literal>)"; nothing for empty text.
std::optional<std::string> PasteScript(std::string_view clipboard_text);

// The script that delivers one event: its name and its payload's JSON text, both as string literals,
// handed to the runtime, which reads the payload with window.talvin.parseJSON.
std::string EventScript(std::string_view name, std::string_view payload_json);

}  // namespace talvin::shell::desktop
