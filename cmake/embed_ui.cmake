# Embeds the page into the library: every file of ui/dist (or of
# ui/placeholder when no page was built) becomes an entry of the asset table
# that the window serves from the application's own URL scheme.
#
# The page build may run during the build itself. When it does, it defines
# PALVEX_UI_BUILD_STAMP (a file it writes after ui/dist is complete) before
# this file is included, and embedding runs after it. Which folder is
# embedded, and its file list, are decided at build time.
set(PALVEX_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
set(PALVEX_UI_STORE ${CMAKE_BINARY_DIR}/generated/ui_store)
file(GLOB_RECURSE PALVEX_UI_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/placeholder/* ${CMAKE_SOURCE_DIR}/ui/dist/*)
set(PALVEX_UI_DEPENDS ${PALVEX_UI_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_ui_generate.cmake)
if(PALVEX_UI_BUILD_STAMP)
  list(APPEND PALVEX_UI_DEPENDS ${PALVEX_UI_BUILD_STAMP})
endif()
find_program(PALVEX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${PALVEX_UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${CMAKE_SOURCE_DIR}/ui/dist -DPLACEHOLDER_DIR=${CMAKE_SOURCE_DIR}/ui/placeholder
          -DSTORE=${PALVEX_UI_STORE} -DOUT=${PALVEX_UI_GENERATED} -DGZIP=${PALVEX_GZIP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui_generate.cmake
  DEPENDS ${PALVEX_UI_DEPENDS}
  COMMENT "Embedding the page")

# The icons of the window and the tray (committed under icons/).
set(PALVEX_ICON_GENERATED ${CMAKE_BINARY_DIR}/generated/icon_assets.cpp)
set(PALVEX_ICON_FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png ${CMAKE_SOURCE_DIR}/icons/128x128.png
  ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
set(icon_body "// Generated at configure time. Do not edit.\n#include \"platform/icon_assets.h\"\n\n")
set(icon_table "")
set(i 0)
foreach(icon IN LISTS PALVEX_ICON_FILES)
  # The digest changes the source whenever an icon does (a compiler cache
  # does not look into .incbin files).
  file(SHA256 ${icon} icon_digest)
  string(APPEND icon_body "// ${icon_digest}\n")
  string(APPEND icon_body "asm(\".section .rodata\\n.balign 16\\npalvex_icon_${i}:\\n.incbin \\\"${icon}\\\"\\npalvex_icon_${i}_end:\\n.previous\\n\");\n")
  string(APPEND icon_body "extern \"C\" const unsigned char palvex_icon_${i}[];\nextern \"C\" const unsigned char palvex_icon_${i}_end[];\n")
  get_filename_component(icon_name ${icon} NAME)
  string(APPEND icon_table "      {\"${icon_name}\", palvex_icon_${i}, static_cast<size_t>(palvex_icon_${i}_end - palvex_icon_${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND icon_body "\nnamespace palvex::platform {\n\nconst std::vector<IconAsset>& icon_assets() {\n  static const std::vector<IconAsset> icons = {\n${icon_table}  };\n  return icons;\n}\n\n}  // namespace palvex::platform\n")
file(GENERATE OUTPUT ${PALVEX_ICON_GENERATED} CONTENT "${icon_body}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PALVEX_ICON_FILES})

set(PALVEX_UI_SOURCES ${PALVEX_UI_GENERATED} ${PALVEX_ICON_GENERATED})
