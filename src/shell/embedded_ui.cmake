# Compiles the UI tree and the browser runtime script into talvin_shell (included from the top-level
# CMakeLists.txt once the target exists).
#
# The UI tree is frontend/dist (the built page) when it holds an index.html, else frontend/placeholder.
# Both folders are globbed with CONFIGURE_DEPENDS, so adding or removing a file, or the appearance of a
# built page, re-runs the configuration; a changed file regenerates the source holding the bytes.

set(_ui_dist ${CMAKE_SOURCE_DIR}/frontend/dist)
set(_ui_placeholder ${CMAKE_SOURCE_DIR}/frontend/placeholder)
file(GLOB_RECURSE _ui_dist_files CONFIGURE_DEPENDS ${_ui_dist}/*)
file(GLOB_RECURSE _ui_placeholder_files CONFIGURE_DEPENDS ${_ui_placeholder}/*)
if(EXISTS ${_ui_dist}/index.html)
  set(_ui_root ${_ui_dist})
  set(_ui_files ${_ui_dist_files})
else()
  set(_ui_root ${_ui_placeholder})
  set(_ui_files ${_ui_placeholder_files})
endif()
file(GLOB _browser_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/browser/*.js)
message(STATUS "Embedded UI: ${_ui_root}")

add_executable(talvin_embed_files ${CMAKE_SOURCE_DIR}/cmake/embed_files.cpp)

set(_generated ${CMAKE_BINARY_DIR}/generated/shell)
add_custom_command(
  OUTPUT ${_generated}/ui_files.cpp
  COMMAND talvin_embed_files ${_generated}/ui_files.cpp kUiFiles ${_ui_root} ${_ui_files}
  DEPENDS talvin_embed_files ${_ui_files}
  COMMENT "Embedding the UI tree from ${_ui_root}"
  VERBATIM)
add_custom_command(
  OUTPUT ${_generated}/browser_scripts.cpp
  COMMAND talvin_embed_files ${_generated}/browser_scripts.cpp kBrowserScripts
          ${CMAKE_SOURCE_DIR}/src/shell/browser ${_browser_scripts}
  DEPENDS talvin_embed_files ${_browser_scripts}
  COMMENT "Embedding the browser runtime script"
  VERBATIM)
target_sources(talvin_shell PRIVATE ${_generated}/ui_files.cpp ${_generated}/browser_scripts.cpp)
