# Compiles the page and the browser runtime script into talvin_shell (included from the top-level
# CMakeLists.txt once the target exists).
#
# The page is built from frontend/ by Vite into this build directory (${CMAKE_BINARY_DIR}/ui, so that the
# debug, sanitizer and release builds never write the same folder) whenever one of its sources changes, and
# the whole built tree is embedded: its file names carry content hashes and are only known after the build.
# frontend/node_modules comes from `npm ci`, which scripts/setup.sh runs.

find_program(TALVIN_NODE node)
if(NOT TALVIN_NODE)
  message(FATAL_ERROR "Node.js is needed to build the page: run scripts/setup.sh (or `make build`)")
endif()

set(_ui_source ${CMAKE_SOURCE_DIR}/frontend)
set(TALVIN_UI_DIR ${CMAKE_BINARY_DIR}/ui CACHE INTERNAL "The built page that the program embeds")
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${_ui_source}/src/* ${_ui_source}/public/*)
list(APPEND _ui_sources ${_ui_source}/index.html ${_ui_source}/package.json ${_ui_source}/package-lock.json
     ${_ui_source}/vite.config.ts ${_ui_source}/tsconfig.json)
# Test files do not reach the page.
list(FILTER _ui_sources EXCLUDE REGEX "\\.test\\.tsx?$|/src/test/")
file(GLOB _browser_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/browser/*.js)

add_executable(talvin_embed_files ${CMAKE_SOURCE_DIR}/cmake/embed_files.cpp)

set(_generated ${CMAKE_BINARY_DIR}/generated/shell)
add_custom_command(
  OUTPUT ${_generated}/ui_files.cpp
  COMMAND ${CMAKE_COMMAND} -E chdir ${_ui_source}
          ${TALVIN_NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir ${TALVIN_UI_DIR} --emptyOutDir
  COMMAND talvin_embed_files ${_generated}/ui_files.cpp kUiFiles ${TALVIN_UI_DIR} --tree
  DEPENDS talvin_embed_files ${_ui_sources} ${_ui_source}/node_modules/.package-lock.json
  COMMENT "Building the page and embedding it"
  VERBATIM)
add_custom_command(
  OUTPUT ${_generated}/browser_scripts.cpp
  COMMAND talvin_embed_files ${_generated}/browser_scripts.cpp kBrowserScripts
          ${CMAKE_SOURCE_DIR}/src/shell/browser ${_browser_scripts}
  DEPENDS talvin_embed_files ${_browser_scripts}
  COMMENT "Embedding the browser runtime script"
  VERBATIM)
target_sources(talvin_shell PRIVATE ${_generated}/ui_files.cpp ${_generated}/browser_scripts.cpp)
