// The embedded UI tree: the files of the page, compiled into the program, looked up by request path.
//
// The build compiles every file of frontend/dist (the built page) into the binary, or of
// frontend/placeholder when there is no built page yet, and regenerates them when a file changes. "/" names
// index.html. Lookups never touch the disk. Constant data; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace talvin::shell {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view bytes;
  std::string_view content_type;  // "text/html; charset=utf-8", "application/javascript", ...
};

// The file a request path names ("/" and "" name "/index.html"); nullptr when there is none. The path is
// compared as it is: percent-decoding is the HTTP layer's work.
const Asset* FindAsset(std::string_view path);

// Every embedded file, sorted by path.
const std::vector<Asset>& AllAssets();

// The content type for a file name, by its extension (letter case ignored); application/octet-stream for
// an unknown one.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace talvin::shell
