// EmbeddedFile: one file compiled into the program by the build (cmake/embed_files.cpp writes the tables).
// The tables are constant data; any thread may read them.
#pragma once

#include <cstddef>

namespace talvin::shell::embedded {

struct EmbeddedFile {
  const char* path;  // "/index.html": the path below the embedded folder, with a leading "/"
  const char* data;
  size_t size;
};

// The UI tree: the built page (frontend/ built into the build directory).
extern const EmbeddedFile kUiFiles[];
extern const size_t kUiFilesCount;

// The browser shell's own scripts (src/shell/browser/*.js).
extern const EmbeddedFile kBrowserScripts[];
extern const size_t kBrowserScriptsCount;

}  // namespace talvin::shell::embedded
