// The embedded UI tree: the files of the page, compiled into the program, looked up by request path.
//
// The build compiles the page (frontend/, built by Vite into the build directory) into the binary and
// rebuilds it when a source of the page changes. "/" names index.html. Lookups never touch the disk. Constant data; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace talvin::shell {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view bytes;
  std::string_view content_type;  // "text/html; charset=utf-8", "application/javascript", ...
};

// The Content-Security-Policy of the page, sent with every embedded file: scripts, styles, fonts, images and
// connections only from the page's own origin, no inline script, no eval, no framing by other pages. The
// built index.html carries the same policy, without frame-ancestors, as a meta tag (frontend/vite.config.ts).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The file a request path names ("/" and "" name "/index.html"); nullptr when there is none. The path is
// compared as it is: percent-decoding is the HTTP layer's work.
const Asset* FindAsset(std::string_view path);

// Every embedded file, sorted by path.
const std::vector<Asset>& AllAssets();

// The content type for a file name, by its extension (letter case ignored); application/octet-stream for
// an unknown one.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace talvin::shell
