# Builds the page (ui/) into ui/dist before the embedding step reads it:
# `npm ci` when ui/node_modules is missing or older than package-lock.json,
# then the page's own build. PALVEX_UI_BUILD_STAMP names the output that the
# embedding depends on. With PALVEX_BUILD_UI off, a ui/dist built by hand (or
# the placeholder) is embedded as it is.
option(PALVEX_BUILD_UI "Build the page (ui/) with npm as part of the build" ON)
if(NOT PALVEX_BUILD_UI)
  return()
endif()

find_program(PALVEX_NPM npm)
find_program(PALVEX_NODE node)
if(NOT PALVEX_NPM OR NOT PALVEX_NODE)
  message(FATAL_ERROR "The page needs Node.js and npm: run scripts/setup.sh, or configure with -DPALVEX_BUILD_UI=OFF")
endif()

set(PALVEX_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
file(GLOB_RECURSE PALVEX_UI_INPUTS CONFIGURE_DEPENDS
  ${PALVEX_UI_SOURCE_DIR}/src/*
  ${PALVEX_UI_SOURCE_DIR}/public/*)
list(APPEND PALVEX_UI_INPUTS
  ${PALVEX_UI_SOURCE_DIR}/index.html
  ${PALVEX_UI_SOURCE_DIR}/package.json
  ${PALVEX_UI_SOURCE_DIR}/package-lock.json
  ${PALVEX_UI_SOURCE_DIR}/tsconfig.json
  ${PALVEX_UI_SOURCE_DIR}/vite.config.ts)
list(FILTER PALVEX_UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")

set(PALVEX_UI_BUILD_STAMP ${CMAKE_BINARY_DIR}/ui-build.stamp)
# ui/dist/index.html is named too, so a removed ui/dist is built again.
add_custom_command(
  OUTPUT ${PALVEX_UI_BUILD_STAMP} ${PALVEX_UI_SOURCE_DIR}/dist/index.html
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${PALVEX_UI_SOURCE_DIR} -DNPM=${PALVEX_NPM}
          -DPALVEX_DEFAULT_PALVEX_BASE_URL=${PALVEX_DEFAULT_PALVEX_BASE_URL}
          -DPALVEX_DEFAULT_CLOUD_API_URL=${PALVEX_DEFAULT_CLOUD_API_URL}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_ui_run.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PALVEX_UI_BUILD_STAMP}
  DEPENDS ${PALVEX_UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/build_ui_run.cmake
  COMMENT "Building the page"
  USES_TERMINAL
  VERBATIM)
add_custom_target(palvex_ui DEPENDS ${PALVEX_UI_BUILD_STAMP})
