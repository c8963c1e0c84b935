# Embeds every file of ui/dist (or the placeholder in ui/placeholder when no
# built page exists) into the library as byte arrays, so the window can serve
# the page from the application's own URL scheme without touching the disk.
if(PALVEX_UI_BUILD_STAMP)
  # Built by cmake/build_ui.cmake: its stamp stands for every file of ui/dist,
  # whose hashed names change from build to build.
  set(PALVEX_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
  set(PALVEX_UI_FILES ${PALVEX_UI_BUILD_STAMP})
else()
  set(PALVEX_UI_DIR ${CMAKE_SOURCE_DIR}/ui/placeholder)
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
    set(PALVEX_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
  endif()
  file(GLOB_RECURSE PALVEX_UI_FILES CONFIGURE_DEPENDS ${PALVEX_UI_DIR}/*)
endif()
set(PALVEX_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${PALVEX_UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${PALVEX_UI_DIR} -DOUT=${PALVEX_UI_GENERATED}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui_generate.cmake
  DEPENDS ${PALVEX_UI_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_ui_generate.cmake
  COMMENT "Embedding the page")
set(PALVEX_UI_SOURCES ${PALVEX_UI_GENERATED})
