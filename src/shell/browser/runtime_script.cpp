#include "shell/browser/runtime_script.hpp"

#include <cctype>

#include "base/json_writer.hpp"
#include "shell/embedded_file.hpp"

namespace talvin::shell::browser {

namespace {

constexpr std::string_view kOperationsMarker = "/*@OPERATIONS@*/[]";

std::string_view RuntimeTemplate() {
  for (size_t i = 0; i < embedded::kBrowserScriptsCount; ++i) {
    const auto& f = embedded::kBrowserScripts[i];
    if (std::string_view(f.path) == "/runtime.js") return {f.data, f.size};
  }
  return {};
}

// Position just after the first opening tag `<NAME ...>` (letter case ignored), or npos. `name` is lower
// case.
size_t AfterOpenTag(std::string_view html, std::string_view name) {
  for (size_t i = 0; i + 1 + name.size() < html.size(); ++i) {
    if (html[i] != '<') continue;
    bool match = true;
    for (size_t k = 0; k < name.size() && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(html[i + 1 + k])) == name[k];
    }
    if (!match) continue;
    const char next = html[i + 1 + name.size()];
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;  // <header>, <html-x>
    const size_t close = html.find('>', i + 1 + name.size());
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string RuntimeScript(const std::vector<std::string>& operations) {
  base::JsonWriter names;
  names.BeginArray();
  for (const auto& op : operations) names.String(op);
  names.EndArray();
  std::string script(RuntimeTemplate());
  const size_t at = script.find(kOperationsMarker);
  if (at != std::string::npos) script.replace(at, kOperationsMarker.size(), names.text());
  return script;
}

std::string InjectRuntimeTag(std::string_view html) {
  static constexpr std::string_view kTag = "<script src=\"/__talvin/runtime.js\"></script>";
  std::string out;
  out.reserve(html.size() + kTag.size());
  // First in <head>; without one, right after <html> or the doctype (a tag before the doctype would put
  // the page in quirks mode); else at the very start.
  size_t at = AfterOpenTag(html, "head");
  if (at == std::string_view::npos) at = AfterOpenTag(html, "html");
  if (at == std::string_view::npos) at = AfterOpenTag(html, "!doctype");
  if (at == std::string_view::npos) at = 0;
  out += html.substr(0, at);
  out += kTag;
  out += html.substr(at);
  return out;
}

}  // namespace talvin::shell::browser
