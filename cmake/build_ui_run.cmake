# Runs at build time: installs the page's packages when needed, then builds
# the page into UI_DIR/dist.
set(lock ${UI_DIR}/package-lock.json)
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  # npm keeps the old timestamp when nothing changed; mark the install as
  # newer than the lock file so the next build does not install again.
  file(TOUCH ${installed})
endif()
# The packaged page never carries a preview password.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PALVEX_PREVIEW_PASSWORD
          PALVEX_DEFAULT_PALVEX_BASE_URL=${PALVEX_DEFAULT_PALVEX_BASE_URL}
          PALVEX_DEFAULT_CLOUD_API_URL=${PALVEX_DEFAULT_CLOUD_API_URL}
          ${NPM} run build
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The page's build failed in ${UI_DIR}")
endif()
