/*
 * Builds a table of the embedded files on first use, sorted by path, and answers lookups from it
 * by binary search. AllAssets takes each content type from ContentTypeFor, and FindAsset hands out
 * pointers into the table, which stay valid because it is never changed afterwards.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/strings.hpp"
#include "shell/embedded_file.hpp"

namespace talvin::shell {

namespace {

std::string LowerExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The directories are cut off first, so a dot in a folder name is not taken for an extension:
  // "/v1.2/readme" has none.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the text after the last dot counts: "app.min.JS" gives "js".
  std::string ext(name.substr(dot + 1));
  ext = base::AsciiLower(ext);
  return ext;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
  }};
  const std::string ext = LowerExtension(path);
  for (const auto& [e, type] : kTypes) {
    // The returned view points at a string literal, so it outlives ext.
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

const std::vector<Asset>& AllAssets() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> list;
    list.reserve(embedded::kUiFilesCount);
    for (size_t i = 0; i < embedded::kUiFilesCount; ++i) {
      const auto& f = embedded::kUiFiles[i];
      list.push_back({f.path, std::string_view(f.data, f.size), ContentTypeFor(f.path)});
    }
    // FindAsset's binary search relies on this order and must compare paths the same way.
    std::sort(list.begin(), list.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return list;
  }();
  return assets;
}

const Asset* FindAsset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto& assets = AllAssets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be another file: with
  // only "/a" and "/c" in the table, "/b" lands on "/c".
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace talvin::shell
